// Steps shared by the per-packet walk and the definition-only walks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/field_value.h"
#include "engine/yaml_loader.h"

namespace corvilan {

// The total-length clip: a layer's own length field limits what is left for
// it and the layers after it. A length of 0 is one not given (IPv4 packets
// of large segment offload carry it): no clip. `def` is the layer's
// definition as its parse found it (null: none, and then the layer has no
// fields either).
inline void clip_to_total_length(const ProtocolDef* def, const FieldMap& fields, size_t& remaining) {
    if (!def || def->total_length_field.empty()) return;
    auto it = fields.find(def->total_length_field);
    if (it == fields.end()) return;
    const uint64_t total = static_cast<uint64_t>(field_value_to_int64(it->second));
    if (total != 0 && total < remaining) remaining = static_cast<size_t>(total);
}

// The cursor moves past the header; a header not shorter than what remains
// leaves nothing.
inline void advance(const uint8_t*& cursor, size_t& remaining, size_t header_len) {
    if (header_len >= remaining) {
        remaining = 0;
        return;
    }
    cursor += header_len;
    remaining -= header_len;
}

}  // namespace corvilan
