// One registration function per class group; module.cpp calls them in the
// module's fixed registration order.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

namespace corvilan::flows {
struct NativeFlow;
class NativeFlowManager;
}  // namespace corvilan::flows

namespace corvilan::bindings {

// Flows are shared between their manager and the Python objects that refer
// to them; a manager has one owner.
using FlowClass = pybind11::class_<flows::NativeFlow, std::shared_ptr<flows::NativeFlow>>;
using FlowManagerClass = pybind11::class_<flows::NativeFlowManager, std::unique_ptr<flows::NativeFlowManager>>;

void register_blocks(pybind11::module_& m);    // the 16 protocol-block classes
void register_packet(pybind11::module_& m);    // NativeParsedPacket
void register_reader(pybind11::module_& m);    // NativePcapReader
void register_parser(pybind11::module_& m);    // NativeParser
void register_filter(pybind11::module_& m);    // NativeFilter
void register_flow_buffer(pybind11::module_& m);  // FlowBuffer
void register_pipeline(pybind11::module_& m);  // NativePipeline
void register_array_stats_functions(pybind11::module_& m);  // compute_array_stats, compute_batch_stats
void register_functions(pybind11::module_& m); // profiling and QUIC functions
void register_run(pybind11::module_& m);       // ProcessConfig, ProcessStats, process_file, NativeFlowManagerConfig
void register_flows(pybind11::module_& m);     // NativeFlowKey ... NativeFlowManager (rows 26 to 32)
void register_export(pybind11::module_& m);    // convert_to_parsed_packet

// Called by register_flows at their places in the flow classes' order.
void register_stats_classes(pybind11::module_& m);    // NativeArrayStats, NativeFlowFeatures
void register_aggregated_info(pybind11::module_& m);  // AggregatedFlowInfo
void add_flow_feature_methods(FlowClass& cls);        // NativeFlow: compute_features, compute_features_dict
void add_flow_aggregate_method(FlowClass& cls);       // NativeFlow: aggregate_full
void add_manager_feature_methods(FlowManagerClass& cls);   // NativeFlowManager: compute_all_features_dicts
void add_manager_aggregate_method(FlowManagerClass& cls);  // NativeFlowManager: aggregate_all
void register_quic_functions(pybind11::module_& m);  // the four QUIC functions, called by register_functions

}  // namespace corvilan::bindings
