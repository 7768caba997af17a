// compute_array_stats and compute_batch_stats. numpy is reached through
// pybind11's array support, which imports it on the first array these see
// and, after a failed import, tries again on the next call.
#include "python_helpers.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <string>
#include <vector>

#include "flows/stats.h"
#include "registrations.h"
#include "stats_dicts.h"

namespace py = pybind11;

namespace corvilan::bindings {

using namespace flows;

namespace {

// Taken as it stands when already row-major float64, else converted with
// unsafe casts allowed.
using Float64Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

py::dict compute_array_stats(const Float64Array& arr) {
    if (arr.size() == 0) return py::dict();
    return StatsKeys().stats_dict(ArrayStats::compute(arr.data(), static_cast<size_t>(arr.size())));
}

py::tuple compute_batch_stats(const py::dict& named_arrays) {
    // A snapshot of the items: converting a value may run Python code that
    // changes the dict, and the snapshot keeps every key and value alive.
    PyObject* snapshot = PyDict_Items(named_arrays.ptr());
    if (!snapshot) throw py::error_already_set();
    py::list items = py::reinterpret_steal<py::list>(snapshot);

    std::vector<std::string> names;
    std::vector<double> rows;
    for (py::handle item : items) {
        py::handle key = PyTuple_GET_ITEM(item.ptr(), 0);
        Float64Array arr(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 1)));
        if (arr.size() == 0) continue;
        names.push_back(key.cast<std::string>());
        ArrayStats s = ArrayStats::compute(arr.data(), static_cast<size_t>(arr.size()));
        rows.resize(rows.size() + kStatsColumns);
        stats_row(s, rows.data() + rows.size() - kStatsColumns);
    }
    py::array_t<double> out(static_cast<py::ssize_t>(rows.size()));
    std::copy(rows.begin(), rows.end(), out.mutable_data());
    return py::make_tuple(py::cast(names), out);
}

}  // namespace

void register_array_stats_functions(py::module_& m) {
    m.def("compute_array_stats", &compute_array_stats, py::arg("arr"));
    m.def("compute_batch_stats", &compute_batch_stats, py::arg("named_arrays"));
}

}  // namespace corvilan::bindings
