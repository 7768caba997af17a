// One registration helper per kind of member property, so each class is a
// list of (name, member) rows instead of hand-written getters and setters.
#pragma once

#include "python_helpers.h"

#include <pybind11/stl.h>

#include <memory>
#include <string>

namespace corvilan::bindings {

namespace py = pybind11;

// `Cls.__new__(Cls)` makes an instance whose __init__ never ran. On first use
// pybind11 would hand the bound functions raw, unconstructed memory for it
// (through the type's operator_new hook); refusing there turns that use into
// a TypeError instead of a read of uninitialised members.
template <class T>
std::string& unconstructed_name() {
    static std::string name;
    return name;
}

template <class T>
[[noreturn]] void* refuse_unconstructed(size_t) {
    throw py::type_error(unconstructed_name<T>() + ": __init__() was not called");
}

template <class T, class... Extra>
void refuse_use_without_init(const py::class_<T, Extra...>& cls) {
    unconstructed_name<T>() = py::str(cls.attr("__name__")).cast<std::string>();
    py::detail::get_type_info(typeid(T))->operator_new = &refuse_unconstructed<T>;
}

// pybind11 sets each property on its class after the class exists, so Python
// never calls the property's __set_name__ and its name falls back to the
// unnamed getter's: "property '' of 'X' object has no setter". Name every
// property of the module's classes after the attribute holding it, as a class
// body would (the descriptor protocol asks this of attributes added later).
inline void name_properties(py::module_& m) {
    for (auto entry : py::dict(m.attr("__dict__"))) {
        if (!PyType_Check(entry.second.ptr())) continue;
        py::handle cls = entry.second;
        for (auto attr : py::dict(cls.attr("__dict__"))) {
            if (PyObject_TypeCheck(attr.second.ptr(), &PyProperty_Type))
                attr.second.attr("__set_name__")(cls, attr.first);
        }
    }
}

// A class bound with a unique owner, no instance dictionary, and a fluent
// set of property registrations. Every getter and setter uses the
// reference-internal policy.
template <class T>
class Bound {
public:
    using Class = py::class_<T, std::unique_ptr<T>>;

    Bound(py::module_& m, const char* name) : cls_(m, name) {
        cls_.def(py::init<>());
        refuse_use_without_init(cls_);
    }

    Class& cls() { return cls_; }

    // Integers, texts, flags and integer/octet/text lists: the standard
    // conversions of the member type (the whole value converts before it is
    // stored, so a refused value leaves the member as it was).
    template <class M>
    Bound& member(const char* name, M T::*pm) {
        cls_.def_readwrite(name, pm);
        return *this;
    }

    // Read-only flag test bound to a const accessor.
    Bound& test(const char* name, bool (T::*fn)() const) {
        cls_.def_property_readonly(name, fn, py::return_value_policy::reference_internal);
        return *this;
    }

    // Raw bytes in and out: only a bytes object is accepted.
    Bound& bytes(const char* name, std::string T::*pm) {
        cls_.def_property(
            name, [pm](const T& self) { return bytes_of(self.*pm); },
            [pm](T& self, const py::bytes& value) { self.*pm = bytes_content(value); },
            py::return_value_policy::reference_internal);
        return *this;
    }

    // Read as bytes; written from str (UTF-8), bytes or bytearray.
    Bound& byte_data(const char* name, std::string T::*pm) {
        cls_.def_property(
            name, [pm](const T& self) { return bytes_of(self.*pm); },
            [pm](T& self, const std::string& value) { self.*pm = value; },
            py::return_value_policy::reference_internal);
        return *this;
    }

    // Any other getter/setter pair (the certificate and fragment lists).
    template <class Get, class Set>
    Bound& custom(const char* name, Get&& get, Set&& set) {
        cls_.def_property(name, std::forward<Get>(get), std::forward<Set>(set),
                          py::return_value_policy::reference_internal);
        return *this;
    }

private:
    Class cls_;
};

}  // namespace corvilan::bindings
