// Fast parsers of the link layers: Ethernet, raw IP, BSD loopback, NFLOG,
// 802.1Q, Linux cooked capture v1 and v2, GRE and MPLS.
#include "engine/byte_reader.h"
#include "engine/fast_parsers.h"
#include "engine/field_value.h"
#include "engine/primitives.h"

namespace corvilan {

namespace {

// At most 8 address bytes are shown (the sockaddr_ll field is 8 long).
std::string sll_address(const uint8_t* p, size_t addr_len) {
    return format_hex_colon(p, addr_len < 8 ? addr_len : 8);
}

}  // namespace

FastParseResult fast_parse_ethernet(const ProtocolEngine* engine, const uint8_t* data, size_t len, int64_t,
                                    NativeParsedPacket& pkt) {
    if (!data || len < 14) return {};
    pkt.has_eth = true;
    format_mac(data, pkt.eth.dst);
    format_mac(data + 6, pkt.eth.src);
    const uint16_t type = load_be16(data + 12);
    pkt.eth.type = type;
    return routed_result(engine, 14, route(kEtherTypeRoutes, type), pid::ethernet, type);
}

FastParseResult fast_parse_raw_ip(const ProtocolEngine*, const uint8_t* data, size_t len, int64_t,
                                  NativeParsedPacket&) {
    if (!data || len < 1) return {};
    const ProtoId next = route(kIpVersionRoutes, data[0] >> 4);
    if (next == pid::none) return {};  // not IP: let the definition try
    return fast_result(0, next);
}

FastParseResult fast_parse_bsd_loopback(const ProtocolEngine*, const uint8_t* data, size_t len, int64_t,
                                        NativeParsedPacket&) {
    if (!data || len < 4) return {};
    const uint32_t type = loopback_family_ether_type(data);
    return fast_result(4, type == 0x0800 || type == 0x86DD ? route(kEtherTypeRoutes, type) : pid::none);
}

FastParseResult fast_parse_nflog(const ProtocolEngine*, const uint8_t* data, size_t len, int64_t,
                                 NativeParsedPacket&) {
    if (!data || len < 8) return {};
    size_t payload = 0, payload_len = 0;
    if (!find_nflog_payload(data, len, payload, payload_len)) return {};
    if (payload_len == 0 || payload >= len) return {};
    const ProtoId next = route(kIpVersionRoutes, data[payload] >> 4);
    if (next == pid::none) return {};
    return fast_result(payload, next);
}

FastParseResult fast_parse_vlan(const ProtocolEngine* engine, const uint8_t* data, size_t len, int64_t,
                                NativeParsedPacket& pkt) {
    if (!data || len < 4) return {};
    pkt.has_vlan = true;
    const uint16_t tci = load_be16(data);
    pkt.vlan.priority = tci >> 13;
    pkt.vlan.dei = (tci >> 12) & 1;
    pkt.vlan.vlan_id = tci & 0x0fff;
    const uint16_t type = load_be16(data + 2);
    pkt.vlan.ether_type = type;
    return routed_result(engine, 4, route(kEtherTypeRoutes, type), pid::vlan, type);
}

FastParseResult fast_parse_linux_sll(const ProtocolEngine* engine, const uint8_t* data, size_t len, int64_t,
                                     NativeParsedPacket& pkt) {
    if (!data || len < 16) return {};
    pkt.has_sll = true;
    pkt.sll.packet_type = load_be16(data);
    pkt.sll.arphrd_type = load_be16(data + 2);
    pkt.sll.addr = sll_address(data + 6, load_be16(data + 4));
    const uint16_t type = load_be16(data + 14);
    pkt.sll.protocol = type;
    return routed_result(engine, 16, route(kSllRoutes, type), pid::linux_sll, type);
}

FastParseResult fast_parse_linux_sll2(const ProtocolEngine* engine, const uint8_t* data, size_t len, int64_t,
                                      NativeParsedPacket& pkt) {
    if (!data || len < 20) return {};
    pkt.has_sll2 = true;
    const uint16_t type = load_be16(data);
    pkt.sll2.protocol_type = type;
    pkt.sll2.interface_index = load_be32(data + 4);
    pkt.sll2.arphrd_type = load_be16(data + 8);
    pkt.sll2.packet_type = data[10];
    pkt.sll2.addr = sll_address(data + 12, data[11]);
    return routed_result(engine, 20, route(kSllRoutes, type), pid::linux_sll2, type);
}

FastParseResult fast_parse_gre(const ProtocolEngine* engine, const uint8_t* data, size_t len, int64_t,
                               NativeParsedPacket& pkt) {
    if (!data || len < 4) return {};
    pkt.has_gre = true;
    const uint16_t flags = load_be16(data);
    const uint16_t type = load_be16(data + 2);
    pkt.gre.flags = flags;
    pkt.gre.protocol_type = type;
    // RFC 2890 section 2: checksum (+ reserved), key, sequence, in that order.
    // An option cut short ends the header before it, routing nothing.
    ByteReader options(data, len);
    options.skip(4);
    if (flags & 0x8000) {
        uint16_t checksum = 0;
        if (!options.read_u16(checksum) || !options.skip(2)) return fast_result(4, pid::none);
        pkt.gre.checksum = checksum;
        pkt.gre.has_checksum = true;
    }
    if (flags & 0x2000) {
        uint32_t key = 0;
        if (!options.read_u32(key)) return fast_result(options.pos(), pid::none);
        pkt.gre.key = key;
        pkt.gre.has_key = true;
    }
    if (flags & 0x1000) {
        uint32_t sequence = 0;
        if (!options.read_u32(sequence)) return fast_result(options.pos(), pid::none);
        pkt.gre.sequence = sequence;
        pkt.gre.has_sequence = true;
    }
    const size_t hl = options.pos();
    return routed_result(engine, hl, route(kGreRoutes, type), pid::gre, type);
}

FastParseResult fast_parse_mpls(const ProtocolEngine*, const uint8_t* data, size_t len, int64_t,
                                NativeParsedPacket& pkt) {
    if (!data || len < 4) return {};
    pkt.has_mpls = true;
    // RFC 3032 section 2.1: label 20 bits, TC 3, S 1, TTL 8.
    ByteReader stack(data, len);
    int64_t depth = 0;
    uint32_t entry = 0;
    while (stack.read_u32(entry)) {
        ++depth;
        pkt.mpls.label = entry >> 12;
        pkt.mpls.tc = (entry >> 9) & 7;
        pkt.mpls.bottom_of_stack = ((entry >> 8) & 1) != 0;
        pkt.mpls.ttl = entry & 0xff;
        if (pkt.mpls.bottom_of_stack) break;
    }
    pkt.mpls.stack_depth = depth;
    const size_t off = stack.pos();
    return fast_result(off, off < len ? route(kIpVersionRoutes, data[off] >> 4) : pid::none);
}

}  // namespace corvilan
