// Summary statistics of per-packet sequences, and the features of a flow.
//
// A sequence is signed: positive values are the up direction, negative the
// down direction, zero neither. The overall statistics are over magnitudes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvilan::flows {

struct ArrayStats {
    double mean = 0.0;
    double std_val = 0.0;
    double var = 0.0;
    double lo = 0.0;
    double hi = 0.0;
    double median = 0.0;
    double total = 0.0;
    double up_mean = 0.0;
    double up_std = 0.0;
    double up_lo = 0.0;
    double up_hi = 0.0;
    double up_total = 0.0;
    double dn_mean = 0.0;
    double dn_std = 0.0;
    double dn_lo = 0.0;
    double dn_hi = 0.0;
    double dn_total = 0.0;
    int64_t n = 0;
    int64_t n_up = 0;
    int64_t n_dn = 0;

    // One pass over the values plus one selection for the median. Any NaN
    // makes lo, hi and median NaN: the selection needs a strict weak order,
    // which NaN breaks.
    static ArrayStats compute(const double* values, size_t n);
    static ArrayStats compute(const std::vector<int64_t>& values);
};

// The statistics as a row of 21 numbers, in the column order of the
// statistics dictionary; the counts sit at kStatsCountColumns.
constexpr size_t kStatsColumns = 21;
extern const char* const kStatsKeys[kStatsColumns];
constexpr size_t kStatsCountColumns[3] = {13, 19, 20};  // up_count, down_count, count
void stats_row(const ArrayStats& s, double* out);

struct NativeFlowFeatures {
    ArrayStats packet_lengths;
    ArrayStats ip_lengths;
    ArrayStats trans_lengths;
    ArrayStats app_lengths;
    ArrayStats iats;
    ArrayStats payload_bytes;
    ArrayStats tcp_flags;
    ArrayStats tcp_window;
    bool has_packet_lengths = false;
    bool has_ip_lengths = false;
    bool has_trans_lengths = false;
    bool has_app_lengths = false;
    bool has_iats = false;
    bool has_payload_bytes = false;
    bool has_tcp_flags = false;
    bool has_tcp_window = false;
    std::vector<double> iat_values;
    double duration = 0.0;
    int64_t packet_count = 0;
    int64_t total_bytes = 0;
};

struct NativeFlow;

// The features of a flow's sequences; a copy that holds nothing of the flow.
NativeFlowFeatures compute_features(const NativeFlow& flow);

// The eight statistics blocks of the features in the feature dictionary's
// order, with their keys; `present` is the block's has_ flag.
struct FeatureBlock {
    const char* key;
    const ArrayStats* stats;
    bool present;
};
constexpr size_t kFeatureBlocks = 8;
void feature_blocks(const NativeFlowFeatures& f, FeatureBlock* out);

// The ratios of the feature dictionary: 0.0 when there is nothing down.
double up_down_packet_ratio(const ArrayStats& packet_lengths);
double up_down_byte_ratio(const ArrayStats& packet_lengths);
// The dictionary's duration: the sum of the gaps' magnitudes when there are
// gaps, else the features' duration.
double feature_duration(const NativeFlowFeatures& f);

}  // namespace corvilan::flows
