// convert_to_parsed_packet: not registered yet.
#include "python_helpers.h"

#include "registrations.h"

namespace corvilan::bindings {

void register_export(pybind11::module_&) {}

}  // namespace corvilan::bindings
