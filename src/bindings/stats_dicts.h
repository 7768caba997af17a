// The statistics and feature dictionaries of flows and arrays.
#pragma once

#include <pybind11/pybind11.h>

#include "flows/stats.h"

namespace corvilan::bindings {

// The dictionaries' key strings, interned once per top-level call so the
// dictionaries of a batch of flows share them.
class StatsKeys {
public:
    StatsKeys();

    // The 21 statistics in their column order; counts are ints.
    pybind11::dict stats_dict(const flows::ArrayStats& s) const;
    // The computed blocks, then counts, ratios and duration.
    pybind11::dict features_dict(const flows::NativeFlowFeatures& f) const;

private:
    pybind11::object stat_keys_[flows::kStatsColumns];
    // The 21 keys with None values: copying it gives a dict already sized
    // and ordered, whose values are then replaced in place.
    pybind11::dict stats_template_;
    pybind11::object block_keys_[flows::kFeatureBlocks];
    pybind11::object packet_count_, total_bytes_, pkt_ratio_, byte_ratio_, duration_;
};

}  // namespace corvilan::bindings
