// IPv4, IPv6 and ARP fast parsers on crafted frames.
#include <gtest/gtest.h>

#include "engine_test_util.h"

using namespace corvilan;
using namespace corvilan::engine_test;

namespace {

// Bytes 6–7 are 0x4000, so flags is 2 and offset 0. The total length 0x0054 = 84 is stored both in
// ip.len and in ip_len. IPv4 sets clamp_to_ip_len, which Ethernet leaves false.
TEST(FastIpv4, Fields) {
    FastRun r = run_fast(fast_parse_ipv4, hx("45 00 0054 beef 4000 3f 01 0000 0a000001 c0a8fffe"));
    ASSERT_TRUE(r.pkt.has_ip);
    const NativeIPInfo& ip = r.pkt.ip;
    EXPECT_EQ(ip.version, 4);
    EXPECT_EQ(ip.len, 84);
    EXPECT_EQ(r.pkt.ip_len, 84);
    EXPECT_EQ(ip.id, 0xbeef);
    EXPECT_EQ(ip.flags, 2);
    EXPECT_EQ(ip.offset, 0);
    EXPECT_EQ(ip.ttl, 63);
    EXPECT_EQ(ip.proto, 1);
    EXPECT_EQ(ip.src, "10.0.0.1");
    EXPECT_EQ(ip.dst, "192.168.255.254");
    EXPECT_EQ(ip.options, "");
    EXPECT_EQ(r.result.header_len, 20u);
    EXPECT_EQ(r.result.next_protocol, "icmp");
    EXPECT_TRUE(r.result.clamp_to_ip_len);
}

// Flags are the two bits below the top bit of bytes 6–7, and offset is the low 13 bits. 0x6000
// gives 3, and 0x8000 gives 0 because the top bit is dropped. 0x20b9 gives flags 1 with offset
// 185. Any non-zero offset stops routing even though the protocol is UDP, while a first fragment
// with offset 0 still routes.
TEST(FastIpv4, FlagsAndFragments) {
    struct Case {
        const char* frag;  // bytes 6-7
        int64_t flags, offset;
        const char* next;
    } cases[] = {
        {"0000", 0, 0, "udp"},   {"4000", 2, 0, "udp"}, {"2000", 1, 0, "udp"},   // first fragment routes
        {"6000", 3, 0, "udp"},   {"8000", 0, 0, "udp"},                         // reserved bit ignored
        {"00b9", 0, 185, ""},    {"20b9", 1, 185, ""},  {"1fff", 0, 0x1fff, ""},  // later fragments stop
    };
    for (const Case& c : cases) {
        Bytes b = cat({ipv4_header(17, 28), udp_header(1, 2, 8)});
        Bytes f = hx(c.frag);
        // Overwrite bytes 6 and 7 of the built header with the case's flags-and-offset word.
        b[6] = f[0];
        b[7] = f[1];
        FastRun r = run_fast(fast_parse_ipv4, b);
        EXPECT_EQ(r.pkt.ip.flags, c.flags) << c.frag;
        EXPECT_EQ(r.pkt.ip.offset, c.offset) << c.frag;
        EXPECT_EQ(r.result.next_protocol, c.next) << c.frag;
        EXPECT_TRUE(r.result.clamp_to_ip_len) << c.frag;
    }
}

TEST(FastIpv4, HeaderLengthAndOptions) {
    // IHL 3 is read as 20.
    Bytes b = ipv4_header(6, 40);
    // 0x43 is version 4 with IHL 3, below the minimum of 5 words.
    b[0] = 0x43;
    FastRun r = run_fast(fast_parse_ipv4, cat({b, tcp_header(1, 2)}));
    EXPECT_EQ(r.result.header_len, 20u);
    EXPECT_EQ(r.pkt.ip.options, "");
    // IHL 15 with 40 bytes available: header 40, 20 option bytes.
    b = cat({ipv4_header(6, 60), zeros(20, 0x01)});
    // IHL 15 asks for 60 bytes, but the frame holds only 40. The header is cut to the data, and
    // the 20 bytes after the fixed part become options.
    b[0] = 0x4f;
    r = run_fast(fast_parse_ipv4, b);
    EXPECT_EQ(r.result.header_len, 40u);
    EXPECT_EQ(r.pkt.ip.options, std::string(20, '\x01'));
    // IHL 6: one 4-byte option (router alert).
    r = run_fast(fast_parse_ipv4, cat({ipv4_header(2, 24, hx("94040000"))}));
    EXPECT_EQ(r.result.header_len, 24u);
    // Options keep their raw bytes, zeros included, hence the explicit length of 4.
    EXPECT_EQ(r.pkt.ip.options, std::string("\x94\x04\x00\x00", 4));
}

// Protocols 1, 6, 17, 47 and 58 come from the built-in table, while 4 and 132 route nothing until
// a definition maps them. The fixture maps 132, which is used, and 6, which cannot override "tcp".
TEST(FastIpv4, ProtocolRouting) {
    const std::pair<uint8_t, const char*> table[] = {{1, "icmp"}, {6, "tcp"},    {17, "udp"}, {47, "gre"},
                                                     {58, "icmpv6"}, {4, ""}, {132, ""}};
    EngineFixture f;
    f.route("ipv4", 132, "sctp");
    f.route("ipv4", 6, "never");
    for (const auto& [p, name] : table) {
        EXPECT_EQ(run_fast(fast_parse_ipv4, ipv4_header(p, 20)).result.next_protocol, name) << int(p);
    }
    EXPECT_EQ(run_fast(fast_parse_ipv4, ipv4_header(132, 20), &f.engine).result.next_protocol, "sctp");
    EXPECT_EQ(run_fast(fast_parse_ipv4, ipv4_header(6, 20), &f.engine).result.next_protocol, "tcp");
}

// Builds an extension header of total zero bytes with the next-header and length bytes set. Each
// case chooses total to match how the header type scales its length byte; for example, routing
// with length 2 is (2 + 1) * 8 = 24 bytes.
Bytes ext(uint8_t next, uint8_t len_byte, size_t total) {
    Bytes b(total, 0);
    b[0] = next;
    b[1] = len_byte;
    return b;
}

TEST(FastIpv6, FixedHeader) {
    FastRun r = run_fast(fast_parse_ipv6, cat({ipv6_header(58, 8), hx("8000 0000 0001 0001")}));
    ASSERT_TRUE(r.pkt.has_ip6);
    const NativeIP6Info& ip6 = r.pkt.ip6;
    EXPECT_EQ(ip6.version, 6);
    EXPECT_EQ(ip6.flow_label, 0xabcde);  // low nibble of byte 1 and bytes 2-3
    EXPECT_EQ(ip6.len, 8);
    // For IPv6, ip_len is the 8-byte payload length plus the 40-byte fixed header, 48, whereas
    // IPv4 takes the total length field directly.
    EXPECT_EQ(r.pkt.ip_len, 48);
    EXPECT_EQ(ip6.hop_limit, 64);
    EXPECT_EQ(ip6.src, "2001:db8::1");
    EXPECT_EQ(ip6.dst, "2001:db8::2");
    EXPECT_EQ(ip6.next_header, 58);
    EXPECT_EQ(r.result.header_len, 40u);
    EXPECT_EQ(r.result.next_protocol, "icmpv6");
    EXPECT_TRUE(r.result.clamp_to_ip_len);
    // Setting bytes 1–3 to 0xff gives a flow label of 0xfffff. Only the low nibble of byte 1
    // joins, since the high nibble belongs to the traffic class.
    Bytes b = ipv6_header(6, 0);
    b[1] = 0xff;
    b[2] = 0xff;
    b[3] = 0xff;
    EXPECT_EQ(run_fast(fast_parse_ipv6, b).pkt.ip6.flow_label, 0xfffff);
}

// header_len is 40 plus the walked extension bytes, and next_header is the value after the last
// header walked. The walk stops at ESP or no-next-header, at a header lying past the payload
// length, or at one the data cuts short. In "header cut by the data" the length byte 3 asks for (3
// + 1) * 8 = 32 bytes while only 16 are present, so nothing is walked and next_header stays 0.
TEST(FastIpv6, ExtensionHeaderWalk) {
    const Bytes udp = udp_header(546, 547, 8);
    struct Case {
        const char* name;
        Bytes frame;
        size_t header_len, ext_len;
        int64_t next_header;
        const char* next;
    } cases[] = {
        {"hop-by-hop and first fragment before UDP",
         cat({ipv6_header(0, 24), ext(44, 0, 8), ext(17, 0, 8), udp}), 56, 16, 17, "udp"},
        {"routing 24 bytes", cat({ipv6_header(43, 32), ext(6, 2, 24), tcp_header(1, 2)}), 64, 24, 6, "tcp"},
        {"destination options", cat({ipv6_header(60, 16), ext(58, 0, 8), hx("8000000000000000")}), 48, 8, 58,
         "icmpv6"},
        // RFC 4302: (4 + 2) * 4 = 24 bytes.
        {"authentication header", cat({ipv6_header(51, 32), ext(17, 4, 24), udp}), 64, 24, 17, "udp"},
        {"ESP ends the walk", cat({ipv6_header(50, 16), zeros(16)}), 40, 0, 50, ""},
        {"no next header", cat({ipv6_header(59, 0)}), 40, 0, 59, ""},
        // The payload length says 8: the second header lies outside it.
        {"header beyond the payload length", cat({ipv6_header(0, 8), ext(60, 0, 8), ext(17, 0, 8), udp}), 48, 8,
         60, ""},
        {"header cut by the data", cat({ipv6_header(0, 100), ext(17, 3, 16)}), 40, 0, 0, ""},
        {"only one byte of the next header", cat({ipv6_header(0, 100), ext(60, 0, 8), hx("11")}), 48, 8, 60, ""},
    };
    for (const Case& c : cases) {
        FastRun r = run_fast(fast_parse_ipv6, c.frame);
        EXPECT_EQ(r.result.header_len, c.header_len) << c.name;
        EXPECT_EQ(r.pkt.ip6.extension_headers.size(), c.ext_len) << c.name;
        EXPECT_EQ(r.pkt.ip6.next_header, c.next_header) << c.name;
        EXPECT_EQ(r.result.next_protocol, c.next) << c.name;
    }
    // The walked headers are kept in wire order.
    FastRun r = run_fast(fast_parse_ipv6, cat({ipv6_header(0, 24), ext(44, 0, 8), ext(17, 0, 8), udp}));
    // The raw bytes start with the hop-by-hop header (next header 0x2c = 44), followed by the
    // fragment header (next 0x11 = 17).
    EXPECT_EQ(r.pkt.ip6.extension_headers, std::string("\x2c\x00\x00\x00\x00\x00\x00\x00\x11\x00\x00\x00\x00\x00\x00\x00", 16));
}

// A fragment header with a non-zero offset: what follows is not a transport
// header, so the layer routes nothing (as IPv4 does for a later fragment).
TEST(FastIpv6, LaterFragmentRoutesNothing) {
    Bytes frag = ext(17, 0, 8);
    frag[2] = 0x05;  // offset 0x05a8 >> 3 = 181
    frag[3] = 0xa8;
    // The fragment header adds 8 bytes, so header_len is 48 and next_header 17, yet the non-zero
    // offset blocks routing.
    FastRun r = run_fast(fast_parse_ipv6, cat({ipv6_header(44, 24), frag, udp_header(1, 53, 16)}));
    EXPECT_EQ(r.result.header_len, 48u);
    EXPECT_EQ(r.pkt.ip6.next_header, 17);
    EXPECT_EQ(r.pkt.ip6.extension_headers.size(), 8u);
    EXPECT_EQ(r.result.next_protocol, "");
    EXPECT_TRUE(r.result.clamp_to_ip_len);
    // Offset 0 with more-fragments set: the first fragment routes on.
    frag[2] = 0x00;
    frag[3] = 0x01;
    r = run_fast(fast_parse_ipv6, cat({ipv6_header(44, 24), frag, udp_header(1, 53, 16)}));
    EXPECT_EQ(r.result.next_protocol, "udp");
}

TEST(FastIpv6, Routing) {
    // The definition may add protocol 50 as "esp" but cannot replace the built-in "udp" for 17.
    // Protocols 47 and 1 route to "gre" and "icmp" from IPv6 just as from IPv4.
    EngineFixture f;
    f.route("ipv6", 50, "esp");
    f.route("ipv6", 17, "never");
    EXPECT_EQ(run_fast(fast_parse_ipv6, cat({ipv6_header(50, 8), zeros(8)}), &f.engine).result.next_protocol,
              "esp");
    EXPECT_EQ(run_fast(fast_parse_ipv6, cat({ipv6_header(17, 8), zeros(8)}), &f.engine).result.next_protocol,
              "udp");
    EXPECT_EQ(run_fast(fast_parse_ipv6, cat({ipv6_header(47, 8), zeros(8)})).result.next_protocol, "gre");
    EXPECT_EQ(run_fast(fast_parse_ipv6, cat({ipv6_header(1, 8), zeros(8)})).result.next_protocol, "icmp");
}

// The 28-byte fixed layout is hardware type, protocol type, the 6 and 4 address lengths, opcode,
// then sender MAC and IP and target MAC and IP. ARP routes nothing.
TEST(FastArp, Fields) {
    FastRun r = run_fast(fast_parse_arp, hx("0001 0800 06 04 0002 021a2b3c4d5e c0a80001 ffeeddccbbaa c0a800fe"));
    ASSERT_TRUE(r.pkt.has_arp);
    EXPECT_EQ(r.pkt.arp.hw_type, 1);
    EXPECT_EQ(r.pkt.arp.proto_type, 0x0800);
    EXPECT_EQ(r.pkt.arp.opcode, 2);
    EXPECT_EQ(r.pkt.arp.sender_mac, "02:1a:2b:3c:4d:5e");
    EXPECT_EQ(r.pkt.arp.sender_ip, "192.168.0.1");
    EXPECT_EQ(r.pkt.arp.target_mac, "ff:ee:dd:cc:bb:aa");
    EXPECT_EQ(r.pkt.arp.target_ip, "192.168.0.254");
    EXPECT_EQ(r.result.header_len, 28u);
    EXPECT_EQ(r.result.next_protocol, "");
    // Trailing bytes (Ethernet padding) are not part of the layer.
    EXPECT_EQ(run_fast(fast_parse_arp, cat({hx("0001 0800 06 04 0001"), zeros(38)})).result.header_len, 28u);
}

}  // namespace
