// The whole-file run: a capture file into a flow manager in one pass.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "engine/app_layer_mode.h"
#include "flows/flow.h"

namespace corvilan {
class ProtocolEngine;
namespace filter {
class NativeFilter;
}
}  // namespace corvilan

namespace corvilan::flows {

struct ProcessConfig {
    bool filter_ack = false;              // drop pure acknowledgements
    bool filter_rst = false;              // drop TCP packets with RST
    bool filter_retrans = true;           // drop retransmissions (counted either way)
    NativeFlowManagerConfig flow_config;  // held and exposed; the run reads the manager's own
    int32_t app_layer_mode = kAppLayerFull;
    bool save_raw_bytes = false;
};

struct ProcessStats {
    int64_t packets_processed = 0;
    int64_t packets_filtered = 0;
    int64_t flows_created = 0;  // total_flow_count() of the manager at the end
    int64_t errors = 0;
};

// Asked between records whether the run should stop; it stops the run by
// throwing (the bindings throw the pending Python error of a Ctrl-C). Empty:
// never asked.
using InterruptCheck = std::function<void()>;

// Records read between two interruption checks: rare enough to cost nothing,
// often enough that a stop request is met within milliseconds.
constexpr uint32_t kRecordsPerInterruptCheck = 8192;

// Reads every record of `path` into `manager` (not cleared first). `filter`
// may be null. Reader errors, and whatever `interrupted` throws, propagate;
// flows built before an error stay, each holding whole packets only.
ProcessStats process_file(const std::string& path, const ProtocolEngine& engine, const filter::NativeFilter* filter,
                          const ProcessConfig& config, NativeFlowManager& manager,
                          const InterruptCheck& interrupted = {});

}  // namespace corvilan::flows
