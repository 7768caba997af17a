#include "tls_quic/tls_record_decode.h"

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include "engine/byte_reader.h"
#include "engine/utf8.h"

namespace corvilan {

namespace {

// The shipped definitions as describe_protocol_def writes them. A change to
// one of those files must change the decoder below and this table together;
// the C++ tests compare the table with the protocol directory.
constexpr std::pair<const char*, const char*> kShipped[] = {
    {"tls_record",
     "tls_record|content_type:fixed,1,big,uint,0,[],0,,,0,0,0,{},,,,0,0,string,|version_major:fixed,1,big,uint"
     ",0,[],0,,,0,0,0,{},,,,0,0,string,|version_minor:fixed,1,big,uint,0,[],0,,,0,0,0,{},,,,0,0,string,|record"
     "_length:fixed,2,big,uint,0,[],0,,,0,0,0,{},,,,0,0,string,|total_length:computed,0,big,,0,[],0,,record_le"
     "ngth + 5,1,0,0,{},,,,0,0,string,|next:[content_type],{22=tls_handshake},,[0]|header=|total=total_length"},
    {"tls_handshake",
     "tls_handshake|handshake_type:fixed,1,big,uint,0,[],0,,,0,0,0,{},,,,0,0,string,|handshake_length:fixed,3,"
     "big,uint,0,[],0,,,0,0,0,{},,,,0,0,string,|total_length:computed,0,big,,0,[],0,,handshake_length + 4,1,0,"
     "0,{},,,,0,0,string,|next:[handshake_type],{1=tls_client_hello,2=tls_server_hello,11=tls_certificate},,[0"
     "]|header=|total=total_length"},
    {"tls_client_hello",
     "tls_client_hello|client_version:fixed,2,big,uint,0,[],0,,,0,0,0,{},,,,0,0,string,|random:fixed,32,big,by"
     "tes,0,[],0,,,0,0,0,{},,,,0,0,string,|session_id:length_prefixed,0,big,bytes,0,[],1,,,0,0,0,{},,,,0,0,str"
     "ing,|cipher_suites_length:fixed,2,big,uint,0,[],0,,,0,0,0,{},,,,0,0,string,|cipher_suite_count:computed,"
     "0,big,,0,[],0,,cipher_suites_length / 2,1,0,0,{},,,,0,0,string,|cipher_suites:counted_list,2,big,,0,[],0"
     ",,,0,0,0,{},cipher_suite_count,,,0,0,string,|compression_methods:length_prefixed,0,big,bytes,0,[],1,,,0,"
     "0,0,{},,,,0,0,string,|extensions:prefixed_list,0,big,,0,[],0,,,0,2,0,{0=tls_ext_sni,10=tls_ext_supported"
     "_groups,13=tls_ext_signature_algorithms,16=tls_ext_alpn},,,,2,2,string,|header=|total="},
    {"tls_server_hello",
     "tls_server_hello|server_version:fixed,2,big,uint,0,[],0,,,0,0,0,{},,,,0,0,string,|random:fixed,32,big,by"
     "tes,0,[],0,,,0,0,0,{},,,,0,0,string,|session_id:length_prefixed,0,big,bytes,0,[],1,,,0,0,0,{},,,,0,0,str"
     "ing,|cipher_suite:fixed,2,big,uint,0,[],0,,,0,0,0,{},,,,0,0,string,|compression_method:fixed,1,big,uint,"
     "0,[],0,,,0,0,0,{},,,,0,0,string,|extensions:prefixed_list,0,big,,0,[],0,,,0,2,0,{0=tls_ext_sni,10=tls_ex"
     "t_supported_groups,13=tls_ext_signature_algorithms,16=tls_ext_alpn},,,,2,2,string,|header=|total="},
    {"tls_certificate",
     "tls_certificate|certificates:prefixed_list,0,big,,0,[],0,,,0,0,0,{},,,,3,3,string,|header=|total="},
    {"tls_ext_sni",
     "tls_ext_sni|list_length:fixed,2,big,uint,0,[],0,,,0,0,0,{},,,,0,0,string,|name_type:fixed,1,big,uint,0,["
     "],0,,,0,0,0,{},,,,0,0,string,|server_name:length_prefixed,0,big,string,0,[],2,,,0,0,0,{},,,,0,0,string,|"
     "header=|total="},
    {"tls_ext_supported_groups",
     "tls_ext_supported_groups|groups_length:fixed,2,big,uint,0,[],0,,,0,0,0,{},,,,0,0,string,|group_count:com"
     "puted,0,big,,0,[],0,,groups_length / 2,1,0,0,{},,,,0,0,string,|groups:counted_list,2,big,,0,[],0,,,0,0,0"
     ",{},group_count,,,0,0,string,|header=|total="},
    {"tls_ext_signature_algorithms",
     "tls_ext_signature_algorithms|algorithms_length:fixed,2,big,uint,0,[],0,,,0,0,0,{},,,,0,0,string,|algorit"
     "hm_count:computed,0,big,,0,[],0,,algorithms_length / 2,1,0,0,{},,,,0,0,string,|algorithms:counted_list,2"
     ",big,,0,[],0,,,0,0,0,{},algorithm_count,,,0,0,string,|header=|total="},
    {"tls_ext_alpn",
     "tls_ext_alpn|protocols:prefixed_list,0,big,,0,[],0,,,0,0,0,{},,,,2,1,string,|header=|total="},
};

constexpr uint8_t kHandshake = 22;
constexpr uint8_t kClientHello = 1;
constexpr uint8_t kServerHello = 2;
constexpr uint8_t kCertificate = 11;
// RFC 8446, sections 4.1.2 and 4.1.3: a 2-byte version and 32 random bytes
// come before the session id.
constexpr size_t kHelloPrefix = 34;

const char* primitive_name(PrimitiveType t) {
    switch (t) {
        case PrimitiveType::fixed: return "fixed";
        case PrimitiveType::bitfield: return "bitfield";
        case PrimitiveType::length_prefixed: return "length_prefixed";
        case PrimitiveType::computed: return "computed";
        case PrimitiveType::tlv: return "tlv";
        case PrimitiveType::counted_list: return "counted_list";
        case PrimitiveType::rest: return "rest";
        case PrimitiveType::hardcoded: return "hardcoded";
        case PrimitiveType::prefixed_list: return "prefixed_list";
        case PrimitiveType::repeat: return "repeat";
    }
    return "?";
}

void append_int(std::string& out, int64_t v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof(buf), v);
    out.append(buf, res.ptr);
}

void append_mapping(std::string& out, const std::map<int32_t, std::string>& m) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : m) {
        if (!first) out += ',';
        first = false;
        append_int(out, k);
        out += '=';
        out += v;
    }
    out += '}';
}

// The 2-byte codes of a list whose byte length comes first (RFC 8446,
// sections 4.2.3 and 4.2.7): the definition takes half the length as the
// count, cut to what the value holds, and stores nothing for a count of 0
// or a value that ends at the length.
void read_code_list(const uint8_t* v, size_t e, TlsRecordView::Span& out) {
    if (e < 3) return;
    const size_t count = load_be16(v) / 2u;
    if (count == 0) return;
    out = {v + 2, std::min(count, (e - 2) / 2), true};
}

void read_extension(uint16_t tag, const uint8_t* v, size_t e, TlsRecordView& view) {
    switch (tag) {
        case 0:
            // RFC 6066, section 3: list length, name type, then the first
            // name with its 2-byte length, cut to the value.
            if (e >= 5) view.sni = {v + 5, std::min<size_t>(load_be16(v + 3), e - 5), true};
            break;
        case 10: read_code_list(v, e, view.groups); break;
        case 13: read_code_list(v, e, view.algorithms); break;
        case 16:
            // RFC 7301, section 3.1: read as a list when its length fits.
            if (e >= 2) view.alpn = {v, e, true};
            break;
        default: break;
    }
}

// RFC 8446, section 4.2: 2-byte type, 2-byte length, value; the list stops
// at the first entry that does not fit, as the definition's list does.
// `d` starts at the list's own 2-byte length, `avail` runs to the hello's end.
bool read_extensions(const uint8_t* d, size_t avail, TlsRecordView& view) {
    if (avail == 0) return true;  // a hello without extensions
    if (avail < 2) return false;
    const size_t announced = load_be16(d);
    const size_t end = announced <= avail - 2 ? 2 + announced : avail;
    size_t off = 2;
    while (off <= end && end - off >= 4) {
        const uint16_t tag = load_be16(d + off);
        const size_t len = load_be16(d + off + 2);
        const size_t value = off + 4;
        if (len > end - value) break;
        if (tag == 0 || tag == 10 || tag == 13 || tag == 16) {
            ++view.layer_parses;
            read_extension(tag, d + value, len, view);
        }
        off = value + len;
    }
    return true;
}

bool read_client_hello(const uint8_t* h, size_t m, TlsRecordView& view) {
    ByteReader r(h, m);
    uint8_t sid = 0, compression = 0;
    uint16_t suites_len = 0;
    const uint8_t* suites = nullptr;
    if (!r.skip(kHelloPrefix) || !r.read_u8(sid) || !r.skip(sid) || !r.read_u16(suites_len)) return false;
    // An odd suite list reads on from a shifted offset there; an empty one
    // is left to the walk too, which reads it the same.
    if (suites_len < 2 || suites_len % 2 != 0 || !r.read_span(suites_len, suites)) return false;
    if (!r.read_u8(compression) || !r.skip(compression)) return false;
    view.cipher_suites = {suites, suites_len / 2u, true};
    return read_extensions(r.cursor(), r.remaining(), view);
}

bool read_server_hello(const uint8_t* h, size_t m, TlsRecordView& view) {
    ByteReader r(h, m);
    uint8_t sid = 0;
    uint16_t suite = 0;
    if (!r.skip(kHelloPrefix) || !r.read_u8(sid) || !r.skip(sid) || !r.read_u16(suite) || !r.skip(1)) return false;
    view.cipher_suite = suite;
    return read_extensions(r.cursor(), r.remaining(), view);
}

std::vector<int64_t> codes(const TlsRecordView::Span& s) {
    std::vector<int64_t> out(s.n);
    for (size_t i = 0; i < s.n; ++i) out[i] = load_be16(s.p + 2 * i);
    return out;
}

// Items of a list with an `lsize`-byte total length and `isize`-byte item
// lengths, as the definition's list walks them.
template <typename Emit>
void walk_list(const uint8_t* d, size_t avail, size_t lsize, size_t isize, Emit emit) {
    const size_t announced = lsize == 2 ? load_be16(d) : load_be24(d);
    const size_t end = announced <= avail - lsize ? lsize + announced : avail;
    size_t off = lsize;
    while (off <= end && end - off >= isize) {
        const size_t len = isize == 1 ? d[off] : load_be24(d + off);
        const size_t value = off + isize;
        if (len > end - value) break;
        emit(d + value, len);
        off = value + len;
    }
}

void fill_extensions(const TlsRecordView& v, NativeTLSInfo& tls) {
    // The definition stores the name repaired; the TLS fill repairs it again.
    if (v.sni.stored) tls.sni = sanitize_utf8(sanitize_utf8(v.sni.p, v.sni.n));
    if (v.groups.stored) tls.supported_groups = codes(v.groups);
    if (v.algorithms.stored) tls.signature_algorithms = codes(v.algorithms);
    if (v.alpn.stored) {
        std::vector<std::string> names;
        walk_list(v.alpn.p, v.alpn.n, 2, 1, [&](const uint8_t* p, size_t n) { names.push_back(sanitize_utf8(p, n)); });
        tls.alpn = std::move(names);
    }
}

}  // namespace

std::string describe_protocol_def(const ProtocolDef& def) {
    std::string out = def.name;
    for (const FieldDef& f : def.fields) {
        out += '|';
        out += f.name;
        out += ':';
        out += primitive_name(f.type);
        out += ',';
        append_int(out, f.size);
        out += ',' + f.endian + ',' + f.format + ',';
        append_int(out, f.group_size);
        out += ",[";
        for (const BitfieldEntry& b : f.bit_fields) {
            out += b.name + '/';
            append_int(out, b.bits);
            out += ';';
        }
        out += "],";
        append_int(out, f.length_size);
        out += ',' + f.sub_protocol + ',' + f.expression + ',';
        out += f.compiled ? '1' : '0';
        out += ',';
        append_int(out, f.type_size);
        out += ',';
        append_int(out, f.tlv_length_size);
        out += ',';
        append_mapping(out, f.type_mapping);
        out += ',' + f.count_field + ',' + f.item_protocol + ',' + f.parser + ',';
        append_int(out, f.list_length_size);
        out += ',';
        append_int(out, f.item_length_size);
        out += ',' + f.item_format + ',' + f.merge;
    }
    if (def.next_protocol) {
        const NextProtocolDef& np = *def.next_protocol;
        out += "|next:[";
        for (size_t i = 0; i < np.field_names.size(); ++i) out += (i ? "," : "") + np.field_names[i];
        out += "],";
        append_mapping(out, np.mapping);
        out += ',' + np.default_protocol + ",[";
        // Rules are not described member by member: any rule turns the decoder off.
        append_int(out, static_cast<int64_t>(np.heuristics.size()));
        out += ']';
    }
    out += "|header=" + def.header_size_field + "|total=" + def.total_length_field;
    return out;
}

bool tls_definitions_are_shipped(const std::map<std::string, ProtocolDef>& protocols) {
    for (const auto& [name, text] : kShipped) {
        auto it = protocols.find(name);
        if (it == protocols.end() || describe_protocol_def(it->second) != text) return false;
    }
    return true;
}

bool read_tls_record(const uint8_t* record, size_t n, TlsRecordView& view) {
    view = TlsRecordView{};
    // RFC 8446, section 5.1: type, version, 2-byte length, and exactly that
    // many bytes (the record walk hands over whole records only).
    if (!record || n < 5) return false;
    view.content_type = record[0];
    view.version_major = record[1];
    view.version_minor = record[2];
    view.length = load_be16(record + 3);
    if (n != 5u + view.length) return false;
    view.layer_parses = 1;
    if (view.content_type != kHandshake || view.length == 0) return true;

    // One whole handshake message (RFC 8446, section 4): type, 24-bit
    // length, body; other handshake records go through the definitions.
    const uint8_t* msg = record + 5;
    const size_t len = view.length;
    if (len < 4 || load_be24(msg + 1) + 4u != len) return false;
    ++view.layer_parses;
    view.handshake_type = msg[0];
    const uint8_t* body = msg + 4;
    const size_t m = len - 4;
    if (m == 0) return true;  // the walk stops with nothing left for a body layer
    switch (msg[0]) {
        case kClientHello:
            view.body_kind = kClientHello;
            ++view.layer_parses;
            return read_client_hello(body, m, view);
        case kServerHello:
            view.body_kind = kServerHello;
            ++view.layer_parses;
            return read_server_hello(body, m, view);
        case kCertificate:
            // RFC 5246, section 7.4.2: a 3-byte list length first.
            if (m < 3) return false;
            view.body_kind = kCertificate;
            ++view.layer_parses;
            view.certificates = {body, m, true};
            return true;
        default:
            return true;
    }
}

void fill_tls_record(const TlsRecordView& v, NativeTLSInfo& tls) {
    tls.content_type = v.content_type;
    tls.record_length = v.length;
    if (v.version_major != 0 && v.version_minor != 0) {
        std::string version;
        append_int(version, v.version_major);
        version.push_back('.');
        append_int(version, v.version_minor);
        tls.version = std::move(version);
    }
    if (v.handshake_type >= 0) tls.handshake_type = v.handshake_type;
    switch (v.body_kind) {
        case kClientHello:
            tls.handshake_type = kClientHello;
            if (v.cipher_suites.stored) tls.cipher_suites = codes(v.cipher_suites);
            fill_extensions(v, tls);
            break;
        case kServerHello:
            tls.handshake_type = kServerHello;
            fill_extensions(v, tls);
            tls.cipher_suite = v.cipher_suite;
            break;
        case kCertificate: {
            tls.handshake_type = kCertificate;
            std::vector<std::string> certs;
            walk_list(v.certificates.p, v.certificates.n, 3, 3, [&](const uint8_t* p, size_t n) {
                certs.emplace_back(reinterpret_cast<const char*>(p), n);
            });
            tls.certificates = std::move(certs);
            break;
        }
        default:
            break;
    }
}

}  // namespace corvilan
