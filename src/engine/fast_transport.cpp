// Fast parsers of the transport layers: TCP, UDP, ICMP and ICMPv6.
#include "engine/byte_reader.h"
#include "engine/fast_parsers.h"

namespace corvilan {

namespace {

// The remaining count the engine passes, never beyond the bytes readable.
size_t effective_remaining(size_t len, int64_t remaining) {
    if (remaining <= 0) return 0;
    return static_cast<uint64_t>(remaining) < len ? static_cast<size_t>(remaining) : len;
}

// A whole record header whose first bytes open a record.
bool looks_like_tls_record(const uint8_t* p, size_t n) { return n > 4 && begins_like_tls_record(p, n); }

// RFC 9000 section 17.2 long header with version 1, or RFC 9369 version 2.
bool looks_like_quic_long_header(const uint8_t* p, size_t n) {
    if (n <= 4 || !(p[0] & 0x80)) return false;
    const uint32_t version = load_be32(p + 1);
    return version == 0x00000001 || version == 0x6b3343cf;
}

FastParseResult icmp_common(const uint8_t* data, size_t len, int64_t& type, int64_t& code, int64_t& checksum,
                            std::string& rest) {
    type = data[0];
    code = data[1];
    checksum = load_be16(data + 2);
    rest.assign(reinterpret_cast<const char*>(data + 4), len - 4);
    return fast_result(len, pid::none);
}

}  // namespace

// RFC 8446 section 5.1: content type 20..23, legacy major version 3, minor
// at most 4.
bool begins_like_tls_record(const uint8_t* p, size_t n) {
    if (n > 0 && (p[0] < 20 || p[0] > 23)) return false;
    if (n > 1 && p[1] != 3) return false;
    return n <= 2 || p[2] <= 4;
}

FastParseResult fast_parse_tcp(const ProtocolEngine* engine, const uint8_t* data, size_t len, int64_t remaining,
                               NativeParsedPacket& pkt) {
    if (!data || len < 20) return {};
    pkt.has_tcp = true;
    NativeTCPInfo& tcp = pkt.tcp;
    const uint16_t sport = load_be16(data);
    const uint16_t dport = load_be16(data + 2);
    tcp.sport = sport;
    tcp.dport = dport;
    tcp.seq = load_be32(data + 4);
    tcp.ack_num = load_be32(data + 8);
    tcp.flags = data[13];
    tcp.win = load_be16(data + 14);
    tcp.urgent = load_be16(data + 18);

    size_t hl = static_cast<size_t>(data[12] >> 4) * 4;
    if (hl < 20) hl = 20;
    if (hl > len) hl = len;
    if (hl > 20)
        tcp.options.assign(reinterpret_cast<const char*>(data + 20), hl - 20);
    else
        tcp.options.clear();

    const size_t rem = effective_remaining(len, remaining);
    size_t app = 0;
    if (rem > hl) {
        app = rem - hl;
        pkt.trans_len = static_cast<int64_t>(rem);
        pkt.app_len = static_cast<int64_t>(app);
        pkt.payload.assign(reinterpret_cast<const char*>(data + hl), app);
    } else {
        pkt.trans_len = static_cast<int64_t>(hl);
        pkt.app_len = 0;
    }

    FastParseResult r = fast_result(hl, looks_like_tls_record(data + hl, app) ? pid::tls_stream : pid::none);
    if (r.next_protocol.empty() && engine) r.next_protocol = engine->route(pid::tcp, dport, sport);
    return r;
}

FastParseResult fast_parse_udp(const ProtocolEngine* engine, const uint8_t* data, size_t len, int64_t remaining,
                               NativeParsedPacket& pkt) {
    if (!data || len < 8) return {};
    pkt.has_udp = true;
    const uint16_t sport = load_be16(data);
    const uint16_t dport = load_be16(data + 2);
    const uint16_t ulen = load_be16(data + 4);
    pkt.udp.sport = sport;
    pkt.udp.dport = dport;
    pkt.udp.len = ulen;
    pkt.trans_len = ulen;
    const size_t rem = effective_remaining(len, remaining);
    const size_t app = rem > 8 ? rem - 8 : 0;
    pkt.app_len = static_cast<int64_t>(app);

    ProtoId next = route(kUdpPortRoutes, dport);
    if (next == pid::none) next = route(kUdpDestinationRoutes, dport);
    if (next == pid::none) next = route(kUdpPortRoutes, sport);
    if (next == pid::none && looks_like_quic_long_header(data + 8, app)) next = pid::quic;
    FastParseResult r = fast_result(8, next);
    if (next == pid::none && engine) r.next_protocol = engine->route(pid::udp, dport, sport);
    return r;
}

FastParseResult fast_parse_icmp(const ProtocolEngine*, const uint8_t* data, size_t len, int64_t,
                                NativeParsedPacket& pkt) {
    if (!data || len < 4) return {};
    pkt.has_icmp = true;
    return icmp_common(data, len, pkt.icmp.type, pkt.icmp.code, pkt.icmp.checksum, pkt.icmp.rest_data);
}

FastParseResult fast_parse_icmpv6(const ProtocolEngine*, const uint8_t* data, size_t len, int64_t,
                                  NativeParsedPacket& pkt) {
    if (!data || len < 4) return {};
    pkt.has_icmp6 = true;
    return icmp_common(data, len, pkt.icmp6.type, pkt.icmp6.code, pkt.icmp6.checksum, pkt.icmp6.rest_data);
}

}  // namespace corvilan
