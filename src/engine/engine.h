// The protocol engine: one frame and its link-layer type become a packet
// record (fast parsers plus definitions) or a layer list (definitions only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/field_value.h"
#include "engine/packet.h"

namespace corvilan {

class YamlLoader;
struct ProtocolDef;

// Nested layer parses deeper than this yield an empty layer, so a definition
// that refers to itself cannot exhaust the stack.
constexpr int kMaxNestingDepth = 32;
// Layers dissected per frame, fast and definition layers alike.
constexpr int kMaxLayers = 16;

struct FastParseResult {
    size_t header_len = 0;
    std::string next_protocol;
    bool clamp_to_ip_len = false;

    // header_len 0 with no next protocol: the parser declined and wrote nothing.
    bool declined() const { return header_len == 0 && next_protocol.empty(); }
};

// One entry of the definition-only layer dictionary, kept in insertion
// order; the binding layer turns the list into a Python dict.
struct LayerDictEntry {
    enum class Kind { layer, bytes, integer };
    std::string key;
    Kind kind = Kind::layer;
    FieldMap fields;     // Kind::layer
    std::string bytes;   // Kind::bytes
    int64_t integer = 0; // Kind::integer
};

class LayerDict {
public:
    // A key set again keeps its first position.
    LayerDictEntry& slot(const std::string& key);
    const std::vector<LayerDictEntry>& entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }
    void reserve(size_t n) { entries_.reserve(n); }

private:
    std::vector<LayerDictEntry> entries_;
};

class ProtocolEngine {
public:
    struct SlowFillContext {
        NativeParsedPacket* packet;
        LayerResult* fields;
        const uint8_t* data;
        size_t header_len;
        size_t layer_len;
        bool* tls_seen;
        std::map<std::string, FieldMap>* tls_layers;
        const std::string* protocol;
    };

    // (layer start, bytes available, the same as a signed remaining count, packet)
    using FastParser = std::function<FastParseResult(const uint8_t*, size_t, int64_t, NativeParsedPacket&)>;
    using SlowFiller = std::function<void(SlowFillContext&)>;

    explicit ProtocolEngine(const YamlLoader& loader);
    ProtocolEngine(const ProtocolEngine&) = delete;
    ProtocolEngine& operator=(const ProtocolEngine&) = delete;

    const YamlLoader& loader;
    std::unordered_map<std::string, FastParser> fast_parsers;
    std::unordered_map<std::string, SlowFiller> slow_fillers;

    // The first protocol of a capture link-layer type, null when none. The
    // pcap header's link-type field carries the FCS length and a flag above
    // its low 16 bits: a value without an entry of its own is looked up by
    // those 16 bits.
    const std::string* first_protocol(int32_t link_type) const;

    // Per-packet walk: fast parsers where registered, definitions otherwise.
    NativeParsedPacket parse_packet_struct(const uint8_t* data, size_t len, int32_t link_type,
                                           bool save_raw_bytes, int32_t app_layer_mode) const;

    // One layer from its definition. `depth` counts the nesting of layer
    // parses; past kMaxNestingDepth the result is empty.
    LayerResult parse_layer(const std::string& protocol, const uint8_t* data, size_t len,
                            const uint8_t* msg_base, size_t msg_len, int depth = 0) const;

    // Definition-only walks.
    LayerDict parse_packet(const uint8_t* data, size_t len, int32_t link_type, bool save_raw_bytes) const;
    NativeParsedPacket parse_from_protocol(const uint8_t* data, size_t len, const std::string& protocol,
                                           int depth = 0) const;
    // The same walk into a TLS block alone (all it fills), building no packet:
    // `tls` and `has_tls` end as parse_from_protocol's packet.tls and has_tls
    // would, given their starting values.
    void parse_tls_from_protocol(const uint8_t* data, size_t len, const std::string& protocol, int depth,
                                 NativeTLSInfo& tls, bool& has_tls) const;

    // Routing of a protocol's definition for a value the fast parsers read
    // (for example a port or EtherType): empty when nothing is mapped.
    std::string lookup_next_protocol(const std::string& protocol, int32_t value) const;
    // The mapping of `value`, else that of `fallback` (a destination port,
    // then a source port), finding the definition once.
    std::string lookup_next_protocol(const std::string& protocol, int32_t value, int32_t fallback) const;

    // parse_layer that also gives the definition it found (null when it
    // found none or stopped before looking), so callers need not look again.
    LayerResult parse_layer(const std::string& protocol, const uint8_t* data, size_t len, const uint8_t* msg_base,
                            size_t msg_len, int depth, const ProtocolDef** def_out) const;

private:
    void register_fast_parsers();
    void register_slow_fillers();
};

}  // namespace corvilan
