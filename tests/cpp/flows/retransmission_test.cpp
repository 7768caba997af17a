// The retransmission check, segment by segment in one direction.
#include <gtest/gtest.h>

#include <vector>

#include "flows/tcp_retransmission.h"
#include "flows_test_util.h"

namespace corvilan::flows {
namespace {

// Flag bits as they sit in the TCP header. SYN and FIN each take one sequence number: in "SYN
// counts one" a SYN at 1000 with no data leaves the expected number at 1001.
constexpr int64_t SYN = 0x02, FIN = 0x01, ACK = 0x10, PSH = 0x08;

// One segment of the tested direction: its sequence number, application byte count, flags, and the
// verdict check_retransmission must return for it.
struct Seg {
    int64_t seq;
    int64_t app_len;
    int64_t flags;
    Retransmission expect;
};

// One scenario run on a fresh flow in direction 1. The end state is checked through the
// retransmission count, the stored expected number and the skipped ranges left.
struct Case {
    const char* name;
    std::vector<Seg> segs;
    int64_t retrans;     // retrans_count at the end
    int64_t next;        // expected number at the end, -1 when none stored
    size_t skipped = 0;  // skipped ranges left
};

// N: new data, or a segment that moves nothing, such as a bare ACK or a zero-length keep-alive.
constexpr auto N = Retransmission::none;
// R: bytes already seen in this direction. Each R adds one to retrans_count.
constexpr auto R = Retransmission::retransmitted;
// K: a resend that fills a skipped hole, so these bytes arrive only in this copy. It still adds to
// retrans_count: "resend of skipped bytes kept" ends with a count of 1.
constexpr auto K = Retransmission::only_copy;

// Wrap-around cases check modulo 2^32 arithmetic. In "wrap-around", 0xFFFFFFF0 + 32 gives an
// expected number of 0x10.
TEST(Retransmission, Cases) {
    // clang-format off
    const Case cases[] = {
        {"in order", {{100, 10, PSH | ACK, N}, {110, 10, PSH | ACK, N}}, 0, 120},
        {"same segment twice", {{100, 10, PSH | ACK, N}, {100, 10, PSH | ACK, R}}, 1, 110},
        {"overlap extending past the expected number", {{100, 10, ACK, N}, {105, 10, ACK, N}}, 0, 115},
        {"overlap ending at the expected number", {{100, 10, ACK, N}, {105, 5, ACK, R}}, 1, 110},
        {"wrap-around", {{0xFFFFFFE0, 16, ACK, N}, {0xFFFFFFF0, 32, ACK, N}, {0xFFFFFFF0, 32, ACK, R}}, 1, 0x10},
        {"keep-alive of one byte", {{100, 10, ACK, N}, {109, 1, ACK, N}, {109, 0, ACK, N}}, 0, 110},
        {"keep-alive with FIN is a retransmission", {{100, 10, ACK, N}, {109, 0, FIN | ACK, R}}, 1, 110},
        {"SYN counts one", {{1000, 0, SYN, N}, {1000, 0, SYN, R}, {1001, 0, ACK, N}}, 1, 1001},
        {"FIN counts one", {{100, 5, FIN | ACK, N}, {105, 0, FIN | ACK, R}}, 1, 106},
        {"bare ACKs touch nothing", {{100, 0, ACK, N}, {50, 0, ACK, N}}, 0, -1},
        // Receiver side: a lost segment's resend is its only copy.
        {"resend of skipped bytes kept", {{100, 10, ACK, N}, {120, 10, ACK, N}, {110, 10, ACK, K}}, 1, 130, 0},
        {"second resend of them dropped",
         {{100, 10, ACK, N}, {120, 10, ACK, N}, {110, 10, ACK, K}, {110, 10, ACK, R}}, 2, 130, 0},
        {"partial resend leaves the rest skipped", {{100, 10, ACK, N}, {130, 10, ACK, N}, {110, 5, ACK, K}}, 1, 140, 1},
        {"new data closes the gap", {{100, 10, ACK, N}, {120, 10, ACK, N}, {105, 30, ACK, N}, {110, 5, ACK, R}}, 1,
         135, 0},
        {"gap across the wrap", {{0xFFFFFFF0, 8, ACK, N}, {8, 8, ACK, N}, {0xFFFFFFF8, 16, ACK, K}}, 1, 16, 0},
        // Port reuse: a SYN of a new number starts the direction over, even
        // below the numbers the last connection reached.
        {"reused port, lower numbers", {{3000000000, 0, SYN, N}, {3000000001, 200, ACK, N}, {3000000201, 0, FIN, N},
                                        {2999000000, 0, SYN, N}, {2999000001, 300, ACK, N},
                                        {2999000301, 400, ACK, N}}, 0, 2999000701},
        {"resent SYN of the second connection", {{5000, 10, ACK, N}, {1000, 0, SYN, N}, {1000, 0, SYN, R}}, 1, 1001},
        {"new SYN forgets the skipped ranges", {{100, 10, ACK, N}, {120, 10, ACK, N}, {7000, 0, SYN, N}}, 0, 7001, 0},
        // A known SYN resumes where its connection got to, then is checked.
        {"first connection's SYN again", {{1000, 0, SYN, N}, {1001, 50, ACK, N}, {500, 0, SYN, N}, {501, 5, ACK, N},
                                          {1000, 0, SYN, R}, {1001, 50, ACK, R}, {1051, 1, FIN, N},
                                          {500, 0, SYN, R}, {501, 5, ACK, R}}, 4, 506},
        // The skipped ranges are the current connection's holes.
        {"resent SYN keeps the skipped ranges", {{1000, 0, SYN, N}, {1001, 10, ACK, N}, {1021, 10, ACK, N},
                                                 {1000, 0, SYN, R}, {1011, 10, ACK, K}}, 2, 1031, 0},
        {"an earlier connection's SYN drops them", {{1000, 0, SYN, N}, {1001, 50, ACK, N}, {500, 0, SYN, N},
                                                    {501, 10, ACK, N}, {521, 10, ACK, N}, {1000, 0, SYN, R}},
         1, 1051, 0},
        {"eight connections remembered", {{100, 0, SYN, N}, {200, 0, SYN, N}, {300, 0, SYN, N}, {400, 0, SYN, N},
                                          {500, 0, SYN, N}, {600, 0, SYN, N}, {700, 0, SYN, N}, {800, 0, SYN, N},
                                          {100, 0, SYN, R}}, 1, 101},
        {"every SYN number remembered", {{100, 0, SYN, N}, {200, 0, SYN, N}, {300, 0, SYN, N}, {400, 0, SYN, N},
                                         {500, 0, SYN, N}, {600, 0, SYN, N}, {700, 0, SYN, N}, {800, 0, SYN, N},
                                         {900, 0, SYN, N}, {200, 0, SYN, R}, {100, 0, SYN, R}}, 2, 101},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new flow for each case, so no case sees another's state. The packet is reused because
        // only seq, app_len and flags are read between segments.
        NativeFlow f;
        NativeParsedPacket pkt;
        for (size_t i = 0; i < c.segs.size(); ++i) {
            const Seg& s = c.segs[i];
            pkt.tcp.seq = s.seq;
            pkt.app_len = s.app_len;
            pkt.tcp.flags = s.flags;
            // The third argument picks the direction whose expected number and skipped ranges are
            // read and updated.
            EXPECT_EQ(check_retransmission(f, pkt, 1), s.expect) << "segment " << i;
        }
        EXPECT_EQ(f.metrics.retrans_count, c.retrans);
        // find returns a pointer to the stored value, or null when nothing is stored for the
        // direction.
        const uint32_t* next = f.tcp_next_seq.find(1);
        if (c.next < 0) {
            EXPECT_EQ(next, nullptr);
        } else {
            ASSERT_NE(next, nullptr);
            EXPECT_EQ(*next, static_cast<uint32_t>(c.next));
        }
        // The cases build skipped ranges only in direction 1 and read them at index 0.
        EXPECT_EQ(f.tcp_skipped[0].ranges.size(), c.skipped);
        EXPECT_FALSE(f.tcp_next_seq.find(-1));  // the other direction untouched
    }
}

// The same segment is sent in direction 1 once and in direction -1 twice. Each direction treats
// its first copy as new, and only the second copy in -1 is a retransmission, so both end at 110.
TEST(Retransmission, DirectionsAreIndependent) {
    NativeFlow f;
    NativeParsedPacket pkt;
    pkt.tcp.flags = ACK;
    pkt.app_len = 10;
    pkt.tcp.seq = 100;
    EXPECT_EQ(check_retransmission(f, pkt, 1), N);
    EXPECT_EQ(check_retransmission(f, pkt, -1), N);
    EXPECT_EQ(check_retransmission(f, pkt, -1), R);
    EXPECT_EQ(*f.tcp_next_seq.find(1), 110u);
    EXPECT_EQ(*f.tcp_next_seq.find(-1), 110u);
}

// Forty ranges [i*100, i*100+10) are added while kMaxRanges of them are kept. The first kept range
// starts at 800, so 8 were dropped and 32 remain. Range [0,10) is gone, and 3905 lies inside the
// last range [3900,3910).
TEST(SkippedRanges, KeepsTheNewest32) {
    SkippedRanges s;
    for (uint32_t i = 0; i < 40; ++i) s.add(i * 100, i * 100 + 10);
    ASSERT_EQ(s.ranges.size(), SkippedRanges::kMaxRanges);
    EXPECT_EQ(s.ranges.front().start, 800u);
    EXPECT_FALSE(s.overlaps(0, 10));
    EXPECT_TRUE(s.overlaps(3905, 3906));
}

// Each case cuts a single range [100,200). The ranges are end-exclusive, so the cuts 0..100 and
// 200..300 only touch it and leave it whole.
TEST(SkippedRanges, RemoveSplitsAndTrims) {
    struct Case {
        uint32_t cut_start, cut_end;
        std::vector<std::pair<uint32_t, uint32_t>> left;
    } cases[] = {
        {100, 200, {}},
        {50, 250, {}},
        {120, 130, {{100, 120}, {130, 200}}},
        {50, 150, {{150, 200}}},
        {150, 300, {{100, 150}}},
        {200, 300, {{100, 200}}},
        {0, 100, {{100, 200}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cut_start << ".." << c.cut_end);
        SkippedRanges s;
        s.add(100, 200);
        // overlaps must be true exactly when the cut changes the range. Only a result of the
        // untouched [100,200) means no overlap.
        EXPECT_EQ(s.overlaps(c.cut_start, c.cut_end), c.left.size() != 1 || c.left[0] != std::make_pair(100u, 200u));
        s.remove(c.cut_start, c.cut_end);
        std::vector<std::pair<uint32_t, uint32_t>> got;
        for (const auto& r : s.ranges) got.emplace_back(r.start, r.end);
        EXPECT_EQ(got, c.left);
    }
}

}  // namespace
}  // namespace corvilan::flows
