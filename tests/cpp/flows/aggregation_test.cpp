// Flow aggregation: the per-packet merges, the protocol list, and the
// reassembly steps called on real and built flows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flows/aggregation.h"
#include "reassembly_test_util.h"

namespace corvilan::flows {
namespace {

using namespace reassembly_test;
using Names = std::vector<std::string>;

// Wraps aggregate_packets so each test passes the source address, ports and protocol number
// directly. Every call here uses the engine from shipped().
AggregatedFlowInfo aggregate(const std::vector<NativeParsedPacket>& packets, const std::string& src_ip,
                             int64_t sport, int64_t dport, uint8_t protocol) {
    return aggregate_packets(packets, AggregationKey{src_ip, sport, dport, protocol}, shipped().engine);
}

// Each case fixes the packets and the IP protocol number, then checks ext_protocol. The cases show
// the rules. The IP name comes from the block present, and IPv4 wins when both are set. The
// transport name comes from the number: 6, 17, 1, 58 and 132 give names, and 47 gives none. HTTPS
// follows TLS when an ALPN value is "h2", "http", or starts with "http/" in any case. DNS and QUIC
// come last.
TEST(Aggregation, ProtocolListCases) {
    // Builds a segment with an empty payload, flags it as TLS and gives it the ALPN list, so only
    // the ALPN differs between the HTTPS cases.
    auto tls_packet = [](std::vector<std::string> alpn) {
        NativeParsedPacket p = segment(true, "");
        p.has_tls = true;
        p.tls.alpn = std::move(alpn);
        return p;
    };
    // Clears the IPv4 flag so that only the IPv6 block is present, which gives the "IPv6" name.
    NativeParsedPacket v6 = segment(true, "");
    v6.has_ip = false;
    v6.has_ip6 = true;
    v6.has_dns = true;
    NativeParsedPacket quic = segment(true, "");
    quic.has_quic = true;
    // Has no IP block of either kind, so the ICMPv6 and SCTP cases show that the transport name
    // comes from the protocol number alone.
    NativeParsedPacket bare;  // neither IPv4 nor IPv6
    NativeParsedPacket tunnel = segment(true, "");  // IPv6 inside GRE inside IPv4
    tunnel.has_ip6 = true;
    // Sets TLS with "h2", DNS and QUIC on one packet to pin the order in which the names are
    // appended.
    NativeParsedPacket every_block = tls_packet({"h2"});
    every_block.has_dns = true;
    every_block.has_quic = true;
    struct Case {
        const char* name;
        std::vector<NativeParsedPacket> packets;
        uint8_t protocol;
        Names expected;
    } cases[] = {
        {"no packets", {}, 6, {"TCP"}},
        {"h2 and http/1.1: HTTPS once", {tls_packet({"h2", "http/1.1"})}, 6, {"IPv4", "TCP", "TLS", "HTTPS"}},
        {"capitals count", {tls_packet({"HTTP/2"})}, 6, {"IPv4", "TCP", "TLS", "HTTPS"}},
        {"http alone", {tls_packet({"http"})}, 6, {"IPv4", "TCP", "TLS", "HTTPS"}},
        {"after another value", {tls_packet({"spdy/3", "http/0.9"})}, 6, {"IPv4", "TCP", "TLS", "HTTPS"}},
        {"h3 is not HTTPS", {tls_packet({"h3"})}, 6, {"IPv4", "TCP", "TLS"}},
        {"h2 alone", {tls_packet({"h2"})}, 6, {"IPv4", "TCP", "TLS", "HTTPS"}},
        {"an HTTP value before one that is not", {tls_packet({"h2", "h3"})}, 6, {"IPv4", "TCP", "TLS", "HTTPS"}},
        {"htt is not", {tls_packet({"htt", "h2c"})}, 6, {"IPv4", "TCP", "TLS"}},
        {"http2 is not: the prefix is http/", {tls_packet({"http2"})}, 6, {"IPv4", "TCP", "TLS"}},
        {"IPv6 DNS over UDP", {v6}, 17, {"IPv6", "UDP", "DNS"}},
        {"QUIC", {quic}, 17, {"IPv4", "UDP", "QUIC"}},
        {"ICMP", {segment(true, "")}, 1, {"IPv4", "ICMP"}},
        {"ICMPv6 and SCTP names", {bare}, 58, {"ICMPv6"}},
        {"SCTP", {bare}, 132, {"SCTP"}},
        {"protocol 47 adds nothing", {segment(true, "")}, 47, {"IPv4"}},
        {"IPv4 and IPv6 blocks: the IPv4 block names the version", {tunnel}, 47, {"IPv4"}},
        {"every name in its place", {every_block}, 17, {"IPv4", "UDP", "TLS", "HTTPS", "DNS", "QUIC"}},
    };
    // Address and ports are the same for every case, so only the packets and the protocol number
    // decide the list.
    for (const auto& k : cases) {
        const AggregatedFlowInfo info = aggregate(k.packets, "10.0.0.1", 50000, 8443, k.protocol);
        EXPECT_EQ(info.ext_protocol, k.expected) << k.name;
    }
    // With no packets, the defaults show: version 0, every flag false, content_type -1 as the
    // unset marker, and is_long_header true.
    const AggregatedFlowInfo empty = aggregate({}, "10.0.0.1", 1, 2, 6);
    EXPECT_EQ(empty.ip_version, 0);
    EXPECT_FALSE(empty.has_tls || empty.has_dns || empty.has_quic || empty.tls_reassembled);
    EXPECT_EQ(empty.tls.content_type, -1);
    EXPECT_TRUE(empty.quic.is_long_header);
}

// merge_packet_tls keeps the first value set for each scalar and lets a later packet fill only
// what is still unset. Lists are concatenated in call order. Because a is merged first, its sni
// "first" and record_length 100 stay, while b supplies the version and cipher suite that a lacks.
TEST(Aggregation, PacketMergesKeepFirstValuesAndCollectLists) {
    AggregatedFlowInfo info;
    NativeTLSInfo a, b;
    a.sni = "first";
    a.handshake_types = {1};
    a.certificates = {"c1"};
    a.record_length = 100;
    b.sni = "second";
    b.version = "3.3";
    b.cipher_suite = 0x1301;
    b.handshake_types = {2, 11};
    b.certificates = {"c2", "c3"};
    b.record_length = 7;
    merge_packet_tls(info, a);
    merge_packet_tls(info, b);
    EXPECT_TRUE(info.has_tls);
    EXPECT_EQ(info.tls.sni, "first");
    EXPECT_EQ(info.tls.version, "3.3");
    EXPECT_EQ(info.tls.cipher_suite, 0x1301);
    EXPECT_EQ(info.tls.record_length, 100);
    EXPECT_EQ(info.tls.handshake_types, (std::vector<int64_t>{1, 2, 11}));
    EXPECT_EQ(info.tls.certificates, (Names{"c1", "c2", "c3"}));

    // The signed fields: a later 0 fills a negative one (HelloRequest,
    // TLS_NULL_WITH_NULL_NULL are values), and a 0 once taken stays.
    AggregatedFlowInfo zeros;
    NativeTLSInfo unset, zero, later_tls;
    zero.content_type = zero.handshake_type = zero.cipher_suite = 0;
    later_tls.content_type = 22;
    later_tls.handshake_type = 1;
    later_tls.cipher_suite = 0x1301;
    // Merge order is unset, then zero, then later_tls. For content_type: the default is replaced
    // by 0, and that 0 then blocks the 22.
    for (const NativeTLSInfo* t : {&unset, &zero, &later_tls}) merge_packet_tls(zeros, *t);
    EXPECT_EQ(zeros.tls.content_type, 0);
    EXPECT_EQ(zeros.tls.handshake_type, 0);
    EXPECT_EQ(zeros.tls.cipher_suite, 0);

    // The query packet comes first, so its question_count 1 and flags 0x0100 stay. The response's
    // zero-valued counts from the query get filled with 2, 1 and 4. Query names are de-duplicated,
    // so "a.example" appears once across both packets.
    NativeDNSInfo query, response;
    query.queries = {"a.example"};
    query.question_count = 1;
    query.flags = 0x0100;
    response.queries = {"a.example", "b.example"};
    response.question_count = 2;
    response.flags = 0x8180;
    response.response_code = 3;
    response.answer_count = 2;
    response.additional_count = 1;
    response.authority_count = 4;
    // A later non-zero code replaces only a 0: codes 0, 3, 2, 5 give 3 (the
    // latest code, or any non-zero one replacing, would give 5).
    NativeDNSInfo second_response = response;
    second_response.response_code = 2;
    NativeDNSInfo repeat = response;  // non-zero counts already taken stay
    repeat.response_code = 5;
    repeat.answer_count = 5;
    repeat.authority_count = 6;
    repeat.additional_count = 9;
    // One DnsQuerySet is shared by every merge into the same flow info, so a name seen in an
    // earlier call is not added again. The hand case below uses its own set.
    DnsQuerySet seen;
    merge_packet_dns(info, query, seen);
    merge_packet_dns(info, response, seen);
    merge_packet_dns(info, second_response, seen);
    merge_packet_dns(info, repeat, seen);
    EXPECT_EQ(info.dns.queries, (Names{"a.example", "b.example"}));
    EXPECT_EQ(info.dns.response_code, 3);
    EXPECT_EQ(info.dns.answer_count, 2);
    EXPECT_EQ(info.dns.additional_count, 1);
    EXPECT_EQ(info.dns.authority_count, 4);
    // Only a 0 is replaced: a count set by hand to -1 stays.
    AggregatedFlowInfo hand;
    DnsQuerySet hand_seen;
    // A count of -1 is not 0, so the response's answer_count of 2 does not replace it.
    NativeDNSInfo odd;
    odd.answer_count = -1;
    merge_packet_dns(hand, odd, hand_seen);
    merge_packet_dns(hand, response, hand_seen);
    EXPECT_EQ(hand.dns.answer_count, -1);
    EXPECT_EQ(info.dns.question_count, 1);
    EXPECT_EQ(info.dns.flags, 0x0100);

    // The third argument to merge_packet_quic is true for the client packets. Their scid is
    // ignored even when set. The first server packet sets scid and scid_len, and a later one does
    // not change them. dcid, ALPN, cipher suites and SNI keep the first value set, so later's
    // values are dropped.
    NativeQUICInfo client, client_again, server, later;
    client.scid = "client-id";
    client.scid_len = 9;
    client_again.scid = "client-again";
    client_again.scid_len = 12;
    client.dcid = "d";
    client.crypto_fragments = {{0, "one"}};
    server.scid = "server-id";
    server.scid_len = 9;
    server.dcid = "other";
    server.alpn = {"h3"};
    server.cipher_suites = {0x1301};
    server.sni = "srv.example";
    server.crypto_fragments = {{3, "two"}, {1, "three"}};
    later.scid = "later";
    later.alpn = {"h3-29"};
    later.cipher_suites = {0x1302};
    later.sni = "later.example";
    merge_packet_quic(info, client, true);
    EXPECT_EQ(info.quic.scid, "");
    EXPECT_EQ(info.quic.scid_len, 0);
    // Only a server packet gives the source connection ID.
    merge_packet_quic(info, client_again, true);
    EXPECT_EQ(info.quic.scid, "");
    merge_packet_quic(info, server, false);
    merge_packet_quic(info, later, false);
    EXPECT_EQ(info.quic.scid, "server-id");
    EXPECT_EQ(info.quic.scid_len, 9);
    EXPECT_EQ(info.quic.dcid, "d");
    EXPECT_EQ(info.quic.alpn, (Names{"h3"}));
    EXPECT_EQ(info.quic.cipher_suites, (std::vector<int64_t>{0x1301}));
    EXPECT_EQ(info.quic.sni, "srv.example");
    // Crypto fragments are appended in arrival order, not sorted by offset: one from client plus
    // two from server gives 3. Index 1 holds server's offset-3 fragment "two".
    ASSERT_EQ(info.quic.crypto_fragments.size(), 3u);
    EXPECT_EQ(info.quic.crypto_fragments[1].second, "two");
}

// A resolver flow: every packet asks a new name and repeats an earlier one
// (the first packet its own name twice).
TEST(Aggregation, LongDnsFlowKeepsEachNameOnceInFirstSeenOrder) {
    // Packet i asks n{i} and n{i/2}. For i of at least 1, i/2 is below i, so the second name is
    // always one seen earlier. The 20000 packets make the query list long.
    std::vector<NativeParsedPacket> packets;
    Names expected;
    for (int i = 0; i < 20000; ++i) {
        NativeParsedPacket p;
        p.has_ip = true;
        p.has_dns = true;
        const std::string name = "n" + std::to_string(i) + ".example";
        p.dns.queries = {name, "n" + std::to_string(i / 2) + ".example"};
        packets.push_back(std::move(p));
        expected.push_back(name);
    }
    // The expected list becomes n0, n0, n1, n2, and so on. The first packet's list is kept exactly
    // as given, duplicate included. Later packets add only names not yet seen.
    expected.insert(expected.begin() + 1, expected[0]);  // the first packet is copied whole
    const AggregatedFlowInfo info = aggregate(packets, "10.0.0.1", 53, 53, 17);
    EXPECT_EQ(info.dns.queries, expected);
}

TEST(Aggregation, Tls12FlowIsReassembled) {
    const auto packets = read_capture("tls12.pcap");
    // The key's ports and protocol 6 match the capture's client side. The two certificates and the
    // SNI can only come from reassembling the stream.
    const AggregatedFlowInfo info = aggregate(packets, "127.0.0.1", 44770, 4434, 6);
    EXPECT_TRUE(info.tls_reassembled);
    EXPECT_EQ(info.ip_version, 4);
    EXPECT_EQ(info.tls.sni, "demo.example");
    EXPECT_EQ(info.tls.certificates.size(), 2u);
    EXPECT_EQ(info.ext_protocol, (Names{"IPv4", "TCP", "TLS", "HTTPS"}));
}

TEST(Aggregation, NamesRebuiltFromWhatReassemblyFound) {
    // The record header cut after 3 bytes: no segment carries TLS of its
    // own, only the joined stream shows the hello and its ALPN.
    std::vector<NativeParsedPacket> packets;
    // Splitting after byte 3 cuts the 5-byte record header, so neither segment holds a whole
    // header. Each piece becomes its own segment.
    for (const Bytes& piece : split_at(record(22, client_hello("split.example", {"h2"})), {3}))
        packets.push_back(segment(true, piece));
    const AggregatedFlowInfo info = aggregate(packets, "10.0.0.1", 50000, 443, 6);
    EXPECT_TRUE(info.tls_reassembled);
    EXPECT_EQ(info.tls.sni, "split.example");
    // No input packet had TLS or ALPN set. HTTPS appears only because the name list is rebuilt
    // after reassembly found the hello.
    EXPECT_EQ(info.ext_protocol, (Names{"IPv4", "TCP", "TLS", "HTTPS"}));
}

TEST(Aggregation, FlowRecordLeavesTheFlowAsItWas) {
    NativeFlow flow;
    for (auto p : read_capture("tls12.pcap")) {
        // The key is set only from the first packet, so the flow's orientation follows that
        // packet's source and ports.
        if (flow.packets.empty()) flow.key = {p.ip.src, p.ip.dst, static_cast<uint16_t>(p.tcp.sport),
                                              static_cast<uint16_t>(p.tcp.dport), 6, 0};
        flow.add_packet(std::move(p));
    }
    // A copy taken before aggregation lets the checks below confirm that aggregate_flow did not
    // reorder, drop or rewrite stored packets.
    const NativeParsedPacket first = flow.packets.front();
    const AggregatedFlowInfo info = aggregate_flow(flow, shipped().engine);
    EXPECT_TRUE(info.tls_reassembled);
    EXPECT_EQ(info.tls.certificates.size(), 2u);
    EXPECT_EQ(info.ext_protocol, (Names{"IPv4", "TCP", "TLS", "HTTPS"}));
    EXPECT_EQ(flow.packets.size(), 17u);
    EXPECT_EQ(flow.packets.front().payload, first.payload);
    // A second call builds the same record afresh.
    EXPECT_EQ(aggregate_flow(flow, shipped().engine).tls.certificates, info.tls.certificates);
}

TEST(Aggregation, ReassemblyThatFindsNothingKeepsThePacketMerge) {
    // A capture that starts mid-connection: the dissection flagged TLS on a
    // segment that opens with a record, the stream walk finds no record start.
    NativeParsedPacket p = segment(false, std::string(40, '\x42'));
    p.has_tls = true;
    p.tls.content_type = 23;
    p.tls.version = "3.3";
    const AggregatedFlowInfo info = aggregate({p}, "10.0.0.1", 50000, 443, 6);
    EXPECT_TRUE(info.has_tls);
    EXPECT_FALSE(info.tls_reassembled);
    EXPECT_EQ(info.tls.version, "3.3");
    // HTTPS is absent because no ALPN was ever merged. The packet merge result is kept whole when
    // reassembly yields nothing.
    EXPECT_EQ(info.ext_protocol, (Names{"IPv4", "TCP", "TLS"}));
}

TEST(Aggregation, QuicFlowFillsServerNameFromItsFragments) {
    const auto packets = read_capture("quic.pcap");
    std::vector<NativeParsedPacket> flow;
    // Only UDP packets join the flow. Direction is set from the source port 52876, so the client
    // and server packets are told apart when the QUIC fields are merged.
    for (auto p : packets) {
        if (!p.has_udp) continue;
        p.is_client_to_server = p.udp.sport == 52876;
        flow.push_back(std::move(p));
    }
    const AggregatedFlowInfo info = aggregate(flow, "127.0.0.1", 52876, 4443, 17);
    EXPECT_TRUE(info.has_quic);
    EXPECT_EQ(info.quic.sni, "quic.demo.example");
    EXPECT_EQ(info.quic.alpn, (Names{"h3"}));
    // All four cipher suites and the SNI come from the CRYPTO fragments gathered across the flow.
    EXPECT_EQ(info.quic.cipher_suites, (std::vector<int64_t>{0x1301, 0x1302, 0x1303, 0x1304}));
    EXPECT_EQ(info.ext_protocol, (Names{"IPv4", "UDP", "QUIC"}));
}

}  // namespace
}  // namespace corvilan::flows
