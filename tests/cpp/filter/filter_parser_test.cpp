#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "filter/filter.h"

namespace corvilan::filter {
namespace {

// A layer dictionary as parse_packet builds it: layers of fields, plus the
// integer and bytes entries it adds.
LayerDict layers(std::vector<std::pair<std::string, FieldMap>> entries) {
    LayerDict d;
    for (auto& [name, fields] : entries) {
        LayerDictEntry& e = d.slot(name);
        e.kind = LayerDictEntry::Kind::layer;
        e.fields = std::move(fields);
    }
    LayerDictEntry& lt = d.slot("_link_type");
    lt.kind = LayerDictEntry::Kind::integer;
    lt.integer = 1;
    return d;
}

LayerDict tcp4(const char* src, const char* dst, int64_t sport, int64_t dport) {
    return layers({{"ethernet", {}},
                   {"ipv4", {{"protocol", int64_t{6}}, {"src", std::string(src)}, {"dst", std::string(dst)}}},
                   {"tcp", {{"src_port", sport}, {"dst_port", dport}}}});
}

LayerDict udp4(const char* src, const char* dst, int64_t sport, int64_t dport) {
    return layers({{"ethernet", {}},
                   {"ipv4", {{"protocol", int64_t{17}}, {"src", std::string(src)}, {"dst", std::string(dst)}}},
                   {"udp", {{"src_port", sport}, {"dst_port", dport}}}});
}

LayerDict udp6(const char* src, const char* dst, int64_t sport, int64_t dport) {
    return layers({{"ethernet", {}},
                   {"ipv6", {{"next_header", int64_t{17}}, {"src", std::string(src)}, {"dst", std::string(dst)}}},
                   {"udp", {{"src_port", sport}, {"dst_port", dport}}}});
}

bool matches(const std::string& text, const LayerDict& d) { return NativeFilter(text).matches(d); }

std::string compile_error(const std::string& text) {
    try {
        NativeFilter f(text);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(compiled)";
}

TEST(FilterParser, EmptyAndBlankTextsMatchEverything) {
    for (const char* text : {"", " ", "\t \n"}) {
        NativeFilter f(text);
        EXPECT_EQ(f.root(), nullptr) << '"' << text << '"';
        EXPECT_TRUE(f.can_match_raw());
        EXPECT_TRUE(f.matches(LayerDict()));
        EXPECT_TRUE(f.matches_raw(nullptr, 0, 1));
        const uint8_t junk[3] = {1, 2, 3};
        EXPECT_TRUE(f.matches_raw(junk, sizeof junk, 999));
    }
}

TEST(FilterParser, ErrorTexts) {
    const std::pair<const char*, const char*> cases[] = {
        {"tcp udp", "Unexpected token at position 1"},
        {"tcp and udp )", "Unexpected token at position 3"},
        {"(tcp", "Expected closing parenthesis"},
        {"((tcp) or udp", "Expected closing parenthesis"},
        {"and tcp", "Unexpected token: and"},
        {"tcp and", "Unexpected token: "},
        {"tcp or or udp", "Unexpected token: or"},
        {")", "Unexpected token: )"},
        {"()", "Unexpected token: )"},
        {"443", "Unexpected token: 443"},
        {"not", "Unexpected token: "},
        {"host", "Expected IP address after 'host'"},
        {"host tcp", "Expected IP address after 'host'"},
        {"host 443", "Expected IP address after 'host'"},
        {"src 443", "Expected IP address or 'port' after 'src'"},
        {"src", "Expected IP address or 'port' after 'src'"},
        {"dst tcp", "Expected IP address or 'port' after 'dst'"},
        {"src port", "Expected port number after 'src port'"},
        {"src port 1.2.3.4", "Expected port number after 'src port'"},
        {"dst port x1", "Unknown keyword: x1"},  // the tokenizer's error comes first
        {"dst port ::1", "Expected port number after 'dst port'"},
        {"port http", "Expected port number after 'port'"},
        {"port", "Expected port number after 'port'"},
        {"tcp && udp", "Unexpected character in filter: &"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(compile_error(text), message) << text;
}

TEST(FilterParser, NumberBeyondThirtyTwoBitsIsOutOfRange) {
    EXPECT_THROW(NativeFilter("port 3000000000"), std::out_of_range);
    EXPECT_THROW(NativeFilter("src port 99999999999999999999999"), std::out_of_range);
    try {
        NativeFilter("port 2147483648");
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "stoi");
    }
    // Within 32 bits but no real port: compiles and never matches one.
    NativeFilter f("port 70000");
    EXPECT_FALSE(f.matches(tcp4("1.1.1.1", "2.2.2.2", 70000 - 65536, 70000 - 65536)));
    RawPacketInfo info;
    info.has_ip = info.has_ports = true;
    info.protocol = 6;
    info.src_port = info.dst_port = static_cast<uint16_t>(70000);
    EXPECT_FALSE(f.root()->matches_raw(info));
    EXPECT_NO_THROW(NativeFilter("port 2147483647"));
}

TEST(FilterParser, PrecedenceFoldingAndNegation) {
    const LayerDict dns = udp4("10.0.0.1", "10.0.0.2", 5353, 53);
    const LayerDict web = tcp4("10.0.0.1", "10.0.0.2", 40000, 443);
    const LayerDict ntp = udp4("10.0.0.3", "10.0.0.4", 123, 123);
    const LayerDict arp = layers({{"ethernet", {}}, {"arp", {}}});
    struct Case {
        const char* text;
        bool dns, web, ntp, arp;
    };
    const Case cases[] = {
        {"tcp or udp and port 53", true, true, false, false},  // tcp or (udp and port 53)
        {"(tcp or udp) and port 53", true, false, false, false},
        {"udp and port 53 or tcp", true, true, false, false},
        {"not tcp", true, false, true, true},
        {"not not tcp", false, true, false, false},
        {"not not not tcp", true, false, true, true},
        {"not (tcp or udp)", false, false, false, true},
        {"not tcp and not udp", false, false, false, true},
        {"not (tcp and port 443)", true, false, true, true},
        {"not (udp and not port 53)", true, true, false, true},
        {"arp or port 123 or port 443", false, true, true, true},
        {"udp and port 123 and host 10.0.0.4", false, false, true, false},
        {"not (arp or port 123) and ip", true, true, false, false},
        {"((((udp))))", true, false, true, false},
        {"not ((not udp))", true, false, true, false},
        {"ip and (tcp or (udp and not port 123))", true, true, false, false},
    };
    for (const Case& c : cases) {
        NativeFilter f(c.text);
        EXPECT_EQ(f.matches(dns), c.dns) << c.text << " on dns";
        EXPECT_EQ(f.matches(web), c.web) << c.text << " on web";
        EXPECT_EQ(f.matches(ntp), c.ntp) << c.text << " on ntp";
        EXPECT_EQ(f.matches(arp), c.arp) << c.text << " on arp";
    }
}

TEST(FilterParser, ChainsOfOneOperatorAreHeldFlat) {
    NativeFilter f("tcp or udp or icmp");
    const auto* root = dynamic_cast<const CompoundFilterNode*>(f.root());
    ASSERT_NE(root, nullptr);
    EXPECT_FALSE(root->is_and);
    EXPECT_EQ(root->children.size(), 3u);
    // A parenthesised or negated group stays a child of its own.
    NativeFilter g("not (tcp or udp) or icmp");
    const auto* groot = dynamic_cast<const CompoundFilterNode*>(g.root());
    ASSERT_NE(groot, nullptr);
    ASSERT_EQ(groot->children.size(), 2u);
    const auto* inner = dynamic_cast<const CompoundFilterNode*>(groot->children[0].get());
    ASSERT_NE(inner, nullptr);
    EXPECT_TRUE(inner->negated);
    EXPECT_FALSE(groot->negated);
}

TEST(FilterParser, NestingIsBounded) {
    auto nested = [](int n, const std::string& open, const std::string& close) {
        std::string s;
        for (int i = 0; i < n; ++i) s += open;
        s += "tcp";
        for (int i = 0; i < n; ++i) s += close;
        return s;
    };
    const LayerDict web = tcp4("1.1.1.1", "2.2.2.2", 1, 2);
    EXPECT_TRUE(matches(nested(kMaxFilterNesting, "(", ")"), web));
    EXPECT_EQ(compile_error(nested(kMaxFilterNesting + 1, "(", ")")), "Filter nested too deeply");
    EXPECT_EQ(compile_error(nested(kMaxFilterNesting + 1, "not ", "")), "Filter nested too deeply");
    EXPECT_EQ(compile_error(nested(100000, "(", ")")), "Filter nested too deeply");
    EXPECT_EQ(compile_error(nested(100000, "not ", "")), "Filter nested too deeply");
    // 256 "not" in all: an even count is the filter itself.
    EXPECT_TRUE(matches(nested(kMaxFilterNesting, "not ", ""), web));
    EXPECT_FALSE(matches(nested(kMaxFilterNesting - 1, "not ", ""), web));
    // Mixed: 128 parentheses each holding a "not" reach 256 levels.
    EXPECT_TRUE(matches(nested(kMaxFilterNesting / 2, "(not ", ")"), web));
    EXPECT_EQ(compile_error(nested(kMaxFilterNesting / 2 + 1, "(not ", ")")), "Filter nested too deeply");
}

TEST(FilterParser, LongChainsBuildMatchAndDestroy) {
    const LayerDict last = udp4("10.0.0.1", "10.0.0.2", 1, 99999);
    for (const char* op : {" or ", " and "}) {
        std::string text;
        for (int i = 0; i < 100000; ++i) {
            if (i) text += op;
            text += "port " + std::to_string(i);
        }
        NativeFilter f(text);
        // Only the last port of the or-chain matches; the and-chain cannot.
        EXPECT_EQ(f.matches(last), std::string(op) == " or ");
        EXPECT_TRUE(f.can_match_raw());
    }
    std::string mixed;
    for (int i = 0; i < 50000; ++i) mixed += (i ? " or tcp and not udp" : "tcp and not udp");
    NativeFilter m(mixed);
    EXPECT_TRUE(m.matches(tcp4("1.1.1.1", "2.2.2.2", 1, 2)));
}

TEST(FilterParser, CanMatchRaw) {
    const std::pair<const char*, bool> cases[] = {
        {"tcp", true},           {"udp and dhcp", true},        {"dhcpv6 or gre or vxlan", true},
        {"tcp and tls", false},  {"http", false},               {"not dns", false},
        {"vlan or tcp", false},  {"mpls", false},               {"host 1.2.3.4 or port 1", true},
        {"not (tcp and (udp or tls))", false},
    };
    for (const auto& [text, raw] : cases) EXPECT_EQ(NativeFilter(text).can_match_raw(), raw) << text;
    // A dictionary-only filter passes every frame on the raw path.
    NativeFilter tls("tls");
    EXPECT_TRUE(tls.matches_raw(nullptr, 0, 1));
    EXPECT_FALSE(tls.matches(tcp4("1.1.1.1", "2.2.2.2", 1, 443)));
}

TEST(FilterParser, CompiledAddresses) {
    struct Case {
        const char* text;
        bool ok;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"10.0.0.1", true, {10, 0, 0, 1}},
        {"010.000.000.001", true, {10, 0, 0, 1}},
        {"255.255.255.255", true, {255, 255, 255, 255}},
        {"300.1.1.1", false, {}},  // above 255: names no address
        {"1.2.3.256", false, {}},
        {"99999999999999999999.1.1.1", false, {}},
        {"1..2.3", false, {}},
        {"::1", true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"::", true, std::vector<uint8_t>(16, 0)},
        {"fe80::1", true, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"2001:db8::", true, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"1:2:3:4:5:6:7:8", true, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
        {"1:2:3:4:5:6:7:8:", true, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},  // trailing ':'
        {"0001:2:3:4:5:6:7:ffff", true, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0xff, 0xff}},
        {"1:2::7:8", true, {0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 8}},
        {"1:2", false, {}},
        {"1:2:3:4:5:6:7", false, {}},
        {"1:2:3:4:5:6:7:8:9", false, {}},
        {"1:2:3:4::5:6:7:8", false, {}},  // "::" must stand for at least one group
        {"1::2::3", false, {}},
        {"1:::2", false, {}},
        {"10000::1", false, {}},
        {"d", false, {}},
    };
    for (const Case& c : cases) {
        AddressBytes a;
        ASSERT_EQ(compile_address(c.text, a), c.ok) << c.text;
        if (!c.ok) continue;
        ASSERT_EQ(a.length, c.bytes.size()) << c.text;
        EXPECT_EQ(std::vector<uint8_t>(a.bytes, a.bytes + a.length), c.bytes) << c.text;
        for (size_t i = a.length; i < 16; ++i) EXPECT_EQ(a.bytes[i], 0) << c.text;
    }
    // The text stays for the dictionary test; only the raw test loses it.
    NativeFilter f("host 300.1.1.1");
    const auto* node = dynamic_cast<const IPFilterNode*>(f.root());
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->any_addrs.count("300.1.1.1"), 1u);
    EXPECT_TRUE(node->any_compiled.empty());
    EXPECT_TRUE(f.matches(tcp4("300.1.1.1", "1.1.1.1", 1, 2)));
    NativeFilter g("src 1:2");
    const auto* gnode = dynamic_cast<const IPFilterNode*>(g.root());
    ASSERT_NE(gnode, nullptr);
    EXPECT_EQ(gnode->src_addrs.count("1:2"), 1u);
    EXPECT_TRUE(gnode->src_compiled.empty());
}

// ---------------------------------------------------------------- dictionary

TEST(FilterDictionary, NodeKinds) {
    const LayerDict web = tcp4("10.0.0.1", "10.0.0.2", 40000, 443);
    const LayerDict dns6 = udp6("2001:db8::1", "2001:db8::2", 5353, 53);
    const LayerDict tcp6 = layers({{"ipv6", {{"next_header", int64_t{6}}}}, {"tcp", {}}});
    const LayerDict float_proto = layers({{"ipv4", {{"protocol", 6.0}}}});
    // Only a missing IPv4 protocol falls back to the IPv6 next header; 0 is one.
    // Each address side falls back to IPv6 on its own.
    const LayerDict v4_dst_v6_src = layers({{"ipv4", {{"dst", std::string("10.0.0.2")}}},
                                            {"ipv6", {{"src", std::string("2001:db8::1")}}}});
    const LayerDict v4_zero_v6_tcp =
        layers({{"ipv4", {{"protocol", int64_t{0}}}}, {"ipv6", {{"next_header", int64_t{6}}}}});
    const LayerDict tls = layers({{"ipv4", {{"protocol", int64_t{6}}}}, {"tcp", {}}, {"tls_record", {}}});
    const LayerDict list_ipv4 = [] {
        LayerDict d = layers({});
        LayerDictEntry& e = d.slot("ipv4");
        e.kind = LayerDictEntry::Kind::bytes;  // not a dict: no IPv4 fields
        e.bytes = "x";
        return d;
    }();
    struct Case {
        const char* text;
        const LayerDict* d;
        bool want;
    };
    const Case cases[] = {
        {"ip", &web, true},
        {"ip", &dns6, false},
        {"ipv6", &dns6, true},
        {"tcp", &tcp6, true},
        {"tcp", &float_proto, false},
        {"ip", &float_proto, true},
        {"tcp", &v4_zero_v6_tcp, false},
        {"src 2001:db8::1", &v4_dst_v6_src, true},
        {"dst 10.0.0.2", &v4_dst_v6_src, true},
        {"host 10.0.0.2", &web, true},
        {"src 10.0.0.2", &web, false},
        {"dst 10.0.0.2", &web, true},
        {"host 2001:db8::1", &dns6, true},
        {"host 2001:0db8::1", &dns6, false},  // texts differ
        {"port 53", &dns6, true},
        {"src port 53", &dns6, false},
        {"dst port 443", &web, true},
        {"dst port 40000", &web, false},
        {"tls", &tls, true},
        {"not tls", &tls, false},
        {"not tls", &web, true},
        {"dns or tls", &tls, true},
        {"ip", &list_ipv4, true},      // the key is there
        {"tcp", &list_ipv4, false},    // but holds no fields
        {"host 1.2.3.4", &list_ipv4, false},
        {"not host 1.2.3.4", &list_ipv4, true},
    };
    for (const Case& c : cases) EXPECT_EQ(matches(c.text, *c.d), c.want) << c.text;
}

TEST(FilterDictionary, AppProtocolLayerKeys) {
    for (const char* name : {"http", "dns", "dhcp", "dhcpv6", "vlan", "gre", "vxlan", "mpls"}) {
        EXPECT_TRUE(matches(name, layers({{name, {}}}))) << name;
        EXPECT_FALSE(matches(name, layers({{"tls_record", {}}}))) << name;
    }
    EXPECT_TRUE(matches("tls", layers({{"tls_record", {}}})));
    EXPECT_FALSE(matches("tls", layers({{"tls", {}}})));
}

TEST(FilterDictionary, LookupReadsValuesAsTheirPythonForm) {
    const LayerDict d = layers({{"l",
                                 {{"int", int64_t{-7}},
                                  {"uint", uint64_t{80}},
                                  {"big", std::numeric_limits<uint64_t>::max()},
                                  {"edge", static_cast<uint64_t>(std::numeric_limits<int64_t>::max())},
                                  {"double", 6.0},
                                  {"text", std::string("10.0.0.1")},
                                  {"bytes", std::vector<uint8_t>{'a', 0, 'b'}},
                                  {"ints", std::vector<int64_t>{6}},
                                  {"texts", std::vector<std::string>{"x"}},
                                  {"none", std::monostate{}}}}});
    const LayerDictLookup look(d);
    EXPECT_TRUE(look.has_layer("l"));
    EXPECT_TRUE(look.has_layer("_link_type"));
    EXPECT_FALSE(look.has_layer("m"));
    EXPECT_EQ(look.get_int("l", "int"), -7);
    EXPECT_EQ(look.get_int("l", "uint"), 80);
    EXPECT_EQ(look.get_int("l", "big"), -1);  // beyond 64 signed bits
    EXPECT_EQ(look.get_int("l", "edge"), std::numeric_limits<int64_t>::max());
    for (const char* field : {"double", "text", "bytes", "ints", "texts", "none", "missing"}) {
        EXPECT_EQ(look.get_int("l", field), -1) << field;
    }
    EXPECT_EQ(look.get_int("_link_type", "x"), -1);  // not a dict
    EXPECT_EQ(look.get_string("l", "text"), "10.0.0.1");
    EXPECT_EQ(look.get_string("l", "bytes"), std::string("a\0b", 3));
    for (const char* field : {"int", "uint", "double", "ints", "texts", "none", "missing"}) {
        EXPECT_EQ(look.get_string("l", field), "") << field;
    }
    EXPECT_EQ(look.get_string("m", "text"), "");
}

TEST(FilterDictionary, PortsAndProtocolsWiderThanTheirSets) {
    // A protocol value beyond 32 bits is in no set; ports compare as 32-bit.
    EXPECT_FALSE(matches("tcp", layers({{"ipv4", {{"protocol", int64_t{6} + (int64_t{1} << 32)}}}})));
    EXPECT_TRUE(matches("port 0", layers({{"udp", {{"src_port", int64_t{0}}}}})));
    EXPECT_FALSE(matches("port 0", layers({{"udp", {{"src_port", int64_t{-1}}}}})));
    // A value beyond 32 bits is no port of the set either, not its low bits.
    EXPECT_FALSE(matches("port 53", layers({{"udp", {{"src_port", int64_t{53} + (int64_t{1} << 32)}}}})));
    EXPECT_FALSE(matches("dst port 0", layers({{"tcp", {{"dst_port", int64_t{1} << 32}}}})));
    // The tcp layer's ports come first, each side on its own.
    const LayerDict no_tcp_dst = layers({{"tcp", {{"src_port", int64_t{1}}}}, {"udp", {{"dst_port", int64_t{53}}}}});
    const LayerDict tcp_dst = layers({{"tcp", {{"dst_port", int64_t{2}}}}, {"udp", {{"dst_port", int64_t{53}}}}});
    EXPECT_TRUE(matches("dst port 53", no_tcp_dst));
    EXPECT_FALSE(matches("dst port 53", tcp_dst));
}

}  // namespace
}  // namespace corvilan::filter
