// Fast parsers of the network layers: IPv4, IPv6 with its extension headers,
// and ARP.
#include "engine/byte_reader.h"
#include "engine/fast_parsers.h"

namespace corvilan {

FastParseResult fast_parse_ipv4(const ProtocolEngine* engine, const uint8_t* data, size_t len, int64_t,
                                NativeParsedPacket& pkt) {
    if (!data || len < 20) return {};
    pkt.has_ip = true;
    NativeIPInfo& ip = pkt.ip;
    ip.version = data[0] >> 4;
    const uint16_t total = load_be16(data + 2);
    ip.len = total;
    pkt.ip_len = total;
    ip.id = load_be16(data + 4);
    const uint16_t frag = load_be16(data + 6);
    // RFC 791 section 3.1: bit 1 DF, bit 2 MF; the reserved bit is ignored.
    ip.flags = ((frag & 0x4000) ? 2 : 0) | ((frag & 0x2000) ? 1 : 0);
    ip.offset = frag & 0x1fff;
    ip.ttl = data[8];
    ip.proto = data[9];
    format_ipv4(data + 12, ip.src);
    format_ipv4(data + 16, ip.dst);

    size_t hl = static_cast<size_t>(data[0] & 0x0f) * 4;
    if (hl < 20) hl = 20;
    if (hl > len) hl = len;
    if (hl > 20)
        ip.options.assign(reinterpret_cast<const char*>(data + 20), hl - 20);
    else
        ip.options.clear();  // the common case, without a library call

    // Linux writes a total length of 0 into packets above 64 KB built by
    // large segment offload (BIG TCP): the captured bytes are the packet.
    const bool clamp = total != 0;
    // A non-first fragment carries no transport header.
    if (ip.offset > 0) return fast_result(hl, pid::none, clamp);
    return routed_result(engine, hl, route(kIpProtocolRoutes, data[9]), pid::ipv4, data[9], clamp);
}

FastParseResult fast_parse_ipv6(const ProtocolEngine* engine, const uint8_t* data, size_t len, int64_t,
                                NativeParsedPacket& pkt) {
    if (!data || len < 40) return {};
    pkt.has_ip6 = true;
    NativeIP6Info& ip6 = pkt.ip6;
    ip6.version = data[0] >> 4;
    ip6.flow_label = (static_cast<uint32_t>(data[1] & 0x0f) << 16) | load_be16(data + 2);
    const uint16_t plen = load_be16(data + 4);
    ip6.len = plen;
    ip6.hop_limit = data[7];
    format_ipv6(data + 8, ip6.src);
    format_ipv6(data + 24, ip6.dst);
    pkt.ip_len = static_cast<int64_t>(plen) + 40;

    // RFC 8200 section 4: walk the extension headers within the payload; a
    // header cut short ends the walk before it.
    const size_t limit = len < static_cast<size_t>(plen) + 40 ? len : static_cast<size_t>(plen) + 40;
    ByteReader ext(data, limit);
    ext.skip(40);
    uint8_t nh = data[6];
    bool later_fragment = false;
    while ((nh == 0 || nh == 43 || nh == 44 || nh == 60 || nh == 51) && ext.has(2)) {
        const uint8_t units = ext.cursor()[1];
        size_t hlen;
        if (nh == 44) hlen = 8;
        else if (nh == 51) hlen = (static_cast<size_t>(units) + 2) * 4;  // RFC 4302 section 2.2
        else hlen = (static_cast<size_t>(units) + 1) * 8;
        const uint8_t* h = nullptr;
        if (!ext.read_span(hlen, h)) break;
        // RFC 8200 section 4.5: fragment offset in the top 13 bits of bytes 2-3.
        if (nh == 44 && (load_be16(h + 2) >> 3) != 0) later_fragment = true;
        ip6.extension_headers.append(reinterpret_cast<const char*>(h), hlen);
        nh = h[0];
    }
    const size_t off = ext.pos();
    ip6.next_header = nh;
    // A non-first fragment carries no transport header.
    if (later_fragment) return fast_result(off, pid::none, true);
    return routed_result(engine, off, route(kIpProtocolRoutes, nh), pid::ipv6, nh, true);
}

FastParseResult fast_parse_arp(const ProtocolEngine*, const uint8_t* data, size_t len, int64_t,
                               NativeParsedPacket& pkt) {
    if (!data || len < 28) return {};
    pkt.has_arp = true;
    NativeARPInfo& arp = pkt.arp;
    // RFC 826 with Ethernet and IPv4 address sizes (bytes 4 and 5 not checked).
    arp.hw_type = load_be16(data);
    arp.proto_type = load_be16(data + 2);
    arp.opcode = load_be16(data + 6);
    format_mac(data + 8, arp.sender_mac);
    format_ipv4(data + 14, arp.sender_ip);
    format_mac(data + 18, arp.target_mac);
    format_ipv4(data + 24, arp.target_ip);
    return fast_result(28, pid::none);
}

}  // namespace corvilan
