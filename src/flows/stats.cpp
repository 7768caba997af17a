/*
 * Computes summary statistics over signed per-packet sequences and derives a flow's features from
 * them. compute_over makes one pass that fills the overall magnitude sums and splits values by
 * sign into up and down groups. It then runs one selection for the median. compute_features
 * applies this to each non-empty sequence of the flow and to the gaps between consecutive
 * timestamps. stats_row, feature_blocks and the ratio helpers lay those results out in the fixed
 * column and block order that the statistics and feature dictionaries use.
 */
#include "flows/stats.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "flows/flow.h"

namespace corvilan::flows {

namespace {

// Population variance from the sums of d = m - shift, the shift being the
// first magnitude. It lies within the data, so the sums scale with the spread
// rather than with the magnitudes' squares: a large common offset (epoch
// seconds, say) no longer cancels the variance away.
struct ShiftedSums {
    double shift = 0.0;
    double s = 0.0;
    double q = 0.0;

    // Example: 1e9 and 1e9+2 shift to 0 and 2, so s is 2 and q is 4, and the variance is 4/2 - 1 =
    // 1, with no 1e18-sized terms.
    void add(double m, bool first) {
        if (first) shift = m;
        double d = m - shift;
        s += d;
        q += d * d;
    }

    // A negative result is rounding, read as 0; NaN (from NaN or inf - inf)
    // stays NaN.
    double variance(int64_t count) const {
        // Count must be positive; every caller passes at least 1 here.
        double c = static_cast<double>(count);
        double mean_d = s / c;
        double v = q / c - mean_d * mean_d;
        return v < 0.0 ? 0.0 : v;
    }
};

// Sums of one direction's magnitudes.
struct Group {
    // lo and hi mean something only once k is above 0; an empty group leaves them at 0.
    int64_t k = 0;
    double s = 0.0;
    ShiftedSums shifted;
    double lo = 0.0;
    double hi = 0.0;

    void add(double m) {
        if (k == 0 || m < lo) lo = m;
        if (k == 0 || m > hi) hi = m;
        shifted.add(m, k == 0);
        ++k;
        s += m;
    }

    // With k of 0 the outputs keep their defaults; with k of 1 the mean is the single value and
    // the deviation stays at its default.
    void finish(double& mean, double& std_dev) const {
        if (k == 0) return;
        if (k == 1) {
            mean = s;
            return;
        }
        mean = s / static_cast<double>(k);
        std_dev = std::sqrt(shifted.variance(k));
    }
};

template <class T>
ArrayStats compute_over(const T* values, size_t n) {
    ArrayStats r;
    r.n = static_cast<int64_t>(n);
    if (n == 0) return r;

    std::vector<double> mags(n);
    Group up, dn;
    ShiftedSums all;
    bool has_nan = false;
    // Seeds the range from the first value; if that value is NaN, has_nan overwrites the range
    // anyway.
    r.lo = r.hi = std::fabs(static_cast<double>(values[0]));
    for (size_t i = 0; i < n; ++i) {
        double v = static_cast<double>(values[i]);
        double m = std::fabs(v);
        mags[i] = m;
        if (std::isnan(m)) {
            has_nan = true;
        } else {
            if (m < r.lo) r.lo = m;
            if (m > r.hi) r.hi = m;
        }
        // NaN is not skipped here, so the total, mean, variance and deviation all turn NaN with
        // it.
        r.total += m;
        all.add(m, i == 0);
        // Zero counts in the overall statistics but in neither direction: {3, -5, 0} gives n 3,
        // total 8, up {3} and down {5}.
        if (v > 0.0)
            up.add(m);
        else if (v < 0.0)
            dn.add(m);
    }

    r.mean = r.total / static_cast<double>(n);
    r.var = all.variance(r.n);
    r.std_val = std::sqrt(r.var);

    if (has_nan) {
        r.lo = r.hi = r.median = std::numeric_limits<double>::quiet_NaN();
    } else {
        auto mid = mags.begin() + static_cast<std::ptrdiff_t>(n / 2);
        // Example: magnitudes {5, 1, 3, 2} put 3 at index 2, the largest before it is 2, and the
        // median is 2.5.
        std::nth_element(mags.begin(), mid, mags.end());
        // After the selection every element before mid is <= *mid, so the
        // other middle value of an even count is the largest of them.
        r.median = (n % 2 == 1) ? *mid : 0.5 * (*mid + *std::max_element(mags.begin(), mid));
    }

    r.n_up = up.k;
    r.n_dn = dn.k;
    up.finish(r.up_mean, r.up_std);
    dn.finish(r.dn_mean, r.dn_std);
    r.up_lo = up.lo;
    r.up_hi = up.hi;
    r.up_total = up.s;
    r.dn_lo = dn.lo;
    r.dn_hi = dn.hi;
    r.dn_total = dn.s;
    return r;
}

}  // namespace

ArrayStats ArrayStats::compute(const double* values, size_t n) { return compute_over(values, n); }

// Values convert to double, so magnitudes above 2^53 lose precision.
ArrayStats ArrayStats::compute(const std::vector<int64_t>& values) {
    return compute_over(values.data(), values.size());
}

NativeFlowFeatures compute_features(const NativeFlow& flow) {
    NativeFlowFeatures f;
    // Clamped at zero when the end time precedes the start.
    f.duration = flow.end_time - flow.start_time > 0.0 ? flow.end_time - flow.start_time : 0.0;
    f.packet_count = flow.metrics.packet_count;
    f.total_bytes = flow.metrics.byte_count;

    // References tie each sequence to its statistics and flag, so one loop fills all seven; an
    // empty sequence leaves its block at the defaults with the flag false.
    const struct {
        const std::vector<int64_t>& seq;
        ArrayStats& stats;
        bool& has;
    } blocks[] = {
        {flow.seq_packet_lengths, f.packet_lengths, f.has_packet_lengths},
        {flow.seq_ip_lengths, f.ip_lengths, f.has_ip_lengths},
        {flow.seq_trans_lengths, f.trans_lengths, f.has_trans_lengths},
        {flow.seq_app_lengths, f.app_lengths, f.has_app_lengths},
        {flow.seq_payload_bytes, f.payload_bytes, f.has_payload_bytes},
        {flow.seq_tcp_flags, f.tcp_flags, f.has_tcp_flags},
        {flow.seq_tcp_windows, f.tcp_window, f.has_tcp_window},
    };
    for (const auto& b : blocks) {
        if (b.seq.empty()) continue;
        b.stats = ArrayStats::compute(b.seq);
        b.has = true;
    }

    // Gaps in packet order, negative where the capture's clock steps back.
    const std::vector<double>& ts = flow.seq_timestamps;
    // Gaps need two timestamps; the raw gaps are kept in iat_values as well as summarised.
    if (ts.size() >= 2) {
        f.iat_values.resize(ts.size() - 1);
        for (size_t i = 0; i + 1 < ts.size(); ++i) f.iat_values[i] = ts[i + 1] - ts[i];
        f.iats = ArrayStats::compute(f.iat_values.data(), f.iat_values.size());
        f.has_iats = true;
    }
    return f;
}

// The order must match the row built in stats_row, with the counts at the indexes in
// kStatsCountColumns.
const char* const kStatsKeys[kStatsColumns] = {
    "mean",    "std",       "var",        "min",       "max",       "range",    "median",
    "sum",     "up_mean",   "up_std",     "up_min",    "up_max",    "up_sum",   "up_count",
    "down_mean", "down_std", "down_min",  "down_max",  "down_sum",  "down_count", "count",
};

void stats_row(const ArrayStats& s, double* out) {
    const double row[kStatsColumns] = {
        s.mean,     s.std_val,  s.var,       s.lo,        s.hi,
        s.hi - s.lo, s.median,  s.total,     s.up_mean,   s.up_std,
        s.up_lo,    s.up_hi,    s.up_total,  static_cast<double>(s.n_up),
        s.dn_mean,  s.dn_std,   s.dn_lo,     s.dn_hi,     s.dn_total,
        static_cast<double>(s.n_dn), static_cast<double>(s.n),
    };
    std::copy(row, row + kStatsColumns, out);
}

void feature_blocks(const NativeFlowFeatures& f, FeatureBlock* out) {
    // Gaps come fifth here, although compute_features fills them apart from the other seven
    // blocks.
    const FeatureBlock blocks[kFeatureBlocks] = {
        {"packet_lengths", &f.packet_lengths, f.has_packet_lengths},
        {"ip_lengths", &f.ip_lengths, f.has_ip_lengths},
        {"trans_lengths", &f.trans_lengths, f.has_trans_lengths},
        {"app_lengths", &f.app_lengths, f.has_app_lengths},
        {"iats", &f.iats, f.has_iats},
        {"payload_bytes", &f.payload_bytes, f.has_payload_bytes},
        {"tcp_flags", &f.tcp_flags, f.has_tcp_flags},
        {"tcp_window", &f.tcp_window, f.has_tcp_window},
    };
    std::copy(blocks, blocks + kFeatureBlocks, out);
}

double up_down_packet_ratio(const ArrayStats& p) {
    // Example: 6 up and 4 down give 1.5.
    return p.n_dn > 0 ? static_cast<double>(p.n_up) / static_cast<double>(p.n_dn) : 0.0;
}

double up_down_byte_ratio(const ArrayStats& p) { return p.dn_total > 0.0 ? p.up_total / p.dn_total : 0.0; }

// Example: timestamps 0, 2, 1 and 4 give gaps 2, -1 and 3, so the duration is their magnitudes'
// sum, 6, not the span of 4.
double feature_duration(const NativeFlowFeatures& f) { return f.has_iats ? f.iats.total : f.duration; }

}  // namespace corvilan::flows
