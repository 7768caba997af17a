// TLS handshake fields: from dissected TLS layers into a packet's TLS block,
// merged across records, and carried between layers under "_tls_" keys.
#pragma once

#include <map>
#include <string>

#include "engine/field_value.h"
#include "engine/packet.h"
#include "tls_quic/tls_merge.h"

namespace corvilan {

// Carrier keys the repeat primitive's TLS mode leaves in its layer's fields,
// built once so that lookups allocate nothing.
namespace tls_keys {
inline const std::string repeat_merged = "_tls_repeat_merged";
inline const std::string version = "_tls_version";
inline const std::string content_type = "_tls_content_type";
inline const std::string handshake_type = "_tls_handshake_type";
inline const std::string sni = "_tls_sni";
inline const std::string cipher_suites = "_tls_cipher_suites";
inline const std::string cipher_suite = "_tls_cipher_suite";
inline const std::string record_length = "_tls_record_length";
inline const std::string alpn = "_tls_alpn";
inline const std::string signature_algorithms = "_tls_signature_algorithms";
inline const std::string supported_groups = "_tls_supported_groups";
inline const std::string handshake_types = "_tls_handshake_types";
inline const std::string certificates = "_tls_certificates";
}  // namespace tls_keys

// Writes the carrier fields of a merged TLS block into `fields` (the block
// must be the one of a dissection that set has_tls).
void store_tls_carrier_fields(const NativeTLSInfo& merged, FieldMap& fields);
// The same, moving texts and lists out of a block that is not needed after.
void store_tls_carrier_fields(NativeTLSInfo&& merged, FieldMap& fields);

// Copies the carrier fields of one layer into the packet's TLS block; does
// nothing unless "_tls_repeat_merged" is present.
void apply_tls_fields(const FieldMap& fields, NativeParsedPacket& packet);
// The same on a TLS block alone: false, changing nothing, without the flag
// (the packet form then sets has_tls).
bool apply_tls_fields(const FieldMap& fields, NativeTLSInfo& tls);
// Both forms moving texts and lists out of a layer that is not needed after.
void apply_tls_fields(FieldMap&& fields, NativeParsedPacket& packet);
bool apply_tls_fields(FieldMap&& fields, NativeTLSInfo& tls);

// NativeParsedPacket::fill_tls on a TLS block alone (the packet form sets
// has_tls, then does this).
void fill_tls_block(const std::map<std::string, FieldMap>& tls_layers, NativeTLSInfo& tls);

// The TLS layers of one walk held by kind instead of by name (the fill reads
// the first five kinds; a stream layer is applied where it is met).
enum class TlsLayerKind { record, handshake, client_hello, server_hello, certificate, stream, count_ };
struct TlsLayerSlots {
    FieldMap fields[static_cast<size_t>(TlsLayerKind::count_)];
    bool present[static_cast<size_t>(TlsLayerKind::count_)] = {};
};
// The kind of a TLS layer name, or -1 for any other protocol.
int tls_layer_kind(const std::string& protocol);
// The fill from slots, which it may empty (lists are moved out).
void fill_tls_block(TlsLayerSlots& slots, NativeTLSInfo& tls);

// A merged block applied as its carrier fields would apply it
// (store_tls_carrier_fields, then apply_tls_fields), without the fields.
void apply_tls_block(NativeTLSInfo&& merged, NativeTLSInfo& tls);

// The TLS layers met by one walk (both the per-packet walk and the TLS
// walk): the five layers the fill reads are kept by kind, a stream layer's
// carrier fields are applied where it is met.
struct TlsAccumulator {
    TlsLayerSlots slots;
    bool seen = false;  // a layer the fill reads was met

    // One dissected layer of `kind` (a TlsLayerKind); a later layer of the
    // same kind replaces the earlier one.
    void take(int kind, FieldMap&& fields, NativeTLSInfo& tls, bool& has_tls) {
        if (kind == static_cast<int>(TlsLayerKind::stream)) {
            if (apply_tls_fields(std::move(fields), tls)) has_tls = true;
            return;
        }
        slots.fields[kind] = std::move(fields);
        slots.present[kind] = true;
        seen = true;
    }
    // After the walk: the fill, when any layer it reads was met.
    void finish(NativeTLSInfo& tls, bool& has_tls) {
        if (!seen) return;
        has_tls = true;
        fill_tls_block(slots, tls);
    }
};

}  // namespace corvilan
