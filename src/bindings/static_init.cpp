// Work done when the shared object is loaded: the filter's end-of-input
// token and the two process-exit handlers, in their fixed order.
#include <cstdlib>

#include "filter/filter_token.h"

namespace corvilan::bindings {

namespace {

// The host-package class cache holds Python objects. By the time C exit
// handlers run the interpreter is finalised, so this handler releases
// nothing; the cache is dropped by an interpreter exit hook instead.
void release_packet_class_cache() {}

struct BindingsStaticInit {
    BindingsStaticInit() {
        filter::build_filter_end_token();
        std::atexit(filter::destroy_filter_end_token);
        std::atexit(release_packet_class_cache);
    }
};

const BindingsStaticInit bindings_static_init;

}  // namespace
}  // namespace corvilan::bindings
