// Native packets as the host package's dataclasses (corvilan.core.packet).
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#include "engine/packet.h"

namespace corvilan::bindings {

// A new ParsedPacket built from `packet`, every dataclass called with
// positional arguments only. `raw` (a bytes object, borrowed) becomes the
// packet's raw frame whatever `packet.raw_data` holds. The host module is
// imported and its classes cached on the first call; a failed fill is tried
// again from the start by the next call. The link type reaches the host
// packet as its low 32 bits read as signed, whatever the caller passes.
pybind11::object build_parsed_packet(const NativeParsedPacket& packet, PyObject* raw, int64_t link_type, int64_t caplen,
                                     int64_t wirelen, double timestamp);

}  // namespace corvilan::bindings
