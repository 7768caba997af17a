// NativePipeline: not registered yet.
#include "python_helpers.h"

#include "registrations.h"

namespace corvilan::bindings {

void register_pipeline(pybind11::module_&) {}

}  // namespace corvilan::bindings
