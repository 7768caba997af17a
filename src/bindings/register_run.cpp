// ProcessConfig, ProcessStats, process_file and NativeFlowManagerConfig: not registered yet.
#include "python_helpers.h"

#include "registrations.h"

namespace corvilan::bindings {

void register_run(pybind11::module_&) {}

}  // namespace corvilan::bindings
