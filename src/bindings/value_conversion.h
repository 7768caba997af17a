// Native values to Python values.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/field_value.h"

namespace corvilan::bindings {

// Strict UTF-8: invalid bytes raise UnicodeDecodeError.
pybind11::str text_to_str(const std::string& text);

// A new list of int, in order.
pybind11::list int_list_to_python(const std::vector<int64_t>& items);

// A text list as a whole: a list of str when every item is valid UTF-8
// (as Python's strict decoder reads it), else a list of bytes, every item
// (certificates travel as raw DER items of a text list), so the element
// type is one per list. Shared by the layer dictionaries and the export.
pybind11::list text_list_to_python(const std::vector<std::string>& items);

// The Python value of one field.
pybind11::object field_value_to_python(const FieldValue& value);

// dict[name] = Python value of `value`; the value is converted before the
// name, as a failing conversion must leave the dict unchanged.
void store_field_in_dict(pybind11::dict& dict, const std::string& name, const FieldValue& value);

// A field map as a new dict, in the map's iteration order.
pybind11::dict field_map_to_dict(const FieldMap& fields);

// The definition-only walk's layer dictionary as a new dict, keys in the
// walk's insertion order.
pybind11::dict layer_dict_to_python(const LayerDict& layers);

}  // namespace corvilan::bindings
