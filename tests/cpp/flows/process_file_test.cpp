// The whole-file run over small generated captures.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/native_parser.h"
#include "filter/filter.h"
#include "flows/aggregation.h"
#include "flows/process_file.h"
#include "flows_test_util.h"
#include "reassembly_test_util.h"
#include "test_support.h"

namespace corvilan::flows {
namespace {

using engine_test::Bytes;
using flows_test::Endpoints;
using flows_test::Frame;
using flows_test::tcp_frame;
using flows_test::udp_frame;

constexpr uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10;

const NativeParser& shipped_parser() {
    static const NativeParser parser(std::string(CORVILAN_SOURCE_DIR) + "/python/corvilan/protocols");
    return parser;
}

class Capture {
public:
    explicit Capture(const std::vector<Frame>& frames, uint32_t link_type = 1)
        : path_(dir_.write("run.pcap", flows_test::pcap_bytes(frames, link_type))) {}

    ProcessStats operator()(NativeFlowManager& m, const ProcessConfig& cfg = {}, const char* filter = nullptr) const {
        std::unique_ptr<filter::NativeFilter> f;
        if (filter) f = std::make_unique<filter::NativeFilter>(filter);
        return process_file(path_, shipped_parser().engine, f.get(), cfg, m);
    }
    const std::string& path() const { return path_; }

private:
    test_support::ScratchDir dir_{"corvilan_flows"};
    std::string path_;
};

Bytes payload(size_t n, uint8_t fill = 'a') { return Bytes(n, fill); }

TEST(ProcessFile, RawFilterRejectsBeforeDissection) {
    std::vector<Frame> frames;
    Endpoints e;
    for (int i = 0; i < 10; ++i) {
        e.sport = static_cast<uint16_t>(5000 + i);
        frames.push_back({1.0 + i, udp_frame(e, payload(20))});
    }
    Capture run(frames);
    NativeFlowManager m;
    ProcessStats s = run(m, {}, "tcp");
    EXPECT_EQ(s.packets_processed, 10);
    EXPECT_EQ(s.packets_filtered, 10);
    EXPECT_EQ(s.flows_created, 0);
    EXPECT_EQ(s.errors, 0);

    NativeFlowManager all;
    s = run(all, {}, "");  // no root: everything passes
    EXPECT_EQ(s.packets_filtered, 0);
    EXPECT_EQ(s.flows_created, 10);
}

TEST(ProcessFile, DictionaryFilterKeepsOnlyMatchingPackets) {
    // A TLS handshake record on one connection, plain data on another: "tls"
    // cannot be decided on raw frames, so the run asks the layer dictionary.
    const Bytes tls_record = engine_test::hx("16 03 01 00 05 01 00 00 01 00");
    Endpoints tls{0x0a000001, 0x0a000002, 40000, 443};
    Endpoints plain{0x0a000001, 0x0a000002, 40001, 80};
    std::vector<Frame> frames = {
        {1.0, tcp_frame(tls, 1, PSH | ACK, tls_record)},
        {1.1, tcp_frame(plain, 1, PSH | ACK, payload(30))},
        {1.2, tcp_frame(plain, 31, PSH | ACK, payload(30))},
    };
    Capture run(frames);
    NativeFlowManager m;
    ProcessStats s = run(m, {}, "tls");
    EXPECT_EQ(s.packets_processed, 3);
    EXPECT_EQ(s.packets_filtered, 2);
    ASSERT_EQ(m.flow_count(), 1u);
    EXPECT_EQ(m.all_flows()[0]->key.dst_port, 443);

    NativeFlowManager negated;
    s = run(negated, {}, "not tls");
    EXPECT_EQ(s.packets_filtered, 1);
    ASSERT_EQ(negated.flow_count(), 1u);
    EXPECT_EQ(negated.all_flows()[0]->packets.size(), 2u);
}

TEST(ProcessFile, TcpDropRules) {
    const Bytes ts_option = engine_test::hx("01 01 08 0a 00 00 00 01 00 00 00 02");
    struct Case {
        const char* name;
        bool filter_ack, filter_rst;
        Bytes frame;
        bool dropped;
    } cases[] = {
        {"pure ACK", true, false, tcp_frame({}, 1, ACK), true},
        {"pure ACK kept without the rule", false, false, tcp_frame({}, 1, ACK), false},
        {"ACK with a timestamp option", true, false, tcp_frame({}, 1, ACK, {}, ts_option), false},
        {"ACK with PSH, no payload", true, false, tcp_frame({}, 1, ACK | PSH), false},
        {"ACK with payload", true, false, tcp_frame({}, 1, ACK, payload(5)), false},
        {"ACK with ECE", true, false, tcp_frame({}, 1, ACK | 0x40), false},
        {"RST+ACK", false, true, tcp_frame({}, 1, RST | ACK), true},
        {"RST kept without the rule", true, false, tcp_frame({}, 1, RST), false},
        {"SYN under both rules", true, true, tcp_frame({}, 1, SYN), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Capture run({{1.0, c.frame}});
        ProcessConfig cfg;
        cfg.filter_ack = c.filter_ack;
        cfg.filter_rst = c.filter_rst;
        NativeFlowManager m;
        ProcessStats s = run(m, cfg);
        EXPECT_EQ(s.packets_processed, 1);
        EXPECT_EQ(s.packets_filtered, c.dropped ? 1 : 0);
        EXPECT_EQ(m.flow_count(), c.dropped ? 0u : 1u);  // dropped before a flow is made
    }
}

TEST(ProcessFile, RetransmissionsCountedAndDroppedWhenConfigured) {
    Endpoints e;
    std::vector<Frame> frames = {
        {1.0, tcp_frame(e, 1000, SYN)},
        {1.1, tcp_frame(e.reversed(), 5000, SYN | ACK)},
        {1.2, tcp_frame(e, 1001, ACK)},
        {1.3, tcp_frame(e, 1001, PSH | ACK, payload(100))},
        {1.4, tcp_frame(e, 1001, PSH | ACK, payload(100))},  // sent again
        {1.5, tcp_frame(e, 1101, FIN | ACK)},
        {1.6, tcp_frame(e.reversed(), 5001, FIN | ACK)},
        {1.7, tcp_frame(e.reversed(), 5001, FIN | ACK)},  // the FIN again
    };
    Capture run(frames);
    for (bool drop : {true, false}) {
        SCOPED_TRACE(drop);
        ProcessConfig cfg;
        cfg.filter_retrans = drop;
        NativeFlowManager m;
        ProcessStats s = run(m, cfg);
        EXPECT_EQ(s.packets_processed, 8);
        EXPECT_EQ(s.packets_filtered, drop ? 2 : 0);
        ASSERT_EQ(m.flow_count(), 1u);
        const NativeFlow& f = *m.all_flows()[0];
        EXPECT_EQ(f.metrics.retrans_count, 2);
        EXPECT_EQ(f.packets.size(), drop ? 6u : 8u);
        EXPECT_EQ(f.tcp_state[0], 1);  // the opener stays at 1
        // A dropped FIN never reaches the state: the answering side stays
        // at 4 after its first FIN; kept, the second FIN moves it to 5.
        EXPECT_EQ(f.tcp_state[1], drop ? 4 : 5);
        EXPECT_EQ(f.key.src_port, 40000);
    }
}

TEST(ProcessFile, ReceiverSideLossKeepsTheOnlyCopy) {
    // The segment at 1101 never reached the capture point; its resend is
    // the only copy and stays with the default configuration.
    Endpoints e;
    std::vector<Frame> frames = {
        {1.0, tcp_frame(e, 1001, PSH | ACK, payload(100, 'a'))},
        {1.1, tcp_frame(e, 1201, PSH | ACK, payload(100, 'c'))},
        {1.2, tcp_frame(e, 1101, PSH | ACK, payload(100, 'b'))},
        {1.3, tcp_frame(e, 1101, PSH | ACK, payload(100, 'b'))},  // a true duplicate
    };
    Capture run(frames);
    NativeFlowManager m;
    ProcessStats s = run(m);
    EXPECT_EQ(s.packets_filtered, 1);
    const NativeFlow& f = *m.all_flows()[0];
    EXPECT_EQ(f.metrics.retrans_count, 2);
    ASSERT_EQ(f.packets.size(), 3u);
    EXPECT_EQ(f.packets[2].payload, std::string(100, 'b'));
}

TEST(ProcessFile, QuicShortHeadersFollowALongHeader) {
    Endpoints e{0x0a000001, 0x0a000002, 50000, 443};
    // RFC 9000 section 17.2: a Handshake packet (no decryption needed) with
    // an 8-byte destination connection ID.
    const Bytes dcid = engine_test::hx("01 02 03 04 05 06 07 08");
    Bytes long_hdr = engine_test::hx("e0 00000001 08");
    long_hdr.insert(long_hdr.end(), dcid.begin(), dcid.end());
    const Bytes rest = engine_test::hx("00 40 10");
    long_hdr.insert(long_hdr.end(), rest.begin(), rest.end());
    long_hdr.resize(long_hdr.size() + 16, 0);
    const Bytes server_cid = engine_test::hx("a1 a2 a3 a4 a5 a6 a7 a8");
    Bytes short_hdr = {0x61};  // header form 0, fixed bit 1, spin bit 1
    short_hdr.insert(short_hdr.end(), server_cid.begin(), server_cid.end());
    short_hdr.resize(40, 0x33);
    Bytes not_quic = short_hdr;
    not_quic[0] = 0x01;  // fixed bit clear
    // Ethernet padding plus a frame check sequence after the UDP payload.
    const Bytes trailer(10, 0x41);
    // The remainder counts the first byte: 8 bytes hold no 8-byte ID after
    // it, 9 bytes do.
    const Bytes eight = engine_test::hx("41 b1 b2 b3 b4 b5 b6 b7");
    const Bytes nine = engine_test::hx("41 c1 c2 c3 c4 c5 c6 c7 c8");

    std::vector<Frame> frames = {
        {1.0, udp_frame(e, short_hdr)},  // before any long header: nothing
        {1.1, udp_frame(e, long_hdr)},
        {1.2, udp_frame(e.reversed(), short_hdr, trailer)},
        {1.3, udp_frame(e, not_quic, trailer)},
        {1.4, udp_frame(e.reversed(), eight)},
        {1.5, udp_frame(e.reversed(), nine)},
    };
    Capture run(frames);
    NativeFlowManager m;
    run(m);
    ASSERT_EQ(m.flow_count(), 1u);
    const NativeFlow& f = *m.all_flows()[0];
    EXPECT_TRUE(f.is_quic);
    EXPECT_EQ(f.quic_dcid_len, 8);
    ASSERT_EQ(f.packets.size(), 6u);
    EXPECT_FALSE(f.packets[0].has_quic);
    EXPECT_TRUE(f.packets[1].has_quic && f.packets[1].quic.is_long_header);
    const NativeParsedPacket& s = f.packets[2];
    ASSERT_TRUE(s.has_quic);
    EXPECT_FALSE(s.quic.is_long_header);
    EXPECT_TRUE(s.quic.spin_bit);
    EXPECT_EQ(s.quic.dcid_len, 8);
    EXPECT_EQ(s.quic.dcid, std::string(server_cid.begin(), server_cid.end()));
    EXPECT_EQ(s.quic.packet_type_str, "1-RTT");
    EXPECT_FALSE(f.packets[3].has_quic);
    EXPECT_FALSE(f.packets[4].has_quic);
    ASSERT_TRUE(f.packets[5].has_quic);
    EXPECT_EQ(f.packets[5].quic.dcid, std::string(nine.begin() + 1, nine.end()));
    EXPECT_EQ(f.packets[5].quic.dcid_len, 8);
    // Every UDP packet keeps its whole frame.
    EXPECT_EQ(f.packets[2].udp_frame_bytes.size(), frames[2].bytes.size());
}

TEST(ProcessFile, MutatedFramesNeverFailTheRun) {
    // Frames of every kind the run treats specially, with bytes flipped and
    // ends cut: the run degrades, counts every record and never reads past
    // a frame (the sanitizer lane runs this too).
    Endpoints e{0x0a000001, 0x0a000002, 50000, 443};
    Bytes long_hdr = engine_test::hx("c0 00000001 08 0102030405060708 00 00 40 20");
    long_hdr.resize(long_hdr.size() + 40, 0x11);
    Bytes short_hdr = engine_test::hx("41 0102030405060708");
    short_hdr.resize(30, 0x22);
    const std::vector<Bytes> base = {
        tcp_frame(e, 1, SYN),
        tcp_frame(e.reversed(), 9, SYN | ACK),
        tcp_frame(e, 2, PSH | ACK, payload(60)),
        udp_frame(e, long_hdr),
        udp_frame(e.reversed(), short_hdr, Bytes(6, 0)),
        tcp_frame(e, 2, PSH | ACK, payload(60)),
    };
    uint32_t rng = 12345;
    auto next = [&rng] { return rng = rng * 1103515245u + 12345u; };
    test_support::ScratchDir dir("corvilan_flows");
    NativeFlowManager m;
    for (int round = 0; round < 300; ++round) {
        std::vector<Frame> frames;
        for (const Bytes& b : base) {
            Bytes f = b;
            for (int k = next() % 6; k > 0; --k) f[14 + next() % (f.size() - 14)] ^= static_cast<uint8_t>(next());
            if (next() % 4 == 0) f.resize(next() % f.size());
            frames.push_back({1.0 + round, f});
        }
        const std::string path = dir.write("m.pcap", flows_test::pcap_bytes(frames));
        ProcessConfig cfg;
        cfg.filter_retrans = round % 2 == 0;
        ProcessStats s = process_file(path, shipped_parser().engine, nullptr, cfg, m);
        ASSERT_EQ(s.packets_processed, static_cast<int64_t>(base.size()));
    }
}

TEST(ProcessFile, FramesWithoutFlowCountOnlyAsProcessed) {
    Bytes arp = engine_test::eth_header(0x0806);
    const Bytes body = engine_test::hx("0001 0800 06 04 0001 020000000001 0a000001 000000000000 0a000002");
    arp.insert(arp.end(), body.begin(), body.end());
    Capture run({{1.0, arp}, {1.1, engine_test::hx("00 01 02")}});
    NativeFlowManager m;
    ProcessStats s = run(m);
    EXPECT_EQ(s.packets_processed, 2);
    EXPECT_EQ(s.packets_filtered, 0);
    EXPECT_EQ(s.flows_created, 0);
}

TEST(ProcessFile, RecordLengthsStampThePacket) {
    // A frame cut by the snapshot length: bytes count by the wire length.
    Endpoints e;
    const Bytes frame = udp_frame(e, payload(20));
    Capture run({{1.0, frame, 1500}});
    NativeFlowManager m;
    run(m);
    ASSERT_EQ(m.flow_count(), 1u);
    const NativeFlow& f = *m.all_flows()[0];
    ASSERT_EQ(f.packets.size(), 1u);
    EXPECT_EQ(f.packets[0].caplen, static_cast<int64_t>(frame.size()));
    EXPECT_EQ(f.packets[0].wirelen, 1500);
    EXPECT_EQ(f.metrics.byte_count, 1500);
    EXPECT_DOUBLE_EQ(f.packets[0].timestamp, 1.0);
}

TEST(ProcessFile, RunsAccumulateInOneManager) {
    Endpoints e;
    Capture first(
        {{1.0, tcp_frame(e, 1, SYN)}, {1.1, tcp_frame(e, 2, PSH | ACK, payload(10))}, {1.2, tcp_frame(e, 12, ACK)}});
    Endpoints other{0x0a000003, 0x0a000004, 1, 2};
    Capture second({{2.0, udp_frame(other, payload(8))}});
    NativeFlowManager m;
    EXPECT_EQ(first(m).flows_created, 1);
    // The same file again: no new flow; its SYN and data are retransmissions.
    ProcessStats again = first(m);
    EXPECT_EQ(again.flows_created, 1);
    EXPECT_EQ(again.packets_filtered, 2);
    EXPECT_EQ(m.all_flows()[0]->metrics.retrans_count, 2);
    EXPECT_EQ(m.all_flows()[0]->packets.size(), 4u);
    EXPECT_EQ(second(m).flows_created, 2);

    // Retired flows count too: a UDP conversation idle past the timeout
    // starts a second flow.
    NativeFlowManagerConfig idle;
    idle.udp_timeout = 10.0;
    NativeFlowManager retiring(idle);
    Capture gap({{2.0, udp_frame(other, payload(8))}, {30.0, udp_frame(other, payload(8))}});
    EXPECT_EQ(gap(retiring).flows_created, 2);
    EXPECT_EQ(retiring.flow_count(), 1u);
}

// Two connections on the same addresses and ports, the second one's
// initial numbers below the first one's last (random ISNs do this half the
// time).
std::vector<Frame> reused_port_frames(bool second_connection) {
    Endpoints e;
    const uint32_t c1 = 3000000000u, s1 = 2500000000u, c2 = 2999000000u, s2 = 2499000000u;
    std::vector<Frame> frames = {
        {1.0, tcp_frame(e, c1, SYN)},
        {1.1, tcp_frame(e.reversed(), s1, SYN | ACK)},
        {1.2, tcp_frame(e, c1 + 1, PSH | ACK, payload(200))},
        {1.3, tcp_frame(e.reversed(), s1 + 1, PSH | ACK, payload(700))},
        {1.4, tcp_frame(e, c1 + 201, FIN | ACK)},
        {1.5, tcp_frame(e.reversed(), s1 + 701, FIN | ACK)},
    };
    if (!second_connection) return frames;
    const std::vector<Frame> second = {
        {300.0, tcp_frame(e, c2, SYN)},
        {300.1, tcp_frame(e.reversed(), s2, SYN | ACK)},
        {300.2, tcp_frame(e, c2 + 1, PSH | ACK, payload(300, 'b'))},
        {300.3, tcp_frame(e.reversed(), s2 + 1, PSH | ACK, payload(900, 'b'))},
        {300.4, tcp_frame(e, c2 + 301, ACK)},
        {300.5, tcp_frame(e.reversed(), s2 + 901, PSH | ACK, payload(400, 'b'))},
    };
    frames.insert(frames.end(), second.begin(), second.end());
    return frames;
}

TEST(ProcessFile, ReusedPortKeepsTheSecondConnection) {
    Capture run(reused_port_frames(true));
    NativeFlowManager m;
    ProcessStats s = run(m);
    EXPECT_EQ(s.packets_filtered, 0);
    ASSERT_EQ(m.flow_count(), 1u);
    const NativeFlow& f = *m.all_flows()[0];
    EXPECT_EQ(f.metrics.retrans_count, 0);
    ASSERT_EQ(f.packets.size(), 12u);
    size_t second_bytes = 0;
    for (size_t i = 6; i < 12; ++i) second_bytes += f.packets[i].payload.size();
    EXPECT_EQ(second_bytes, 1600u);

    // The same file again: every segment with data, SYN or FIN resends one
    // of the two connections; the bare ACK passes.
    ProcessStats again = run(m);
    EXPECT_EQ(again.packets_filtered, 11);
    EXPECT_EQ(f.metrics.retrans_count, 11);
    EXPECT_EQ(f.packets.size(), 13u);

    Capture one(reused_port_frames(false));
    NativeFlowManager single;
    EXPECT_EQ(one(single).packets_filtered, 0);
    EXPECT_EQ(one(single).packets_filtered, 6);
    EXPECT_EQ(single.all_flows()[0]->metrics.retrans_count, 6);
}

// Connection A, then B on the same ports with a SYN number inside A's
// range; B's first data segment is lost (`hole` 1), captured with 40 of its
// 100 bytes (`hole` 2) or whole (`hole` 0).
std::vector<Frame> connection_over_a_hole(int hole) {
    Endpoints e;
    e.dport = 443;
    const Endpoints r = e.reversed();
    std::vector<Frame> frames = {
        {1.0, tcp_frame(e, 1000, SYN)},
        {1.1, tcp_frame(r, 7000, SYN | ACK)},
        {1.2, tcp_frame(e, 1001, ACK)},
        {1.3, tcp_frame(e, 1001, PSH | ACK, payload(100))},
        {1.4, tcp_frame(e, 1101, FIN | ACK)},
        {1.5, tcp_frame(r, 7001, FIN | ACK)},
        {1.6, tcp_frame(e, 1102, ACK)},
        {2.0, tcp_frame(e, 1050, SYN)},
        {2.1, tcp_frame(r, 9000, SYN | ACK)},
        {2.2, tcp_frame(e, 1051, ACK)},
    };
    Bytes lost = tcp_frame(e, 1051, PSH | ACK, payload(100, 'b'));
    const uint32_t whole = static_cast<uint32_t>(lost.size());
    if (hole == 0) frames.push_back({2.3, lost});
    if (hole == 2) {
        lost.resize(whole - 60);
        frames.push_back({2.3, lost, whole});
    }
    frames.push_back({2.4, tcp_frame(e, 1151, PSH | ACK, payload(50, 'c'))});
    frames.push_back({2.5, tcp_frame(e, 1201, FIN | ACK)});
    frames.push_back({2.6, tcp_frame(r, 9001, FIN | ACK)});
    frames.push_back({2.7, tcp_frame(e, 1202, ACK)});
    return frames;
}

TEST(ProcessFile, RerunOfAConnectionOverALaterOnesHole) {
    // A rerun resumes A by its SYN: B's hole is no hole of A's, so none of
    // A's segments is an only copy. Only the four bare ACKs join again.
    const struct {
        const char* name;
        int hole;
        bool filter_retrans;
        int64_t retrans;  // counted by the rerun
        size_t added;     // packets the rerun adds
    } cases[] = {
        {"lost, dropped", 1, true, 10, 4},
        {"cut, dropped", 2, true, 11, 4},
        {"whole, dropped", 0, true, 11, 4},
        // Guards: kept, each resent segment is still counted once.
        {"lost, kept", 1, false, 10, 14},
        {"cut, kept", 2, false, 11, 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Capture run(connection_over_a_hole(c.hole));
        ProcessConfig cfg;
        cfg.filter_retrans = c.filter_retrans;
        NativeFlowManager m;
        EXPECT_EQ(run(m, cfg).packets_filtered, 0);
        ASSERT_EQ(m.flow_count(), 1u);
        const NativeFlow& f = *m.all_flows()[0];
        const size_t first = f.packets.size();
        EXPECT_EQ(f.metrics.retrans_count, 0);
        EXPECT_EQ(run(m, cfg).packets_filtered, c.filter_retrans ? c.retrans : 0);
        EXPECT_EQ(f.metrics.retrans_count, c.retrans);
        EXPECT_EQ(f.packets.size() - first, c.added);
    }
}

// `n` connections from one address and port to one other, each a SYN, two
// 100-byte segments and an RST, initial numbers 100,000 apart.
std::vector<Frame> many_connections(uint32_t n) {
    Endpoints e;
    std::vector<Frame> frames;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t isn = 1000 + i * 100000u;
        const double t = 1.0 + i;
        frames.push_back({t, tcp_frame(e, isn, SYN)});
        frames.push_back({t + 0.1, tcp_frame(e, isn + 1, PSH | ACK, payload(100))});
        frames.push_back({t + 0.2, tcp_frame(e, isn + 101, PSH | ACK, payload(100))});
        frames.push_back({t + 0.3, tcp_frame(e, isn + 201, RST | ACK)});
    }
    return frames;
}

TEST(ProcessFile, RerunOfAPairCarryingManyConnections) {
    ProcessConfig keep_rst;
    keep_rst.filter_rst = false;
    // Again on the same manager: each SYN and both data segments resend a
    // known connection; the RST carries nothing and is kept.
    const struct {
        uint32_t connections;
        int64_t retrans;
        size_t held;
    } cases[] = {{8, 24, 40}, {9, 27, 45}, {1000, 3000, 5000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.connections);
        Capture run(many_connections(c.connections));
        NativeFlowManager m;
        EXPECT_EQ(run(m, keep_rst).packets_filtered, 0);
        ASSERT_EQ(m.flow_count(), 1u);
        const NativeFlow& f = *m.all_flows()[0];
        EXPECT_EQ(f.packets.size(), 4u * c.connections);
        EXPECT_EQ(f.metrics.retrans_count, 0);
        EXPECT_EQ(run(m, keep_rst).packets_filtered, c.retrans);
        EXPECT_EQ(f.metrics.retrans_count, c.retrans);
        EXPECT_EQ(f.packets.size(), c.held);
    }
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A client segment to port 443 whose IPv4 total length is 0 (taken from the
// frame, as offloaded segments are captured) when `no_total_length`.
Bytes tls_client_frame(uint32_t seq, const std::string& data, bool no_total_length) {
    Endpoints e;
    e.dport = 443;
    Bytes f = tcp_frame(e, seq, PSH | ACK, bytes_of(data));
    if (no_total_length) f[16] = f[17] = 0;
    return f;
}

// The IPv4 packet of tls_client_frame carried in GRE (RFC 2784) over an
// outer IPv4 whose total length is 0 when `outer_no_total_length`, then
// `padding` bytes after the outer packet.
Bytes gre_client_frame(uint32_t seq, const std::string& data, bool outer_no_total_length, bool inner_no_total_length,
                       size_t padding = 0) {
    const Bytes inner = tls_client_frame(seq, data, inner_no_total_length);
    const Bytes gre = engine_test::hx("0000 0800");
    const auto outer_len = static_cast<uint16_t>(20 + gre.size() + inner.size() - 14);
    Bytes f = engine_test::eth_header(0x0800);
    const Bytes outer = engine_test::ipv4_header(47, outer_no_total_length ? 0 : outer_len);
    f.insert(f.end(), outer.begin(), outer.end());
    f.insert(f.end(), gre.begin(), gre.end());
    f.insert(f.end(), inner.begin() + 14, inner.end());
    f.insert(f.end(), padding, 0);
    return f;
}

// Whether the record's original length can show a cut that the IP length
// does not, through the run and the aggregation of its one flow.
TEST(ProcessFile, OriginalLengthShowsACutTheIpLengthCannot) {
    namespace rt = reassembly_test;
    const std::string bare = rt::record(22, rt::client_hello("", {}));
    const std::string named = rt::record(22, rt::client_hello("named.example", {}));
    const size_t head = 14 + 20 + 20;
    const size_t gre_head = 14 + 20 + 4 + 20 + 20;
    struct Case {
        const char* name;
        std::vector<Frame> frames;
        std::string sni;
    } cases[] = {
        // The snapshot length kept only the second record's header: the next
        // segment's bytes must not be read as its body.
        {"total length 0, cut",
         {{1.0, tls_client_frame(1, bare + named.substr(0, 5), true),
           static_cast<uint32_t>(head + bare.size() + named.size())},
          {1.1, tls_client_frame(1 + bare.size() + named.size(), named.substr(5), false)}},
         ""},
        {"total length 0, whole",
         {{1.0, tls_client_frame(1, named.substr(0, 30), true)},
          {1.1, tls_client_frame(31, named.substr(30), true)}},
         "named.example"},
        // A frame check sequence counted in the original length only.
        {"announced length, whole",
         {{1.0, tls_client_frame(1, named.substr(0, 30), false), static_cast<uint32_t>(head + 30 + 4)},
          {1.1, tls_client_frame(31, named.substr(30), false),
           static_cast<uint32_t>(head + named.size() - 30 + 4)}},
         "named.example"},
        // As the first row, one byte lost after the captured ones: already a
        // cut.
        {"total length 0, cut by one byte",
         {{1.0, tls_client_frame(1, bare + named.substr(0, 5), true),
           static_cast<uint32_t>(head + bare.size() + 5 + 1)},
          {1.1, tls_client_frame(1 + bare.size() + 5 + 1, named.substr(5), false)}},
         ""},
        // The outer packet's announced end, before the padding, ends the
        // inner segment short of the frame's last byte: the original length,
        // larger than the frame, tells nothing of that segment.
        {"inner total length 0 over GRE, padding after the outer packet",
         {{1.0, gre_client_frame(1, named.substr(0, 30), false, true, 6),
           static_cast<uint32_t>(gre_head + 30 + 6 + 16)},
          {1.1, gre_client_frame(31, named.substr(30), false, true, 6),
           static_cast<uint32_t>(gre_head + named.size() - 30 + 6 + 16)}},
         "named.example"},
        // The inner packet announces its length and is whole: the outer one's
        // total length 0 does not decide for it.
        {"outer total length 0 over GRE, inner announced",
         {{1.0, gre_client_frame(1, named.substr(0, 30), true, false), static_cast<uint32_t>(gre_head + 30 + 4)},
          {1.1, gre_client_frame(31, named.substr(30), true, false),
           static_cast<uint32_t>(gre_head + named.size() - 30 + 4)}},
         "named.example"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Capture run(c.frames);
        NativeFlowManager m;
        run(m);
        ASSERT_EQ(m.flow_count(), 1u);
        const AggregatedFlowInfo info = aggregate_flow(*m.all_flows()[0], shipped_parser().engine);
        EXPECT_TRUE(info.has_tls);
        EXPECT_EQ(info.tls.sni, c.sni);
    }
}

TEST(ProcessFile, OpenErrorsPropagateAndKeepEarlierFlows) {
    Capture ok({{1.0, tcp_frame({}, 1, SYN)}});
    NativeFlowManager m;
    ok(m);
    test_support::ScratchDir dir("corvilan_flows");
    const std::string not_capture = dir.write("text.pcap", "this is not a capture file at all");
    for (const std::string& path : {dir.path("missing.pcap"), dir.dir(), not_capture}) {
        SCOPED_TRACE(path);
        EXPECT_THROW(process_file(path, shipped_parser().engine, nullptr, {}, m), std::runtime_error);
        EXPECT_EQ(m.flow_count(), 1u);
    }
    try {
        process_file(dir.path("missing.pcap"), shipped_parser().engine, nullptr, {}, m);
    } catch (const std::runtime_error& err) {
        EXPECT_EQ(std::string(err.what()), "Cannot open file: " + dir.path("missing.pcap"));
    }
}

struct Interrupted {};

TEST(ProcessFile, InterruptionCheckedBetweenRecords) {
    // 20,000 UDP records over 100 conversations: asked after every 8,192.
    std::vector<Frame> frames;
    Endpoints e;
    for (int i = 0; i < 20000; ++i) {
        e.sport = static_cast<uint16_t>(5000 + i % 100);
        frames.push_back({1.0 + i * 0.001, udp_frame(e, payload(10 + i % 7))});
    }
    Capture run(frames);
    auto held = [](const NativeFlowManager& m) {
        int64_t total = 0;
        for (const auto& f : m.all_flows()) {
            int64_t bytes = 0;
            for (const NativeParsedPacket& p : f->packets) bytes += p.wirelen;
            EXPECT_EQ(f->metrics.packet_count, static_cast<int64_t>(f->packets.size()));
            EXPECT_EQ(f->seq_packet_lengths.size(), f->packets.size());
            EXPECT_EQ(f->metrics.byte_count, bytes);
            total += f->metrics.packet_count;
        }
        return total;
    };

    NativeFlowManager m;
    int asked = 0;
    ProcessStats s = process_file(run.path(), shipped_parser().engine, nullptr, {}, m, [&asked] { ++asked; });
    EXPECT_EQ(s.packets_processed, 20000);
    EXPECT_EQ(asked, 2);

    // A check that throws ends the run at once: the records before it are
    // whole packets in their flows, and the manager takes the next run.
    NativeFlowManager stopped;
    EXPECT_THROW(process_file(run.path(), shipped_parser().engine, nullptr, {}, stopped, [] { throw Interrupted{}; }),
                 Interrupted);
    EXPECT_EQ(held(stopped), 8192);
    EXPECT_EQ(process_file(run.path(), shipped_parser().engine, nullptr, {}, stopped).packets_processed, 20000);
    EXPECT_EQ(held(stopped), 8192 + 20000);
}

TEST(ProcessFile, TruncatedLastRecordEndsTheRun) {
    Endpoints e;
    std::string bytes = flows_test::pcap_bytes({{1.0, tcp_frame(e, 1, SYN)}, {1.1, tcp_frame(e, 2, ACK, payload(50))}});
    bytes.resize(bytes.size() - 20);
    test_support::ScratchDir dir("corvilan_flows");
    NativeFlowManager m;
    ProcessStats s = process_file(dir.write("cut.pcap", bytes), shipped_parser().engine, nullptr, {}, m);
    EXPECT_EQ(s.packets_processed, 1);
}

TEST(ProcessFile, QuicConnectionIdLengthAndOneBytePayloads) {
    Endpoints e{0x0a000001, 0x0a000002, 50000, 443};
    // Handshake packets (RFC 9000 section 17.2), one with an 8-byte and one
    // with an empty destination connection ID.
    Bytes with_id = engine_test::hx("e0 00000001 08 01 02 03 04 05 06 07 08 00 40 10");
    with_id.resize(with_id.size() + 16, 0);
    Bytes without_id = engine_test::hx("e0 00000001 00 00 40 10");
    without_id.resize(without_id.size() + 16, 0);
    const Bytes nine = engine_test::hx("41 c1 c2 c3 c4 c5 c6 c7 c8");
    // Ethernet padding after a one-byte payload is no connection ID.
    const Bytes trailer(20, 0x41);
    Capture run({
        {1.0, udp_frame(e, with_id)},
        {1.1, udp_frame(e, without_id)},  // an empty ID leaves the length as it was
        {1.2, udp_frame(e.reversed(), nine)},
        {1.3, udp_frame(e.reversed(), Bytes(1, 0x41), trailer)},
    });
    NativeFlowManager m;
    run(m);
    ASSERT_EQ(m.flow_count(), 1u);
    const NativeFlow& f = *m.all_flows()[0];
    EXPECT_EQ(f.quic_dcid_len, 8);
    ASSERT_EQ(f.packets.size(), 4u);
    ASSERT_TRUE(f.packets[1].has_quic && f.packets[1].quic.is_long_header);
    EXPECT_EQ(f.packets[1].quic.dcid_len, 0);
    ASSERT_TRUE(f.packets[2].has_quic);
    EXPECT_EQ(f.packets[2].quic.dcid, std::string(nine.begin() + 1, nine.end()));
    EXPECT_FALSE(f.packets[3].has_quic);
}

}  // namespace
}  // namespace corvilan::flows
