// convert_to_parsed_packet: a NativeParsedPacket as the host package's packet.
#include "python_helpers.h"

#include <cstdint>

#include "engine/packet.h"
#include "host_export.h"
#include "property_helpers.h"
#include "registrations.h"

namespace py = pybind11;

namespace corvilan::bindings {

namespace {

// The packet's 64-bit lengths, cut to their low 32 bits and read as signed,
// as the host packet has always received them (the export cuts the link type).
int64_t low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

py::object convert_to_parsed_packet(const NativeParsedPacket& packet) {
    py::bytes raw = bytes_of(packet.raw_data);
    return build_parsed_packet(packet, raw.ptr(), packet.link_layer_type, low32(packet.caplen),
                               low32(packet.wirelen), packet.timestamp);
}

}  // namespace

void register_export(py::module_& m) {
    m.def("convert_to_parsed_packet", &convert_to_parsed_packet, py::arg("native_pkt"),
          "Convert a NativeParsedPacket to a Python ParsedPacket.");
}

}  // namespace corvilan::bindings
