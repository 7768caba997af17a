// compute_array_stats and compute_batch_stats: not registered yet.
#include "python_helpers.h"

#include "registrations.h"

namespace corvilan::bindings {

void register_array_stats_functions(pybind11::module_&) {}

}  // namespace corvilan::bindings
