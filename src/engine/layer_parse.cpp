// One layer from its protocol definition: the field list through the
// primitives, the header length, and the choice of the next protocol.
#include <algorithm>
#include <cstring>

#include "engine/engine.h"
#include "engine/primitives.h"
#include "engine/profiling.h"
#include "engine/yaml_loader.h"

namespace corvilan {

namespace {

// Mapping keys are signed 32 bits: integers keep their low 32 bits, a double
// is truncated first, anything else is 0.
int32_t as_mapping_key(const FieldValue& v) {
    switch (v.index()) {
        case 1:
        case 2:
        case 3:
            return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(field_value_to_int64(v))));
        default:
            return 0;
    }
}

size_t run_primitive(const FieldDef& f, const uint8_t* p, size_t n, FieldMap& out, const NestContext& ctx) {
    switch (f.type) {
        case PrimitiveType::fixed: {
            ScopedProfileTimer t(Primitive::fixed);
            return decode_fixed_field(f, p, n, out);
        }
        case PrimitiveType::bitfield: {
            ScopedProfileTimer t(Primitive::bitfield);
            return decode_bitfield(f, p, n, out);
        }
        case PrimitiveType::length_prefixed: {
            ScopedProfileTimer t(Primitive::length_prefixed);
            return decode_length_prefixed_field(f, p, n, out, ctx);
        }
        case PrimitiveType::computed: {
            ScopedProfileTimer t(Primitive::computed);
            return decode_computed_field(f, out);
        }
        case PrimitiveType::tlv: {
            ScopedProfileTimer t(Primitive::tlv);
            return decode_tlv_field(f, p, n, out, ctx);
        }
        case PrimitiveType::counted_list: {
            ScopedProfileTimer t(Primitive::counted_list);
            return decode_counted_list_field(f, p, n, out, ctx);
        }
        case PrimitiveType::rest: {
            ScopedProfileTimer t(Primitive::rest);
            return decode_rest_field(f, p, n, out);
        }
        case PrimitiveType::hardcoded: {
            ScopedProfileTimer t(Primitive::hardcoded);
            return decode_hardcoded_field(f, p, n, out, ctx);
        }
        case PrimitiveType::prefixed_list: {
            ScopedProfileTimer t(Primitive::prefixed_list);
            return decode_prefixed_list_field(f, p, n, out, ctx);
        }
        case PrimitiveType::repeat: {
            ScopedProfileTimer t(Primitive::repeat);
            return decode_repeat_field(f, p, n, out, ctx);
        }
    }
    return 0;
}

bool condition_holds(const HeuristicCondition& c, const uint8_t* payload, size_t plen) {
    switch (c.kind) {
        case ConditionKind::byte_in: {
            if (c.offset >= plen) return false;
            const uint8_t b = payload[c.offset];
            for (uint8_t v : c.byte_in) {
                if (v == b) return true;
            }
            return false;
        }
        case ConditionKind::byte_eq:
            return c.offset < plen && payload[c.offset] == c.byte_eq;
        case ConditionKind::byte_le:
            return c.offset < plen && payload[c.offset] <= c.byte_le;
        case ConditionKind::prefix_in:
            // Compared at the payload start whatever the offset says.
            for (const std::string& s : c.prefix_in) {
                if (s.size() <= plen && std::memcmp(payload, s.data(), s.size()) == 0) return true;
            }
            return false;
        default:
            return true;
    }
}

}  // namespace

// Steps of the next-protocol choice; the first that yields a protocol decides.
ProtoId ProtocolEngine::choose_next(const ProtocolSlot& slot, const LayerResult& r, const uint8_t* data,
                                    size_t len) const {
    const NextProtocolDef& np = *slot.def->next_protocol;
    for (const std::string& name : np.field_names) {
        auto it = r.fields.find(name);
        if (it == r.fields.end()) continue;
        const int32_t key = as_mapping_key(it->second);
        auto m = std::lower_bound(slot.routes.begin(), slot.routes.end(), key,
                                  [](const std::pair<int32_t, ProtoId>& e, int32_t v) { return e.first < v; });
        if (m != slot.routes.end() && m->first == key) return m->second;  // an empty name still ends the choice
    }
    if (!np.heuristics.empty() && r.header_len < len) {
        const uint8_t* payload = data + r.header_len;
        const size_t plen = len - r.header_len;
        for (size_t i = 0; i < np.heuristics.size(); ++i) {
            const HeuristicRule& rule = np.heuristics[i];
            if (plen < rule.min_length) continue;
            bool all = true;
            for (const HeuristicCondition& c : rule.conditions) {
                if (!condition_holds(c, payload, plen)) {
                    all = false;
                    break;
                }
            }
            if (!all) continue;
            if (slot.heuristic_next[i] != pid::none) return slot.heuristic_next[i];
            break;  // an applying rule without a name goes to the default
        }
    }
    return slot.default_next;
}

LayerResult ProtocolEngine::parse_layer(const std::string& protocol, const uint8_t* data, size_t len,
                                        const uint8_t* msg_base, size_t msg_len, int depth) const {
    return parse_layer(protocol, data, len, msg_base, msg_len, depth, nullptr);
}

LayerResult ProtocolEngine::parse_layer(const std::string& protocol, const uint8_t* data, size_t len,
                                        const uint8_t* msg_base, size_t msg_len, int depth,
                                        const ProtocolDef** def_out) const {
    ProtoId next = pid::none;
    LayerResult result = parse_layer_id(find_id(protocol), data, len, msg_base, msg_len, depth, def_out, next);
    if (next != pid::none) result.next_protocol = protocol_name(next);
    return result;
}

LayerResult ProtocolEngine::parse_nested_layer(ProtoId protocol, const uint8_t* data, size_t len,
                                               const uint8_t* msg_base, size_t msg_len, int depth,
                                               NestedParseBudget* budget) const {
    ProtoId next = pid::none;
    return parse_layer_id(protocol, data, len, msg_base, msg_len, depth, nullptr, next, nullptr, budget);
}

LayerResult ProtocolEngine::parse_layer_id(ProtoId id, const uint8_t* data, size_t len, const uint8_t* msg_base,
                                           size_t msg_len, int depth, const ProtocolDef** def_out,
                                           ProtoId& next, const TlsSink* sink,
                                           NestedParseBudget* budget) const {
    next = pid::none;
    if (def_out) *def_out = nullptr;
    if (depth > kMaxNestingDepth) return LayerResult{};
    NestedParseBudget own;
    if (depth <= 0 || !budget) budget = &own;
    if (depth > 0 && !budget->claim(1)) return LayerResult{};
    const Compiled& c = compiled();
    if (id == pid::none || id >= c.slots.size() || !c.slots[id].def) return LayerResult{};
    const ProtocolSlot& slot = c.slots[id];
    const ProtocolDef& def = *slot.def;
    if (def_out) *def_out = &def;
    if (!data) len = 0;

    // Buckets for every field at once, sized as reserve(n) would size them
    // (the constructor's hint is reserve's count, at least 1), without
    // reserve's rounding.
    LayerResult result{FieldMap(def.fields.empty() ? 1 : def.fields.size()), 0, std::string(), 0};
    NestContext ctx{*this, msg_base, msg_len, depth, sink, nullptr, budget};
    size_t off = 0;
    for (size_t i = 0; i < def.fields.size(); ++i) {
        const FieldDef& f = def.fields[i];
        if (off >= len && f.type != PrimitiveType::computed) break;
        ctx.field = &slot.fields[i];
        size_t consumed = 0;
        try {
            consumed = run_primitive(f, data + off, len - off, result.fields, ctx);
        } catch (...) {
            // A failing primitive ends the field list with what it decoded.
            break;
        }
        off += consumed <= len - off ? consumed : len - off;
    }
    result.bytes_parsed = off;
    result.header_len = off;
    if (!def.header_size_field.empty()) {
        auto it = result.fields.find(def.header_size_field);
        if (it != result.fields.end()) {
            const uint64_t hs = static_cast<uint64_t>(field_value_to_int64(it->second));
            if (hs > off && hs <= len) result.header_len = static_cast<size_t>(hs);
        }
    }

    if (def.next_protocol) {
        ScopedProfileTimer timer(g_profile.next_proto_ns);
        next = choose_next(slot, result, data, len);
        // A non-first fragment is not dissected further.
        if (next != pid::none && (id == pid::ipv4 || id == pid::ipv6)) {
            auto it = result.fields.find("fragment_offset");
            if (it != result.fields.end() && field_value_to_int64(it->second) > 0) next = pid::none;
        }
    }
    return result;
}

}  // namespace corvilan
