// The whole-file run over a hostile capture: the file (from byte 2 on) is
// written to a scratch file and read by process_file into a flow table, then
// every flow is aggregated with the shipped definitions and its features
// computed. Byte 0 sets the run (bit 0 drop pure ACKs, bit 1 drop RSTs,
// bit 2 drop retransmissions, bit 3 raw bytes, bits 4-5 the app-layer mode,
// bit 6 a 1 s UDP timeout, bit 7 a table of four flows); byte 1 picks a
// filter. See fuzz_common.h for build/run.
#include <memory>
#include <stdexcept>
#include <string>

#include "filter/filter.h"
#include "flows/aggregation.h"
#include "flows/process_file.h"
#include "flows/stats.h"
#include "fuzz_common.h"

namespace {

// Raw-summary filters, dictionary filters and mixes of both.
const char* const kFilters[] = {
    nullptr, "tcp", "udp or arp", "port 443 or host 10.0.0.1", "tls", "dns and not tcp",
    "not ip", "vxlan or gre", "ipv6 and udp", "http or dhcp", "host fe80::1 or src port 53",
};
constexpr size_t kFilterCount = sizeof kFilters / sizeof kFilters[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvilan;
    using namespace corvilan::flows;
    if (size < 2) return 0;
    static const std::string path = fuzz::scratch_file("input.pcap");
    static const std::unique_ptr<filter::NativeFilter>* filters = [] {
        auto* f = new std::unique_ptr<filter::NativeFilter>[kFilterCount];
        for (size_t i = 0; i < kFilterCount; ++i)
            if (kFilters[i]) f[i] = std::make_unique<filter::NativeFilter>(kFilters[i]);
        return f;
    }();
    const ProtocolEngine& engine = fuzz::shipped_parser().engine;
    ProcessConfig config;
    config.filter_ack = data[0] & 1;
    config.filter_rst = data[0] & 2;
    config.filter_retrans = data[0] & 4;
    config.save_raw_bytes = data[0] & 8;
    config.app_layer_mode = (data[0] >> 4) & 3;
    config.flow_config.udp_timeout = (data[0] & 64) ? 1.0 : 0.0;
    if (data[0] & 128) config.flow_config.max_flows = 4;
    const filter::NativeFilter* f = filters[data[1] % kFilterCount].get();
    fuzz::write_file(path, data + 2, size - 2);

    NativeFlowManager manager(config.flow_config);
    ProcessStats stats;
    try {
        stats = process_file(path, engine, f, config, manager);
    } catch (const std::runtime_error&) {
        // A reader error: the flows built before it stay and are read below.
    }
    if (stats.packets_filtered > stats.packets_processed) __builtin_trap();
    if (config.flow_config.max_flows == 4 && manager.flow_count() > 4) __builtin_trap();
    for (const auto& flow : manager.all_flows()) {
        if (flow->packets.size() > static_cast<size_t>(flow->metrics.packet_count)) __builtin_trap();
        AggregatedFlowInfo info = aggregate_flow(*flow, engine);
        (void)info;
        NativeFlowFeatures features = compute_features(*flow);
        (void)features;
    }
    return 0;
}
