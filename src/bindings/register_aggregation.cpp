// AggregatedFlowInfo and the flows' aggregation methods.
#include "python_helpers.h"

#include <memory>
#include <utility>
#include <vector>

#include "engine/native_parser.h"
#include "flows/aggregation.h"
#include "flows/flow.h"
#include "property_helpers.h"
#include "registrations.h"

namespace py = pybind11;

namespace corvilan::bindings {

using flows::AggregatedFlowInfo;
using flows::NativeFlow;
using flows::NativeFlowManager;

namespace {

constexpr auto ri = py::return_value_policy::reference_internal;

// A record member read as a view that keeps the record alive.
template <class M>
void def_block(py::class_<AggregatedFlowInfo, std::unique_ptr<AggregatedFlowInfo>>& cls, const char* name,
               M AggregatedFlowInfo::*pm) {
    cls.def_property_readonly(name, [pm](AggregatedFlowInfo& info) -> M& { return info.*pm; }, ri);
}

}  // namespace

// Built only by aggregation: no constructor, every property read-only.
void register_aggregated_info(py::module_& m) {
    py::class_<AggregatedFlowInfo, std::unique_ptr<AggregatedFlowInfo>> cls(m, "AggregatedFlowInfo");
    refuse_use_without_init(cls);
    cls.def_readonly("has_tls", &AggregatedFlowInfo::has_tls, ri);
    def_block(cls, "tls", &AggregatedFlowInfo::tls);
    cls.def_readonly("has_dns", &AggregatedFlowInfo::has_dns, ri);
    def_block(cls, "dns", &AggregatedFlowInfo::dns);
    cls.def_readonly("has_quic", &AggregatedFlowInfo::has_quic, ri);
    def_block(cls, "quic", &AggregatedFlowInfo::quic);
    cls.def_readonly("ext_protocol", &AggregatedFlowInfo::ext_protocol, ri)
        .def_readonly("ip_version", &AggregatedFlowInfo::ip_version, ri)
        .def_readonly("tls_reassembled", &AggregatedFlowInfo::tls_reassembled, ri);
}

void add_flow_aggregate_method(FlowClass& cls) {
    cls.def(
        "aggregate_full",
        [](const NativeFlow& flow, const NativeParser& parser) { return flows::aggregate_flow(flow, parser.engine); },
        py::arg("parser"));
}

void add_manager_aggregate_method(FlowManagerClass& cls) {
    cls.def(
        "aggregate_all",
        [](const NativeFlowManager& manager, const NativeParser& parser) {
            // References first, so no flow can be released while its record
            // is built (nor by a signal handler run between flows). The
            // records wait in a vector: the list, made at its final length
            // once all exist, has no unset slot when the checks run Python code.
            const std::vector<std::shared_ptr<NativeFlow>> all = manager.all_flows();
            std::vector<py::object> infos;
            infos.reserve(all.size());
            for (size_t i = 0; i < all.size(); ++i) {
                if (i != 0 && i % kFlowsPerSignalCheck == 0) check_signals();
                infos.push_back(py::cast(flows::aggregate_flow(*all[i], parser.engine)));
            }
            return list_of(std::move(infos));
        },
        py::arg("parser"));
}

}  // namespace corvilan::bindings
