// Link-layer fast parsers on crafted frames.
#include <algorithm>
#include <gtest/gtest.h>

#include "engine_test_util.h"

using namespace corvilan;
using namespace corvilan::engine_test;

namespace {

// The frame is a 14-byte header followed by 28 zero bytes. Mixed-case input bytes such as 0x1A
// come out lowercase in the MAC text, and EtherType 0x0806 routes to "arp". Unlike the IPv4
// parser, Ethernet leaves clamp_to_ip_len false.
TEST(FastEthernet, Fields) {
    FastRun r = run_fast(fast_parse_ethernet, cat({hx("ff ff ff ff ff ff 00 1A 2b 3C 4d 5E 08 06"), zeros(28)}));
    ASSERT_TRUE(r.pkt.has_eth);
    EXPECT_EQ(r.pkt.eth.dst, "ff:ff:ff:ff:ff:ff");
    EXPECT_EQ(r.pkt.eth.src, "00:1a:2b:3c:4d:5e");
    EXPECT_EQ(r.pkt.eth.type, 0x0806);
    EXPECT_EQ(r.result.header_len, 14u);
    EXPECT_EQ(r.result.next_protocol, "arp");
    EXPECT_FALSE(r.result.clamp_to_ip_len);
}

// Each EtherType is run through both the Ethernet and the VLAN parser and must give the same name,
// so the two share one built-in table. Both MPLS types map to "mpls", while 0x88A8 and 0x0000
// route nothing without a definition.
TEST(FastEthernet, EtherTypeTable) {
    const std::pair<uint16_t, const char*> table[] = {
        {0x0800, "ipv4"}, {0x86DD, "ipv6"}, {0x0806, "arp"}, {0x8100, "vlan"},
        {0x8847, "mpls"}, {0x8848, "mpls"}, {0x88A8, ""},    {0x0000, ""},
    };
    for (const auto& [type, name] : table) {
        EXPECT_EQ(run_fast(fast_parse_ethernet, eth_header(type)).result.next_protocol, name) << std::hex << type;
        // The tag starts with TCI 0x0064 (VLAN id 100), and be16 then writes the EtherType under
        // test into bytes 2 and 3.
        Bytes tag = hx("0064 0000");
        be16(tag, 2, type);
        EXPECT_EQ(run_fast(fast_parse_vlan, tag).result.next_protocol, name) << "vlan " << std::hex << type;
    }
}

// A definition's mapping extends the built-in table but cannot override it.
TEST(FastEthernet, DefinitionMappingExtendsButNeverOverrides) {
    EngineFixture f;
    // 0x88A8 is absent from the built-in table, so this mapping is taken. The 0x0800 mapping below
    // collides with a built-in entry and is ignored, as the "ipv4" result shows.
    f.route("ethernet", 0x88A8, "vlan");
    f.route("ethernet", 0x0800, "not_ipv4");
    // The VLAN parser reads the "vlan" definition's mapping, not Ethernet's, so 0x88A8 inside a
    // tag routes to "inner".
    f.route("vlan", 0x88A8, "inner");
    EXPECT_EQ(run_fast(fast_parse_ethernet, eth_header(0x88A8), &f.engine).result.next_protocol, "vlan");
    EXPECT_EQ(run_fast(fast_parse_ethernet, eth_header(0x0800), &f.engine).result.next_protocol, "ipv4");
    EXPECT_EQ(run_fast(fast_parse_vlan, hx("0001 88a8"), &f.engine).result.next_protocol, "inner");
    // A definition's default plays no part in a fast parser's routing.
    f.loader.protocols["ethernet"].next_protocol->default_protocol = "fallback";
    // 0x1234 is in neither table, so even with a default set on the definition the result stays
    // empty.
    EXPECT_EQ(run_fast(fast_parse_ethernet, eth_header(0x1234), &f.engine).result.next_protocol, "");
}

// Only the high nibble of the first byte is read: 4 gives "ipv4" and 6 gives "ipv6". header_len is
// 0 because the next layer starts at the same byte.
TEST(FastRawIp, VersionNibble) {
    FastRun v4 = run_fast(fast_parse_raw_ip, hx("45"));
    EXPECT_EQ(v4.result.header_len, 0u);
    EXPECT_EQ(v4.result.next_protocol, "ipv4");
    EXPECT_EQ(run_fast(fast_parse_raw_ip, hx("60 00")).result.next_protocol, "ipv6");
    EXPECT_EQ(dump(v4.pkt), dump(NativeParsedPacket{}));  // sets no block
    // Nibbles 0, 5, f and 3 are neither version, so the parser declines.
    for (const char* b : {"00", "50", "ff", "3f"}) EXPECT_TRUE(declines(fast_parse_raw_ip, hx(b))) << b;
}

// The 4-byte family word matches in either byte order, so 02 00 00 00 and 00 00 00 02 both give
// "ipv4". Several family values map to "ipv6", and the EtherType values 0x0800 and 0x86DD are
// accepted as well. An unknown family still consumes the 4 bytes but routes nothing.
TEST(FastBsdLoopback, FamiliesInEitherByteOrder) {
    const std::pair<const char*, const char*> table[] = {
        {"02 00 00 00", "ipv4"}, {"00 00 00 02", "ipv4"}, {"1e 00 00 00", "ipv6"}, {"00 00 00 1e", "ipv6"},
        {"0a 00 00 00", "ipv6"}, {"18 00 00 00", "ipv6"}, {"00 00 00 1c", "ipv6"}, {"00 00 08 00", "ipv4"},
        {"00 00 86 dd", "ipv6"}, {"07 00 00 00", ""},     {"00 00 00 00", ""},     {"ff ff ff ff", ""},
    };
    for (const auto& [bytes, name] : table) {
        // Every frame carries a 0x45 byte after the family word, yet families 7 and 0 still route
        // nothing, so the choice rests on the word alone.
        FastRun r = run_fast(fast_parse_bsd_loopback, cat({hx(bytes), hx("45")}));
        EXPECT_EQ(r.result.header_len, 4u) << bytes;
        EXPECT_EQ(r.result.next_protocol, name) << bytes;
        // No packet block is set for this link type, whatever the family.
        EXPECT_EQ(dump(r.pkt), dump(NativeParsedPacket{}));
    }
}

// NFLOG: 4-byte header, then little-endian TLVs padded to 4 bytes.
Bytes tlv(uint16_t type, const Bytes& value) {
    // The length field counts the 4-byte attribute header plus the value but not the padding, so a
    // 1-byte value gives length 5 in an 8-byte block. Length and type are both little-endian.
    Bytes b(4 + value.size());
    b[0] = static_cast<uint8_t>((value.size() + 4) & 0xff);
    b[1] = static_cast<uint8_t>((value.size() + 4) >> 8);
    b[2] = static_cast<uint8_t>(type & 0xff);
    b[3] = static_cast<uint8_t>(type >> 8);
    std::copy(value.begin(), value.end(), b.begin() + 4);
    while (b.size() % 4) b.push_back(0);
    return b;
}

// header_len is the offset of the payload value. In "after prefix and odd-length attribute" the
// walk passes the 4-byte header, an 8-byte attribute, a 5-byte attribute padded to 8, then the
// 4-byte payload header: 4 + 8 + 8 + 4 = 24. The walk stops at the first type-9 attribute, so an
// empty one declines even with a good payload after it. Type 0x8009 is read as 9.
TEST(FastNflog, AttributeWalk) {
    const Bytes hdr = hx("02 00 00 05");
    const Bytes ip = cat({hx("45"), zeros(19)});
    struct Case {
        const char* name;
        Bytes frame;
        // 0 marks a case that must decline instead of being handled.
        size_t header_len;  // 0: declined
        const char* next;
    } cases[] = {
        {"payload first", cat({hdr, tlv(9, ip)}), 8, "ipv4"},
        {"after prefix and odd-length attribute", cat({hdr, tlv(10, hx("61 62 63 00")), tlv(1, hx("00")), tlv(9, ip)}),
         24, "ipv4"},
        {"ipv6 payload", cat({hdr, tlv(9, cat({hx("60"), zeros(39)}))}), 8, "ipv6"},
        {"top bit of the type masked", cat({hdr, tlv(0x8009, ip)}), 8, "ipv4"},
        {"not ip", cat({hdr, tlv(9, hx("12 34"))}), 0, ""},
        {"empty payload", cat({hdr, tlv(9, {}), tlv(9, ip)}), 0, ""},
        {"no payload attribute", cat({hdr, tlv(1, zeros(4)), tlv(2, zeros(4))}), 0, ""},
        {"attribute length below 4", cat({hdr, hx("02 00 09 00"), ip}), 0, ""},
        // The payload attribute header is the last 4 bytes: no payload byte.
        {"payload header at the end", cat({hdr, tlv(1, zeros(4)), hx("18 00 09 00")}), 0, ""},
        {"length runs past the end", cat({hdr, hx("ff ff 01 00"), tlv(9, ip)}), 0, ""},
    };
    for (const Case& c : cases) {
        // Declining frames are checked with declines rather than run_fast, and the loop moves on
        // without reading a result.
        if (c.header_len == 0) {
            EXPECT_TRUE(declines(fast_parse_nflog, c.frame)) << c.name;
            continue;
        }
        FastRun r = run_fast(fast_parse_nflog, c.frame);
        EXPECT_EQ(r.result.header_len, c.header_len) << c.name;
        EXPECT_EQ(r.result.next_protocol, c.next) << c.name;
    }
}

// TCI 0xb064 splits into priority 5 (top three bits 101), DEI 1 and VLAN id 0x064 = 100. 0xefff
// gives 7, 0 and 0xfff, the largest id.
TEST(FastVlan, TagFields) {
    FastRun r = run_fast(fast_parse_vlan, hx("b0 64 86 dd"));
    ASSERT_TRUE(r.pkt.has_vlan);
    EXPECT_EQ(r.pkt.vlan.priority, 5);
    EXPECT_EQ(r.pkt.vlan.dei, 1);
    EXPECT_EQ(r.pkt.vlan.vlan_id, 100);
    EXPECT_EQ(r.pkt.vlan.ether_type, 0x86dd);
    EXPECT_EQ(r.result.header_len, 4u);
    r = run_fast(fast_parse_vlan, hx("ef ff 08 00"));
    EXPECT_EQ(r.pkt.vlan.priority, 7);
    EXPECT_EQ(r.pkt.vlan.dei, 0);
    EXPECT_EQ(r.pkt.vlan.vlan_id, 0xfff);
}

// The 16-byte cooked header holds packet type, ARPHRD type, address length, an 8-byte address
// field and the protocol. The address text shows as many of the 8 bytes as the length says, capped
// at 8: length 14 shows all 8, and length 0 shows "".
TEST(FastLinuxSll, HeaderAndAddressLengths) {
    // packet type 4 (outgoing), ARPHRD 1, address length 6
    FastRun r = run_fast(fast_parse_linux_sll, hx("0004 0001 0006 001a2b3c4d5e 0000 0800 45"));
    ASSERT_TRUE(r.pkt.has_sll);
    EXPECT_EQ(r.pkt.sll.packet_type, 4);
    EXPECT_EQ(r.pkt.sll.arphrd_type, 1);
    EXPECT_EQ(r.pkt.sll.addr, "00:1a:2b:3c:4d:5e");
    EXPECT_EQ(r.pkt.sll.protocol, 0x0800);
    EXPECT_EQ(r.result.header_len, 16u);
    EXPECT_EQ(r.result.next_protocol, "ipv4");
    // Length 14: only the 8 address bytes of the header are shown.
    r = run_fast(fast_parse_linux_sll, hx("0000 0304 000e 0102030405060708 0806"));
    EXPECT_EQ(r.pkt.sll.addr, "01:02:03:04:05:06:07:08");
    EXPECT_EQ(r.result.next_protocol, "arp");
    r = run_fast(fast_parse_linux_sll, hx("0000 0304 0000 0102030405060708 86dd"));
    EXPECT_EQ(r.pkt.sll.addr, "");
    EXPECT_EQ(r.result.next_protocol, "ipv6");
    // Not in the cooked-capture table (not even vlan) unless a definition maps it.
    EXPECT_EQ(run_fast(fast_parse_linux_sll, hx("0000 0304 0000 0000000000000000 8100")).result.next_protocol, "");
    // Mapping 0x8100 on the "linux_sll" definition is enough to route the tag to "vlan".
    EngineFixture f;
    f.route("linux_sll", 0x8100, "vlan");
    EXPECT_EQ(run_fast(fast_parse_linux_sll, hx("0000 0304 0000 0000000000000000 8100"), &f.engine)
                  .result.next_protocol,
              "vlan");
}

// The 20-byte header is protocol type, two reserved bytes, a 4-byte big-endian interface index
// (0x00000102 = 258), ARPHRD type, packet type, address length and 8 address bytes. As in the
// older cooked header, the address is cut to its length, at most 8.
TEST(FastLinuxSll2, Header) {
    FastRun r = run_fast(fast_parse_linux_sll2, hx("86dd 0000 00000102 0001 03 0a 0a0b0c0d0e0f1011 60"));
    ASSERT_TRUE(r.pkt.has_sll2);
    EXPECT_EQ(r.pkt.sll2.protocol_type, 0x86dd);
    EXPECT_EQ(r.pkt.sll2.interface_index, 258);
    EXPECT_EQ(r.pkt.sll2.arphrd_type, 1);
    EXPECT_EQ(r.pkt.sll2.packet_type, 3);
    EXPECT_EQ(r.pkt.sll2.addr, "0a:0b:0c:0d:0e:0f:10:11");  // length 10 shows 8
    EXPECT_EQ(r.result.header_len, 20u);
    EXPECT_EQ(r.result.next_protocol, "ipv6");
    r = run_fast(fast_parse_linux_sll2, hx("0806 0000 ffffffff 0001 00 02 aabb000000000000"));
    // The index is read unsigned, so all-ones gives 4294967295, not -1. Address length 2 shows
    // just aa:bb.
    EXPECT_EQ(r.pkt.sll2.interface_index, 4294967295);
    EXPECT_EQ(r.pkt.sll2.addr, "aa:bb");
    EXPECT_EQ(r.result.next_protocol, "arp");
}

// Each flag bit adds a 4-byte field after the base 4 bytes: 0x8000 adds checksum plus reserved,
// 0x2000 adds key, and 0x1000 adds sequence, so 0xb000 gives 16. When a flagged field does not
// fit, the walk stops before it, its has_ flag stays false and nothing is routed, but the layer is
// still filled. For example, "sequence cut after key" ends at 8 with has_key only.
TEST(FastGre, OptionalFieldsAndTruncation) {
    struct Case {
        const char* name;
        const char* hex;
        size_t header_len;
        const char* next;
        bool has_checksum, has_key, has_sequence;
    } cases[] = {
        {"plain ipv4", "0000 0800 45", 4, "ipv4", false, false, false},
        {"checksum", "8000 86dd beef 0000 60", 8, "ipv6", true, false, false},
        {"key", "2000 6558 00001092", 8, "ethernet", false, true, false},
        {"all three", "b000 0800 1234 0000 0000000a 00000064", 16, "ipv4", true, true, true},
        {"key and sequence", "3000 8847 00000001 00000002", 12, "mpls", false, true, true},
        {"arp", "0000 0806", 4, "arp", false, false, false},
        {"mpls multicast", "0000 8848", 4, "mpls", false, false, false},
        {"unknown type", "0000 1234", 4, "", false, false, false},
        {"checksum cut", "8000 0800 12", 4, "", false, false, false},
        {"key cut at 6 bytes", "2000 0800 0000", 4, "", false, false, false},
        {"sequence cut after key", "3000 0800 00000001 00", 8, "", false, true, false},
        {"sequence cut after checksum", "9000 0800 1234 0000 000000", 8, "", true, false, false},
    };
    for (const Case& c : cases) {
        FastRun r = run_fast(fast_parse_gre, hx(c.hex));
        ASSERT_TRUE(r.pkt.has_gre) << c.name;
        EXPECT_EQ(r.result.header_len, c.header_len) << c.name;
        EXPECT_EQ(r.result.next_protocol, c.next) << c.name;
        EXPECT_EQ(r.pkt.gre.has_checksum, c.has_checksum) << c.name;
        EXPECT_EQ(r.pkt.gre.has_key, c.has_key) << c.name;
        EXPECT_EQ(r.pkt.gre.has_sequence, c.has_sequence) << c.name;
    }
    // With all three fields present, the values are read in the order checksum, key, sequence:
    // 0x1234, 0x0000000a = 10 and 0x00000064 = 100.
    FastRun r = run_fast(fast_parse_gre, hx("b001 0800 1234 0000 0000000a 00000064"));
    EXPECT_EQ(r.pkt.gre.flags, 0xb001);  // the whole word, version bits included
    EXPECT_EQ(r.pkt.gre.protocol_type, 0x0800);
    EXPECT_EQ(r.pkt.gre.checksum, 0x1234);
    EXPECT_EQ(r.pkt.gre.key, 10);
    EXPECT_EQ(r.pkt.gre.sequence, 100);
    EngineFixture f;
    // The GRE definition's mapping adds protocol types absent from the built-in table.
    f.route("gre", 0x1234, "custom");
    EXPECT_EQ(run_fast(fast_parse_gre, hx("0000 1234"), &f.engine).result.next_protocol, "custom");
}

// Each 4-byte entry packs a 20-bit label, a 3-bit TC, the bottom-of-stack bit and an 8-bit TTL.
// 0x00012140 gives label 0x12 = 18, S set and TTL 0x40 = 64. The reported label, TC and TTL are
// those of the last entry read. The stack stops at S, where the payload's first nibble picks ipv4
// or ipv6.
TEST(FastMpls, LabelStacks) {
    // label 16, tc 0, ttl 64 / label 17 / label 18 with S, then IPv4
    FastRun r = run_fast(fast_parse_mpls, hx("00010040 00011040 00012140 45000000"));
    ASSERT_TRUE(r.pkt.has_mpls);
    EXPECT_EQ(r.pkt.mpls.stack_depth, 3);
    EXPECT_EQ(r.pkt.mpls.label, 18);
    EXPECT_EQ(r.pkt.mpls.tc, 0);
    EXPECT_EQ(r.pkt.mpls.ttl, 64);
    EXPECT_TRUE(r.pkt.mpls.bottom_of_stack);
    EXPECT_EQ(r.result.header_len, 12u);
    EXPECT_EQ(r.result.next_protocol, "ipv4");

    // One entry: label 0xfffff, tc 5, S, ttl 255, then IPv6.
    r = run_fast(fast_parse_mpls, hx("fffffbff 60"));
    EXPECT_EQ(r.pkt.mpls.label, 0xfffff);
    EXPECT_EQ(r.pkt.mpls.tc, 5);
    EXPECT_EQ(r.pkt.mpls.ttl, 255);
    EXPECT_EQ(r.result.next_protocol, "ipv6");

    // No S bit: every whole entry is read, nothing follows.
    r = run_fast(fast_parse_mpls, hx("00010040 00011040 0001"));
    EXPECT_EQ(r.pkt.mpls.stack_depth, 2);
    EXPECT_FALSE(r.pkt.mpls.bottom_of_stack);
    EXPECT_EQ(r.pkt.mpls.label, 17);
    EXPECT_EQ(r.result.header_len, 8u);
    EXPECT_EQ(r.result.next_protocol, "");  // 0x00 is neither 4 nor 6

    // S is set but no payload byte follows, so nothing is routed.
    r = run_fast(fast_parse_mpls, hx("00010140"));
    EXPECT_EQ(r.result.header_len, 4u);
    EXPECT_EQ(r.result.next_protocol, "");
    // MPLS does not consult the definition's mapping.
    EngineFixture f;
    f.route("mpls", 0, "x");
    f.route("mpls", 0x20, "x");
    // The payload's first byte is 0x20, nibble 2, and even a mapping for 0x20 or 0 does not route
    // it.
    EXPECT_EQ(run_fast(fast_parse_mpls, hx("00010140 20"), &f.engine).result.next_protocol, "");

    // A deep stack ends at the data.
    Bytes deep;
    for (int i = 0; i < 1000; ++i) {
        Bytes e = hx("00010040");
        deep.insert(deep.end(), e.begin(), e.end());
    }
    r = run_fast(fast_parse_mpls, deep);
    EXPECT_EQ(r.pkt.mpls.stack_depth, 1000);
    EXPECT_EQ(r.result.header_len, 4000u);
}

// format_ipv6 writes lowercase groups without leading zeros and folds the longest zero run into
// "::". A lone zero group stays "0", as in 2001:db8:0:1::. ::ffff-mapped addresses get a dotted
// IPv4 tail, and all eight groups are written when none is zero.
TEST(TextForms, Addresses) {
    EXPECT_EQ(format_mac(hx("000000000000").data()), "00:00:00:00:00:00");
    EXPECT_EQ(format_mac(hx("abcdef012345").data()), "ab:cd:ef:01:23:45");
    EXPECT_EQ(format_ipv4(hx("00000000").data()), "0.0.0.0");
    EXPECT_EQ(format_ipv4(hx("ffffffff").data()), "255.255.255.255");
    EXPECT_EQ(format_ipv4(hx("0a000a64").data()), "10.0.10.100");
    EXPECT_EQ(format_ipv6(hx("00000000000000000000000000000001").data()), "::1");
    EXPECT_EQ(format_ipv6(hx("fe800000000000000000000000000001").data()), "fe80::1");
    EXPECT_EQ(format_ipv6(hx("20010db8000000010000000000000000").data()), "2001:db8:0:1::");
    EXPECT_EQ(format_ipv6(hx("00000000000000000000ffffc0a80001").data()), "::ffff:192.168.0.1");
    EXPECT_EQ(format_ipv6(hx("20010db8aaaabbbbccccddddeeeeffff").data()), "2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff");
}

}  // namespace
