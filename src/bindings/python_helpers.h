// The shared CPython helpers of the bindings. Included first in every
// bindings unit: Python.h must precede the standard headers (it may define
// feature macros they read), and pybind11 includes it.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace corvilan::bindings {

namespace py = pybind11;

// New containers of the C API: a failed allocation raises a clear error
// instead of handing a null object on.
inline py::list new_list(size_t n) {
    PyObject* l = PyList_New(static_cast<Py_ssize_t>(n));
    if (!l) throw std::runtime_error("Could not allocate list object!");
    return py::reinterpret_steal<py::list>(l);
}

// The list of the given objects, in their order, made once every one of
// them exists. A list with unset slots must never meet Python code: a signal
// handler or a collection's callbacks can reach it through gc.get_objects(),
// and iterating it reads a null item. Loops that check for signals collect
// their items first and make the list with this.
inline py::list list_of(std::vector<py::object>&& items) {
    py::list out = new_list(items.size());
    for (size_t i = 0; i < items.size(); ++i)
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), items[i].release().ptr());
    items.clear();
    return out;
}

inline py::tuple new_tuple(size_t n) {
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(n));
    if (!t) throw std::runtime_error("Could not allocate tuple object!");
    return py::reinterpret_steal<py::tuple>(t);
}

inline py::dict new_dict() {
    PyObject* d = PyDict_New();
    if (!d) throw std::runtime_error("Could not allocate dict object!");
    return py::reinterpret_steal<py::dict>(d);
}

inline py::bytes bytes_of(const void* data, size_t len) {
    PyObject* b = PyBytes_FromStringAndSize(static_cast<const char*>(data), static_cast<Py_ssize_t>(len));
    if (!b) throw std::runtime_error("Could not allocate bytes object!");
    return py::reinterpret_steal<py::bytes>(b);
}

inline py::bytes bytes_of(const std::string& s) { return bytes_of(s.data(), s.size()); }

// The bytes of a bytes object (or subclass), copied: the native walks read a
// buffer of their own, never the object.
inline std::string bytes_content(const py::bytes& b) {
    char* data = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(b.ptr(), &data, &len) != 0) throw py::error_already_set();
    return std::string(data, static_cast<size_t>(len));
}

// Runs the handlers of pending signals (a Ctrl-C among them) and, in 3.13, a
// collection scheduled since the last check, with its gc.callbacks: Python
// code, so no list or tuple of ours may have unset slots here (list_of). A
// handler that raises leaves its exception pending: thrown on as
// error_already_set, it unwinds a native loop like any other exception and
// reaches Python as the handler's own exception (KeyboardInterrupt for a
// Ctrl-C).
inline void check_signals() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// Flows handled between two signal checks in the loops over a manager.
constexpr size_t kFlowsPerSignalCheck = 1024;

}  // namespace corvilan::bindings
