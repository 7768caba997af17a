/*
 * Builds the _corvilan_native extension module. Its entry point sets the module docstring, then
 * passes the one module object to each register function in turn, so every bound class and
 * function becomes an attribute of that module before the properties are named.
 */
#include "python_helpers.h"

#include "property_helpers.h"
#include "registrations.h"

namespace py = pybind11;

PYBIND11_MODULE(_corvilan_native, m) {
    m.doc() = "Native dissection and flow engine of the corvilan traffic-analysis package.";
    corvilan::bindings::register_blocks(m);
    corvilan::bindings::register_packet(m);
    corvilan::bindings::register_reader(m);
    corvilan::bindings::register_parser(m);
    corvilan::bindings::register_filter(m);
    corvilan::bindings::register_flow_buffer(m);
    corvilan::bindings::register_pipeline(m);
    corvilan::bindings::register_array_stats_functions(m);
    corvilan::bindings::register_functions(m);
    corvilan::bindings::register_run(m);
    corvilan::bindings::register_flows(m);
    corvilan::bindings::register_export(m);
    // Last, once every class holds its properties.
    corvilan::bindings::name_properties(m);
}
