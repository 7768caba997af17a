// NativeParser: the protocol definitions of a directory and the engine.
#include "python_helpers.h"

#include <memory>
#include <string>

#include "engine/app_layer_mode.h"
#include "engine/native_parser.h"
#include "host_export.h"
#include "property_helpers.h"
#include "registrations.h"
#include "value_conversion.h"

namespace py = pybind11;

namespace corvilan::bindings {

namespace {

// This gives the engine the string's bytes as unsigned bytes. The pointer stays valid only while
// that string lives unchanged, so each caller below keeps the string as a local for the whole
// parse call.
const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace

void register_parser(py::module_& m) {
    // Held through std::unique_ptr, so the Python object is the parser's single owner; a pipeline
    // borrowing its engine keeps that object alive instead.
    py::class_<NativeParser, std::unique_ptr<NativeParser>> cls(m, "NativeParser");
    refuse_use_without_init(cls);
    cls
        .def(py::init<std::string>(), py::arg("protocols_dir"))
        .def(
            "parse_packet",
            [](const NativeParser& p, const py::bytes& buf, uint32_t link_type, bool save_raw_bytes) {
                // The frame is held in a std::string owned by this lambda, so the pointer handed
                // to the engine does not point into the Python object.
                const std::string frame = bytes_content(buf);
                // The engine's layer dictionary is converted to Python objects before the frame
                // string goes out of scope.
                return layer_dict_to_python(p.parse_packet(u8(frame), frame.size(), link_type, save_raw_bytes));
            },
            py::arg("buf"), py::arg("link_type"), py::arg("save_raw_bytes") = false)
        .def(
            "parse_packet_struct",
            [](const NativeParser& p, const py::bytes& buf, uint32_t link_type, bool save_raw_bytes,
               int32_t app_layer_mode) {
                const std::string frame = bytes_content(buf);
                // This returns the packet struct itself, which reaches Python as a
                // NativeParsedPacket. app_layer_mode defaults to kAppLayerFull.
                return p.parse_packet_struct(u8(frame), frame.size(), link_type, save_raw_bytes, app_layer_mode);
            },
            py::arg("buf"), py::arg("link_type"), py::arg("save_raw_bytes") = false,
            py::arg("app_layer_mode") = kAppLayerFull)
        .def(
            "parse_tls_record",
            [](const NativeParser& p, const py::bytes& buf) {
                const std::string data = bytes_content(buf);
                return p.parse_tls_record(u8(data), data.size());
            },
            py::arg("buf"))
        .def(
            "parse_from_protocol",
            [](const NativeParser& p, const py::bytes& buf, const std::string& protocol) {
                const std::string data = bytes_content(buf);
                return p.parse_from_protocol(u8(data), data.size(), protocol);
            },
            py::arg("buf"), py::arg("protocol"))
        .def("load_extra_file", &NativeParser::load_extra_file, py::arg("file_path"))
        .def("add_protocol_routing", &NativeParser::add_protocol_routing, py::arg("parent_proto"), py::arg("value"),
             py::arg("target_proto"))
        .def(
            "parse_to_dataclass",
            [](const NativeParser& p, const py::bytes& buf, uint32_t link_type, bool save_raw_bytes, double timestamp,
               int32_t caplen, int32_t wirelen, int32_t app_layer_mode) {
                const std::string frame = bytes_content(buf);
                // caplen, wirelen and timestamp go to the host packet exactly as the caller passes
                // them (0, 0 and 0.0 by default); none of them is taken from the frame's length.
                const NativeParsedPacket packet =
                    p.parse_packet_struct(u8(frame), frame.size(), link_type, save_raw_bytes, app_layer_mode);
                // The raw frame is the caller's bytes object itself, whatever save_raw_bytes says.
                return build_parsed_packet(packet, buf.ptr(), link_type, caplen, wirelen, timestamp);
            },
            py::arg("buf"), py::arg("link_type"), py::arg("save_raw_bytes") = false, py::arg("timestamp") = 0.0,
            py::arg("caplen") = 0, py::arg("wirelen") = 0, py::arg("app_layer_mode") = kAppLayerFull);
}

}  // namespace corvilan::bindings
