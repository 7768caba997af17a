// The per-packet walk: link-type lookup, layer order, length clamps, the
// 16-layer bound, application-layer modes, the definition fallback with its
// slow fillers, raw bytes and the profiling hooks.
#include <gtest/gtest.h>

#include "engine/profiling.h"
#include "engine_test_util.h"

using namespace corvilan;
using namespace corvilan::engine_test;

namespace {

struct Walk : EngineFixture, ::testing::Test {
    Walk() {
        loader.link_types = {{1, "ethernet"}, {101, "raw_ip"}, {113, "linux_sll"}, {500, ""}, {600, "nowhere"}};
    }
    ~Walk() override {
        profiling_disable();
        profiling_reset();
    }
    // Layers counted by the profiling hook for one walk.
    uint64_t layers_of(const Bytes& frame, int32_t link_type = 1, int32_t mode = 0) {
        profiling_enable();
        parse(frame, link_type, false, mode);
        const uint64_t n = g_profile.total_layers.load();
        profiling_disable();
        return n;
    }
};

Bytes eth_ipv4_udp(uint16_t sport, uint16_t dport, const Bytes& payload) {
    const uint16_t udp_len = static_cast<uint16_t>(8 + payload.size());
    return cat({eth_header(0x0800), ipv4_header(17, static_cast<uint16_t>(20 + udp_len)),
                udp_header(sport, dport, udp_len), payload});
}

Bytes eth_ipv4_tcp(const Bytes& payload, uint16_t dport = 443) {
    return cat({eth_header(0x0800), ipv4_header(6, static_cast<uint16_t>(40 + payload.size())),
                tcp_header(40000, dport), payload});
}

const Bytes kDnsQuery = hx("1234 0100 0001 0000 0000 0000 04 64656d6f 00 0001 0001");

TEST_F(Walk, UnknownLinkTypeGivesTheDefaultPacket) {
    profiling_enable();
    const Bytes frame = eth_ipv4_udp(1, 53, kDnsQuery);
    NativeParsedPacket p = parse(frame, 7, true);
    NativeParsedPacket expect;
    expect.link_layer_type = 7;
    EXPECT_EQ(dump(p), dump(expect));
    EXPECT_EQ(g_profile.total_packets.load(), 0u);
    EXPECT_EQ(g_profile.total_ns.load(), 0u);
    // The type is kept as its unsigned 32-bit value.
    EXPECT_EQ(parse(frame, -1).link_layer_type, 4294967295);
}

TEST_F(Walk, EmptyFrameAndEmptyFirstProtocol) {
    profiling_enable();
    NativeParsedPacket p = parse({}, 1, true);
    NativeParsedPacket expect;
    expect.link_layer_type = 1;
    EXPECT_EQ(dump(p), dump(expect));
    EXPECT_EQ(g_profile.total_packets.load(), 1u);
    EXPECT_EQ(g_profile.total_layers.load(), 0u);
    // A table entry naming no protocol dissects nothing but keeps raw bytes.
    const Bytes frame = eth_header(0x0800);
    p = parse(frame, 500, true);
    EXPECT_FALSE(p.has_eth);
    EXPECT_EQ(p.raw_data, std::string(frame.begin(), frame.end()));
}

TEST_F(Walk, EthernetIpv4UdpDns) {
    const Bytes frame = eth_ipv4_udp(40000, 53, kDnsQuery);
    NativeParsedPacket p = parse(frame, 1, true);
    EXPECT_TRUE(p.has_eth && p.has_ip && p.has_udp && p.has_dns);
    EXPECT_FALSE(p.has_tcp || p.has_ip6 || p.has_tls);
    EXPECT_EQ(p.ip.src, "192.168.0.1");
    EXPECT_EQ(p.udp.dport, 53);
    EXPECT_EQ(p.ip_len, 20 + 8 + static_cast<int64_t>(kDnsQuery.size()));
    EXPECT_EQ(p.app_len, static_cast<int64_t>(kDnsQuery.size()));
    EXPECT_EQ(p.dns.queries, std::vector<std::string>{"demo"});
    EXPECT_EQ(p.raw_data, std::string(frame.begin(), frame.end()));
    EXPECT_TRUE(p.extra_layers.empty());
    EXPECT_TRUE(parse(frame).raw_data.empty());
    EXPECT_EQ(layers_of(frame), 4u);
}

// The IPv4 layer clamps what remains to its total length: Ethernet padding
// reaches neither app_len nor the payload.
TEST_F(Walk, EthernetPaddingClampedByIpv4TotalLength) {
    NativeParsedPacket p = parse(cat({eth_ipv4_tcp({}), zeros(6)}));
    ASSERT_TRUE(p.has_tcp);
    EXPECT_EQ(p.app_len, 0);
    EXPECT_EQ(p.trans_len, 20);
    EXPECT_EQ(p.payload, "");
    p = parse(cat({eth_ipv4_tcp(hx("6869")), zeros(4, 0xee)}));
    EXPECT_EQ(p.app_len, 2);
    EXPECT_EQ(p.trans_len, 22);
    EXPECT_EQ(p.payload, "hi");
    // UDP: the padding is not counted either.
    p = parse(cat({eth_ipv4_udp(1, 2, hx("01")), zeros(17)}));
    EXPECT_EQ(p.app_len, 1);
    // A total length above the frame clamps nothing.
    Bytes big = eth_ipv4_tcp(hx("6869"));
    be16(big, 16, 1500);
    EXPECT_EQ(parse(big).app_len, 2);
}

// A total length of 0 is not below the header: it is one not given (see
// the large-segment-offload cases).
TEST_F(Walk, Ipv4TotalLengthBelowItsHeaderEndsTheWalk) {
    for (uint16_t total : {1, 10, 20}) {
        Bytes frame = eth_ipv4_tcp(hx("6869"));
        be16(frame, 16, total);
        NativeParsedPacket p = parse(frame);
        EXPECT_TRUE(p.has_ip) << total;
        EXPECT_EQ(p.ip.len, total);
        EXPECT_FALSE(p.has_tcp) << total;
        EXPECT_EQ(layers_of(frame), 2u) << total;
    }
}

TEST_F(Walk, SixteenLayersAtMost) {
    Bytes frame = eth_header(0x8100);
    for (int i = 0; i < 20; ++i) {
        Bytes tag = hx("0000 8100");
        be16(tag, 0, static_cast<uint16_t>(i + 1));
        if (i == 19) be16(tag, 2, 0x0800);
        frame = cat({frame, tag});
    }
    frame = cat({frame, ipv4_header(17, 28), udp_header(1, 53, 8)});
    NativeParsedPacket p = parse(frame);
    EXPECT_TRUE(p.has_eth);
    ASSERT_TRUE(p.has_vlan);
    EXPECT_EQ(p.vlan.vlan_id, 15);  // Ethernet and 15 tags
    EXPECT_FALSE(p.has_ip);
    EXPECT_EQ(layers_of(frame), 16u);
}

// raw_ip routes without consuming a byte, and still counts as a layer.
TEST_F(Walk, RawIpIsALayerOfItsOwn) {
    const Bytes frame = cat({ipv4_header(17, static_cast<uint16_t>(28 + kDnsQuery.size())),
                             udp_header(1, 53, static_cast<uint16_t>(8 + kDnsQuery.size())), kDnsQuery});
    NativeParsedPacket p = parse(frame, 101);
    EXPECT_TRUE(p.has_ip && p.has_udp && p.has_dns);
    EXPECT_FALSE(p.has_eth);
    EXPECT_EQ(layers_of(frame, 101), 4u);
    // Not IP, and no raw_ip definition: an empty layer, then nothing.
    p = parse(hx("00 01 02 03"), 101);
    EXPECT_FALSE(p.has_ip);
    ASSERT_EQ(p.extra_layers.count("raw_ip"), 1u);
    EXPECT_TRUE(p.extra_layers.at("raw_ip").empty());
}

// A protocol that routing names but nothing knows: an empty extra_layers
// entry, and the walk ends there.
TEST_F(Walk, UnknownProtocolLeavesAnEmptyEntry) {
    route("udp", 9999, "mystery");
    NativeParsedPacket p = parse(eth_ipv4_udp(1, 9999, hx("0102030405")));
    ASSERT_EQ(p.extra_layers.size(), 1u);
    EXPECT_TRUE(p.extra_layers.at("mystery").empty());
    EXPECT_EQ(layers_of(eth_ipv4_udp(1, 9999, hx("0102030405"))), 4u);
    p = parse(hx("0102"), 600);
    EXPECT_EQ(p.extra_layers.count("nowhere"), 1u);
}

TEST_F(Walk, AppLayerModes) {
    route("udp", 9999, "mystery");
    route("ethernet", 0x88b5, "local_experimental");
    const Bytes dns = eth_ipv4_udp(40000, 53, kDnsQuery);
    const Bytes tls = eth_ipv4_tcp(hx("16 03 01 00 04 01 00 00 00"));
    const Bytes other = eth_ipv4_udp(40000, 9999, hx("00"));
    const Bytes before_transport = cat({eth_header(0x88b5), zeros(10)});
    // Outer UDP to 4789, inner frame to a definition-only protocol.
    const Bytes inner = eth_ipv4_udp(40000, 9999, hx("00"));
    const Bytes vxlan = eth_ipv4_udp(40000, 4789, cat({hx("08 000000 001092 00"), inner}));

    for (int32_t mode : {0, 3, -1}) {  // everything is dissected
        EXPECT_TRUE(parse(dns, 1, false, mode).has_dns) << mode;
        EXPECT_EQ(layers_of(tls, 1, mode), 4u) << mode;  // ... tcp, tls_stream
        EXPECT_EQ(parse(other, 1, false, mode).extra_layers.count("mystery"), 1u) << mode;
        EXPECT_EQ(parse(vxlan, 1, false, mode).extra_layers.count("mystery"), 1u) << mode;
    }
    // Mode 1: fast parsers only above the transport, never tls_stream.
    EXPECT_TRUE(parse(dns, 1, false, 1).has_dns);
    EXPECT_EQ(layers_of(tls, 1, 1), 3u);
    EXPECT_TRUE(parse(other, 1, false, 1).extra_layers.empty());
    NativeParsedPacket p = parse(vxlan, 1, false, 1);
    EXPECT_TRUE(p.has_vxlan);
    EXPECT_EQ(p.udp.dport, 9999);  // the inner UDP layer is still fast
    EXPECT_TRUE(p.extra_layers.empty());
    // Below the transport nothing is cut.
    EXPECT_EQ(parse(before_transport, 1, false, 1).extra_layers.count("local_experimental"), 1u);

    // Mode 2: nothing after TCP or UDP, the transport itself in full.
    p = parse(dns, 1, false, 2);
    EXPECT_TRUE(p.has_udp);
    EXPECT_FALSE(p.has_dns);
    EXPECT_EQ(p.app_len, static_cast<int64_t>(kDnsQuery.size()));
    p = parse(tls, 1, false, 2);
    EXPECT_TRUE(p.has_tcp);
    EXPECT_EQ(p.payload.size(), 9u);
    EXPECT_EQ(p.app_len, 9);
    EXPECT_EQ(layers_of(tls, 1, 2), 3u);
    EXPECT_FALSE(parse(vxlan, 1, false, 2).has_vxlan);
    EXPECT_EQ(parse(before_transport, 1, false, 2).extra_layers.count("local_experimental"), 1u);
}

// ---- the definition path

const char* kEthernetDef = R"(
name: ethernet
fields:
  - {name: dst, type: fixed, size: 6, format: mac}
  - {name: src, type: fixed, size: 6, format: mac}
  - {name: ether_type, type: fixed, size: 2}
next_protocol:
  field: ether_type
  mapping: {0x0800: ipv4}
)";

const char* kIpv4Def = R"(
name: ipv4
fields:
  - name: version_ihl
    type: bitfield
    group_size: 1
    fields: [{name: version, bits: 4}, {name: ihl, bits: 4}]
  - {name: tos, type: fixed, size: 1}
  - {name: total_length, type: fixed, size: 2}
  - {name: identification, type: fixed, size: 2}
  - name: flags_fragment
    type: bitfield
    group_size: 2
    fields: [{name: reserved, bits: 1}, {name: df, bits: 1}, {name: mf, bits: 1}, {name: fragment_offset, bits: 13}]
  - {name: ttl, type: fixed, size: 1}
  - {name: protocol, type: fixed, size: 1}
  - {name: checksum, type: fixed, size: 2}
  - {name: src, type: fixed, size: 4, format: ipv4}
  - {name: dst, type: fixed, size: 4, format: ipv4}
total_length_field: total_length
)";

// A fast parser that declines hands the layer to the definition, whose
// fields the slow filler copies into the block.
TEST_F(Walk, DeclinedLayerGoesToDefinitionAndSlowFiller) {
    // 13 bytes: too short for the Ethernet parser; the definition reads the
    // two addresses before its EtherType field runs out.
    const Bytes short_eth = hx("ffffffffffff 021a2b3c4d5e 08");
    NativeParsedPacket p = parse(short_eth);
    EXPECT_TRUE(p.has_eth);  // no definition: the block is present with defaults
    EXPECT_EQ(p.eth.src, "");
    define("ethernet", kEthernetDef);
    p = parse(short_eth);
    ASSERT_TRUE(p.has_eth);
    EXPECT_EQ(p.eth.dst, "ff:ff:ff:ff:ff:ff");
    EXPECT_EQ(p.eth.src, "02:1a:2b:3c:4d:5e");
    EXPECT_EQ(p.eth.type, 0);
    EXPECT_TRUE(p.extra_layers.empty());

    // A 19-byte IPv4 header: the definition reads up to the source address.
    define("ipv4", kIpv4Def);
    Bytes ip = ipv4_header(17, 19);
    ip[6] = 0x20;  // MF
    ip.resize(19);
    p = parse(cat({eth_header(0x0800), ip}));
    ASSERT_TRUE(p.has_ip);
    EXPECT_EQ(p.ip.version, 4);
    EXPECT_EQ(p.ip.len, 19);
    EXPECT_EQ(p.ip_len, 19);
    EXPECT_EQ(p.ip.flags, 1);
    EXPECT_EQ(p.ip.ttl, 64);
    EXPECT_EQ(p.ip.proto, 17);
    EXPECT_EQ(p.ip.src, "192.168.0.1");
    EXPECT_EQ(p.ip.dst, "");
}

// Linux writes a total length of 0 into IPv4 packets above 64 KB built by
// large segment offload: the captured bytes are the packet, in the fast
// parser and through an IPv4 definition alike; the field stays as read.
TEST_F(Walk, Ipv4TotalLengthZeroKeepsTheCapturedBytes) {
    Bytes frame = eth_ipv4_tcp(zeros(80 * 1024, 0x5a));
    be16(frame, 16, 0);
    for (bool definition : {false, true}) {
        if (definition) {
            engine.fast_parsers.erase("ipv4");
            define("ipv4", R"(
name: ipv4
fields:
  - name: version_ihl
    type: bitfield
    group_size: 1
    fields: [{name: version, bits: 4}, {name: ihl, bits: 4}]
  - {name: tos, type: fixed, size: 1}
  - {name: total_length, type: fixed, size: 2}
  - {name: rest, type: fixed, size: 5}
  - {name: protocol, type: fixed, size: 1}
  - {name: hl, type: computed, expression: ihl * 4}
header_size_field: hl
total_length_field: total_length
next_protocol:
  field: protocol
  mapping: {6: tcp}
)");
        }
        NativeParsedPacket p = parse(frame);
        ASSERT_TRUE(p.has_ip) << definition;
        EXPECT_EQ(p.ip.len, 0) << definition;
        ASSERT_TRUE(p.has_tcp) << definition;
        EXPECT_EQ(p.app_len, 80 * 1024) << definition;
        EXPECT_EQ(p.payload, std::string(80 * 1024, '\x5a')) << definition;
    }
}

// pcap's link-type field keeps the FCS length and its flag above the low
// 16 bits; a value without an entry of its own dissects as those 16 bits.
TEST_F(Walk, LinkTypeWithFcsBitsFallsBackToItsLow16Bits) {
    const Bytes frame = eth_ipv4_udp(40000, 53, kDnsQuery);
    const std::string plain = dump(parse(frame, 1));
    for (int32_t lt : {0x30000001, 0x10000001, static_cast<int32_t>(0xF0000001u)}) {
        NativeParsedPacket p = parse(frame, lt);
        EXPECT_EQ(p.link_layer_type, static_cast<int64_t>(static_cast<uint32_t>(lt)));
        p.link_layer_type = 1;
        EXPECT_EQ(dump(p), plain) << lt;
    }
    loader.link_types[0x30000001] = "";  // an entry of its own wins
    EXPECT_FALSE(parse(frame, 0x30000001).has_eth);
    EXPECT_FALSE(parse(frame, 0x30000007).has_eth);  // 7 has no entry either
}

TEST_F(Walk, DefinitionTcpAndUdpLengths) {
    define("tcp", R"(
name: tcp
fields:
  - {name: src_port, type: fixed, size: 2}
  - {name: dst_port, type: fixed, size: 2}
  - {name: flags, type: fixed, size: 1}
  - {name: header_length, type: computed, expression: "8"}
header_size_field: header_length
)");
    define("udp", R"(
name: udp
fields:
  - {name: src_port, type: fixed, size: 2}
  - {name: dst_port, type: fixed, size: 2}
  - {name: length, type: fixed, size: 2}
)");
    // 19 bytes of TCP: the fast parser declines; header 8 from the definition.
    const Bytes seg = hx("1f90 0050 12 000000 68656c6c6f776f726c64 21");
    NativeParsedPacket p = parse(cat({eth_header(0x0800), ipv4_header(6, 39), seg}));
    ASSERT_TRUE(p.has_tcp);
    EXPECT_EQ(p.tcp.sport, 8080);
    EXPECT_EQ(p.tcp.dport, 80);
    EXPECT_EQ(p.tcp.flags, 0x12);
    EXPECT_EQ(p.app_len, 11);
    EXPECT_EQ(p.trans_len, 19);
    EXPECT_EQ(p.payload, "helloworld!");
    // 7 bytes of UDP.
    p = parse(cat({eth_header(0x0800), ipv4_header(17, 27), hx("0035 d431 0007 00")}));
    ASSERT_TRUE(p.has_udp);
    EXPECT_EQ(p.udp.sport, 53);
    EXPECT_EQ(p.udp.len, 7);
    EXPECT_EQ(p.trans_len, 7);
    EXPECT_EQ(p.app_len, 1);
}

// A layer's own total-length field limits the bytes left for it and the
// layers after it.
TEST_F(Walk, TotalLengthClipOfADefinition) {
    loader.link_types[300] = "outer";
    define("outer", R"(
name: outer
fields:
  - {name: length, type: fixed, size: 1}
total_length_field: length
next_protocol:
  default: inner
)");
    define("inner", R"(
name: inner
fields:
  - {name: data, type: rest}
)");
    NativeParsedPacket p = parse(hx("05 aabbccdd eeff11"), 300);
    ASSERT_EQ(p.extra_layers.count("inner"), 1u);
    const FieldValue& data = p.extra_layers.at("inner").at("data");
    EXPECT_EQ(std::get<std::vector<uint8_t>>(data), (std::vector<uint8_t>{0xaa, 0xbb, 0xcc, 0xdd}));
    // A total of 1 (the header itself) leaves nothing for "inner".
    p = parse(hx("01 aabbccdd"), 300);
    EXPECT_EQ(p.extra_layers.count("outer"), 1u);
    EXPECT_EQ(p.extra_layers.count("inner"), 0u);
}

TEST_F(Walk, DefinitionRoutingExtendsFastParsers) {
    loader.link_types[1] = "ethernet";
    route("ethernet", 0x88a8, "vlan");
    Bytes frame = cat({eth_header(0x88a8), hx("0064 0800"), ipv4_header(17, 28), udp_header(1, 2, 8)});
    NativeParsedPacket p = parse(frame);
    EXPECT_TRUE(p.has_vlan);
    EXPECT_EQ(p.vlan.vlan_id, 100);
    EXPECT_TRUE(p.has_udp);
}

TEST_F(Walk, ProfilingHooks) {
    define("inner", "name: inner\nfields:\n  - {name: data, type: rest}\n");
    route("udp", 9999, "inner");
    const Bytes frame = eth_ipv4_udp(1, 9999, hx("0102"));
    parse(frame);  // profiling off: nothing moves
    EXPECT_EQ(g_profile.total_packets.load(), 0u);
    EXPECT_EQ(g_profile.total_layers.load(), 0u);
    profiling_enable();
    NativeParsedPacket p = parse(frame);
    EXPECT_EQ(p.extra_layers.count("inner"), 1u);
    EXPECT_EQ(g_profile.total_packets.load(), 1u);
    EXPECT_EQ(g_profile.total_layers.load(), 4u);
    EXPECT_EQ(g_profile.primitives[static_cast<size_t>(Primitive::rest)].count.load(), 1u);
    EXPECT_GT(g_profile.total_ns.load(), 0u);
    EXPECT_GE(g_profile.total_ns.load(), g_profile.parse_layer_ns.load());
}

}  // namespace
