/*
 * Converts native field values, lists, field maps and layer dictionaries into new Python objects.
 * field_value_to_python picks a converter by the variant's index. store_field_in_dict and
 * layer_dict_to_python convert the value before the key and only then insert the pair. Lists are
 * allocated at full length and each slot is filled exactly once.
 */
#include "python_helpers.h"

#include "value_conversion.h"

#include "engine/utf8.h"

namespace py = pybind11;

namespace corvilan::bindings {

namespace {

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

// Entry i must handle alternative i of FieldValue. For example, conv_double sits at index 3, so
// double must be the variant's fourth alternative, or std::get throws.
const Converter kConverters[8] = {conv_none, conv_int, conv_uint, conv_double,
                                  conv_text, conv_bytes, conv_int_list, conv_text_list};

}  // namespace

py::list int_list_to_python(const std::vector<int64_t>& items) {
    py::list list = new_list(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        PyObject* item = PyLong_FromLongLong(items[i]);
        if (!item) throw py::error_already_set();
        // PyList_SET_ITEM takes ownership of item and writes slot i of the presized list without
        // touching whatever was there before.
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

py::list text_list_to_python(const std::vector<std::string>& items) {
    // One invalid item makes the whole list bytes. For example, a list holding "a" and the byte
    // 0xff gives two bytes items, not a str followed by bytes.
    bool all_text = true;
    for (const std::string& s : items) {
        if (!is_valid_utf8(reinterpret_cast<const uint8_t*>(s.data()), s.size())) {
            all_text = false;
            break;
        }
    }
    py::list list = new_list(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        const std::string& s = items[i];
        PyObject* item = all_text ? PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict")
                                  : bytes_of(s).release().ptr();
        if (!item) throw py::error_already_set();
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), item);
    }
    return list;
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
    // PyDict_SetItem does not steal references: key and v still release their own at scope end. A
    // duplicate name replaces the earlier value.
    if (PyDict_SetItem(dict.ptr(), key.ptr(), v.ptr()) != 0) throw py::error_already_set();
}

py::dict field_map_to_dict(const FieldMap& fields) {
    py::dict dict = new_dict();
    for (const auto& [name, value] : fields) store_field_in_dict(dict, name, value);
    return dict;
}

py::dict layer_dict_to_python(const LayerDict& layers) {
    py::dict dict = new_dict();
    for (const LayerDictEntry& e : layers.entries()) {
        py::object value;
        switch (e.kind) {
            case LayerDictEntry::Kind::layer: value = field_map_to_dict(e.fields); break;
            case LayerDictEntry::Kind::bytes: value = bytes_of(e.bytes); break;
            // The key is converted after the value, so a key that is not valid UTF-8 raises before
            // the dict changes.
            case LayerDictEntry::Kind::integer: value = py::int_(e.integer); break;
        }
        py::str key = text_to_str(e.key);
        if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
    }
    return dict;
}

}  // namespace corvilan::bindings
