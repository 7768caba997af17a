// How far the per-packet walk goes past the transport layer
// (`app_layer_mode` of the dissection calls).
#pragma once

#include <cstdint>

namespace corvilan {

// Every layer (0; a negative mode reads the same).
constexpr int32_t kAppLayerFull = 0;
// Only layers with a fast parser, and never into tls_stream.
constexpr int32_t kAppLayerFastOnly = 1;
// Nothing past the transport layer.
constexpr int32_t kAppLayerNone = 2;

}  // namespace corvilan
