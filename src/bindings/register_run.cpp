// ProcessConfig, ProcessStats, process_file and NativeFlowManagerConfig.
#include "python_helpers.h"

#include <memory>
#include <string>

#include "engine/native_parser.h"
#include "filter/filter.h"
#include "flows/process_file.h"
#include "property_helpers.h"
#include "registrations.h"

namespace py = pybind11;

namespace corvilan::bindings {

using flows::NativeFlowManager;
using flows::NativeFlowManagerConfig;
using flows::ProcessConfig;
using flows::ProcessStats;

void register_run(py::module_& m) {
    // flow_config reads as a view into the configuration and is written by copy.
    Bound<ProcessConfig>(m, "ProcessConfig")
        .member("filter_ack", &ProcessConfig::filter_ack)
        .member("filter_rst", &ProcessConfig::filter_rst)
        .member("filter_retrans", &ProcessConfig::filter_retrans)
        .member("flow_config", &ProcessConfig::flow_config)
        .member("app_layer_mode", &ProcessConfig::app_layer_mode)
        .member("save_raw_bytes", &ProcessConfig::save_raw_bytes);

    // Only process_file fills one; Python reads it.
    Bound<ProcessStats> stats(m, "ProcessStats");
    stats.cls()
        .def_readonly("packets_processed", &ProcessStats::packets_processed)
        .def_readonly("packets_filtered", &ProcessStats::packets_filtered)
        .def_readonly("flows_created", &ProcessStats::flows_created)
        .def_readonly("errors", &ProcessStats::errors);

    // The default configuration is one object, built here and shared by
    // every call that omits it. Parser, filter, configuration and manager
    // are borrowed for the call; the run holds the interpreter lock
    // throughout. Its only Python code is the signal handlers run between
    // records, which may raise (Ctrl-C) but cannot release the borrowed
    // objects: the call's arguments hold them.
    m.def(
        "process_file",
        [](const std::string& pcap_path, const NativeParser& parser, py::object filter, const ProcessConfig& config,
           NativeFlowManager& flow_manager) {
            const filter::NativeFilter* native_filter =
                filter.is_none() ? nullptr : &filter.cast<const filter::NativeFilter&>();
            return flows::process_file(pcap_path, parser.engine, native_filter, config, flow_manager,
                                       &check_signals);
        },
        py::arg("pcap_path"), py::arg("parser"), py::arg("filter") = py::none(), py::arg("config") = ProcessConfig(),
        py::arg("flow_manager"));

    Bound<NativeFlowManagerConfig>(m, "NativeFlowManagerConfig")
        .member("udp_timeout", &NativeFlowManagerConfig::udp_timeout)
        .member("tcp_cleanup_timeout", &NativeFlowManagerConfig::tcp_cleanup_timeout)
        .member("max_flows", &NativeFlowManagerConfig::max_flows);
}

}  // namespace corvilan::bindings
