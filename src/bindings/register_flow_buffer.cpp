// FlowBuffer: not registered yet.
#include "python_helpers.h"

#include "registrations.h"

namespace corvilan::bindings {

void register_flow_buffer(pybind11::module_&) {}

}  // namespace corvilan::bindings
