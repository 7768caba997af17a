// NativeFilter: the compiled filter language, tested on a layer dict or on
// raw frame bytes.
#include "python_helpers.h"

#include <memory>
#include <string>

#include "filter/filter.h"
#include "property_helpers.h"
#include "registrations.h"

namespace py = pybind11;

namespace corvilan::bindings {

namespace {

// The dictionary test's lookups over a Python dict. They never raise: a
// lookup may run Python code (a key's __eq__), and whatever it raises is
// cleared and read as "missing".
class PyDictLookup final : public filter::FieldLookup {
public:
    explicit PyDictLookup(PyObject* dict) : dict_(dict) {}

    bool has_layer(std::string_view layer) const override {
        PyObject* value = get_item(dict_, layer);
        Py_XDECREF(value);
        return value != nullptr;
    }

    int64_t get_int(std::string_view layer, std::string_view field) const override {
        PyObject* value = get_field(layer, field);
        if (!value) return -1;
        int64_t result = -1;
        // bool is an int subclass: True reads as 1. Objects that convert to
        // an int (__index__: numpy's integers) count too; a float does not.
        PyObject* number = nullptr;
        if (PyLong_Check(value)) {
            Py_INCREF(value);
            number = value;
        } else if (PyIndex_Check(value)) {
            number = PyNumber_Index(value);
        }
        if (number) {
            const long long v = PyLong_AsLongLong(number);
            if (v == -1 && PyErr_Occurred()) {
                PyErr_Clear();  // beyond 64 bits
            } else {
                result = v;
            }
            Py_DECREF(number);
        } else if (PyErr_Occurred()) {
            PyErr_Clear();  // __index__ raised
        }
        Py_DECREF(value);
        return result;
    }

    std::string get_string(std::string_view layer, std::string_view field) const override {
        PyObject* value = get_field(layer, field);
        if (!value) return std::string();
        std::string result;
        if (PyUnicode_Check(value)) {
            Py_ssize_t n = 0;
            const char* utf8 = PyUnicode_AsUTF8AndSize(value, &n);
            if (utf8) {
                result.assign(utf8, static_cast<size_t>(n));
            } else {
                PyErr_Clear();  // lone surrogates have no UTF-8 form
            }
        } else if (PyBytes_Check(value)) {
            result.assign(PyBytes_AS_STRING(value), static_cast<size_t>(PyBytes_GET_SIZE(value)));
        }
        Py_DECREF(value);
        return result;
    }

private:
    // A new reference to d[key], or null when absent or the lookup failed.
    static PyObject* get_item(PyObject* d, std::string_view key) {
        PyObject* k = PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size()));
        if (!k) {
            PyErr_Clear();
            return nullptr;
        }
        // Borrowed, and owned at once: nothing runs in between. (Not
        // PyDict_GetItemRef: a 3.13 symbol would keep the module from
        // loading far enough to refuse an older interpreter.)
        PyObject* value = PyDict_GetItemWithError(d, k);
        if (value) {
            Py_INCREF(value);
        } else if (PyErr_Occurred()) {
            PyErr_Clear();
        }
        Py_DECREF(k);
        return value;
    }

    // A new reference to d[layer][field] when d[layer] is a dict.
    PyObject* get_field(std::string_view layer, std::string_view field) const {
        PyObject* layer_dict = get_item(dict_, layer);
        if (!layer_dict) return nullptr;
        PyObject* value = PyDict_Check(layer_dict) ? get_item(layer_dict, field) : nullptr;
        Py_DECREF(layer_dict);
        return value;
    }

    PyObject* dict_;
};

}  // namespace

void register_filter(py::module_& m) {
    using filter::NativeFilter;
    py::class_<NativeFilter, std::unique_ptr<NativeFilter>> cls(m, "NativeFilter");
    refuse_use_without_init(cls);
    cls.def(py::init<std::string>(), py::arg("filter_str"))
        .def(
            "matches",
            [](const NativeFilter& f, const py::dict& parsed_dict) {
                return f.matches(PyDictLookup(parsed_dict.ptr()));
            },
            py::arg("parsed_dict"))
        .def(
            "matches_raw",
            [](const NativeFilter& f, const py::bytes& buf, uint32_t link_type) {
                // Read in place: bytes are immutable and no Python code runs
                // until the answer is made.
                char* data = nullptr;
                Py_ssize_t len = 0;
                if (PyBytes_AsStringAndSize(buf.ptr(), &data, &len) != 0) throw py::error_already_set();
                return f.matches_raw(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len), link_type);
            },
            py::arg("buf"), py::arg("link_type"))
        .def("can_match_raw", &NativeFilter::can_match_raw);
}

}  // namespace corvilan::bindings
