// The native layer dictionary read as its Python form: the conversion turns
// signed and unsigned integers into int, text into str, byte vectors into
// bytes, doubles into float and lists into list, and the Python lookups
// accept only an int that fits 64 signed bits, a str or bytes.
#include <limits>

#include "engine/engine.h"
#include "filter/field_lookup.h"

namespace corvilan::filter {

namespace {

const LayerDictEntry* find_entry(const LayerDict& layers, std::string_view key) {
    for (const LayerDictEntry& e : layers.entries()) {
        if (e.key == key) return &e;
    }
    return nullptr;
}

const FieldValue* find_field(const LayerDict& layers, std::string_view layer, std::string_view field) {
    const LayerDictEntry* e = find_entry(layers, layer);
    if (!e || e->kind != LayerDictEntry::Kind::layer) return nullptr;
    auto it = e->fields.find(std::string(field));
    return it == e->fields.end() ? nullptr : &it->second;
}

}  // namespace

bool LayerDictLookup::has_layer(std::string_view layer) const { return find_entry(layers_, layer) != nullptr; }

int64_t LayerDictLookup::get_int(std::string_view layer, std::string_view field) const {
    const FieldValue* v = find_field(layers_, layer, field);
    if (!v) return -1;
    if (const auto* i = std::get_if<int64_t>(v)) return *i;
    if (const auto* u = std::get_if<uint64_t>(v)) {
        // Python's int of it does not fit 64 signed bits beyond this.
        return *u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(*u) : -1;
    }
    return -1;
}

std::string LayerDictLookup::get_string(std::string_view layer, std::string_view field) const {
    const FieldValue* v = find_field(layers_, layer, field);
    if (!v) return std::string();
    if (const auto* s = std::get_if<std::string>(v)) return *s;
    if (const auto* b = std::get_if<std::vector<uint8_t>>(v)) return std::string(b->begin(), b->end());
    return std::string();
}

}  // namespace corvilan::filter
