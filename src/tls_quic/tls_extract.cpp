/*
 * Turns dissected TLS layers into a NativeTLSInfo block, and carries such a block between layers
 * as flat "_tls_"-prefixed fields. fill_block reads up to five layers, either looked up by name in
 * a map or held by kind in TlsLayerSlots, and later layers override earlier ones. store_carriers
 * writes a merged block as carrier fields plus a repeat_merged flag. apply_carriers reads those
 * fields back only when the flag is present, and apply_tls_block gives the same result without
 * building fields. Most steps come in two forms: a const form that copies, and a mutable or rvalue
 * form that moves texts and lists out of a source that is not needed afterwards.
 */
#include "tls_quic/tls_extract.h"

#include <charconv>
#include <cstring>
#include <utility>

#include "engine/utf8.h"

namespace corvilan {

namespace {

// Keys built once, so that lookups allocate nothing.
const std::string kRecord = "tls_record";
const std::string kHandshake = "tls_handshake";
const std::string kClientHello = "tls_client_hello";
const std::string kServerHello = "tls_server_hello";
const std::string kCertificate = "tls_certificate";
const std::string kStream = "tls_stream";

// Field names inside the layers. The last four also carry the extension sub-layer's name before
// the dot.
const std::string kVersionMajor = "version_major";
const std::string kVersionMinor = "version_minor";
const std::string kContentType = "content_type";
const std::string kRecordLength = "record_length";
const std::string kHandshakeType = "handshake_type";
const std::string kCipherSuites = "cipher_suites";
const std::string kCipherSuite = "cipher_suite";
const std::string kCertificates = "certificates";
const std::string kSni = "tls_ext_sni.server_name";
const std::string kGroups = "tls_ext_supported_groups.groups";
const std::string kAlgorithms = "tls_ext_signature_algorithms.algorithms";
const std::string kAlpn = "tls_ext_alpn.protocols";

// The pointer points into `m`, so it stays valid only while the map is unchanged.
const FieldValue* find(const FieldMap& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? nullptr : &it->second;
}

// Null when the key is absent, and also when it holds another alternative of the variant.
template <typename T>
const T* find_as(const FieldMap& m, const std::string& key) {
    const FieldValue* v = find(m, key);
    return v ? std::get_if<T>(v) : nullptr;
}

const FieldMap* layer(const std::map<std::string, FieldMap>& layers, const std::string& name) {
    auto it = layers.find(name);
    return it == layers.end() ? nullptr : &it->second;
}

// A 24-byte buffer fits any int64_t, which is at most 19 digits plus a sign, so the result is not
// checked.
void append_decimal(std::string& out, int64_t v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof(buf), v);
    out.append(buf, res.ptr);
}

std::vector<std::string> sanitized_list(const std::vector<std::string>& in) {
    std::vector<std::string> out;
    out.reserve(in.size());
    for (const auto& s : in) out.push_back(sanitize_utf8(s));
    return out;
}

// Low 32 bits taken as signed: every TLS value in these members fits.
int64_t low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }


// Copies from a layer that stays, moves from one that is handed over.
using tls_merge_detail::take;

// The value under `key`, as mutable as the map it is in.
template <typename M>
auto find_value(M& m, const std::string& key) -> decltype(&m.begin()->second) {
    // The pointer's constness follows the map's, so a take through it copies from a const layer
    // and moves from a mutable slot.
    auto it = m.find(key);
    return it == m.end() ? nullptr : &it->second;
}

// Fields of a client or server hello's extensions. Server names and ALPN
// names are text from the wire: made valid UTF-8 here.
template <typename M>
void fill_hello_extensions_from(M& m, NativeTLSInfo& tls) {
    // The name is converted from whatever alternative it holds, then repaired into a new string,
    // so it is never moved.
    if (const FieldValue* sni = find(m, kSni)) tls.sni = sanitize_utf8(field_value_to_string(*sni));
    if (auto* v = find_value(m, kGroups)) {
        // A list stored under another alternative is ignored and leaves the member as it was.
        if (auto* groups = std::get_if<std::vector<int64_t>>(v)) take(tls.supported_groups, *groups);
    }
    if (auto* v = find_value(m, kAlgorithms)) {
        if (auto* algs = std::get_if<std::vector<int64_t>>(v)) take(tls.signature_algorithms, *algs);
    }
    // Each name is re-sanitized into a new string, so the list is copied even from a mutable map.
    if (const auto* alpn = find_as<std::vector<std::string>>(m, kAlpn)) tls.alpn = sanitized_list(*alpn);
}

template <typename M>
void fill_block(M* record, M* handshake, M* client_hello, M* server_hello, M* certificate, NativeTLSInfo& tls) {
    if (const FieldMap* m = record) {
        int64_t major = 0, minor = 0;
        if (const FieldValue* v = find(*m, kVersionMajor)) major = field_value_to_int64(*v);
        if (const FieldValue* v = find(*m, kVersionMinor)) minor = field_value_to_int64(*v);
        if (const FieldValue* v = find(*m, kContentType)) tls.content_type = field_value_to_int64(*v);
        if (const FieldValue* v = find(*m, kRecordLength)) tls.record_length = field_value_to_int64(*v);
        // The version is kept only when both parts are nonzero. Major 3 with minor 3 gives "3.3";
        // major 3 with minor 0 leaves the version as it was.
        if (major != 0 && minor != 0) {
            std::string version;
            append_decimal(version, major);
            version.push_back('.');
            append_decimal(version, minor);
            tls.version = std::move(version);
        }
    }
    if (const FieldMap* m = handshake) {
        // This value is only a default. Any hello or certificate layer present below replaces it.
        if (const FieldValue* v = find(*m, kHandshakeType)) tls.handshake_type = field_value_to_int64(*v);
    }
    if (M* m = client_hello) {
        // The type is fixed by which layer exists, not read from its fields. If several such
        // layers are present, the last one here (certificate, 11) wins.
        tls.handshake_type = 1;
        if (auto* v = find_value(*m, kCipherSuites)) {
            if (auto* suites = std::get_if<std::vector<int64_t>>(v)) take(tls.cipher_suites, *suites);
        }
        fill_hello_extensions_from(*m, tls);
    }
    if (M* m = server_hello) {
        tls.handshake_type = 2;
        // When both hellos are present, a server extension field overwrites the client's, but only
        // for fields the server layer actually has.
        fill_hello_extensions_from(*m, tls);
        if (const FieldValue* v = find(*m, kCipherSuite)) tls.cipher_suite = field_value_to_int64(*v);
    }
    if (M* m = certificate) {
        tls.handshake_type = 11;
        if (auto* v = find_value(*m, kCertificates)) {
            if (auto* certs = std::get_if<std::vector<std::string>>(v)) take(tls.certificates, *certs);
        }
    }
}

}  // namespace

// has_tls is set even if none of the five layers is in the map.
void NativeParsedPacket::fill_tls(const std::map<std::string, FieldMap>& tls_layers) {
    has_tls = true;
    fill_tls_block(tls_layers, tls);
}

void fill_tls_block(const std::map<std::string, FieldMap>& tls_layers, NativeTLSInfo& tls) {
    fill_block(layer(tls_layers, kRecord), layer(tls_layers, kHandshake), layer(tls_layers, kClientHello),
               layer(tls_layers, kServerHello), layer(tls_layers, kCertificate), tls);
}

void fill_tls_block(TlsLayerSlots& slots, NativeTLSInfo& tls) {
    // Missing kinds become null, so fill_block skips them. Slot fields are non-const, so their
    // lists are moved out and the slots may be left empty.
    auto at = [&](TlsLayerKind k) -> FieldMap* {
        const size_t i = static_cast<size_t>(k);
        return slots.present[i] ? &slots.fields[i] : nullptr;
    };
    fill_block(at(TlsLayerKind::record), at(TlsLayerKind::handshake), at(TlsLayerKind::client_hello),
               at(TlsLayerKind::server_hello), at(TlsLayerKind::certificate), tls);
}

// The result indexes TlsLayerSlots. A name that matches none of the six gives -1.
int tls_layer_kind(const std::string& protocol) {
    if (protocol == kRecord) return static_cast<int>(TlsLayerKind::record);
    if (protocol == kHandshake) return static_cast<int>(TlsLayerKind::handshake);
    if (protocol == kClientHello) return static_cast<int>(TlsLayerKind::client_hello);
    if (protocol == kServerHello) return static_cast<int>(TlsLayerKind::server_hello);
    if (protocol == kCertificate) return static_cast<int>(TlsLayerKind::certificate);
    if (protocol == kStream) return static_cast<int>(TlsLayerKind::stream);
    return -1;
}

namespace {

// merge_from over a block that stays (copies) or one handed over (moves).
template <typename Info>
void merge_into(NativeTLSInfo& self, Info& other) {
    // The handshake types of the records, in order; other's own list is not read.
    if (other.handshake_type >= 0) self.handshake_types.push_back(other.handshake_type);
    // The record column keeps the latest set handshake_type and fills the other members only while
    // unset. Records typed 1, then 2, then unset (-1) give handshake_types [1, 2] and
    // handshake_type 2.
    merge_tls_members<TlsMergeCaller::record>(self, other);
}

// A value stored under `key`: copied from a block that stays, moved from one handed over.
template <typename T>
void put(FieldMap& out, const std::string& key, const T& v) {
    // Chosen when the member is const (the block stays), so the value is copied.
    out.insert_or_assign(key, v);
}
template <typename T>
void put(FieldMap& out, const std::string& key, T& v) {
    // Chosen for a non-const lvalue, since it is more specialized than the const form, so the
    // value is moved out.
    out.insert_or_assign(key, std::move(v));
}

// store_tls_carrier_fields over a block that stays (copies) or one handed
// over (moves).
template <typename Info>
void store_carriers(Info& t, FieldMap& out) {
    // The flag is written even for an empty block, so the reader still recognizes the layer as a
    // carrier.
    out.insert_or_assign(tls_keys::repeat_merged, int64_t{1});
    if (!t.version.empty()) put(out, tls_keys::version, t.version);
    // The thresholds match the table's unset values: -1 for the type codes, 0 for record_length.
    if (t.content_type >= 0) out.insert_or_assign(tls_keys::content_type, t.content_type);
    if (t.handshake_type >= 0) out.insert_or_assign(tls_keys::handshake_type, t.handshake_type);
    if (!t.sni.empty()) put(out, tls_keys::sni, t.sni);
    if (!t.cipher_suites.empty()) put(out, tls_keys::cipher_suites, t.cipher_suites);
    if (t.cipher_suite >= 0) out.insert_or_assign(tls_keys::cipher_suite, t.cipher_suite);
    if (t.record_length > 0) out.insert_or_assign(tls_keys::record_length, t.record_length);
    if (!t.alpn.empty()) put(out, tls_keys::alpn, t.alpn);
    if (!t.signature_algorithms.empty()) put(out, tls_keys::signature_algorithms, t.signature_algorithms);
    if (!t.supported_groups.empty()) put(out, tls_keys::supported_groups, t.supported_groups);
    if (!t.handshake_types.empty()) put(out, tls_keys::handshake_types, t.handshake_types);
    if (!t.certificates.empty()) put(out, tls_keys::certificates, t.certificates);
}

}  // namespace

// Both overloads pass `other` as an lvalue. Only this one binds it const, and so copies.
void NativeTLSInfo::merge_from(const NativeTLSInfo& other) { merge_into(*this, other); }

void NativeTLSInfo::merge_from(NativeTLSInfo&& other) { merge_into(*this, other); }

void store_tls_carrier_fields(const NativeTLSInfo& t, FieldMap& out) { store_carriers(t, out); }

void store_tls_carrier_fields(NativeTLSInfo&& t, FieldMap& out) { store_carriers(t, out); }

void apply_tls_fields(const FieldMap& m, NativeParsedPacket& packet) {
    // has_tls is left untouched (not cleared) when the layer has no flag.
    if (apply_tls_fields(m, packet.tls)) packet.has_tls = true;
}

namespace {

template <typename M>
bool apply_carriers(M& m, NativeTLSInfo& tls) {
    // A layer without the flag is left unread, and the block unchanged.
    if (!find(m, tls_keys::repeat_merged)) return false;
    // One pass over the layer's fields (a handful) instead of a lookup per
    // carrier key; each key sets its own member, so the order is free.
    for (auto& [key, v] : m) {
        // Keys without the prefix are skipped with one memcmp. The flag key passes this check but
        // matches no branch below.
        if (key.size() <= 5 || std::memcmp(key.data(), "_tls_", 5) != 0) continue;
        if (key == tls_keys::version) {
            // An empty string is skipped, so a carrier never clears a value already in the block.
            if (auto* s = std::get_if<std::string>(&v); s && !s->empty()) take(tls.version, *s);
        } else if (key == tls_keys::content_type) {
            // Negatives are refused before truncation. A value of 2^32 + 22 would become 22.
            if (const auto* i = std::get_if<int64_t>(&v); i && *i >= 0) tls.content_type = low32(*i);
        } else if (key == tls_keys::handshake_type) {
            if (const auto* i = std::get_if<int64_t>(&v); i && *i >= 0) tls.handshake_type = low32(*i);
        } else if (key == tls_keys::sni) {
            if (auto* s = std::get_if<std::string>(&v); s && !s->empty()) take(tls.sni, *s);
        } else if (key == tls_keys::cipher_suites) {
            if (auto* l = std::get_if<std::vector<int64_t>>(&v); l && !l->empty()) take(tls.cipher_suites, *l);
        } else if (key == tls_keys::cipher_suite) {
            if (const auto* i = std::get_if<int64_t>(&v); i && *i >= 0) tls.cipher_suite = low32(*i);
        } else if (key == tls_keys::record_length) {
            // A length of 0 counts as unset here, as it does when writing.
            if (const auto* i = std::get_if<int64_t>(&v); i && *i > 0) tls.record_length = low32(*i);
        } else if (key == tls_keys::alpn) {
            if (auto* l = std::get_if<std::vector<std::string>>(&v); l && !l->empty()) take(tls.alpn, *l);
        } else if (key == tls_keys::signature_algorithms) {
            if (auto* l = std::get_if<std::vector<int64_t>>(&v); l && !l->empty()) take(tls.signature_algorithms, *l);
        } else if (key == tls_keys::supported_groups) {
            if (auto* l = std::get_if<std::vector<int64_t>>(&v); l && !l->empty()) take(tls.supported_groups, *l);
        } else if (key == tls_keys::handshake_types) {
            if (auto* l = std::get_if<std::vector<int64_t>>(&v); l && !l->empty()) take(tls.handshake_types, *l);
        } else if (key == tls_keys::certificates) {
            if (auto* l = std::get_if<std::vector<std::string>>(&v); l && !l->empty()) take(tls.certificates, *l);
        }
    }
    // True once the flag is seen, even when no carrier key matched.
    return true;
}

}  // namespace

bool apply_tls_fields(const FieldMap& m, NativeTLSInfo& tls) { return apply_carriers(m, tls); }

// Strings and lists are moved, so `t` is left partly emptied. Empty or unset members of `t` leave
// `tls` as it was.
void apply_tls_block(NativeTLSInfo&& t, NativeTLSInfo& tls) {
    // What store_carriers writes, read back under apply_carriers' rules.
    if (!t.version.empty()) tls.version = std::move(t.version);
    if (t.content_type >= 0) tls.content_type = low32(t.content_type);
    if (t.handshake_type >= 0) tls.handshake_type = low32(t.handshake_type);
    if (!t.sni.empty()) tls.sni = std::move(t.sni);
    if (!t.cipher_suites.empty()) tls.cipher_suites = std::move(t.cipher_suites);
    if (t.cipher_suite >= 0) tls.cipher_suite = low32(t.cipher_suite);
    if (t.record_length > 0) tls.record_length = low32(t.record_length);
    if (!t.alpn.empty()) tls.alpn = std::move(t.alpn);
    if (!t.signature_algorithms.empty()) tls.signature_algorithms = std::move(t.signature_algorithms);
    if (!t.supported_groups.empty()) tls.supported_groups = std::move(t.supported_groups);
    if (!t.handshake_types.empty()) tls.handshake_types = std::move(t.handshake_types);
    if (!t.certificates.empty()) tls.certificates = std::move(t.certificates);
}

// With a mutable map, the takes in apply_carriers move texts and lists out of `m`.
bool apply_tls_fields(FieldMap&& m, NativeTLSInfo& tls) { return apply_carriers(m, tls); }

void apply_tls_fields(FieldMap&& m, NativeParsedPacket& packet) {
    // Same as the const packet form, but moving instead of copying.
    if (apply_carriers(m, packet.tls)) packet.has_tls = true;
}

}  // namespace corvilan
