// NativeArrayStats and NativeFlowFeatures, read-only records, and the feature
// methods of NativeFlow and NativeFlowManager.
#include "python_helpers.h"

#include <pybind11/stl.h>

#include <memory>
#include <utility>
#include <vector>

#include "flows/flow.h"
#include "flows/stats.h"
#include "property_helpers.h"
#include "registrations.h"
#include "stats_dicts.h"

namespace py = pybind11;

namespace corvilan::bindings {

using namespace flows;

namespace {

// Every property is read-only. The statistics blocks of a features object
// are views that keep it alive (def_readonly returns members with
// reference_internal); everything else is a new Python value on each read.
void bind_array_stats(py::module_& m) {
    using S = ArrayStats;
    Bound<S>(m, "NativeArrayStats")
        .cls()
        .def_readonly("mean", &S::mean)
        .def_readonly("std_val", &S::std_val)
        .def_readonly("var", &S::var)
        .def_readonly("lo", &S::lo)
        .def_readonly("hi", &S::hi)
        .def_readonly("median", &S::median)
        .def_readonly("total", &S::total)
        .def_readonly("up_mean", &S::up_mean)
        .def_readonly("up_std", &S::up_std)
        .def_readonly("up_lo", &S::up_lo)
        .def_readonly("up_hi", &S::up_hi)
        .def_readonly("up_total", &S::up_total)
        .def_readonly("dn_mean", &S::dn_mean)
        .def_readonly("dn_std", &S::dn_std)
        .def_readonly("dn_lo", &S::dn_lo)
        .def_readonly("dn_hi", &S::dn_hi)
        .def_readonly("dn_total", &S::dn_total)
        .def_readonly("n", &S::n)
        .def_readonly("n_up", &S::n_up)
        .def_readonly("n_dn", &S::n_dn);
}

void bind_features(py::module_& m) {
    using F = NativeFlowFeatures;
    Bound<F>(m, "NativeFlowFeatures")
        .cls()
        .def_readonly("packet_lengths", &F::packet_lengths)
        .def_readonly("ip_lengths", &F::ip_lengths)
        .def_readonly("trans_lengths", &F::trans_lengths)
        .def_readonly("app_lengths", &F::app_lengths)
        .def_readonly("iats", &F::iats)
        .def_readonly("payload_bytes", &F::payload_bytes)
        .def_readonly("tcp_flags", &F::tcp_flags)
        .def_readonly("tcp_window", &F::tcp_window)
        .def_readonly("has_packet_lengths", &F::has_packet_lengths)
        .def_readonly("has_ip_lengths", &F::has_ip_lengths)
        .def_readonly("has_trans_lengths", &F::has_trans_lengths)
        .def_readonly("has_app_lengths", &F::has_app_lengths)
        .def_readonly("has_iats", &F::has_iats)
        .def_readonly("has_payload_bytes", &F::has_payload_bytes)
        .def_readonly("has_tcp_flags", &F::has_tcp_flags)
        .def_readonly("has_tcp_window", &F::has_tcp_window)
        .def_readonly("iat_values", &F::iat_values)
        .def_readonly("duration", &F::duration)
        .def_readonly("packet_count", &F::packet_count)
        .def_readonly("total_bytes", &F::total_bytes);
}

py::list all_features_dicts(const NativeFlowManager& manager) {
    // Shared references: a flow stays valid even if Python code run by a
    // signal check cleared the manager. The dictionaries wait in a vector,
    // so no list with unset slots exists while the checks run Python code.
    std::vector<std::shared_ptr<NativeFlow>> flows = manager.all_flows();
    StatsKeys keys;
    std::vector<py::object> dicts;
    dicts.reserve(flows.size());
    for (size_t i = 0; i < flows.size(); ++i) {
        if (i != 0 && i % kFlowsPerSignalCheck == 0) check_signals();
        dicts.push_back(keys.features_dict(compute_features(*flows[i])));
    }
    return list_of(std::move(dicts));
}

}  // namespace

void register_stats_classes(py::module_& m) {
    bind_array_stats(m);
    bind_features(m);
}

void add_flow_feature_methods(FlowClass& cls) {
    cls.def("compute_features", [](const NativeFlow& flow) { return compute_features(flow); });
    cls.def("compute_features_dict",
            [](const NativeFlow& flow) { return StatsKeys().features_dict(compute_features(flow)); });
}

void add_manager_feature_methods(FlowManagerClass& cls) {
    cls.def("compute_all_features_dicts", &all_features_dicts);
}

}  // namespace corvilan::bindings
