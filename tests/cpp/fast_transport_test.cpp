// TCP, UDP, ICMP and ICMPv6 fast parsers on crafted frames.
#include <gtest/gtest.h>

#include "engine_test_util.h"

using namespace corvilan;
using namespace corvilan::engine_test;

namespace {

TEST(FastTcp, Fields) {
    FastRun r = run_fast(fast_parse_tcp, hx("c350 01bb ffffffff 80000001 61 1a 7210 abcd 0102 00000000 00"));
    ASSERT_TRUE(r.pkt.has_tcp);
    const NativeTCPInfo& t = r.pkt.tcp;
    EXPECT_EQ(t.sport, 50000);
    EXPECT_EQ(t.dport, 443);
    EXPECT_EQ(t.seq, 4294967295);  // unsigned 32-bit values
    EXPECT_EQ(t.ack_num, 2147483649);
    EXPECT_EQ(t.flags, 0x1a);  // the NS bit in byte 12 is not kept
    EXPECT_EQ(t.win, 0x7210);
    EXPECT_EQ(t.urgent, 0x0102);
    EXPECT_EQ(t.options, std::string(4, '\0'));
    EXPECT_EQ(r.result.header_len, 24u);
    EXPECT_EQ(r.pkt.trans_len, 25);
    EXPECT_EQ(r.pkt.app_len, 1);
    EXPECT_EQ(r.pkt.payload, std::string(1, '\0'));
    EXPECT_FALSE(r.result.clamp_to_ip_len);
}

TEST(FastTcp, HeaderLengthBounds) {
    // Data offset 15 (60 bytes) with 32 bytes available.
    Bytes b = cat({tcp_header(1, 2), zeros(12, 0xaa)});
    b[12] = 0xf0;
    FastRun r = run_fast(fast_parse_tcp, b);
    EXPECT_EQ(r.result.header_len, 32u);
    EXPECT_EQ(r.pkt.tcp.options.size(), 12u);
    EXPECT_EQ(r.pkt.trans_len, 32);
    EXPECT_EQ(r.pkt.app_len, 0);
    EXPECT_EQ(r.pkt.payload, "");
    // Data offset 2 is read as 20.
    b = cat({tcp_header(1, 2), hx("414243")});
    b[12] = 0x20;
    r = run_fast(fast_parse_tcp, b);
    EXPECT_EQ(r.result.header_len, 20u);
    EXPECT_EQ(r.pkt.payload, "ABC");
    EXPECT_EQ(r.pkt.trans_len, 23);
    EXPECT_EQ(r.pkt.app_len, 3);
}

// Payload lengths come from the signed remaining count, not from the bytes
// beyond it.
TEST(FastTcp, RemainingCountDecidesPayload) {
    const Bytes seg = cat({tcp_header(1, 2), hx("0102030405")});
    NativeParsedPacket p;
    FastParseResult r = fast_parse_tcp(nullptr, seg.data(), seg.size(), 22, p);
    EXPECT_EQ(r.header_len, 20u);
    EXPECT_EQ(p.app_len, 2);
    EXPECT_EQ(p.trans_len, 22);
    EXPECT_EQ(p.payload, std::string("\x01\x02", 2));
    // A count larger than the bytes readable never reads past them.
    NativeParsedPacket q;
    fast_parse_tcp(nullptr, seg.data(), seg.size(), 1000, q);
    EXPECT_EQ(q.app_len, 5);
}

TEST(FastTcp, TlsSniffAndPortLookup) {
    EngineFixture f;
    f.route("tcp", 8443, "by_dst");
    f.route("tcp", 5000, "by_src");
    struct Case {
        const char* name;
        uint16_t sport, dport;
        const char* payload;
        const char* next;
    } cases[] = {
        {"client hello prefix", 40000, 443, "16 03 01 00 05", "tls_stream"},
        {"application data", 40000, 443, "17 03 03 00 10 00", "tls_stream"},
        {"tls sniff wins over a port mapping", 5000, 8443, "16 03 01 02 00", "tls_stream"},
        {"minor version 4", 1, 2, "14 03 04 00 01", "tls_stream"},
        {"only 3 payload bytes", 40000, 443, "17 03 03", ""},
        {"exactly 4 payload bytes", 40000, 443, "17 03 03 00", ""},
        {"content type 24", 40000, 443, "18 03 03 00 01", ""},
        {"major version 2", 40000, 443, "16 02 01 00 01", ""},
        {"minor version 5", 40000, 443, "16 03 05 00 01", ""},
        {"destination port mapped", 40000, 8443, "47 45 54 20 2f", "by_dst"},
        {"source port mapped", 5000, 40000, "", "by_src"},
        {"destination before source", 5000, 8443, "", "by_dst"},
        {"nothing mapped", 1, 2, "00 00 00 00 00", ""},
    };
    for (const Case& c : cases) {
        FastRun r = run_fast(fast_parse_tcp, cat({tcp_header(c.sport, c.dport), hx(c.payload)}), &f.engine);
        EXPECT_EQ(r.result.next_protocol, c.next) << c.name;
    }
}

TEST(FastUdp, FieldsAndLengths) {
    FastRun r = run_fast(fast_parse_udp, cat({udp_header(1234, 9999, 12), hx("01020304")}));
    ASSERT_TRUE(r.pkt.has_udp);
    EXPECT_EQ(r.pkt.udp.sport, 1234);
    EXPECT_EQ(r.pkt.udp.dport, 9999);
    EXPECT_EQ(r.pkt.udp.len, 12);
    EXPECT_EQ(r.pkt.trans_len, 12);
    EXPECT_EQ(r.pkt.app_len, 4);
    EXPECT_EQ(r.pkt.payload, "");  // the UDP payload is not copied
    EXPECT_EQ(r.result.header_len, 8u);
    r = run_fast(fast_parse_udp, udp_header(1, 2, 8));
    EXPECT_EQ(r.pkt.app_len, 0);
    // The length field is kept as read, even when it disagrees.
    r = run_fast(fast_parse_udp, cat({udp_header(1, 2, 65535), zeros(2)}));
    EXPECT_EQ(r.pkt.trans_len, 65535);
    EXPECT_EQ(r.pkt.app_len, 2);
}

TEST(FastUdp, Routing) {
    EngineFixture f;
    f.route("udp", 4789, "vxlan_by_definition");
    f.route("udp", 5353, "mdns");
    f.route("udp", 53, "never");
    struct Case {
        const char* name;
        uint16_t sport, dport;
        const char* payload;
        const char* next;
    } cases[] = {
        {"dns by destination", 40000, 53, "", "dns"},
        {"dns by source", 53, 40000, "", "dns"},
        {"dhcp server", 68, 67, "", "dhcp"},
        {"dhcp client", 67, 68, "", "dhcp"},
        {"dhcpv6 server", 546, 547, "", "dhcpv6"},
        {"dhcpv6 by source", 547, 40000, "", "dhcpv6"},
        {"vxlan by destination", 40000, 4789, "", "vxlan"},
        {"vxlan not by source", 4789, 40000, "", "vxlan_by_definition"},
        {"destination table before source", 53, 67, "", "dhcp"},
        {"quic v1 long header", 40000, 443, "c3 00 00 00 01", "quic"},
        {"quic v2 long header", 40000, 443, "d0 6b 33 43 cf 08", "quic"},
        {"quic short header", 40000, 443, "40 00 00 00 01", ""},
        {"unknown version", 40000, 443, "c3 ff 00 00 1d", ""},
        {"four payload bytes", 40000, 443, "c3 00 00 00", ""},
        {"port table before quic", 40000, 53, "c3 00 00 00 01", "dns"},
        {"definition mapping by source", 5353, 40000, "", "mdns"},
        {"nothing", 1, 2, "00", ""},
    };
    for (const Case& c : cases) {
        const Bytes payload = hx(c.payload);
        FastRun r = run_fast(fast_parse_udp, cat({udp_header(c.sport, c.dport, 8 + payload.size()), payload}),
                             &f.engine);
        EXPECT_EQ(r.result.next_protocol, c.next) << c.name;
    }
}

TEST(FastIcmp, Fields) {
    FastRun r = run_fast(fast_parse_icmp, hx("08 00 f7ff 0001 0002 6162"));
    ASSERT_TRUE(r.pkt.has_icmp);
    EXPECT_EQ(r.pkt.icmp.type, 8);
    EXPECT_EQ(r.pkt.icmp.code, 0);
    EXPECT_EQ(r.pkt.icmp.checksum, 0xf7ff);
    EXPECT_EQ(r.pkt.icmp.rest_data, std::string("\x00\x01\x00\x02\x61\x62", 6));
    EXPECT_EQ(r.result.header_len, 10u);  // the whole message
    EXPECT_EQ(r.result.next_protocol, "");
    r = run_fast(fast_parse_icmp, hx("03 03 1234"));
    EXPECT_EQ(r.pkt.icmp.code, 3);
    EXPECT_EQ(r.pkt.icmp.rest_data, "");

    r = run_fast(fast_parse_icmpv6, hx("87 00 abcd 00000000 fe80"));
    ASSERT_TRUE(r.pkt.has_icmp6);
    EXPECT_FALSE(r.pkt.has_icmp);
    EXPECT_EQ(r.pkt.icmp6.type, 135);
    EXPECT_EQ(r.pkt.icmp6.checksum, 0xabcd);
    EXPECT_EQ(r.pkt.icmp6.rest_data.size(), 6u);
    EXPECT_EQ(r.result.header_len, 10u);
}

}  // namespace
