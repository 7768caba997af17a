// VXLAN, DHCP, DHCPv6 and DNS fast parsers on crafted messages.
#include <gtest/gtest.h>

#include "engine_test_util.h"

using namespace corvilan;
using namespace corvilan::engine_test;

namespace {

TEST(FastVxlan, Header) {
    EngineFixture f;
    f.route("vxlan", 0, "never");
    FastRun r = run_fast(fast_parse_vxlan, cat({hx("08 000000 001092 00"), eth_header(0x0800)}), &f.engine);
    ASSERT_TRUE(r.pkt.has_vxlan);
    EXPECT_EQ(r.pkt.vxlan.flags, 8);
    EXPECT_EQ(r.pkt.vxlan.vni, 4242);
    EXPECT_EQ(r.result.header_len, 8u);
    EXPECT_EQ(r.result.next_protocol, "ethernet");
    // Flags are not checked.
    r = run_fast(fast_parse_vxlan, hx("00 ffffff ffffff ff"));
    EXPECT_EQ(r.pkt.vxlan.vni, 0xffffff);
    EXPECT_EQ(r.result.next_protocol, "ethernet");
}

Bytes dhcp_message(size_t options) {
    Bytes b(240 + options, 0);
    const Bytes head = hx("01 01 06 00 3903f326 0000 0000 00000000 c0a80164 c0a80101 0a000001 001a2b3c4d5e");
    std::copy(head.begin(), head.end(), b.begin());
    const Bytes cookie = hx("63825363");
    std::copy(cookie.begin(), cookie.end(), b.begin() + 236);
    for (size_t i = 0; i < options; ++i) b[240 + i] = static_cast<uint8_t>(i + 1);
    return b;
}

TEST(FastDhcp, Fields) {
    FastRun r = run_fast(fast_parse_dhcp, dhcp_message(3));
    ASSERT_TRUE(r.pkt.has_dhcp);
    const NativeDHCPInfo& d = r.pkt.dhcp;
    EXPECT_EQ(d.op, 1);
    EXPECT_EQ(d.htype, 1);
    EXPECT_EQ(d.xid, 0x3903f326);
    EXPECT_EQ(d.ciaddr, "0.0.0.0");
    EXPECT_EQ(d.yiaddr, "192.168.1.100");
    EXPECT_EQ(d.siaddr, "192.168.1.1");
    EXPECT_EQ(d.giaddr, "10.0.0.1");
    EXPECT_EQ(d.chaddr, "00:1a:2b:3c:4d:5e");
    EXPECT_EQ(d.options_raw, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(r.result.header_len, 243u);
    EXPECT_EQ(r.result.next_protocol, "");
    r = run_fast(fast_parse_dhcp, dhcp_message(0));
    EXPECT_TRUE(r.pkt.has_dhcp);
    EXPECT_TRUE(r.pkt.dhcp.options_raw.empty());
    // xid is an unsigned 32-bit value.
    Bytes b = dhcp_message(0);
    b[4] = 0xff;
    EXPECT_EQ(run_fast(fast_parse_dhcp, b).pkt.dhcp.xid, 0xff03f326);
}

TEST(FastDhcpv6, Fields) {
    FastRun r = run_fast(fast_parse_dhcpv6, hx("01 abcdef 0001 000e"));
    ASSERT_TRUE(r.pkt.has_dhcpv6);
    EXPECT_EQ(r.pkt.dhcpv6.msg_type, 1);
    EXPECT_EQ(r.pkt.dhcpv6.transaction_id, 0xabcdef);
    EXPECT_EQ(r.pkt.dhcpv6.options_raw, (std::vector<uint8_t>{0, 1, 0, 0x0e}));
    EXPECT_EQ(r.result.header_len, 8u);
    r = run_fast(fast_parse_dhcpv6, hx("07 000001"));
    EXPECT_TRUE(r.pkt.dhcpv6.options_raw.empty());
}

// ---- DNS

Bytes dns_header(uint16_t flags, uint16_t qd, uint16_t an = 0, uint16_t ns = 0, uint16_t ar = 0) {
    Bytes b(12, 0);
    b[0] = 0x12;
    b[1] = 0x34;
    be16(b, 2, flags);
    be16(b, 4, qd);
    be16(b, 6, an);
    be16(b, 8, ns);
    be16(b, 10, ar);
    return b;
}

// Labels "a.bc" -> 01 61 02 62 63 00
Bytes name(const std::string& dotted) {
    Bytes b;
    size_t start = 0;
    while (start <= dotted.size() && !dotted.empty()) {
        size_t dot = dotted.find('.', start);
        if (dot == std::string::npos) dot = dotted.size();
        b.push_back(static_cast<uint8_t>(dot - start));
        b.insert(b.end(), dotted.begin() + static_cast<long>(start), dotted.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    b.push_back(0);
    return b;
}

const Bytes kTypeClass = hx("0001 0001");

std::vector<std::string> queries(const Bytes& msg) { return run_fast(fast_parse_dns, msg).pkt.dns.queries; }

TEST(FastDns, HeaderCounts) {
    FastRun r = run_fast(fast_parse_dns, dns_header(0x8183, 0, 2, 1, 3));
    ASSERT_TRUE(r.pkt.has_dns);
    EXPECT_EQ(r.pkt.dns.flags, 0x8183);
    EXPECT_EQ(r.pkt.dns.response_code, 3);
    EXPECT_EQ(r.pkt.dns.question_count, 0);
    EXPECT_EQ(r.pkt.dns.answer_count, 2);
    EXPECT_EQ(r.pkt.dns.authority_count, 1);
    EXPECT_EQ(r.pkt.dns.additional_count, 3);
    EXPECT_TRUE(r.pkt.dns.is_response());
    EXPECT_EQ(r.result.header_len, 12u);
    EXPECT_EQ(r.result.next_protocol, "");
    // The header counts stay whatever the names do.
    r = run_fast(fast_parse_dns, cat({dns_header(0x0100, 5), hx("c0")}));
    EXPECT_EQ(r.pkt.dns.question_count, 5);
    EXPECT_TRUE(r.pkt.dns.queries.empty());
}

TEST(FastDns, QuestionWalk) {
    struct Case {
        const char* name;
        Bytes msg;
        std::vector<std::string> expect;
    } cases[] = {
        {"one question", cat({dns_header(0x0100, 1), name("demo.example"), kTypeClass}), {"demo.example"}},
        {"two questions", cat({dns_header(0x0100, 2), name("a.b"), kTypeClass, name("c"), kTypeClass}), {"a.b", "c"}},
        {"count below the names present", cat({dns_header(0x0100, 1), name("a"), kTypeClass, name("b"), kTypeClass}),
         {"a"}},
        {"count above the names present", cat({dns_header(0x0100, 3), name("a"), kTypeClass}), {"a"}},
        // Second name: "www" then a pointer to offset 12 ("example.com").
        {"compression pointer",
         cat({dns_header(0x0100, 2), name("example.com"), kTypeClass, hx("03 777777 c00c"), kTypeClass}),
         {"example.com", "www.example.com"}},
        // The root name counts as a question but adds nothing.
        {"root name skipped", cat({dns_header(0x0100, 2), hx("00"), kTypeClass, name("x"), kTypeClass}), {"x"}},
        // Type and class do not fit: the name is dropped and the walk ends.
        {"type and class cut", cat({dns_header(0x0100, 2), name("a"), kTypeClass, name("b"), hx("0001 00")}), {"a"}},
        {"label runs past the end", cat({dns_header(0x0100, 2), name("a"), kTypeClass, hx("05 6162")}), {"a"}},
        {"reserved label type 0x40", cat({dns_header(0x0100, 2), name("a"), kTypeClass, hx("41 00"), kTypeClass}),
         {"a"}},
        {"reserved label type 0x80", cat({dns_header(0x0100, 1), hx("81 00"), kTypeClass}), {}},
        {"pointer beyond the data", cat({dns_header(0x0100, 1), hx("c0ff"), kTypeClass}), {}},
        {"pointer cut in half", cat({dns_header(0x0100, 1), hx("01 61 c0")}), {}},
        // A pointer to itself loops until the step budget ends the name.
        {"self pointer", cat({dns_header(0x0100, 2), name("ok"), kTypeClass, hx("c0 14"), kTypeClass}), {"ok"}},
        // Two pointers that point at each other.
        {"pointer cycle", cat({dns_header(0x0100, 1), hx("c0 0e c0 0c"), kTypeClass}), {}},
    };
    for (const Case& c : cases) EXPECT_EQ(queries(c.msg), c.expect) << c.name;
}

TEST(FastDns, AtMost32Questions) {
    Bytes msg = dns_header(0x0100, 40);
    for (int i = 0; i < 40; ++i) msg = cat({msg, name("q" + std::to_string(i)), kTypeClass});
    const auto q = queries(msg);
    ASSERT_EQ(q.size(), 32u);
    EXPECT_EQ(q.front(), "q0");
    EXPECT_EQ(q.back(), "q31");
}

// Reading a name: labels, pointers and the zero byte each take one of 63
// steps; the bytes a name occupies end at its first pointer.
TEST(FastDns, NameReading) {
    std::string n;
    size_t occupied = 0;
    // 62 labels and the zero byte: 63 steps, accepted.
    Bytes msg = dns_header(0, 1);
    for (int i = 0; i < 62; ++i) msg = cat({msg, hx("01 61")});
    msg.push_back(0);
    ASSERT_TRUE(read_dns_name(msg.data(), msg.size(), 12, n, occupied));
    EXPECT_EQ(occupied, 125u);
    EXPECT_EQ(n.size(), 123u);
    // One label more needs 64 steps.
    msg = dns_header(0, 1);
    for (int i = 0; i < 63; ++i) msg = cat({msg, hx("01 61")});
    msg.push_back(0);
    EXPECT_FALSE(read_dns_name(msg.data(), msg.size(), 12, n, occupied));

    // A pointer fixes the bytes occupied in place.
    msg = cat({dns_header(0, 2), name("example.com"), kTypeClass, hx("03 777777 c00c")});
    ASSERT_TRUE(read_dns_name(msg.data(), msg.size(), 29, n, occupied));
    EXPECT_EQ(n, "www.example.com");
    EXPECT_EQ(occupied, 6u);

    // A label ending exactly at the end of the data ends the name.
    msg = cat({dns_header(0, 1), hx("03 616263")});
    ASSERT_TRUE(read_dns_name(msg.data(), msg.size(), 12, n, occupied));
    EXPECT_EQ(n, "abc");
    EXPECT_EQ(occupied, 4u);
    // ...so its question has no room for type and class.
    EXPECT_TRUE(queries(msg).empty());

    EXPECT_FALSE(read_dns_name(msg.data(), msg.size(), msg.size(), n, occupied));
}

// Name bytes that are not UTF-8 are written as \xHH; valid sequences stay.
TEST(FastDns, NamesAreValidUtf8) {
    const Bytes msg = cat({dns_header(0x0100, 2), hx("04 61ff62c3 00"), kTypeClass, hx("04 c3a9 7a 2e 00"),
                           kTypeClass});
    const auto q = queries(msg);
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0], "a\\xffb\\xc3");
    EXPECT_EQ(q[1], "\xc3\xa9z.");  // a dot inside a label is copied as it is
}

}  // namespace
