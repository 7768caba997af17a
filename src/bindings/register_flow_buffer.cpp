// FlowBuffer: application bytes of one stream direction, dissected through a
// NativeParser as they accumulate.
#include "python_helpers.h"

#include <memory>
#include <string>

#include "engine/native_parser.h"
#include "flows/flow_buffer.h"
#include "property_helpers.h"
#include "registrations.h"
#include "value_conversion.h"

namespace py = pybind11;

namespace corvilan::bindings {

namespace {

using flows::FlowBuffer;

// Read in place: the buffer copies the bytes itself.
void append_bytes(FlowBuffer& buffer, const py::bytes& chunk) {
    char* data = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(chunk.ptr(), &data, &len) != 0) throw py::error_already_set();
    buffer.append(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len));
}

// The buffer answers bad data and a failing dissection with an empty dict:
// callers feed it whatever the stream holds. The offset moves only once the
// whole dict is built.
py::dict try_parse_app(FlowBuffer& buffer, const NativeParser& parser, const std::string& protocol) {
    const size_t frame = buffer.frame_length(protocol);
    if (frame == 0) return py::dict();
    try {
        py::dict layers = layer_dict_to_python(buffer.parse_unread(parser, protocol));
        if (layers.empty()) return py::dict();
        buffer.consume(frame);
        return layers;
    } catch (py::error_already_set&) {
        // Fetched into the exception object, so nothing stays pending.
    } catch (...) {
        PyErr_Clear();
    }
    return py::dict();
}

}  // namespace

void register_flow_buffer(py::module_& m) {
    py::class_<FlowBuffer, std::unique_ptr<FlowBuffer>> cls(m, "FlowBuffer");
    refuse_use_without_init(cls);
    cls.def(py::init<>())
        .def("append", &append_bytes)
        .def("available", &FlowBuffer::available)
        .def("try_parse_app", &try_parse_app, py::arg("engine"), py::arg("protocol"))
        .def("clear", &FlowBuffer::clear);
}

}  // namespace corvilan::bindings
