// TLS stream reassembly: real handshakes (tls12.pcap, tls13.pcap) read whole
// and cut into segments at chosen offsets, and hand-built streams for the
// cases a capture does not show.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "flows/tls_reassembly.h"
#include "engine_test_util.h"
#include "reassembly_test_util.h"

namespace corvilan::flows {
namespace {

using namespace reassembly_test;

std::string dump(const NativeTLSInfo& t) {
    std::ostringstream o;
    auto list = [&](const char* k, const auto& v) {
        o << k << "=[";
        for (const auto& x : v) o << x << ",";
        o << "] ";
    };
    o << "version=" << t.version << " content_type=" << t.content_type << " handshake_type=" << t.handshake_type
      << " sni=" << t.sni << " cipher_suite=" << t.cipher_suite << " record_length=" << t.record_length << " ";
    list("cipher_suites", t.cipher_suites);
    list("alpn", t.alpn);
    list("sigalgs", t.signature_algorithms);
    list("groups", t.supported_groups);
    list("handshake_types", t.handshake_types);
    o << "certificates=" << t.certificates.size() << ":";
    for (const auto& c : t.certificates) o << c.size() << "/" << std::hash<std::string>()(c) << ",";
    return o.str();
}

struct Result {
    bool has_tls = false;
    NativeTLSInfo tls;
};

Result reassemble(const std::vector<NativeParsedPacket>& packets, const std::string& src_ip = "10.0.0.1",
                  int64_t src_port = 50000) {
    TlsStreamReassembler r(shipped().engine, src_ip, src_port);
    for (const auto& p : packets) r.add_packet(p);
    return {r.has_tls(), r.tls()};
}

// The client's and the server's bytes of a real capture, given as segments
// of the test's conversation: `order` says whose piece comes next.
std::vector<NativeParsedPacket> conversation(const std::vector<Bytes>& client, const std::vector<Bytes>& server,
                                             const std::string& order) {
    std::vector<NativeParsedPacket> out;
    size_t c = 0, s = 0;
    for (char who : order) {
        if (who == 'c' && c < client.size()) out.push_back(segment(true, client[c++]));
        if (who == 's' && s < server.size()) out.push_back(segment(false, server[s++]));
    }
    while (c < client.size()) out.push_back(segment(true, client[c++]));
    while (s < server.size()) out.push_back(segment(false, server[s++]));
    return out;
}

struct Capture {
    Bytes client, server;
    std::vector<NativeParsedPacket> packets;
};

const Capture& tls12() {
    static const Capture c = [] {
        Capture c;
        c.packets = read_capture("tls12.pcap");
        c.client = tcp_stream(c.packets, 44770);
        c.server = tcp_stream(c.packets, 4434);
        return c;
    }();
    return c;
}

TEST(TlsReassembly, Tls12CaptureGivesBothHellosAndTheChainOnce) {
    const Capture& c = tls12();
    const Result r = reassemble(c.packets, "127.0.0.1", 44770);
    ASSERT_TRUE(r.has_tls);
    EXPECT_EQ(r.tls.sni, "demo.example");
    EXPECT_EQ(r.tls.alpn, (std::vector<std::string>{"http/1.1"}));
    EXPECT_EQ(r.tls.cipher_suites, (std::vector<int64_t>{0xc02f, 0x00ff}));
    EXPECT_EQ(r.tls.cipher_suite, 0xc02f);
    EXPECT_EQ(r.tls.supported_groups, (std::vector<int64_t>{0x1d, 0x17, 0x1e, 0x19, 0x18}));
    EXPECT_EQ(r.tls.signature_algorithms.size(), 20u);
    // The first record is the ClientHello: its own handshake types only.
    EXPECT_EQ(r.tls.handshake_types, (std::vector<int64_t>{1}));
    // Two certificates, each one DER SEQUENCE (30 82 len) of tshark's sizes.
    ASSERT_EQ(r.tls.certificates.size(), 2u);
    EXPECT_EQ(r.tls.certificates[0].size(), 797u);
    EXPECT_EQ(r.tls.certificates[1].size(), 791u);
    for (const auto& cert : r.tls.certificates) EXPECT_EQ(cert.substr(0, 2), Bytes("\x30\x82", 2));
}

// Every split must give what the whole segments give.
TEST(TlsReassembly, SplitSegmentsGiveTheSameResult) {
    const Capture& c = tls12();
    // The first record completed decides the first-record fields, so a
    // split whose ServerHello completes first is held against the server's
    // whole flight read first.
    const std::string whole = dump(reassemble(c.packets, "127.0.0.1", 44770).tls);
    const std::string server_first = dump(reassemble(conversation({c.client}, {c.server}, "sc")).tls);
    EXPECT_NE(server_first, whole);
    // Record boundaries of the server's first flight: ServerHello at 0.
    const size_t hello_len = 5 + static_cast<uint8_t>(c.server[4]) + 256 * static_cast<uint8_t>(c.server[3]);
    struct Case {
        const char* name;
        std::vector<Bytes> client, server;
        std::string order;
        bool client_first;
    } cases[] = {
        {"one byte at a time", chunks(c.client, 1), chunks(c.server, 1), "", true},
        {"record header split after 2 bytes", split_at(c.client, {2, 7}),
         split_at(c.server, {hello_len + 2, hello_len + 4}), "cscscs", false},
        {"ClientHello in three segments", split_at(c.client, {60, 120}), {c.server}, "cccs", true},
        {"odd sizes, server first", chunks(c.client, 97), chunks(c.server, 333), "ssscscscccs", false},
        {"interleaved pieces of 7", chunks(c.client, 7), chunks(c.server, 7), std::string(2000, 'x'), false},
    };
    for (auto& k : cases) {
        std::string order = k.order;
        if (order.size() == 2000) {
            order.clear();
            for (size_t i = 0; i < k.client.size() + k.server.size(); ++i) order += (i % 3 == 1) ? 'c' : 's';
        }
        const Result r = reassemble(conversation(k.client, k.server, order));
        EXPECT_TRUE(r.has_tls) << k.name;
        EXPECT_EQ(dump(r.tls), k.client_first ? whole : server_first) << k.name;
    }
}

TEST(TlsReassembly, Tls13CaptureReadsTheHellosAndStopsAtEncryptedRecords) {
    const auto packets = read_capture("tls13.pcap");
    const Result r = reassemble(packets, "127.0.0.1", 44582);
    ASSERT_TRUE(r.has_tls);
    EXPECT_EQ(r.tls.sni, "demo.example");
    EXPECT_EQ(r.tls.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
    EXPECT_EQ(r.tls.cipher_suite, 0x1302);
    EXPECT_TRUE(r.tls.certificates.empty());  // encrypted in TLS 1.3
    const Result again = reassemble(
        conversation(chunks(tcp_stream(packets, 44582), 5), chunks(tcp_stream(packets, 4433), 11), ""));
    EXPECT_EQ(dump(again.tls), dump(r.tls));
}

// Hand-built streams. Records: a ClientHello for a.example and one for b.example.
const Bytes kHelloA = record(22, client_hello("a.example", {"h2"}));
const Bytes kHelloB = record(22, client_hello("b.example", {"http/1.1"}, {0x1303}));
const Bytes kCcs = record(20, Bytes(1, '\x01'));
const Bytes kAppData = record(23, Bytes(32, '\x5a'));

TEST(TlsReassembly, CasesOfTheRecordWalk) {
    // A body one byte longer than its message: after ChangeCipherSpec this
    // is how an encrypted Finished looks.
    const Bytes hello_a_padded = record(22, client_hello("a.example", {"h2"}) + Bytes(1, '\0'));
    struct Case {
        const char* name;
        std::vector<std::pair<bool, Bytes>> segments;  // (from client, payload)
        bool has_tls;
        std::string sni;
        int64_t content_type;
    } cases[] = {
        {"first SNI stays", {{true, kHelloA + kHelloB}}, true, "a.example", 22},
        {"application data first", {{false, kAppData}, {true, kHelloA}}, true, "a.example", 23},
        {"application data only", {{true, kAppData}, {false, kAppData}}, true, "", 23},
        {"application data after a hello keeps its type", {{true, kHelloA + kAppData}, {false, kAppData}}, true,
         "a.example", 22},
        {"after ChangeCipherSpec a mismatched length is skipped", {{true, kCcs + hello_a_padded + kHelloB}},
         true, "b.example", 22},
        {"after ChangeCipherSpec a whole message is read", {{true, kCcs + kHelloA}}, true, "a.example", 22},
        {"the flag is per direction", {{false, kCcs}, {true, hello_a_padded}}, true, "a.example", 22},
        {"only the first record after ChangeCipherSpec is checked",
         {{true, kCcs + record(22, Bytes(40, '\x5a')) + hello_a_padded}}, true, "a.example", 22},
        // RFC 8446 section 5.2: a body of 2^14 + 256 bytes is still a record.
        {"a 16640-byte body is walked", {{true, record(23, Bytes(16640, '\x5a')) + kHelloA}}, true, "a.example",
         23},
        {"an empty record alone is walked", {{true, record(23, Bytes())}}, true, "", 23},
        // Length 16641: the client direction stops for good, the server's goes on.
        {"length 16641 stops its direction", {{true, Bytes("\x16\x03\x03\x41\x01", 5)}, {true, kHelloA},
                                              {false, kHelloB}}, true, "b.example", 22},
        {"type 24 after a record stops its direction", {{true, kAppData + Bytes("\x18\x03\x03\x00\x01\x00", 6)},
                                                         {true, kHelloA}}, true, "", 23},
        {"incomplete record waits", {{true, kHelloA.substr(0, 40)}}, false, "", -1},
        {"four bytes are not walked", {{true, kHelloA.substr(0, 4)}, {true, kHelloA.substr(4)}}, true,
         "a.example", 22},
        // Before any record: plaintext is dropped, a record that follows is read.
        {"STARTTLS plaintext first", {{true, Bytes("a1 STARTTLS\r\n")}, {false, Bytes("a1 OK begin\r\n")},
                                      {true, kHelloA}}, true, "a.example", 22},
        {"plaintext of two bytes", {{true, Bytes("OK")}, {true, kHelloA}}, true, "a.example", 22},
        // Passes the Part's type test but not the version test: a mid-stream
        // start is not read as a record.
        {"mid-stream start", {{true, Bytes("\x17\x45\x00\x00\x04xxxx", 9)}, {true, kHelloA}}, true, "a.example",
         22},
        // Once a record was walked, the Part's rule stands: plaintext stops it.
        {"plaintext after a record stops", {{true, kAppData}, {true, Bytes("QUIT\r\n")}, {true, kHelloA}}, true,
         "", 23},
    };
    for (const auto& k : cases) {
        std::vector<NativeParsedPacket> packets;
        for (const auto& [client, payload] : k.segments) packets.push_back(segment(client, payload));
        const Result r = reassemble(packets);
        EXPECT_EQ(r.has_tls, k.has_tls) << k.name;
        EXPECT_EQ(r.tls.sni, k.sni) << k.name;
        EXPECT_EQ(r.tls.content_type, k.content_type) << k.name;
    }
}

// RFC 8446 section 5.2: a body of 2^14 + 256 bytes is the most a record
// holds. A 16641-byte one is not read even when all of it arrived: its
// direction stops there, so the server's hello is the first with a name.
TEST(TlsReassembly, BodyOfOneByteOverTheLimitStopsEvenWhenWhole) {
    const Bytes over = Bytes("\x17\x03\x03\x41\x01", 5) + Bytes(16641, '\x5a');
    struct Case {
        const char* name;
        std::vector<std::pair<bool, Bytes>> segments;
        std::string sni;
        int64_t content_type;
    } cases[] = {
        {"16641 and hello A in one segment", {{true, over + kHelloA}, {false, kHelloB}}, "b.example", 22},
        {"16641 split, then hello A", {{true, over.substr(0, 100)}, {true, over.substr(100) + kHelloA},
                                       {false, kHelloB}}, "b.example", 22},
    };
    for (const auto& k : cases) {
        std::vector<NativeParsedPacket> packets;
        for (const auto& [client, payload] : k.segments) packets.push_back(segment(client, payload));
        const Result r = reassemble(packets);
        EXPECT_TRUE(r.has_tls) << k.name;
        EXPECT_EQ(r.tls.sni, k.sni) << k.name;
        EXPECT_EQ(r.tls.content_type, k.content_type) << k.name;
    }
}

// One segment of the test's conversation with its TCP flags and number, and
// whether the capture cut it short.
struct Seg {
    bool client;
    int64_t flags;
    int64_t seq;
    Bytes payload;
    bool cut = false;
};

Result reassemble(const std::vector<Seg>& segments) {
    std::vector<NativeParsedPacket> packets;
    for (const Seg& g : segments) {
        NativeParsedPacket p = segment(g.client, g.payload);
        p.tcp.flags = g.flags;
        p.tcp.seq = g.seq;
        p.tcp_payload_cut = g.cut;
        packets.push_back(std::move(p));
    }
    return reassemble(packets);
}

TEST(TlsReassembly, NewConnectionsAndCutSegments) {
    constexpr int64_t SYN = 0x02, SYN_ACK = 0x12, ACK = 0x10;
    const Bytes hello_a_padded = record(22, client_hello("a.example", {"h2"}) + Bytes(1, '\0'));
    const Bytes head = kHelloA.substr(0, 40), tail = kHelloA.substr(40);
    struct Case {
        const char* name;
        std::vector<Seg> segments;
        bool has_tls;
        std::string sni;
        int64_t content_type;
    } cases[] = {
        // Port reuse: the last connection's unfinished record is dropped.
        {"new SYN drops the unfinished record",
         {{true, SYN, 1000, ""}, {true, ACK, 1001, head}, {true, SYN, 500, ""}, {true, ACK, 501, kHelloB}}, true,
         "b.example", 22},
        {"resent SYN keeps it", {{true, SYN, 1000, ""}, {true, ACK, 1001, head}, {true, SYN, 1000, ""},
                                 {true, ACK, 1041, tail}}, true, "a.example", 22},
        {"the other direction's SYN keeps it", {{true, ACK, 1, head}, {false, SYN_ACK, 9000, ""},
                                                {true, ACK, 41, tail}}, true, "a.example", 22},
        {"new SYN clears ChangeCipherSpec", {{false, SYN_ACK, 7000, ""}, {false, ACK, 7001, kCcs},
                                             {false, SYN_ACK, 9000, ""}, {false, ACK, 9001, hello_a_padded}}, true,
         "a.example", 22},
        // Snapshot length: whole records of a cut segment are read, then its
        // direction ends; the other goes on.
        {"cut segment's whole records read", {{true, ACK, 1, kAppData + head, true}, {true, ACK, 0, tail}}, true,
         "", 23},
        {"cut segment holding a whole hello", {{true, ACK, 1, kHelloA, true}, {true, ACK, 0, kHelloB}}, true,
         "a.example", 22},
        {"other direction goes on", {{true, ACK, 1, head, true}, {true, ACK, 0, tail}, {false, ACK, 1, kHelloB}},
         true, "b.example", 22},
        {"cut segment without payload stops", {{true, ACK, 1, "", true}, {true, ACK, 1, kHelloA}}, false, "", -1},
        // A new connection's stream starts over, a cut one's too; a resent
        // SYN leaves the stop.
        {"a new SYN restarts a cut direction",
         {{true, ACK, 1, head, true}, {true, SYN, 500, ""}, {true, ACK, 501, kHelloB}}, true, "b.example", 22},
        {"a resent SYN keeps a cut direction stopped",
         {{true, SYN, 500, ""}, {true, ACK, 501, head, true}, {true, SYN, 500, ""}, {true, ACK, 501, kHelloB}},
         false, "", -1},
    };
    for (const auto& k : cases) {
        const Result r = reassemble(k.segments);
        EXPECT_EQ(r.has_tls, k.has_tls) << k.name;
        EXPECT_EQ(r.tls.sni, k.sni) << k.name;
        EXPECT_EQ(r.tls.content_type, k.content_type) << k.name;
    }
}

// A second connection on the same ports reads as it would in a flow of its
// own, however the first one's stream ended.
TEST(TlsReassembly, ANewConnectionReadsLikeAFlowOfItsOwn) {
    constexpr int64_t SYN = 0x02, ACK = 0x10;
    const Bytes bare_hello = record(22, client_hello("", {}, {0x1301}));
    const Bytes proxied = record(22, client_hello("proxied.example", {"h2", "http/1.1"}, {0xc02f, 0x1302}));
    const Bytes proxy_line("PROXY TCP4 192.0.2.1 192.0.2.2 50000 443\r\n");
    const std::vector<Seg> second = {{true, SYN, 900000, ""}, {true, ACK, 900001, proxy_line},
                                     {true, ACK, 900001 + 42, proxied}};
    struct Case {
        const char* name;
        std::vector<Seg> first;
    } cases[] = {
        {"stopped by a failing header", {{true, SYN, 1000, ""}, {true, ACK, 1001, bare_hello + Bytes("\x18\x03\x03\x00\x01\x00", 6)}}},
        {"stopped by a cut segment", {{true, SYN, 1000, ""}, {true, ACK, 1001, bare_hello, true}}},
        // A walked record lets the leading plaintext of the second stop it.
        {"a record walked", {{true, SYN, 1000, ""}, {true, ACK, 1001, kAppData}}},
    };
    const Result alone = reassemble(second);
    ASSERT_EQ(alone.tls.sni, "proxied.example");
    ASSERT_EQ(alone.tls.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Seg> segs = c.first;
        segs.insert(segs.end(), second.begin(), second.end());
        const Result r = reassemble(segs);
        EXPECT_TRUE(r.has_tls);
        EXPECT_EQ(r.tls.sni, "proxied.example");
        EXPECT_EQ(r.tls.alpn, alone.tls.alpn);
        if (c.first[1].payload == kAppData) {
            EXPECT_EQ(r.tls.cipher_suites, alone.tls.cipher_suites);
        }
    }
}

TEST(TlsReassembly, DissectionMarksSegmentsCutByTheSnapshotLength) {
    using engine_test::cat;
    using Frame = engine_test::Bytes;
    const Frame payload(100, 'p');
    const Frame tcp = cat({engine_test::tcp_header(50000, 443), payload});
    const Frame v4 = cat({engine_test::eth_header(0x0800), engine_test::ipv4_header(6, 140), tcp});
    const Frame padded = cat({engine_test::eth_header(0x0800), engine_test::ipv4_header(6, 140), tcp, Frame(6)});
    const Frame no_total = cat({engine_test::eth_header(0x0800), engine_test::ipv4_header(6, 0), tcp});
    const Frame v6 = cat({engine_test::eth_header(0x86DD), engine_test::ipv6_header(6, 120), tcp});
    struct Case {
        const char* name;
        const Frame& frame;
        size_t captured;
        bool cut;
    } cases[] = {
        {"whole", v4, v4.size(), false},
        {"payload cut", v4, v4.size() - 1, true},
        {"only the headers", v4, 14 + 20 + 20, true},
        {"Ethernet padding", padded, padded.size(), false},
        {"IPv4 total length 0", no_total, 14 + 20 + 20 + 10, false},
        {"IPv6 whole", v6, v6.size(), false},
        {"IPv6 cut", v6, 14 + 40 + 20 + 50, true},
    };
    for (const Case& c : cases) {
        const NativeParsedPacket p = shipped().parse_packet_struct(c.frame.data(), c.captured, 1, false, 0);
        ASSERT_TRUE(p.has_tcp) << c.name;
        EXPECT_EQ(p.tcp_payload_cut, c.cut) << c.name;
    }
}

TEST(TlsReassembly, CapturesCutBySnapshotLengthGiveWholeValuesOrNone) {
    const std::pair<const char*, int64_t> captures[] = {{"tls12.pcap", 44770}, {"tls13.pcap", 44582}};
    for (const auto& [name, client_port] : captures) {
        const std::vector<NativeParsedPacket> uncut = read_capture(name);
        const Result whole = reassemble(uncut, "127.0.0.1", client_port);
        ASSERT_EQ(whole.tls.sni, "demo.example");
        for (size_t snaplen : {96, 128, 200, 300}) {
            SCOPED_TRACE(testing::Message() << name << " cut at " << snaplen);
            const std::vector<NativeParsedPacket> packets = read_capture(name, snaplen);
            for (size_t i = 0; i < packets.size(); ++i) {
                if (packets[i].has_tcp) {
                    EXPECT_EQ(packets[i].tcp_payload_cut, uncut[i].caplen > static_cast<int64_t>(snaplen)) << i;
                }
            }
            const Result r = reassemble(packets, "127.0.0.1", client_port);
            const NativeTLSInfo& t = r.tls;
            EXPECT_TRUE(t.sni.empty() || t.sni == whole.tls.sni) << t.sni;
            EXPECT_TRUE(t.alpn.empty() || t.alpn == whole.tls.alpn) << dump(t);
            EXPECT_TRUE(t.cipher_suites.empty() || t.cipher_suites == whole.tls.cipher_suites) << dump(t);
            EXPECT_TRUE(t.certificates.empty() || t.certificates == whole.tls.certificates) << dump(t);
        }
    }
}

TEST(TlsReassembly, CertificatesComeFromEachCertificateMessage) {
    // ServerHello-less flight: Certificate with three entries (the last one
    // empty), in one record split over segments.
    const Bytes entries = be(3, 3) + "abc" + be(5, 3) + "defgh" + be(0, 3);
    const Bytes certificate = Bytes(1, '\x0b') + be(3 + entries.size(), 3) + be(entries.size(), 3) + entries;
    const Bytes stream = record(22, certificate);
    std::vector<NativeParsedPacket> packets;
    for (const Bytes& piece : chunks(stream, 4)) packets.push_back(segment(false, piece));
    const Result r = reassemble(packets);
    ASSERT_TRUE(r.has_tls);
    EXPECT_EQ(r.tls.certificates, (std::vector<std::string>{"abc", "defgh", ""}));

    // A list length shorter than the message stops at the list's end.
    const Bytes short_list = Bytes(1, '\x0b') + be(3 + entries.size(), 3) + be(9, 3) + entries;
    EXPECT_EQ(reassemble({segment(false, record(22, short_list))}).tls.certificates,
              (std::vector<std::string>{"abc", "defgh"}));
    // An entry running past its message ends the list.
    const Bytes overrun = Bytes(1, '\x0b') + be(3 + 9, 3) + be(9, 3) + be(3, 3) + "abc" + be(200, 3);
    EXPECT_EQ(reassemble({segment(false, record(22, overrun))}).tls.certificates,
              (std::vector<std::string>{"abc"}));
    // Only a Certificate message holds certificates: a ServerKeyExchange of
    // the same shape before it in the record gives none.
    const Bytes key_exchange = Bytes(1, '\x0c') + certificate.substr(1);
    EXPECT_EQ(reassemble({segment(false, record(22, key_exchange + certificate))}).tls.certificates,
              (std::vector<std::string>{"abc", "defgh", ""}));
}

TEST(TlsReassembly, RunsOnlyForTlsFlows) {
    const std::vector<NativeParsedPacket> packets = {segment(true, kHelloA, 50000, 8443)};
    AggregatedFlowInfo info;
    info.tls.sni = "kept";
    // Ports 50000 and 8443, no TLS flag anywhere: untouched.
    reassemble_tls_stream(packets, "10.0.0.1", 50000, 8443, 6, shipped().engine, info);
    EXPECT_FALSE(info.tls_reassembled);
    EXPECT_EQ(info.tls.sni, "kept");
    // A UDP key is never reassembled.
    reassemble_tls_stream(packets, "10.0.0.1", 50000, 443, 17, shipped().engine, info);
    EXPECT_FALSE(info.tls_reassembled);
    // A TLS port, the aggregated flag or a packet's flag each call for it.
    for (int variant = 0; variant < 3; ++variant) {
        AggregatedFlowInfo i;
        std::vector<NativeParsedPacket> ps = packets;
        int64_t dport = 8443;
        if (variant == 0) dport = 993;
        if (variant == 1) i.has_tls = true;
        if (variant == 2) ps[0].has_tls = true;
        reassemble_tls_stream(ps, "10.0.0.1", 50000, dport, 6, shipped().engine, i);
        EXPECT_TRUE(i.tls_reassembled) << variant;
        EXPECT_EQ(i.tls.sni, "a.example") << variant;
    }
    // Each TLS port alone, on either side of the key: the ClientHello's first
    // segment is too short to be flagged as TLS, so only the port calls for it.
    for (int64_t port : {443, 465, 993, 995, 5061}) {
        for (bool port_is_source : {false, true}) {
            const int64_t client_port = port_is_source ? port : 50000;
            const int64_t server_port = port_is_source ? 50000 : port;
            std::vector<NativeParsedPacket> ps;
            for (const Bytes& piece : split_at(kHelloA, {3}))
                ps.push_back(segment(true, piece, client_port, server_port));
            AggregatedFlowInfo i;
            reassemble_tls_stream(ps, "10.0.0.1", client_port, server_port, 6, shipped().engine, i);
            EXPECT_TRUE(i.tls_reassembled) << port << (port_is_source ? " as source" : " as destination");
            EXPECT_EQ(i.tls.sni, "a.example") << port;
        }
    }
    // Nothing found: the packet-level TLS part stays as it was.
    AggregatedFlowInfo mid;
    mid.has_tls = true;
    mid.tls.content_type = 23;
    reassemble_tls_stream(std::vector<NativeParsedPacket>{segment(true, Bytes(40, '\x99'))}, "10.0.0.1", 50000, 443,
                          6, shipped().engine, mid);
    EXPECT_TRUE(mid.has_tls);
    EXPECT_FALSE(mid.tls_reassembled);
    EXPECT_EQ(mid.tls.content_type, 23);
}

}  // namespace
}  // namespace corvilan::flows
