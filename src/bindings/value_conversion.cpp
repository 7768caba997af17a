#include "value_conversion.h"

#include <Python.h>

namespace py = pybind11;

namespace corvilan::bindings {

namespace {

py::object new_list(Py_ssize_t n) {
    PyObject* list = PyList_New(n);
    if (!list) throw std::runtime_error("Could not allocate list object!");
    return py::reinterpret_steal<py::object>(list);
}

py::object bytes_of(const void* data, size_t len) {
    PyObject* b = PyBytes_FromStringAndSize(static_cast<const char*>(data), static_cast<Py_ssize_t>(len));
    if (!b) throw std::runtime_error("Could not allocate bytes object!");
    return py::reinterpret_steal<py::object>(b);
}

using Converter = py::object (*)(const FieldValue&);

py::object conv_none(const FieldValue&) { return py::none(); }
py::object conv_int(const FieldValue& v) { return py::int_(std::get<int64_t>(v)); }
py::object conv_uint(const FieldValue& v) { return py::int_(std::get<uint64_t>(v)); }
py::object conv_double(const FieldValue& v) { return py::float_(std::get<double>(v)); }
py::object conv_text(const FieldValue& v) { return text_to_str(std::get<std::string>(v)); }
py::object conv_bytes(const FieldValue& v) {
    const auto& b = std::get<std::vector<uint8_t>>(v);
    return bytes_of(b.data(), b.size());
}
py::object conv_int_list(const FieldValue& v) { return int_list_to_python(std::get<std::vector<int64_t>>(v)); }
py::object conv_text_list(const FieldValue& v) { return text_list_to_python(std::get<std::vector<std::string>>(v)); }

const Converter kConverters[8] = {conv_none, conv_int, conv_uint, conv_double,
                                  conv_text, conv_bytes, conv_int_list, conv_text_list};

}  // namespace

py::list int_list_to_python(const std::vector<int64_t>& vec) {
    py::object list = new_list(static_cast<Py_ssize_t>(vec.size()));
    for (size_t i = 0; i < vec.size(); ++i) {
        PyObject* item = PyLong_FromLongLong(vec[i]);
        if (!item) throw py::error_already_set();
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), item);
    }
    return py::reinterpret_steal<py::list>(list.release());
}

// Text-list items that are not UTF-8 become bytes: certificates travel as
// raw DER items of a text list, and ordinary TLS traffic must not fail here.
py::list text_list_to_python(const std::vector<std::string>& vec) {
    py::object list = new_list(static_cast<Py_ssize_t>(vec.size()));
    for (size_t i = 0; i < vec.size(); ++i) {
        const std::string& s = vec[i];
        PyObject* item = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
        if (!item) {
            PyErr_Clear();
            item = PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
            if (!item) throw std::runtime_error("Could not allocate bytes object!");
        }
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), item);
    }
    return py::reinterpret_steal<py::list>(list.release());
}

py::str text_to_str(const std::string& text) {
    PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

py::object field_value_to_python(const FieldValue& value) { return kConverters[value.index()](value); }

void store_field_in_dict(py::dict& dict, const std::string& name, const FieldValue& value) {
    py::object v = field_value_to_python(value);
    py::str key = text_to_str(name);
    if (PyDict_SetItem(dict.ptr(), key.ptr(), v.ptr()) != 0) throw py::error_already_set();
}

py::dict field_map_to_dict(const FieldMap& fields) {
    PyObject* d = PyDict_New();
    if (!d) throw std::runtime_error("Could not allocate dict object!");
    py::dict dict = py::reinterpret_steal<py::dict>(d);
    for (const auto& [name, value] : fields) store_field_in_dict(dict, name, value);
    return dict;
}

py::dict layer_dict_to_python(const LayerDict& layers) {
    PyObject* d = PyDict_New();
    if (!d) throw std::runtime_error("Could not allocate dict object!");
    py::dict dict = py::reinterpret_steal<py::dict>(d);
    for (const LayerDictEntry& e : layers.entries()) {
        py::object value;
        switch (e.kind) {
            case LayerDictEntry::Kind::layer: value = field_map_to_dict(e.fields); break;
            case LayerDictEntry::Kind::bytes: value = bytes_of(e.bytes.data(), e.bytes.size()); break;
            case LayerDictEntry::Kind::integer: value = py::int_(e.integer); break;
        }
        py::str key = text_to_str(e.key);
        if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
    }
    return dict;
}

}  // namespace corvilan::bindings
