// How the filter's dictionary test reads a dissected packet's layers. The
// filter library knows no Python: the engine's native layer dictionary is
// read here, the Python dict of parse_packet by the bindings; both must give
// the answers the Python dict would give.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvilan {
class LayerDict;
}

namespace corvilan::filter {

// Lookups never fail: anything missing or of the wrong kind gives the
// sentinel (-1, the empty text).
class FieldLookup {
public:
    // True when `layer` is a key of the dictionary, whatever its value.
    virtual bool has_layer(std::string_view layer) const = 0;
    // The integer under `field` in the layer's dict; -1 when the layer is
    // missing or not a dict, the field is missing, or the value is no
    // integer that fits 64 signed bits (a bool counts, a float does not).
    // A stored negative integer is returned as it is.
    virtual int64_t get_int(std::string_view layer, std::string_view field) const = 0;
    // The text under `field` in the layer's dict when it is a str (its UTF-8
    // bytes) or bytes (its raw bytes); empty otherwise.
    virtual std::string get_string(std::string_view layer, std::string_view field) const = 0;

protected:
    ~FieldLookup() = default;
};

// The layer dictionary of ProtocolEngine::parse_packet before conversion to
// Python, read as its Python form would be. Borrows `layers` for its life.
class LayerDictLookup final : public FieldLookup {
public:
    explicit LayerDictLookup(const LayerDict& layers) : layers_(layers) {}
    bool has_layer(std::string_view layer) const override;
    int64_t get_int(std::string_view layer, std::string_view field) const override;
    std::string get_string(std::string_view layer, std::string_view field) const override;

private:
    const LayerDict& layers_;
};

}  // namespace corvilan::filter
