// Field primitives: each decodes one field definition from the bytes at the
// layer's current offset into the layer's field map and returns the bytes it
// consumed (never more than were available).
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/field_value.h"
#include "engine/yaml_loader.h"

namespace corvilan {

class ProtocolEngine;

struct NativeTLSInfo;
struct CompiledField;

// Where the TLS mode of the repeat primitive puts its merged block when the
// layer's fields would only carry it to a TLS block: applied there (and
// `has_tls` set) instead of stored as carrier fields.
struct TlsSink {
    NativeTLSInfo& tls;
    bool& has_tls;
};

// Nested layer parses allowed under one top-level layer parse, which makes
// one and hands it down to every layer nested in it. The depth cap bounds
// the stack, not the work: a definition that nests itself twice at the same
// offset would otherwise take 2^32 parses. At about 2 us a nested parse,
// 4096 keep a hostile definition near 8 ms a layer, and leave a TLS flight
// of many records in one segment whole.
class NestedParseBudget {
public:
    static constexpr uint32_t kParses = 4096;

    // Takes `n` parses, as that many nested parses would; false, taking
    // none, when fewer remain.
    bool claim(uint32_t n) {
        if (left_ < n) return false;
        left_ -= n;
        return true;
    }

private:
    uint32_t left_ = kParses;
};

// What the primitives that parse nested protocols need: the engine, the
// message base handed down unchanged (DNS compression pointers resolve
// against it), the depth of the layer the field belongs to, the layer's TLS
// sink if it has one (never handed to nested layers), the field's compiled
// protocol ids (without them, nested layers are found by name) and the
// nested-parse budget of the top-level parse (without one, each nested
// layer starts a budget of its own).
struct NestContext {
    const ProtocolEngine& engine;
    const uint8_t* msg_base;
    size_t msg_len;
    int depth;
    const TlsSink* tls_sink = nullptr;
    const CompiledField* field = nullptr;
    NestedParseBudget* budget = nullptr;
};

size_t decode_fixed_field(const FieldDef& def, const uint8_t* data, size_t avail, FieldMap& out);
size_t decode_bitfield(const FieldDef& def, const uint8_t* data, size_t avail, FieldMap& out);
size_t decode_length_prefixed_field(const FieldDef& def, const uint8_t* data, size_t avail, FieldMap& out,
                                    const NestContext& ctx);
size_t decode_computed_field(const FieldDef& def, FieldMap& out);
size_t decode_tlv_field(const FieldDef& def, const uint8_t* data, size_t avail, FieldMap& out,
                        const NestContext& ctx);
size_t decode_counted_list_field(const FieldDef& def, const uint8_t* data, size_t avail, FieldMap& out,
                                 const NestContext& ctx);
size_t decode_rest_field(const FieldDef& def, const uint8_t* data, size_t avail, FieldMap& out);
size_t decode_hardcoded_field(const FieldDef& def, const uint8_t* data, size_t avail, FieldMap& out,
                              const NestContext& ctx);
size_t decode_prefixed_list_field(const FieldDef& def, const uint8_t* data, size_t avail, FieldMap& out,
                                  const NestContext& ctx);
// Plain mode, or the TLS record walk when `merge` is "tls".
size_t decode_repeat_field(const FieldDef& def, const uint8_t* data, size_t avail, FieldMap& out,
                           const NestContext& ctx);

// The built-in decoders of `hardcoded`, usable on their own.
// RFC 1035 name with compression pointers resolved against [base, base+base_len)
// (the field's own bytes when base is null or does not hold the field).
size_t decode_dns_name(const uint8_t* data, size_t avail, const uint8_t* base, size_t base_len, std::string& name);
// BSD loopback address family mapped to an EtherType (0 below 4 bytes).
int64_t bsd_loopback_ether_type(const uint8_t* data, size_t avail);
// The rule itself, on the 4-byte family: IPv4 and IPv6 families become
// 0x0800 and 0x86DD, any other family stays as it is.
uint32_t loopback_family_ether_type(const uint8_t* family);

// The payload attribute (type 9) of an NFLOG frame: its value's offset from
// `data` and its announced length (which may run past `len`; cut it there).
bool find_nflog_payload(const uint8_t* data, size_t len, size_t& offset, size_t& length);

// Moves every field of `src` into `dst`, replacing values of the same name.
void copy_up_fields(FieldMap& dst, FieldMap&& src);

// Big-endian value of n bytes (only the last 8 count; n <= 0 gives 0).
uint64_t read_be_uint(const uint8_t* p, int64_t n);

}  // namespace corvilan
