#include "engine/primitives.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/byte_reader.h"
#include "engine/engine.h"
#include "engine/expression.h"
#include "engine/fast_parsers.h"
#include "engine/utf8.h"
#include "tls_quic/tls_record_walk.h"

namespace corvilan {

namespace {

constexpr int kMaxRepeatPasses = 256;
constexpr int kMaxDnsJumps = 64;

// True when `n` (possibly negative) bytes are available.
bool fits(int64_t n, size_t avail) { return n >= 0 && static_cast<uint64_t>(n) <= avail; }

void store(FieldMap& out, const std::string& name, FieldValue&& v) { out.insert_or_assign(name, std::move(v)); }

// Text equality that looks at the size first (format and parser names are
// compared for every field decoded).
template <size_t N>
bool is(const std::string& s, const char (&lit)[N]) {
    return s.size() == N - 1 && std::memcmp(s.data(), lit, N - 1) == 0;
}

std::vector<uint8_t> byte_vector(const uint8_t* p, size_t n) { return std::vector<uint8_t>(p, p + n); }

// Parses `protocol` over [p, p+n) as a layer nested in the current one.
// `id` is the name's compiled id, read only when the context has the field's.
LayerResult nested_layer(const NestContext& ctx, const std::string& protocol, ProtoId id, const uint8_t* p,
                         size_t n) {
    if (ctx.field)
        return ctx.engine.parse_nested_layer(id, p, n, ctx.msg_base, ctx.msg_len, ctx.depth + 1, ctx.budget);
    return ctx.engine.parse_layer(protocol, p, n, ctx.msg_base, ctx.msg_len, ctx.depth + 1);
}

ProtoId sub_protocol_id(const NestContext& ctx) { return ctx.field ? ctx.field->sub_protocol : pid::none; }
ProtoId item_protocol_id(const NestContext& ctx) { return ctx.field ? ctx.field->item_protocol : pid::none; }
// The compiled id of a type mapping's entry for `tag` (one the definition maps).
ProtoId type_mapping_id(const NestContext& ctx, int32_t tag) {
    if (!ctx.field) return pid::none;
    const auto& t = ctx.field->type_mapping;
    auto it = std::lower_bound(t.begin(), t.end(), tag,
                               [](const std::pair<int32_t, ProtoId>& e, int32_t v) { return e.first < v; });
    return it != t.end() && it->first == tag ? it->second : pid::none;
}

}  // namespace

uint64_t read_be_uint(const uint8_t* p, int64_t n) {
    uint64_t v = 0;
    if (n <= 0) return 0;
    // Bytes shifted past the top fall away: only the last 8 survive.
    const int64_t start = n > 8 ? n - 8 : 0;
    for (int64_t i = start; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

void copy_up_fields(FieldMap& dst, FieldMap&& src) {
    if (dst.empty()) {
        dst = std::move(src);
        return;
    }
    // Node moves for new names, value moves for names already there.
    dst.merge(src);
    for (auto& kv : src) dst.insert_or_assign(kv.first, std::move(kv.second));
    src.clear();
}

size_t decode_fixed_field(const FieldDef& def, const uint8_t* data, size_t avail, FieldMap& out) {
    if (!fits(def.size, avail)) return 0;
    const size_t size = static_cast<size_t>(def.size);
    ByteReader r(data, avail);
    const uint8_t* p = nullptr;
    if (!r.read_span(size, p)) return 0;
    const std::string& fmt = def.format;
    if (is(fmt, "ipv4") && size == 4) {
        store(out, def.name, format_ipv4(p));
    } else if (is(fmt, "ipv6") && size == 16) {
        store(out, def.name, format_ipv6(p));
    } else if (is(fmt, "mac") && size == 6) {
        store(out, def.name, format_mac(p));
    } else if (is(fmt, "bytes") || is(fmt, "hex")) {
        store(out, def.name, byte_vector(p, size));
    } else {
        uint64_t v = 0;
        if (is(def.endian, "big")) {
            v = read_be_uint(p, static_cast<int64_t>(size));
        } else {
            const size_t n = size > 8 ? 8 : size;
            for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
        }
        if (is(fmt, "int") && size >= 1 && size <= 7) {
            const unsigned bits = static_cast<unsigned>(size * 8);
            const uint64_t sign = uint64_t{1} << (bits - 1);
            if (v & sign) v |= ~((uint64_t{1} << bits) - 1);
        }
        store(out, def.name, static_cast<int64_t>(v));
    }
    return size;
}

size_t decode_bitfield(const FieldDef& def, const uint8_t* data, size_t avail, FieldMap& out) {
    if (!fits(def.group_size, avail)) return 0;
    const int64_t gs = def.group_size;
    const uint64_t group = read_be_uint(data, gs);
    // Entries take bits from the most significant end. Shifts outside 0..63
    // and widths outside 1..63 are defined here: bits beyond the 64-bit
    // group read as 0, a width of 64 or more takes everything shifted down.
    int64_t shift = 8 * gs;
    for (const BitfieldEntry& e : def.bit_fields) {
        shift -= e.bits;
        uint64_t v = 0;
        if (shift >= 0 && shift < 64 && e.bits > 0) {
            v = group >> shift;
            if (e.bits < 64) v &= (uint64_t{1} << e.bits) - 1;
        }
        store(out, e.name, static_cast<int64_t>(v));
    }
    return static_cast<size_t>(gs);
}

size_t decode_length_prefixed_field(const FieldDef& def, const uint8_t* data, size_t avail, FieldMap& out,
                                    const NestContext& ctx) {
    if (!fits(def.length_size, avail)) return 0;
    const size_t n = static_cast<size_t>(def.length_size);
    const uint64_t announced = read_be_uint(data, def.length_size);
    const size_t left = avail - n;
    const size_t len = announced < left ? static_cast<size_t>(announced) : left;
    const uint8_t* value = data + n;
    if (!def.sub_protocol.empty()) {
        LayerResult nested = nested_layer(ctx, def.sub_protocol, sub_protocol_id(ctx), value, len);
        copy_up_fields(out, std::move(nested.fields));
    } else if (is(def.format, "string")) {
        store(out, def.name, sanitize_utf8(value, len));
    } else if (!def.format.empty() && !is(def.format, "bytes")) {
        store(out, def.name, static_cast<int64_t>(len));
    } else {
        store(out, def.name, byte_vector(value, len));
    }
    return n + len;
}

size_t decode_computed_field(const FieldDef& def, FieldMap& out) {
    const int64_t v = def.compiled ? def.compiled->evaluate(out) : 0;
    store(out, def.name, v);
    return 0;
}

size_t decode_tlv_field(const FieldDef& def, const uint8_t* data, size_t avail, FieldMap& out,
                        const NestContext& ctx) {
    const int64_t t = def.type_size;
    const int64_t l = def.tlv_length_size;
    // Negative widths never fit; widths of 0 and 0 cannot advance.
    if (t < 0 || l < 0 || t + l == 0) return 0;
    const size_t head = static_cast<size_t>(t + l);
    if (head > avail) return 0;
    size_t off = 0;
    while (head <= avail - off) {
        const int32_t tag = static_cast<int32_t>(static_cast<uint32_t>(read_be_uint(data + off, t)));
        const uint64_t len = read_be_uint(data + off + t, l);
        const size_t vstart = off + head;
        if (len > avail - vstart) return vstart;
        auto m = def.type_mapping.find(tag);
        if (m != def.type_mapping.end()) {
            LayerResult nested =
                nested_layer(ctx, m->second, type_mapping_id(ctx, tag), data + vstart, static_cast<size_t>(len));
            copy_up_fields(out, std::move(nested.fields));
        }
        off = vstart + static_cast<size_t>(len);
    }
    return off;
}

size_t decode_counted_list_field(const FieldDef& def, const uint8_t* data, size_t avail, FieldMap& out,
                                 const NestContext& ctx) {
    auto it = out.find(def.count_field);
    if (it == out.end()) return 0;
    const size_t idx = it->second.index();
    if (idx != 1 && idx != 2 && idx != 3) return 0;
    const int64_t count = field_value_to_int64(it->second);
    if (count <= 0) return 0;
    const uint64_t ucount = static_cast<uint64_t>(count);

    if (!def.item_protocol.empty()) {
        size_t off = 0;
        for (uint64_t i = 0; i < ucount && off < avail; ++i) {
            LayerResult item = nested_layer(ctx, def.item_protocol, item_protocol_id(ctx), data + off, avail - off);
            if (item.header_len == 0) break;
            off += std::min(item.header_len, avail - off);
        }
        return off;
    }
    if (def.size >= 1) {
        const size_t size = static_cast<size_t>(def.size);
        // Never reserve more than the bytes can hold, whatever the count says.
        const uint64_t fit = avail / size;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(ucount, fit));
        std::vector<int64_t> items;
        items.reserve(n);
        for (size_t i = 0; i < n; ++i) items.push_back(static_cast<int64_t>(read_be_uint(data + i * size, def.size)));
        store(out, def.name, std::move(items));
        return n * size;
    }
    return 0;
}

size_t decode_rest_field(const FieldDef& def, const uint8_t* data, size_t avail, FieldMap& out) {
    if (!def.format.empty() && !is(def.format, "bytes")) {
        store(out, def.name, static_cast<int64_t>(avail));
    } else {
        store(out, def.name, byte_vector(data, avail));
    }
    return avail;
}

size_t decode_prefixed_list_field(const FieldDef& def, const uint8_t* data, size_t avail, FieldMap& out,
                                  const NestContext& ctx) {
    if (!fits(def.list_length_size, avail)) return 0;
    const size_t n = static_cast<size_t>(def.list_length_size);
    const uint64_t announced = read_be_uint(data, def.list_length_size);
    const size_t end = announced <= avail - n ? n + static_cast<size_t>(announced) : avail;
    const int64_t h = def.item_length_size;

    if (def.type_size <= 0) {
        std::vector<std::string> items;
        // Items cannot be delimited without a positive length width: the
        // list is stored empty.
        if (h > 0) {
            size_t off = n;
            while (off <= end && static_cast<uint64_t>(h) <= end - off) {
                const uint64_t len = read_be_uint(data + off, h);
                const size_t vstart = off + static_cast<size_t>(h);
                if (len > end - vstart) break;
                items.emplace_back(reinterpret_cast<const char*>(data + vstart), static_cast<size_t>(len));
                off = vstart + static_cast<size_t>(len);
            }
        }
        store(out, def.name, std::move(items));
        return end;
    }

    if (h < 0) return end;
    const size_t t = static_cast<size_t>(def.type_size);
    const size_t hh = static_cast<size_t>(h);
    size_t off = n;
    for (;;) {
        if (off > end || t > end - off) break;
        const int32_t tag = static_cast<int32_t>(static_cast<uint32_t>(read_be_uint(data + off, def.type_size)));
        const size_t lstart = off + t;
        if (hh > end - lstart) break;
        const uint64_t len = read_be_uint(data + lstart, h);
        const size_t vstart = lstart + hh;
        if (len > end - vstart) break;
        auto m = def.type_mapping.find(tag);
        if (m != def.type_mapping.end()) {
            LayerResult nested =
                nested_layer(ctx, m->second, type_mapping_id(ctx, tag), data + vstart, static_cast<size_t>(len));
            std::string key;
            for (auto& kv : nested.fields) {
                key.reserve(m->second.size() + 1 + kv.first.size());
                key.assign(m->second).push_back('.');
                key.append(kv.first);
                out.insert_or_assign(key, std::move(kv.second));
            }
        }
        off = vstart + static_cast<size_t>(len);
    }
    return end;
}

size_t decode_repeat_field(const FieldDef& def, const uint8_t* data, size_t avail, FieldMap& out,
                           const NestContext& ctx) {
    if (is(def.merge, "tls")) return tls_record_walk(def, data, avail, out, ctx);
    if (avail == 0) return 0;
    size_t off = 0;
    for (int pass = 0; pass < kMaxRepeatPasses && off < avail; ++pass) {
        LayerResult r = nested_layer(ctx, def.sub_protocol, sub_protocol_id(ctx), data + off, avail - off);
        if (r.header_len == 0) break;
        copy_up_fields(out, std::move(r.fields));
        off += std::min(r.header_len, avail - off);
    }
    return off;
}

size_t decode_dns_name(const uint8_t* data, size_t avail, const uint8_t* base, size_t base_len, std::string& name) {
    name.clear();
    if (avail == 0) return 0;
    // Offsets below count from the message base B. Without a base, or with
    // one that does not hold the field, the field's own bytes are the base.
    const uintptr_t d = reinterpret_cast<uintptr_t>(data);
    const uintptr_t b = reinterpret_cast<uintptr_t>(base);
    if (!base || d < b || d - b > base_len || avail > base_len - (d - b)) {
        base = data;
        base_len = avail;
    }
    ByteReader msg(base, base_len);
    const size_t L = base_len;
    const size_t fs = static_cast<size_t>(data - base);
    const size_t fe = fs + avail;

    size_t c = fs;
    bool jumped = false;
    bool have_consumed = false;
    size_t consumed = 0;
    int jumps = 0;
    for (;;) {
        uint8_t len_byte = 0;
        if (c >= fe || !msg.peek_u8(c, len_byte)) break;
        if (len_byte == 0) {
            if (!jumped) {
                consumed = c - fs + 1;
                have_consumed = true;
            }
            break;
        }
        if ((len_byte & 0xC0) == 0xC0) {
            // RFC 1035, section 4.1.4: a pointer is two bytes, 14 bits of offset.
            uint8_t second = 0;
            if (!msg.peek_u8(c + 1, second)) break;
            if (!jumped) {
                consumed = c - fs + 2;
                have_consumed = true;
            }
            const size_t target = (static_cast<size_t>(len_byte & 0x3F) << 8) | second;
            if (target >= L) break;
            c = target;
            jumped = true;
            ++jumps;
        } else {
            const size_t lab = len_byte;
            if (!msg.has_at(c + 1, lab)) {
                c += 1;  // the length byte of the label that did not fit counts
                break;
            }
            if (!name.empty()) name.push_back('.');
            append_sanitized_utf8(name, base + c + 1, lab);
            c += 1 + lab;
        }
        if (c >= fe || jumps >= kMaxDnsJumps) break;
    }
    if (!have_consumed) consumed = c > fs ? c - fs : 0;
    return std::min(consumed, avail);
}

uint32_t loopback_family_ether_type(const uint8_t* family) {
    // Written in the capturing host's order: a big-endian writer's small
    // family reads as 256 or more.
    uint32_t af = load_le32(family);
    if (af >= 256) af = __builtin_bswap32(af);
    switch (af) {
        case 2: return 0x0800;
        case 10:  // Linux
        case 24:  // NetBSD, OpenBSD
        case 28:  // FreeBSD
        case 30:  // Darwin
            return 0x86DD;
        default: return af;
    }
}

int64_t bsd_loopback_ether_type(const uint8_t* data, size_t avail) {
    ByteReader r(data, avail);
    const uint8_t* family = nullptr;
    if (!r.read_span(4, family)) return 0;
    return static_cast<int64_t>(loopback_family_ether_type(family));
}

bool find_nflog_payload(const uint8_t* data, size_t len, size_t& offset, size_t& length) {
    ByteReader r(data, len);
    // 4-byte header (family, version, resource id), then TLVs in host
    // (little-endian) order, each padded to 4 bytes.
    size_t off = 4;
    while (r.has_at(off, 4)) {
        const uint16_t tlv_len = load_le16(data + off);
        const uint16_t tlv_type = load_le16(data + off + 2) & 0x7FFF;
        if (tlv_len < 4) return false;
        if (tlv_type == 9) {  // NFULA_PAYLOAD
            offset = off + 4;
            length = tlv_len - 4u;
            return true;
        }
        off += (static_cast<size_t>(tlv_len) + 3) & ~size_t{3};
    }
    return false;
}

size_t decode_hardcoded_field(const FieldDef& def, const uint8_t* data, size_t avail, FieldMap& out,
                              const NestContext& ctx) {
    if (is(def.parser, "dns_name")) {
        std::string name;
        const size_t consumed = decode_dns_name(data, avail, ctx.msg_base, ctx.msg_len, name);
        store(out, def.name, std::move(name));
        return consumed;
    }
    if (is(def.parser, "bsd_loopback_af")) {
        store(out, def.name, bsd_loopback_ether_type(data, avail));
        return avail < 4 ? avail : 4;
    }
    if (is(def.parser, "nflog_payload")) {
        size_t off = 0, len = 0;
        if (!find_nflog_payload(data, avail, off, len)) return avail;
        const size_t cut = std::min(len, avail - off);
        store(out, def.name, byte_vector(data + off, cut));
        store(out, "_nflog_payload_offset", static_cast<int64_t>(off));
        return off + cut;
    }
    return 0;
}

}  // namespace corvilan
