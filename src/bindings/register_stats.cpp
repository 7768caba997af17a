// NativeArrayStats, NativeFlowFeatures and the flows' feature methods: not registered yet.
#include "registrations.h"

namespace corvilan::bindings {

void register_stats_classes(pybind11::module_&) {}
void add_flow_feature_methods(FlowClass&) {}
void add_manager_feature_methods(FlowManagerClass&) {}

}  // namespace corvilan::bindings
