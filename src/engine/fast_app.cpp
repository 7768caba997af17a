// Fast parsers of the application layers: VXLAN, DHCP, DHCPv6 and DNS.
#include <utility>

#include "engine/byte_reader.h"
#include "engine/fast_parsers.h"
#include "engine/utf8.h"

namespace corvilan {

namespace {
constexpr size_t kDnsMaxQuestions = 32;
// Labels, pointers and the final zero byte of one name; bounds pointer loops.
constexpr int kDnsNameSteps = 63;
}  // namespace

FastParseResult fast_parse_vxlan(const ProtocolEngine*, const uint8_t* data, size_t len, int64_t,
                                 NativeParsedPacket& pkt) {
    if (!data || len < 8) return {};
    pkt.has_vxlan = true;
    // RFC 7348 section 5: flags, 24 reserved bits, VNI, 8 reserved bits.
    pkt.vxlan.flags = data[0];
    pkt.vxlan.vni = load_be24(data + 4);
    return fast_result(8, pid::ethernet);
}

FastParseResult fast_parse_dhcp(const ProtocolEngine*, const uint8_t* data, size_t len, int64_t,
                                NativeParsedPacket& pkt) {
    // RFC 2131 section 2: 236 fixed bytes and the 4-byte magic cookie.
    if (!data || len < 240) return {};
    pkt.has_dhcp = true;
    NativeDHCPInfo& d = pkt.dhcp;
    d.op = data[0];
    d.htype = data[1];
    d.xid = load_be32(data + 4);
    format_ipv4(data + 12, d.ciaddr);
    format_ipv4(data + 16, d.yiaddr);
    format_ipv4(data + 20, d.siaddr);
    format_ipv4(data + 24, d.giaddr);
    format_mac(data + 28, d.chaddr);
    d.options_raw.assign(data + 240, data + len);
    return fast_result(len, pid::none);
}

FastParseResult fast_parse_dhcpv6(const ProtocolEngine*, const uint8_t* data, size_t len, int64_t,
                                  NativeParsedPacket& pkt) {
    if (!data || len < 4) return {};
    pkt.has_dhcpv6 = true;
    // RFC 8415 section 8: msg-type, 24-bit transaction-id, options.
    pkt.dhcpv6.msg_type = data[0];
    pkt.dhcpv6.transaction_id = load_be24(data + 1);
    pkt.dhcpv6.options_raw.assign(data + 4, data + len);
    return fast_result(len, pid::none);
}

bool read_dns_name(const uint8_t* msg, size_t len, size_t pos, std::string& name, size_t& occupied) {
    // RFC 1035 section 4.1.4: a sequence of labels ending in a zero byte or a
    // pointer; offsets are from the start of the message.
    name.clear();
    ByteReader m(msg, len);
    uint8_t b = 0;
    if (!m.peek_u8(pos, b)) return false;
    size_t cur = pos;
    bool jumped = false;
    for (int steps = 0;; ++steps) {
        if (steps >= kDnsNameSteps) return false;
        if (!m.peek_u8(cur, b)) return false;
        if (b == 0) {
            if (!jumped) occupied = cur + 1 - pos;
            return true;
        }
        const uint8_t kind = b & 0xc0;
        if (kind == 0xc0) {
            uint8_t low = 0;
            if (!m.peek_u8(cur + 1, low)) return false;
            const size_t target = (static_cast<size_t>(b & 0x3f) << 8) | low;
            if (target >= len) return false;
            if (!jumped) occupied = cur + 2 - pos;
            jumped = true;
            cur = target;
            continue;
        }
        if (kind != 0) return false;  // 0x40 and 0x80 are not label lengths
        const size_t label = b;
        if (!m.has_at(cur + 1, label)) return false;
        if (!name.empty()) name.push_back('.');
        append_sanitized_utf8(name, msg + cur + 1, label);
        cur += 1 + label;
        if (cur == len) {
            if (!jumped) occupied = cur - pos;
            return true;
        }
    }
}

FastParseResult fast_parse_dns(const ProtocolEngine*, const uint8_t* data, size_t len, int64_t,
                               NativeParsedPacket& pkt) {
    if (!data || len < 12) return {};
    pkt.has_dns = true;
    NativeDNSInfo& dns = pkt.dns;
    const uint16_t flags = load_be16(data + 2);
    const uint16_t qdcount = load_be16(data + 4);
    dns.flags = flags;
    dns.question_count = qdcount;
    dns.answer_count = load_be16(data + 6);
    dns.authority_count = load_be16(data + 8);
    dns.additional_count = load_be16(data + 10);
    dns.response_code = flags & 0x0f;

    if (len > 12 && qdcount != 0) {
        const size_t n = qdcount < kDnsMaxQuestions ? qdcount : kDnsMaxQuestions;
        ByteReader questions(data, len);
        questions.skip(12);
        std::string name;
        for (size_t i = 0; i < n; ++i) {
            size_t occupied = 0;
            if (!read_dns_name(data, len, questions.pos(), name, occupied)) break;
            // QTYPE and QCLASS follow the name.
            if (!questions.skip(occupied) || !questions.skip(4)) break;
            if (!name.empty()) dns.queries.push_back(std::move(name));
            if (questions.remaining() == 0) break;
        }
    }
    return fast_result(len, pid::none);
}

}  // namespace corvilan
