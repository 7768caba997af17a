// NativeFlowKey, NativeFlowMetrics, NativeFlow and NativeFlowManager, with
// the statistics and aggregation classes and methods at their places.
//
// Lifetimes: a flow is shared between its manager and every Python object
// that refers to it (std::shared_ptr), so a flow taken before clear(), or
// kept after its manager is gone, stays valid and simply no longer belongs
// to a manager. Its packets never move (flows/flow.h), so `packets` views
// stay valid after later additions; key, metrics and packet views keep the
// flow's Python object, and with it the flow, alive.

#include "python_helpers.h"

#include <memory>
#include <string>
#include <vector>

#include "flows/flow.h"
#include "property_helpers.h"
#include "registrations.h"
#include "value_conversion.h"

namespace py = pybind11;

namespace corvilan::bindings {

namespace {

using flows::NativeFlow;
using flows::NativeFlowKey;
using flows::NativeFlowManager;
using flows::NativeFlowManagerConfig;
using flows::NativeFlowMetrics;

template <class T>
py::list sequence_list(const std::vector<T>& values) {
    py::list out = new_list(values.size());
    for (size_t i = 0; i < values.size(); ++i)
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), py::cast(values[i]).release().ptr());
    return out;
}

template <class T>
void def_sequence(FlowClass& cls, const char* name, std::vector<T> NativeFlow::*member) {
    cls.def_property_readonly(
        name, [member](const NativeFlow& f) { return sequence_list(f.*member); },
        py::return_value_policy::reference_internal);
}

// A flow of a manager as Python sees it: the shared flow, keeping the
// manager's Python object alive as well. A flow Python already holds comes
// back as the same object, which took its reference to the manager when it
// was made: one more per call would pile up for a flow fetched packet after
// packet.
py::object flow_reference(std::shared_ptr<NativeFlow> flow, py::handle manager) {
    py::object obj = py::cast(std::move(flow));
    if (Py_REFCNT(obj.ptr()) == 1) py::detail::keep_alive_impl(obj, manager);
    return obj;
}

py::list packets_list(py::object self) {
    NativeFlow& flow = self.cast<NativeFlow&>();
    py::list out = new_list(flow.packets.size());
    for (size_t i = 0; i < flow.packets.size(); ++i) {
        py::object view = py::cast(&flow.packets[i], py::return_value_policy::reference_internal, self);
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), view.release().ptr());
    }
    return out;
}

// The 27 values of the flow export tuple: key in the flow's own
// orientation, times, the seventeen counters, the QUIC mark.
py::tuple export_tuple(const NativeFlow& f) {
    constexpr Py_ssize_t kFields = 27;
    py::tuple tuple = new_tuple(kFields);
    const NativeFlowMetrics& m = f.metrics;
    py::object values[kFields] = {
        text_to_str(f.key.src_ip),      text_to_str(f.key.dst_ip),   py::int_(f.key.src_port),
        py::int_(f.key.dst_port),       py::int_(f.key.protocol),    py::int_(f.key.vlan_id),
        py::float_(f.start_time),       py::float_(f.end_time),      py::int_(m.packet_count),
        py::int_(m.byte_count),         py::int_(m.up_packet_count), py::int_(m.up_byte_count),
        py::int_(m.down_packet_count),  py::int_(m.down_byte_count), py::int_(m.syn_count),
        py::int_(m.fin_count),          py::int_(m.rst_count),       py::int_(m.ack_count),
        py::int_(m.psh_count),          py::int_(m.urg_count),       py::int_(m.retrans_count),
        py::int_(m.out_of_order_count), py::int_(m.min_window),      py::int_(m.max_window),
        py::int_(m.sum_window),         py::bool_(f.is_quic),        py::int_(f.quic_dcid_len)};
    for (Py_ssize_t i = 0; i < kFields; ++i) PyTuple_SET_ITEM(tuple.ptr(), i, values[i].release().ptr());
    return tuple;
}

void register_key(py::module_& m) {
    Bound<NativeFlowKey> key(m, "NativeFlowKey");
    key.member("src_ip", &NativeFlowKey::src_ip)
        .member("dst_ip", &NativeFlowKey::dst_ip)
        .member("src_port", &NativeFlowKey::src_port)
        .member("dst_port", &NativeFlowKey::dst_port)
        .member("protocol", &NativeFlowKey::protocol)
        .member("vlan_id", &NativeFlowKey::vlan_id);
    key.cls().def(
        "direction",
        [](const NativeFlowKey& k, const std::string& pkt_src_ip, uint16_t pkt_src_port) {
            return k.direction(pkt_src_ip, pkt_src_port);
        },
        py::arg("pkt_src_ip"), py::arg("pkt_src_port"));
}

void register_metrics(py::module_& m) {
    Bound<NativeFlowMetrics>(m, "NativeFlowMetrics")
        .member("packet_count", &NativeFlowMetrics::packet_count)
        .member("byte_count", &NativeFlowMetrics::byte_count)
        .member("up_packet_count", &NativeFlowMetrics::up_packet_count)
        .member("up_byte_count", &NativeFlowMetrics::up_byte_count)
        .member("down_packet_count", &NativeFlowMetrics::down_packet_count)
        .member("down_byte_count", &NativeFlowMetrics::down_byte_count)
        .member("syn_count", &NativeFlowMetrics::syn_count)
        .member("fin_count", &NativeFlowMetrics::fin_count)
        .member("rst_count", &NativeFlowMetrics::rst_count)
        .member("ack_count", &NativeFlowMetrics::ack_count)
        .member("psh_count", &NativeFlowMetrics::psh_count)
        .member("urg_count", &NativeFlowMetrics::urg_count)
        .member("retrans_count", &NativeFlowMetrics::retrans_count)
        .member("out_of_order_count", &NativeFlowMetrics::out_of_order_count)
        .member("min_window", &NativeFlowMetrics::min_window)
        .member("max_window", &NativeFlowMetrics::max_window)
        .member("sum_window", &NativeFlowMetrics::sum_window);
}

FlowClass register_flow(py::module_& m) {
    FlowClass cls(m, "NativeFlow");
    refuse_use_without_init(cls);
    constexpr auto ri = py::return_value_policy::reference_internal;
    cls.def(py::init<>())
        .def_readwrite("key", &NativeFlow::key, ri)
        .def_readwrite("metrics", &NativeFlow::metrics, ri)
        .def_readwrite("start_time", &NativeFlow::start_time, ri)
        .def_readwrite("end_time", &NativeFlow::end_time, ri);
    def_sequence(cls, "seq_packet_lengths", &NativeFlow::seq_packet_lengths);
    def_sequence(cls, "seq_ip_lengths", &NativeFlow::seq_ip_lengths);
    def_sequence(cls, "seq_trans_lengths", &NativeFlow::seq_trans_lengths);
    def_sequence(cls, "seq_app_lengths", &NativeFlow::seq_app_lengths);
    def_sequence(cls, "seq_timestamps", &NativeFlow::seq_timestamps);
    def_sequence(cls, "seq_payload_bytes", &NativeFlow::seq_payload_bytes);
    def_sequence(cls, "seq_tcp_flags", &NativeFlow::seq_tcp_flags);
    def_sequence(cls, "seq_tcp_windows", &NativeFlow::seq_tcp_windows);
    cls.def_readonly("is_quic", &NativeFlow::is_quic, ri)
        .def_readonly("quic_dcid_len", &NativeFlow::quic_dcid_len, ri)
        .def_property_readonly("packets", &packets_list, ri)
        .def_property_readonly(
            "packet_count", [](const NativeFlow& f) { return f.metrics.packet_count; }, ri)
        .def_property_readonly(
            "duration", [](const NativeFlow& f) { return f.end_time - f.start_time; }, ri)
        // The caller's packet is copied whole; the copy moves into the flow.
        .def(
            "add_packet",
            [](NativeFlow& f, const NativeParsedPacket& pkt) {
                f.add_packet(std::make_unique<NativeParsedPacket>(pkt));
            },
            py::arg("pkt"))
        .def("update_tcp_state", &NativeFlow::update_tcp_state, py::arg("pkt"), py::arg("direction"))
        .def("is_tcp_closed", &NativeFlow::is_tcp_closed);
    add_flow_feature_methods(cls);
    return cls;
}

void register_manager(py::module_& m) {
    FlowManagerClass cls(m, "NativeFlowManager");
    refuse_use_without_init(cls);
    cls.def(py::init<>())
        .def(py::init<const NativeFlowManagerConfig&>(), py::arg("config"))
        .def(
            "get_or_create",
            [](py::object self, const NativeParsedPacket& pkt) -> py::object {
                std::shared_ptr<NativeFlow> flow = self.cast<NativeFlowManager&>().get_or_create_shared(pkt);
                if (!flow) return py::none();
                return flow_reference(std::move(flow), self);
            },
            py::arg("pkt"))
        .def("get_all_flows",
             [](py::object self) {
                 // References first: creating Python objects may run Python
                 // code (a collection, a finalizer) that clears the manager.
                 const std::vector<std::shared_ptr<NativeFlow>> flows = self.cast<NativeFlowManager&>().all_flows();
                 py::list out = new_list(flows.size());
                 for (size_t i = 0; i < flows.size(); ++i)
                     PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i),
                                     flow_reference(flows[i], self).release().ptr());
                 return out;
             })
        .def("flow_count", &NativeFlowManager::flow_count)
        .def("total_flow_count", &NativeFlowManager::total_flow_count)
        .def("clear", &NativeFlowManager::clear);
    add_manager_feature_methods(cls);
    add_manager_aggregate_method(cls);
    cls.def("export_all_flow_data", [](const NativeFlowManager& manager) {
        const std::vector<std::shared_ptr<NativeFlow>> flows = manager.all_flows();
        py::list out = new_list(flows.size());
        for (size_t i = 0; i < flows.size(); ++i)
            PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), export_tuple(*flows[i]).release().ptr());
        return out;
    });
}

}  // namespace

void register_flows(py::module_& m) {
    register_key(m);
    register_metrics(m);
    register_stats_classes(m);
    FlowClass flow = register_flow(m);
    register_aggregated_info(m);
    // NativeFlow's last method, added once its result class exists so that
    // its signature names that class.
    add_flow_aggregate_method(flow);
    register_manager(m);
}

}  // namespace corvilan::bindings
