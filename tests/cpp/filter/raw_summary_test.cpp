/*
 * Builds frames byte by byte: IPv4 and IPv6 packets with fixed addresses and ports, wrapped in
 * Ethernet (optionally VLAN-tagged), Linux cooked SLL and SLL2, loopback headers in either byte
 * order, or NFLOG TLVs. It then checks what extract_raw_packet_info writes into RawPacketInfo for
 * each link type. It also checks the verdicts of NativeFilter::matches_raw, including filter nodes
 * filled by hand with several values. Finally, every encapsulation of a packet must give the same
 * verdict as its plain Ethernet frame. The summary helper fills every field with junk first, so a
 * field left unwritten shows up as a failure.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "filter/filter.h"

namespace corvilan::filter {
namespace {

using Bytes = std::vector<uint8_t>;

// The left operand is taken by value, so it is extended and returned, letting frames be written as
// chains of concatenations.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Network byte order, high byte first: be16(443) gives {0x01, 0xbb}.
Bytes be16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

// Source port, then destination port, then four zero bytes, giving 8 bytes in all. The "ports
// only" cases show that the first four bytes are enough for ports to be read.
Bytes ports(uint16_t sport, uint16_t dport) { return be16(sport) + be16(dport) + Bytes(4, 0); }

const Bytes kSrc4 = {10, 0, 0, 1};
const Bytes kDst4 = {10, 0, 0, 2};
// These read as 2001:db8::1 and 2001:db8::2, the addresses the host filters below look for.
const Bytes kSrc6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const Bytes kDst6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

// Version 4 goes in the high nibble and the IHL in the low nibble, the protocol at offset 9, and
// the addresses at offsets 12 and 16. All other fields stay zero, including flags and fragment
// offset. An IHL below 5 changes only the nibble, leaving a 20-byte header.
Bytes ipv4(uint8_t protocol, const Bytes& payload, uint8_t ihl = 5) {
    Bytes h(20, 0);
    h[0] = static_cast<uint8_t>(0x40 | ihl);
    h[9] = protocol;
    std::memcpy(&h[12], kSrc4.data(), 4);
    std::memcpy(&h[16], kDst4.data(), 4);
    // An IHL above 5 pads the header with zero option bytes to ihl * 4, so ihl 7 gives 28 bytes.
    // The unsigned 4u keeps the product unsigned.
    if (ihl > 5) h.resize(ihl * 4u, 0);
    return h + payload;
}

// Fixed 40-byte header: version nibble 6, next header at offset 6, source at 8, destination at 24.
// The payload length field is left zero.
Bytes ipv6(uint8_t next_header, const Bytes& payload) {
    Bytes h(40, 0);
    h[0] = 0x60;
    h[6] = next_header;
    std::memcpy(&h[8], kSrc6.data(), 16);
    std::memcpy(&h[24], kDst6.data(), 16);
    return h + payload;
}

// Twelve 0xaa bytes stand in for the two MAC addresses, then the EtherType, making a 14-byte
// header before the payload.
Bytes eth(uint16_t type, const Bytes& payload) { return Bytes(12, 0xaa) + be16(type) + payload; }
Bytes tag(uint16_t tpid) { return be16(tpid) + be16(100); }  // TPID, then TCI
// Each TPID inserts one 4-byte tag between the MACs and the final EtherType. Two TPIDs put the
// payload at offset 12 + 8 + 2 = 22.
Bytes tagged(const std::vector<uint16_t>& tpids, uint16_t type, const Bytes& payload) {
    Bytes f(12, 0xaa);
    for (uint16_t t : tpids) f = f + tag(t);
    return f + be16(type) + payload;
}
// 16-byte cooked header with the protocol type in its last two bytes, at offset 14.
Bytes sll(uint16_t type, const Bytes& payload) { return Bytes(14, 0) + be16(type) + payload; }
// 20-byte header with the protocol type first, at offset 0.
Bytes sll2(uint16_t type, const Bytes& payload) { return be16(type) + Bytes(18, 0) + payload; }
// 4-byte address family, low byte first: family 2 gives {2, 0, 0, 0}.
Bytes loop_le(uint32_t family, const Bytes& payload) {
    return Bytes{static_cast<uint8_t>(family), static_cast<uint8_t>(family >> 8), static_cast<uint8_t>(family >> 16),
                 static_cast<uint8_t>(family >> 24)} +
           payload;
}
// Same family, high byte first: family 2 gives {0, 0, 0, 2}.
Bytes loop_be(uint32_t family, const Bytes& payload) {
    return Bytes{static_cast<uint8_t>(family >> 24), static_cast<uint8_t>(family >> 16),
                 static_cast<uint8_t>(family >> 8), static_cast<uint8_t>(family)} +
           payload;
}
// NFLOG: 4-byte header, TLVs with little-endian length and type, padded to 4.
Bytes tlv(uint16_t type, const Bytes& value) {
    // The length counts the 4 TLV header bytes plus the value, before padding. A 4-byte value
    // gives length 8 and no pad, while a 3-byte value gives length 7 and one pad byte.
    const uint16_t len = static_cast<uint16_t>(4 + value.size());
    Bytes t = {static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(type),
               static_cast<uint8_t>(type >> 8)};
    t = t + value;
    while (t.size() % 4) t.push_back(0);
    return t;
}
// A fixed 4-byte header, then the TLVs as given.
Bytes nflog(const Bytes& attrs) { return Bytes{2, 0, 0, 0} + attrs; }

// The expected summary class. kNothing means neither IP nor ARP was read, and kV4 or kV6 mean an
// IP header was read but no ports.
enum Want { kNothing, kArp, kV4, kV4Ports, kV6, kV6Ports };

struct Case {
    const char* name;
    uint32_t link_type;
    Bytes frame;
    Want want;
    // Stays 0 for cases where no IP header should be read.
    uint8_t protocol = 0;
};

// Every field is preset to a non-zero or true value. A field that extract_raw_packet_info leaves
// alone therefore fails expect_summary, where default values might pass by chance.
RawPacketInfo summary(const Bytes& f, uint32_t link_type) {
    RawPacketInfo info;
    // Leftovers from an earlier frame must not survive.
    info.ip_version = info.protocol = info.address_length = 0xff;
    std::memset(info.src, 0xff, sizeof info.src);
    std::memset(info.dst, 0xff, sizeof info.dst);
    info.src_port = info.dst_port = 0xffff;
    info.has_ip = info.has_ports = info.is_arp = true;
    extract_raw_packet_info(f.data(), f.size(), link_type, info);
    return info;
}

// All expectations derive from want. Fields not filled must be zero: ports without has_ports, and
// both address arrays for kNothing and kArp. IPv4 addresses must fill the first 4 of the 16 bytes
// and leave the other 12 zero.
void expect_summary(const Case& c) {
    const RawPacketInfo info = summary(c.frame, c.link_type);
    // The trace covers only the assertions after it, tagging each failure with the case name.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(info.is_arp, c.want == kArp);
    const bool v4 = c.want == kV4 || c.want == kV4Ports;
    const bool v6 = c.want == kV6 || c.want == kV6Ports;
    EXPECT_EQ(info.has_ip, v4 || v6);
    EXPECT_EQ(info.has_ports, c.want == kV4Ports || c.want == kV6Ports);
    EXPECT_EQ(info.ip_version, v4 ? 4 : v6 ? 6 : 0);
    EXPECT_EQ(info.address_length, v4 ? 4 : v6 ? 16 : 0);
    EXPECT_EQ(info.protocol, c.protocol);
    if (v4) {
        EXPECT_EQ(Bytes(info.src, info.src + 4), kSrc4);
        EXPECT_EQ(Bytes(info.dst, info.dst + 4), kDst4);
        EXPECT_EQ(Bytes(info.src + 4, info.src + 16), Bytes(12, 0));
    }
    if (v6) {
        EXPECT_EQ(Bytes(info.src, info.src + 16), kSrc6);
        EXPECT_EQ(Bytes(info.dst, info.dst + 16), kDst6);
    }
    // Branches on the reported has_ports, which the line above already checked against want.
    if (info.has_ports) {
        EXPECT_EQ(info.src_port, 1234);
        EXPECT_EQ(info.dst_port, 443);
    } else {
        EXPECT_EQ(info.src_port, 0);
        EXPECT_EQ(info.dst_port, 0);
    }
    if (c.want == kNothing || c.want == kArp) {
        EXPECT_EQ(Bytes(info.src, info.src + 16), Bytes(16, 0));
        EXPECT_EQ(Bytes(info.dst, info.dst + 16), Bytes(16, 0));
    }
}

TEST(RawSummary, EveryLinkType) {
    // Every IP packet here carries ports 1234 to 443, matching what expect_summary checks.
    const Bytes tcp4 = ipv4(6, ports(1234, 443));
    const Bytes udp4 = ipv4(17, ports(1234, 443));
    const Bytes icmp4 = ipv4(1, Bytes(8, 0));
    const Bytes tcp6 = ipv6(6, ports(1234, 443));
    // The ARP body content does not matter: the cases show the EtherType alone makes is_arp true,
    // even with no body.
    const Bytes arp = Bytes(28, 1);
    // Length limits are traced here. Ethernet needs 14 bytes, so 13 gives nothing. IPv4 cut at 19
    // bytes is short of the 20-byte header and gives nothing, while 23 bytes keeps the protocol
    // but not the ports. The FCS cases keep only the low 16 bits: 0x30000001 reads as type 1 and
    // 0x300000E5 as 229, while 0x10000093 reads as 147, which is unknown. An NFLOG length of 2 is
    // below the TLV header size and gives nothing.
    const Case cases[] = {
        {"empty", 1, {}, kNothing},
        {"ethernet tcp", 1, eth(0x0800, tcp4), kV4Ports, 6},
        {"ethernet udp", 1, eth(0x0800, udp4), kV4Ports, 17},
        {"ethernet icmp", 1, eth(0x0800, icmp4), kV4, 1},
        {"ethernet ipv6 tcp", 1, eth(0x86DD, tcp6), kV6Ports, 6},
        {"ethernet arp", 1, eth(0x0806, arp), kArp},
        {"ethernet arp, no body", 1, eth(0x0806, {}), kArp},
        {"ethernet other type", 1, eth(0x88CC, tcp4), kNothing},
        {"ethernet short header", 1, Bytes(13, 0), kNothing},
        {"ethernet ipv4 cut at 19", 1, eth(0x0800, Bytes(tcp4.begin(), tcp4.begin() + 19)), kNothing},
        {"ethernet ipv4 header only", 1, eth(0x0800, ipv4(1, {})), kV4, 1},
        {"ethernet ipv4, ports only", 1, eth(0x0800, ipv4(6, be16(1234) + be16(443))), kV4Ports, 6},
        {"ethernet ipv4, ports cut", 1, eth(0x0800, Bytes(tcp4.begin(), tcp4.begin() + 23)), kV4, 6},
        {"ethernet ipv6 cut at 39", 1, eth(0x86DD, Bytes(tcp6.begin(), tcp6.begin() + 39)), kNothing},
        {"ethernet ipv6, ports cut", 1, eth(0x86DD, Bytes(tcp6.begin(), tcp6.begin() + 43)), kV6, 6},
        {"ethernet ipv6 header only", 1, eth(0x86DD, ipv6(59, {})), kV6, 59},
        {"ethernet ipv6, ports only", 1, eth(0x86DD, ipv6(17, be16(1234) + be16(443))), kV6Ports, 17},
        // The EtherType decides, not the version nibble.
        {"ethernet ipv4 type, version 6", 1, eth(0x0800, Bytes{0x65} + Bytes(tcp4.begin() + 1, tcp4.end())),
         kV4Ports, 6},
        {"802.1Q twice", 1, tagged({0x8100, 0x8100}, 0x0800, tcp4), kV4Ports, 6},
        {"802.1ad outside 802.1Q", 1, tagged({0x88A8, 0x8100}, 0x0800, tcp4), kV4Ports, 6},
        {"0x9100 tag", 1, tagged({0x9100}, 0x86DD, tcp6), kV6Ports, 6},
        {"tagged arp", 1, tagged({0x88A8}, 0x0806, arp), kArp},
        {"tag without its EtherType", 1, Bytes(12, 0) + be16(0x8100) + be16(1), kNothing},
        {"tag with half an EtherType", 1, Bytes(12, 0) + be16(0x8100) + be16(1) + Bytes{8}, kNothing},
        {"raw ipv4", 101, tcp4, kV4Ports, 6},
        {"raw ipv6", 101, tcp6, kV6Ports, 6},
        {"raw, version 5", 101, Bytes{0x50} + Bytes(tcp4.begin() + 1, tcp4.end()), kNothing},
        {"ipv4 link type", 228, tcp4, kV4Ports, 6},
        {"ipv4 link type ignores the nibble", 228, Bytes{0x65} + Bytes(tcp4.begin() + 1, tcp4.end()), kV4Ports, 6},
        {"ipv6 link type", 229, tcp6, kV6Ports, 6},
        {"ipv6 link type ignores the nibble", 229, Bytes{0x45} + Bytes(tcp6.begin() + 1, tcp6.end()), kV6Ports, 6},
        {"sll ipv4", 113, sll(0x0800, udp4), kV4Ports, 17},
        {"sll ipv6", 113, sll(0x86DD, tcp6), kV6Ports, 6},
        {"sll arp", 113, sll(0x0806, arp), kArp},
        {"sll other", 113, sll(0x0004, tcp4), kNothing},
        {"sll short", 113, Bytes(15, 0), kNothing},
        {"sll arp, no body", 113, sll(0x0806, {}), kArp},
        {"sll2 ipv4", 276, sll2(0x0800, tcp4), kV4Ports, 6},
        {"sll2 ipv6", 276, sll2(0x86DD, tcp6), kV6Ports, 6},
        {"sll2 arp", 276, sll2(0x0806, arp), kArp},
        {"sll2 short", 276, Bytes(19, 0), kNothing},
        {"loopback family 2 little-endian", 0, loop_le(2, tcp4), kV4Ports, 6},
        {"loopback family 2 big-endian", 0, loop_be(2, tcp4), kV4Ports, 6},
        {"loopback family 24", 0, loop_le(24, tcp6), kV6Ports, 6},
        {"loopback family 28 big-endian", 0, loop_be(28, tcp6), kV6Ports, 6},
        {"loopback family 30", 0, loop_le(30, tcp6), kV6Ports, 6},
        {"loopback family 7", 0, loop_le(7, tcp4), kNothing},
        {"loopback header only", 0, loop_le(2, {}), kNothing},
        {"openbsd loop big-endian", 108, loop_be(2, tcp4), kV4Ports, 6},
        {"openbsd loop ipv6", 108, loop_be(24, tcp6), kV6Ports, 6},
        {"nflog", 239, nflog(tlv(1, Bytes(4, 0)) + tlv(9, tcp4)), kV4Ports, 6},
        {"nflog ipv6", 239, nflog(tlv(9 | 0x8000, tcp6)), kV6Ports, 6},
        {"nflog no payload", 239, nflog(tlv(1, Bytes(4, 0))), kNothing},
        {"nflog empty payload", 239, nflog(tlv(9, {})), kNothing},
        {"nflog bad length", 239, nflog(Bytes{2, 0, 9, 0} + tcp4), kNothing},
        // The announced length runs past the capture: cut at its end.
        {"nflog cut payload", 239,
         nflog(Bytes{static_cast<uint8_t>(4 + tcp4.size() + 50), 0, 9, 0} + tcp4), kV4Ports, 6},
        // Cut inside the IPv4 header: the announced length reads nothing past it.
        {"nflog payload cut in its header", 239,
         nflog(Bytes{static_cast<uint8_t>(4 + tcp4.size()), 0, 9, 0} + Bytes(tcp4.begin(), tcp4.begin() + 12)),
         kNothing},
        // pcap's FCS bits above the low 16: read as the link type below them.
        {"ethernet with fcs bits", 0x30000001, eth(0x0800, tcp4), kV4Ports, 6},
        {"raw ipv6 with fcs bits", 0x300000E5, tcp6, kV6Ports, 6},
        {"unknown link type", 147, tcp4, kNothing},
        {"unknown with high bits", 0x10000093, tcp4, kNothing},
    };
    // Each case is checked in full, and a failure does not stop the loop.
    for (const Case& c : cases) expect_summary(c);
}

// Header-length edge cases, all as raw IP. IHL 3 would announce a 12-byte header but is taken as
// 20. IHL 7 moves the ports to offset 28. IHL 15 announces 60 bytes but only 40 are captured, so
// no ports are read.
TEST(RawSummary, IpHeaderLengthAndFragments) {
    // IHL 3 is taken as 20: ports at offset 20.
    Bytes low = ipv4(6, ports(1234, 443));
    low[0] = 0x43;
    RawPacketInfo a = summary(low, 101);
    EXPECT_TRUE(a.has_ports);
    EXPECT_EQ(a.src_port, 1234);
    // Options move the ports.
    RawPacketInfo b = summary(ipv4(17, ports(1234, 443), 7), 228);
    EXPECT_TRUE(b.has_ports);
    EXPECT_EQ(b.dst_port, 443);
    // Options announced but not captured: no ports.
    Bytes cut = ipv4(17, {}, 15);
    cut.resize(40);
    EXPECT_FALSE(summary(cut, 228).has_ports);
    // A later fragment: its first bytes are read as ports.
    Bytes frag = ipv4(6, ports(1234, 443));
    // Bytes 6 and 7 give a fragment offset of 0x00b9 = 185 with flags zero, yet the payload start
    // is still read as ports.
    frag[6] = 0x00;
    frag[7] = 0xb9;
    EXPECT_TRUE(summary(frag, 228).has_ports);
    // IPv6 hop-by-hop: the fixed next header is 0 and no ports are read.
    RawPacketInfo hbh = summary(ipv6(0, Bytes{6, 0, 0, 0, 0, 0, 0, 0} + ports(1234, 443)), 229);
    EXPECT_EQ(hbh.protocol, 0);
    EXPECT_FALSE(hbh.has_ports);
}

TEST(RawSummary, NullDataIsEmpty) {
    RawPacketInfo info;
    // A null pointer with a non-zero size of 100 must give an empty summary.
    extract_raw_packet_info(nullptr, 100, 1, info);
    EXPECT_FALSE(info.has_ip || info.is_arp || info.has_ports);
}

// ---------------------------------------------------------------- raw test

bool raw(const std::string& text, const Bytes& frame, uint32_t link_type) {
    // The text is parsed into a fresh NativeFilter on every call, so a parse error would throw out
    // of the calling test.
    return NativeFilter(text).matches_raw(frame.data(), frame.size(), link_type);
}

TEST(RawMatching, EveryNodeKind) {
    // web is IPv4 TCP 1234 to 443 over Ethernet, and dns6 is IPv6 UDP 5353 to 53 over SLL2.
    const Bytes web = eth(0x0800, ipv4(6, ports(1234, 443)));
    const Bytes dns6 = sll2(0x86DD, ipv6(17, ports(5353, 53)));
    const Bytes arp = eth(0x0806, Bytes(28, 0));
    const Bytes dhcp = sll(0x0800, ipv4(17, ports(68, 67)));
    const Bytes dhcpv6 = eth(0x86DD, ipv6(17, ports(546, 547)));
    const Bytes gre = eth(0x0800, ipv4(47, Bytes(4, 0)));
    const Bytes vxlan = eth(0x0800, ipv4(17, ports(50000, 4789)));
    // The well-known port on the source side only.
    const Bytes dhcp_from_server = eth(0x0800, ipv4(17, ports(67, 9999)));
    const Bytes dhcpv6_from_server = eth(0x86DD, ipv6(17, ports(547, 1)));
    const Bytes vxlan_from_port = eth(0x0800, ipv4(17, ports(4789, 1)));
    // Each well-known port alone, on the destination side.
    const Bytes dhcp_to_68 = eth(0x0800, ipv4(17, ports(9999, 68)));
    const Bytes dhcpv6_to_546 = eth(0x86DD, ipv6(17, ports(9999, 546)));
    const Bytes tcp_to_67 = eth(0x0800, ipv4(6, ports(9999, 67)));
    const Bytes tcp_to_4789 = eth(0x0800, ipv4(6, ports(9999, 4789)));
    const Bytes top_port = eth(0x0800, ipv4(17, ports(65535, 1)));
    const Bytes qinq = tagged({0x88A8, 0x8100}, 0x0800, ipv4(6, ports(1234, 443)));
    // An immediately invoked lambda builds the frame as a const. The memcpy overwrites the first
    // four bytes of the IPv6 source at offset 8.
    const Bytes v6_with_v4_prefix = [] {
        Bytes f = ipv6(6, ports(1, 2));
        std::memcpy(&f[8], kSrc4.data(), 4);  // first four bytes 10.0.0.1
        return f;
    }();
    // The frame is held by pointer so the table does not copy it. This local Case hides the
    // namespace-level Case inside this test.
    struct Case {
        const char* text;
        const Bytes* frame;
        uint32_t link_type;
        bool want;
    };
    const Case cases[] = {
        {"tcp", &web, 1, true},
        {"udp", &web, 1, false},
        {"ip", &web, 1, true},
        {"ipv6", &web, 1, false},
        {"ipv6", &dns6, 276, true},
        {"udp and port 53", &dns6, 276, true},
        {"arp", &arp, 1, true},
        {"ip", &arp, 1, false},
        {"host 10.0.0.1", &arp, 1, false},
        {"not host 10.0.0.1", &arp, 1, true},
        {"port 0", &arp, 1, false},
        {"host 10.0.0.1", &web, 1, true},
        {"10.0.0.2", &web, 1, true},
        {"src 10.0.0.2", &web, 1, false},
        {"dst 10.0.0.2", &web, 1, true},
        {"host 10.0.0.3", &web, 1, false},
        {"host 300.1.1.1", &web, 1, false},
        {"host 2001:db8::1", &dns6, 276, true},
        {"src 2001:0db8:0:0:0:0:0:1", &dns6, 276, true},  // bytes compare, not texts
        {"dst 2001:db8::1", &dns6, 276, false},
        {"host 10.0.0.1", &v6_with_v4_prefix, 229, false},  // lengths differ
        {"port 443", &web, 1, true},
        {"src port 443", &web, 1, false},
        {"dst port 443", &web, 1, true},
        {"src port 1234", &web, 1, true},
        {"port 70000", &web, 1, false},
        {"dhcp", &dhcp, 113, true},
        {"udp and port 67", &dhcp, 113, true},
        {"dhcp", &dhcpv6, 1, false},
        {"dhcpv6", &dhcpv6, 1, true},
        {"gre", &gre, 1, true},
        {"gre", &web, 1, false},
        {"vxlan", &vxlan, 1, true},
        {"dhcp", &dhcp_from_server, 1, true},
        {"dhcpv6", &dhcpv6_from_server, 1, true},
        {"vxlan", &vxlan_from_port, 1, true},
        {"dhcp", &dhcp_to_68, 1, true},
        {"dhcpv6", &dhcpv6_to_546, 1, true},
        {"dhcp", &tcp_to_67, 1, false},  // UDP only
        {"vxlan", &tcp_to_4789, 1, false},
        {"port 65535", &top_port, 1, true},
        {"src port 65535", &top_port, 1, true},
        {"vxlan or gre", &web, 1, false},
        {"not vxlan", &vxlan, 1, false},
        {"tcp and port 443", &qinq, 1, true},
        {"not tcp", &qinq, 1, false},
        {"tcp and port 443", &web, 1, true},
        {"tcp and port 80", &web, 1, false},
        {"not (tcp and port 80)", &web, 1, true},
        {"udp or port 443", &web, 1, true},
        {"not (udp or arp) and host 10.0.0.2", &web, 1, true},
        {"tcp", &web, 0x30000001, true},
    };
    // The filter text is streamed with each failure, so the failing case can be identified.
    for (const Case& c : cases) EXPECT_EQ(raw(c.text, *c.frame, c.link_type), c.want) << c.text;
}

// Link type 147 is unknown, so the summary is empty. Each positive filter must fail and its "not"
// form must pass.
TEST(RawMatching, UnknownLinkTypeAnswersOnlyThroughNegation) {
    const Bytes frame = eth(0x0800, ipv4(6, ports(1, 2)));
    for (const char* text : {"tcp", "ip", "arp", "host 10.0.0.1", "port 1", "dhcp", "gre"}) {
        EXPECT_FALSE(raw(text, frame, 147)) << text;
        EXPECT_TRUE(raw(std::string("not ") + text, frame, 147)) << text;
    }
}

}  // namespace
}  // namespace corvilan::filter

namespace corvilan::filter {
namespace {

// The parser makes one value per node; nodes filled by hand may hold more,
// and values a 16-bit port or an 8-bit protocol cannot take.
TEST(RawMatching, NodesWithSeveralValues) {
    // Filled by hand, setting only the fields these nodes read.
    RawPacketInfo info;
    info.has_ip = info.has_ports = true;
    info.protocol = 17;
    info.src_port = 5353;
    info.dst_port = 53;
    PortFilterNode ports;
    // 70000 and -1 lie outside the 16-bit port range. They are accepted into the node but match
    // neither 5353 nor 53.
    ports.add_port(PortFilterNode::kEither, 70000);
    ports.add_port(PortFilterNode::kEither, -1);
    EXPECT_FALSE(ports.matches_raw(info));
    ports.add_port(PortFilterNode::kEither, 80);
    ports.add_port(PortFilterNode::kEither, 80);  // a set: no second copy
    // kEither values go into any_ports: 70000, -1 and a single 80, giving 3.
    EXPECT_EQ(ports.any_ports.size(), 3u);
    EXPECT_FALSE(ports.matches_raw(info));
    ports.add_port(PortFilterNode::kEither, 53);
    EXPECT_TRUE(ports.matches_raw(info));
    PortFilterNode dst;
    dst.add_port(PortFilterNode::kDestination, 1);
    dst.add_port(PortFilterNode::kDestination, 5353);
    EXPECT_FALSE(dst.matches_raw(info));  // 5353 is the source
    // A node holds one set per direction and matches when any of them hits. Adding 5353 as a
    // source port makes it pass.
    dst.add_port(PortFilterNode::kSource, 5353);
    EXPECT_TRUE(dst.matches_raw(info));
    info.has_ports = false;
    EXPECT_FALSE(dst.matches_raw(info));
    // With has_ports false the plain node fails, so its negation passes.
    dst.toggle_negated();
    EXPECT_TRUE(dst.matches_raw(info));

    ProtocolFilterNode protocols;
    // 273 and -17 must not match protocol 17, which shows the values are compared without cutting
    // them to 8 bits.
    protocols.add_protocol(17 + 256);
    protocols.add_protocol(-17);
    EXPECT_FALSE(protocols.matches_raw(info));
    protocols.add_protocol(6);
    protocols.add_protocol(17);
    EXPECT_TRUE(protocols.matches_raw(info));
    // 255 is the top of the 8-bit range and needs its own entry.
    info.protocol = 255;
    EXPECT_FALSE(protocols.matches_raw(info));
    protocols.add_protocol(255);
    EXPECT_TRUE(protocols.matches_raw(info));
    // Even with the protocol in the set, no IP header means no match.
    info.has_ip = false;
    EXPECT_FALSE(protocols.matches_raw(info));

    // Protocol 47 alone is no GRE: the summary must have read an IP header.
    AppProtocolFilterNode gre;
    // The node is named "gre" and keys on protocol 47 together with has_ip.
    gre.add_name("gre");
    info.protocol = 47;
    EXPECT_FALSE(gre.matches_raw(info));
    info.has_ip = true;
    EXPECT_TRUE(gre.matches_raw(info));
}

}  // namespace
}  // namespace corvilan::filter

namespace corvilan::filter {
namespace {

// Every encapsulation of the same packet gets the verdicts of its Ethernet
// frame, for every node kind.
TEST(RawMatching, EveryLinkTypeGivesTheEthernetVerdicts) {
    // One filter per node kind, plus a negation and an "or". Each filter is parsed once and used
    // on every packet and wrapper.
    const char* const filters[] = {"tcp", "udp", "ip", "ipv6", "icmp", "host 10.0.0.1", "dst 10.0.0.1",
                                   "host 2001:db8::2", "port 443", "src port 1234", "dst port 1234", "dhcp",
                                   "dhcpv6", "vxlan", "gre", "not (tcp and port 443)", "udp or ipv6"};
    // IPv4 packets: web TCP, DHCP, VXLAN, GRE and ICMP. IPv6 packets: TCP, DHCPv6 and ICMPv6 (58).
    const Bytes packets4[] = {ipv4(6, ports(1234, 443)), ipv4(17, ports(68, 67)), ipv4(17, ports(9, 4789)),
                              ipv4(47, Bytes(4, 0)), ipv4(1, Bytes(8, 0))};
    const Bytes packets6[] = {ipv6(6, ports(1234, 443)), ipv6(17, ports(546, 547)), ipv6(58, Bytes(8, 0))};
    // The link type is kept per family because the IPv4 and IPv6 raw link types differ (228 and
    // 229). The v6 flag lets each wrapper pick its EtherType or address family.
    struct Wrap {
        const char* name;
        uint32_t link_type4, link_type6;
        Bytes (*wrap)(const Bytes&, bool v6);
    };
    // Captureless lambdas convert to the function pointer in Wrap. The nflog wrapper puts a type 8
    // TLV before the payload TLV, so the payload is not the first attribute.
    const Wrap wraps[] = {
        {"sll", 113, 113, [](const Bytes& p, bool v6) { return sll(v6 ? 0x86DD : 0x0800, p); }},
        {"sll2", 276, 276, [](const Bytes& p, bool v6) { return sll2(v6 ? 0x86DD : 0x0800, p); }},
        {"raw", 101, 101, [](const Bytes& p, bool) { return p; }},
        {"ipv4/ipv6", 228, 229, [](const Bytes& p, bool) { return p; }},
        {"null le", 0, 0, [](const Bytes& p, bool v6) { return loop_le(v6 ? 30 : 2, p); }},
        {"loop be", 108, 108, [](const Bytes& p, bool v6) { return loop_be(v6 ? 24 : 2, p); }},
        {"nflog", 239, 239, [](const Bytes& p, bool) { return nflog(tlv(8, Bytes(4, 1)) + tlv(9, p)); }},
        {"qinq", 1, 1, [](const Bytes& p, bool v6) { return tagged({0x88A8, 0x8100}, v6 ? 0x86DD : 0x0800, p); }},
    };
    for (const char* text : filters) {
        NativeFilter f(text);
        for (int family = 0; family < 2; ++family) {
            const bool v6 = family == 1;
            // Both arrays hold Bytes, so plain pointers walk either family whatever its element
            // count.
            const Bytes* begin = v6 ? std::begin(packets6) : std::begin(packets4);
            const Bytes* end = v6 ? std::end(packets6) : std::end(packets4);
            for (const Bytes* p = begin; p != end; ++p) {
                const Bytes e = eth(v6 ? 0x86DD : 0x0800, *p);
                // The Ethernet verdict on link type 1 is the reference that every wrapper must
                // reproduce.
                const bool want = f.matches_raw(e.data(), e.size(), 1);
                for (const Wrap& w : wraps) {
                    const uint32_t lt = v6 ? w.link_type6 : w.link_type4;
                    const Bytes frame = w.wrap(*p, v6);
                    // The failure message names the filter, the wrapper and the packet's index
                    // within its family.
                    EXPECT_EQ(f.matches_raw(frame.data(), frame.size(), lt), want)
                        << text << " over " << w.name << " (packet " << (p - begin) << (v6 ? ", IPv6)" : ")");
                }
            }
        }
    }
}

}  // namespace
}  // namespace corvilan::filter
