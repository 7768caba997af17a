// ArrayStats on small hand-checked sequences; numpy agreement on random data
// is checked from Python.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "flows/flow.h"
#include "flows/stats.h"

using namespace corvilan::flows;

namespace {

// NaN and infinities check how the statistics behave on non-finite input.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Runs the pointer-and-count form of compute over a vector.
ArrayStats of(const std::vector<double>& v) { return ArrayStats::compute(v.data(), v.size()); }

// NaN-aware equality: the expected NaN must come out NaN.
void expect_value(double expected, double got, const std::string& what) {
    // NaN never compares equal, so EXPECT_DOUBLE_EQ would fail on an expected NaN. A NaN result is
    // tested with isnan instead.
    if (std::isnan(expected))
        EXPECT_TRUE(std::isnan(got)) << what << " = " << got;
    else
        EXPECT_DOUBLE_EQ(expected, got) << what;
}

// The overall values are taken over magnitudes. With {3, -4, 0} the mean is (3+4+0)/3 = 7/3, lo is
// 0 and hi is 4. The variance divides by n: 25/3 - 49/9 = 26/9.
struct Case {
    const char* name;
    std::vector<double> values;
    // mean, std, var, lo, hi, median, total
    double overall[7];
    // up mean, std, lo, hi, total; down the same
    double up[5];
    double dn[5];
    // n counts every value, zeros included; n_up and n_dn count only their own group.
    int64_t n, n_up, n_dn;
};

// "even with both directions" {-1, 10, -7, 2}: the magnitudes sorted are 1, 2, 7, 10, giving
// median 4.5. Up {10, 2} has mean 6 and std 4; down {1, 7} has mean 4 and std 3.
const Case kCases[] = {
    {"empty", {}, {0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, 0, 0, 0},
    {"signed with zero", {3, -4, 0}, {7.0 / 3, std::sqrt(26.0 / 9), 26.0 / 9, 0, 4, 3, 7},
     {3, 0, 3, 3, 3}, {4, 0, 4, 4, 4}, 3, 1, 1},
    {"even count", {1, 2, 3, 4}, {2.5, std::sqrt(1.25), 1.25, 1, 4, 2.5, 10},
     {2.5, std::sqrt(1.25), 1, 4, 10}, {0, 0, 0, 0, 0}, 4, 4, 0},
    {"odd unsorted", {4, 1, 3}, {8.0 / 3, std::sqrt(14.0 / 9), 14.0 / 9, 1, 4, 3, 8},
     {8.0 / 3, std::sqrt(14.0 / 9), 1, 4, 8}, {0, 0, 0, 0, 0}, 3, 3, 0},
    {"all down", {-2, -2}, {2, 0, 0, 2, 2, 2, 4}, {0, 0, 0, 0, 0}, {2, 0, 2, 2, 4}, 2, 0, 2},
    {"single", {5}, {5, 0, 0, 5, 5, 5, 5}, {5, 0, 5, 5, 5}, {0, 0, 0, 0, 0}, 1, 1, 0},
    {"zeros only", {0, 0}, {0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, 2, 0, 0},
    {"even with both directions", {-1, 10, -7, 2}, {5, std::sqrt(13.5), 13.5, 1, 10, 4.5, 20},
     {6, 4, 2, 10, 12}, {4, 3, 1, 7, 8}, 4, 2, 2},
    // NaN joins no group and poisons the sums; the selection is skipped.
    {"nan", {1, kNaN, -3}, {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN}, {1, 0, 1, 1, 1},
     {3, 0, 3, 3, 3}, 3, 1, 1},
    {"nan first", {kNaN, 2}, {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN}, {2, 0, 2, 2, 2},
     {0, 0, 0, 0, 0}, 2, 1, 0},
    // inf - inf in the variance formula is NaN, as numpy's is.
    {"infinities", {kInf, -kInf, 1}, {kInf, kNaN, kNaN, 1, kInf, kInf, kInf},
     {kInf, kNaN, 1, kInf, kInf}, {kInf, 0, kInf, kInf, kInf}, 3, 2, 1},
    {"two up infinities", {kInf, kInf}, {kInf, kNaN, kNaN, kInf, kInf, kInf, kInf},
     {kInf, kNaN, kInf, kInf, kInf}, {0, 0, 0, 0, 0}, 2, 2, 0},
    // A common offset far above the spread: the variance is the spread's.
    {"large offset", {1e9 + 1, 1e9 + 2, 1e9 + 3},
     {1e9 + 2, std::sqrt(2.0 / 3), 2.0 / 3, 1e9 + 1, 1e9 + 3, 1e9 + 2, 3e9 + 6},
     {1e9 + 2, std::sqrt(2.0 / 3), 1e9 + 1, 1e9 + 3, 3e9 + 6}, {0, 0, 0, 0, 0}, 3, 3, 0},
    // -0.0 has no direction.
    {"negative zero", {-0.0, 2}, {1, 1, 1, 0, 2, 1, 2}, {2, 0, 2, 2, 2}, {0, 0, 0, 0, 0}, 2, 1, 0},
};

TEST(ArrayStats, Cases) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ArrayStats s = of(c.values);
        // The fields are gathered in the same order as the Case arrays, so one loop can compare
        // them by index.
        const double overall[7] = {s.mean, s.std_val, s.var, s.lo, s.hi, s.median, s.total};
        const double up[5] = {s.up_mean, s.up_std, s.up_lo, s.up_hi, s.up_total};
        const double dn[5] = {s.dn_mean, s.dn_std, s.dn_lo, s.dn_hi, s.dn_total};
        const char* names[7] = {"mean", "std", "var", "lo", "hi", "median", "total"};
        const char* group_names[5] = {"mean", "std", "lo", "hi", "total"};
        for (int i = 0; i < 7; ++i) expect_value(c.overall[i], overall[i], names[i]);
        for (int i = 0; i < 5; ++i) {
            expect_value(c.up[i], up[i], std::string("up ") + group_names[i]);
            expect_value(c.dn[i], dn[i], std::string("dn ") + group_names[i]);
        }
        EXPECT_EQ(s.n, c.n);
        EXPECT_EQ(s.n_up, c.n_up);
        EXPECT_EQ(s.n_dn, c.n_dn);
    }
}

// INT64_MIN has magnitude 2^63, which an int64 cannot hold but a double holds exactly. INT64_MAX
// rounds to 2^63 as a double, so hi and the median of {2^63, 2^63, 0} are both 2^63.
TEST(ArrayStats, IntegersConvertAndExtremesHoldTheirMagnitude) {
    std::vector<int64_t> v = {INT64_MIN, INT64_MAX, 0};
    ArrayStats s = ArrayStats::compute(v);
    EXPECT_EQ(s.n_up, 1);
    EXPECT_EQ(s.n_dn, 1);
    EXPECT_DOUBLE_EQ(s.dn_hi, 9223372036854775808.0);
    EXPECT_DOUBLE_EQ(s.hi, 9223372036854775808.0);
    EXPECT_DOUBLE_EQ(s.lo, 0.0);
    EXPECT_DOUBLE_EQ(s.median, 9223372036854775808.0);
    EXPECT_EQ(ArrayStats::compute(std::vector<int64_t>{}).n, 0);
    // The integer form must match the double case "signed with zero".
    ArrayStats same = ArrayStats::compute(std::vector<int64_t>{3, -4, 0});
    EXPECT_DOUBLE_EQ(same.mean, 7.0 / 3);
    EXPECT_DOUBLE_EQ(same.median, 3.0);
}

// Equal values far from zero: no rounding may leave a negative variance (it
// would be read as 0) or a NaN standard deviation.
TEST(ArrayStats, RoundedNegativeVarianceIsZero) {
    // Seven equal values give a true variance of 0. A square root of a rounded negative variance
    // would be NaN.
    std::vector<double> v(7, 1e8 + 0.1);
    ArrayStats s = of(v);
    EXPECT_GE(s.var, 0.0);
    EXPECT_GE(s.up_std, 0.0);
    EXPECT_FALSE(std::isnan(s.std_val));
    EXPECT_FALSE(std::isnan(s.up_std));
}

// The median by selection agrees with the median of a sorted copy.
TEST(ArrayStats, MedianMatchesSortedMiddle) {
    // A fixed-seed xorshift64 generator, so every run tests the same sequences.
    uint64_t state = 88172645463325252ull;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (size_t n = 1; n < 60; ++n) {
        std::vector<double> v(n);
        // Integers in -20..20, so duplicates, zeros and negatives are common, and even counts
        // force the averaged middle.
        for (double& x : v) x = static_cast<double>(static_cast<int64_t>(next() % 41) - 20);
        std::vector<double> mags;
        // The median is taken over magnitudes, so the reference sorts absolute values.
        for (double x : v) mags.push_back(std::fabs(x));
        std::sort(mags.begin(), mags.end());
        // For n = 4 with sorted magnitudes {1, 2, 7, 10}, the median is 0.5 * (2 + 7) = 4.5.
        double expected = n % 2 ? mags[n / 2] : 0.5 * (mags[n / 2 - 1] + mags[n / 2]);
        EXPECT_DOUBLE_EQ(of(v).median, expected) << "n " << n;
    }
}

TEST(ArrayStats, RowFollowsTheDictionaryColumns) {
    ArrayStats s = of({3, -4, 0});
    double row[kStatsColumns];
    // stats_row writes kStatsColumns values in the order of kStatsKeys. For {3, -4, 0}, range is 4
    // - 0 = 4.
    stats_row(s, row);
    EXPECT_STREQ(kStatsKeys[0], "mean");
    EXPECT_STREQ(kStatsKeys[5], "range");
    EXPECT_STREQ(kStatsKeys[20], "count");
    // Every index listed in kStatsCountColumns names a column whose key contains "count".
    for (size_t c : kStatsCountColumns) EXPECT_NE(std::string(kStatsKeys[c]).find("count"), std::string::npos);
    EXPECT_DOUBLE_EQ(row[5], 4.0);   // range = hi - lo
    EXPECT_DOUBLE_EQ(row[6], 3.0);   // median
    EXPECT_DOUBLE_EQ(row[13], 1.0);  // up_count
    EXPECT_DOUBLE_EQ(row[14], 4.0);  // down_mean
    EXPECT_DOUBLE_EQ(row[19], 1.0);  // down_count
    EXPECT_DOUBLE_EQ(row[20], 3.0);  // count
}

TEST(FeatureSummary, RatiosAndDuration) {
    // Two up and two down packets give a packet ratio of 1. The byte ratio is up total 160 over
    // down total 60.
    ArrayStats p = ArrayStats::compute(std::vector<int64_t>{100, -50, 60, -10});
    EXPECT_DOUBLE_EQ(up_down_packet_ratio(p), 1.0);
    EXPECT_DOUBLE_EQ(up_down_byte_ratio(p), 160.0 / 60.0);
    ArrayStats only_up = ArrayStats::compute(std::vector<int64_t>{100, 60});
    // With no down packets the ratios come out 0 rather than an infinity.
    EXPECT_EQ(up_down_packet_ratio(only_up), 0.0);
    EXPECT_EQ(up_down_byte_ratio(only_up), 0.0);
    // Down packets of length 0 count as no direction at all.
    ArrayStats zero_down = ArrayStats::compute(std::vector<int64_t>{100, 0});
    EXPECT_EQ(up_down_byte_ratio(zero_down), 0.0);

    NativeFlowFeatures f;
    f.duration = 2.0;
    EXPECT_EQ(feature_duration(f), 2.0);
    std::vector<double> gaps = {2.0, -1.0};
    f.iats = ArrayStats::compute(gaps.data(), gaps.size());
    f.has_iats = true;
    // With gaps present the duration reads 3, which is the total of gap magnitudes 2 + 1, not the
    // stored 2.
    EXPECT_EQ(feature_duration(f), 3.0);
}

// A flow's sequences filled by hand, as add_packet would leave them.
NativeFlow tcp_flow() {
    // Signed lengths mark direction: positive up, negative down. The timestamps 1, 3, 2 are in
    // packet order, not sorted.
    NativeFlow f;
    f.start_time = 1.0;
    f.end_time = 3.0;
    f.metrics.packet_count = 3;
    f.metrics.byte_count = 240;
    f.seq_packet_lengths = {100, -60, 80};
    f.seq_ip_lengths = {86, -46, 66};
    f.seq_trans_lengths = {66, -26, 46};
    // The down packet carried no payload, so its application length is 0.
    f.seq_app_lengths = {46, 0, 26};
    f.seq_timestamps = {1.0, 3.0, 2.0};
    f.seq_payload_bytes = {46, 0, 26};
    f.seq_tcp_flags = {0x02, 0x12, 0x10};
    f.seq_tcp_windows = {0, 500, 200};
    return f;
}

TEST(FlowFeatures, EveryBlockFromItsSequence) {
    NativeFlow flow = tcp_flow();
    NativeFlowFeatures f = compute_features(flow);
    EXPECT_EQ(f.packet_count, 3);
    EXPECT_EQ(f.total_bytes, 240);
    EXPECT_DOUBLE_EQ(f.duration, 2.0);
    // Each feature block is paired with the sequence it is built from, both by reference.
    const std::pair<const ArrayStats&, const std::vector<int64_t>&> blocks[] = {
        {f.packet_lengths, flow.seq_packet_lengths}, {f.ip_lengths, flow.seq_ip_lengths},
        {f.trans_lengths, flow.seq_trans_lengths},   {f.app_lengths, flow.seq_app_lengths},
        {f.payload_bytes, flow.seq_payload_bytes},   {f.tcp_flags, flow.seq_tcp_flags},
        {f.tcp_window, flow.seq_tcp_windows},
    };
    // A block must agree with compute run directly on its sequence.
    for (const auto& [stats, seq] : blocks) {
        ArrayStats expected = ArrayStats::compute(seq);
        EXPECT_EQ(stats.n, expected.n);
        EXPECT_EQ(stats.total, expected.total);
        EXPECT_EQ(stats.median, expected.median);
        EXPECT_EQ(stats.n_dn, expected.n_dn);
    }
    EXPECT_TRUE(f.has_packet_lengths && f.has_ip_lengths && f.has_trans_lengths && f.has_app_lengths &&
                f.has_payload_bytes && f.has_tcp_flags && f.has_tcp_window && f.has_iats);
    EXPECT_EQ(f.packet_lengths.n_dn, 1);
    EXPECT_EQ(f.app_lengths.n_up, 2);  // the zero joins neither direction
    // The window values carry no sign, and the 0 joins no group, so 500 and 200 are both up.
    EXPECT_EQ(f.tcp_window.n_up, 2);
    // Gaps in packet order: a clock that steps back gives a down gap.
    EXPECT_EQ(f.iat_values, (std::vector<double>{2.0, -1.0}));
    EXPECT_EQ(f.iats.n_up, 1);
    EXPECT_EQ(f.iats.n_dn, 1);
    // end - start is 2, but the gap total of 3 is reported.
    EXPECT_DOUBLE_EQ(feature_duration(f), 3.0);
}

TEST(FlowFeatures, MissingSequencesLeaveTheirBlocksZero) {
    // Clearing the TCP sequences leaves a flow shaped like a UDP one. A single timestamp gives no
    // gaps.
    NativeFlow udp = tcp_flow();
    udp.seq_tcp_flags.clear();
    udp.seq_tcp_windows.clear();
    udp.seq_timestamps = {5.0};
    NativeFlowFeatures f = compute_features(udp);
    EXPECT_FALSE(f.has_tcp_flags);
    EXPECT_FALSE(f.has_tcp_window);
    EXPECT_FALSE(f.has_iats);
    EXPECT_TRUE(f.iat_values.empty());
    EXPECT_EQ(f.tcp_flags.n, 0);
    EXPECT_EQ(f.tcp_window.hi, 0.0);
    // Without gaps the duration falls back to end - start = 2.
    EXPECT_EQ(feature_duration(f), 2.0);

    NativeFlow empty;
    empty.start_time = 10.0;
    empty.end_time = 4.0;  // never negative in the features
    NativeFlowFeatures none = compute_features(empty);
    // end before start is clamped to a duration of 0.
    EXPECT_EQ(none.duration, 0.0);
    EXPECT_FALSE(none.has_packet_lengths);
    FeatureBlock blocks[kFeatureBlocks];
    // feature_blocks fills kFeatureBlocks entries with a key and a present flag. Index 4 is iats
    // and index 7 is tcp_window.
    feature_blocks(none, blocks);
    for (const FeatureBlock& b : blocks) EXPECT_FALSE(b.present) << b.key;
    EXPECT_STREQ(blocks[4].key, "iats");
    EXPECT_STREQ(blocks[7].key, "tcp_window");
}

}  // namespace
