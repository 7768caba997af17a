/*
 * Exposes the engine's profiling switches to Python, along with a function that reads its global
 * counters into a fresh nested dict.
 */
#include "python_helpers.h"

#include "engine/profiling.h"
#include "registrations.h"

namespace py = pybind11;

namespace corvilan::bindings {

namespace {

uint64_t load(const std::atomic<uint64_t>& c) { return c.load(); }

// Each atomic counter is loaded on its own, so while packets are being parsed the values can come
// from slightly different moments. The result holds six totals plus a "primitives" dict.
py::dict profiling_stats() {
    py::dict out = new_dict();
    out["total_ns"] = py::int_(load(g_profile.total_ns));
    out["parse_layer_ns"] = py::int_(load(g_profile.parse_layer_ns));
    out["fill_struct_ns"] = py::int_(load(g_profile.fill_struct_ns));
    out["next_proto_ns"] = py::int_(load(g_profile.next_proto_ns));
    out["total_packets"] = py::int_(load(g_profile.total_packets));
    out["total_layers"] = py::int_(load(g_profile.total_layers));
    py::dict prims = new_dict();
    // There is one small dict per primitive, keyed by its name in kPrimitiveNames at the same
    // index, holding its accumulated nanoseconds and call count.
    for (size_t i = 0; i < kPrimitiveCount; ++i) {
        py::dict one = new_dict();
        one["ns"] = py::int_(load(g_profile.primitives[i].ns));
        one["count"] = py::int_(load(g_profile.primitives[i].count));
        prims[kPrimitiveNames[i]] = one;
    }
    out["primitives"] = prims;
    return out;
}

}  // namespace

void register_functions(py::module_& m) {
    // compute_array_stats and compute_batch_stats come first here once the
    // statistics are bound.
    m.def("profiling_enable", &profiling_enable);
    m.def("profiling_disable", &profiling_disable);
    m.def("profiling_reset", &profiling_reset);
    m.def("profiling_get_stats", &profiling_stats);
    register_quic_functions(m);
}

}  // namespace corvilan::bindings
