// AggregatedFlowInfo and the flows' aggregation methods: not registered yet.
#include "registrations.h"

namespace corvilan::bindings {

void register_aggregated_info(pybind11::module_&) {}
void add_flow_aggregate_method(FlowClass&) {}
void add_manager_aggregate_method(FlowManagerClass&) {}

}  // namespace corvilan::bindings
