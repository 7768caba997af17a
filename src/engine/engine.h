// The protocol engine: one frame and its link-layer type become a packet
// record (fast parsers plus definitions) or a layer list (definitions only).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/app_layer_mode.h"
#include "engine/field_value.h"
#include "engine/packet.h"
#include "engine/protocol_ids.h"

namespace corvilan {

class YamlLoader;
struct ProtocolDef;
struct TlsSink;
class NestedParseBudget;

// Nested layer parses deeper than this yield an empty layer, so a definition
// that refers to itself cannot exhaust the stack.
constexpr int kMaxNestingDepth = 32;
// Layers dissected per frame, fast and definition layers alike.
constexpr int kMaxLayers = 16;

struct FastParseResult {
    size_t header_len = 0;
    NextProtocol next_protocol;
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

// A definition field's protocol names as its engine's ids, compiled with
// the engine's tables, so a nested parse looks no name up.
struct CompiledField {
    ProtoId sub_protocol = pid::none;
    ProtoId item_protocol = pid::none;
    std::vector<std::pair<int32_t, ProtoId>> type_mapping;  // by tag, sorted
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

    // (engine, layer start, bytes available, the same as a signed remaining
    // count, packet)
    using FastParser = FastParseResult (*)(const ProtocolEngine*, const uint8_t*, size_t, int64_t,
                                           NativeParsedPacket&);
    using SlowFiller = void (*)(SlowFillContext&);

    explicit ProtocolEngine(const YamlLoader& loader);
    ProtocolEngine(const ProtocolEngine&) = delete;
    ProtocolEngine& operator=(const ProtocolEngine&) = delete;

    const YamlLoader& loader;

    // The built-in fast parsers by id. Erasing one (by name) leaves its
    // layers to their definitions.
    class FastParserTable {
    public:
        FastParser operator[](ProtoId id) const { return id < pid::builtin_count ? fns_[id] : nullptr; }
        size_t count(const std::string& name) const;
        size_t erase(const std::string& name);

    private:
        friend class ProtocolEngine;
        FastParser fns_[pid::builtin_count] = {};
    };
    FastParserTable fast_parsers;

    // TLS records read straight from their bytes while the TLS definitions
    // are the shipped ones (tls_quic/tls_record_decode.h). Off, every record
    // goes through the definitions: the tests compare the two.
    bool tls_record_decoder = true;
    bool decodes_tls_records() const { return tls_record_decoder && compiled().tls_shipped; }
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

    // The same two through the compiled tables, by id (the fast parsers' form).
    NextProtocol route(ProtoId protocol, int32_t value) const;
    NextProtocol route(ProtoId protocol, int32_t value, int32_t fallback) const;

    // The forms the primitives use for a layer nested in another's fields,
    // by id: as parse_layer and parse_tls_from_protocol, without the next
    // protocol's name, taking their parses from the top-level parse's
    // `budget` (null: a budget of their own).
    LayerResult parse_nested_layer(ProtoId protocol, const uint8_t* data, size_t len, const uint8_t* msg_base,
                                   size_t msg_len, int depth, NestedParseBudget* budget) const;
    void parse_tls_from_protocol(ProtoId protocol, const uint8_t* data, size_t len, int depth, NativeTLSInfo& tls,
                                 bool& has_tls, NestedParseBudget* budget = nullptr) const;
    // The name of an id this engine gave out.
    const std::string& protocol_name(ProtoId id) const { return name_store_[id]; }

    // parse_layer that also gives the definition it found (null when it
    // found none or stopped before looking), so callers need not look again.
    LayerResult parse_layer(const std::string& protocol, const uint8_t* data, size_t len, const uint8_t* msg_base,
                            size_t msg_len, int depth, const ProtocolDef** def_out) const;

    // Rebuilds the compiled tables when the loader changed since the last
    // build; every walk does it first, so calling it is only a head start.
    void compile() const { compiled(); }

private:
    // What the walks know of one protocol id.
    struct ProtocolSlot {
        const std::string* name = nullptr;
        SlowFiller slow = nullptr;
        const ProtocolDef* def = nullptr;
        int tls_kind = -1;  // TlsLayerKind, -1 for other protocols
        // A stream layer whose fields only carry the merged TLS block: its
        // one field is the TLS repeat, and no length, header size or next
        // protocol reads it. Such a layer merges straight into a TlsSink.
        bool tls_sink_ok = false;
        // The definition's next-protocol choice with names as ids: the
        // mapping sorted by value, the default, one id per heuristic rule.
        std::vector<std::pair<int32_t, ProtoId>> routes;
        ProtoId default_next = pid::none;
        std::vector<ProtoId> heuristic_next;
        std::vector<CompiledField> fields;  // parallel to the definition's fields
    };
    struct Compiled {
        std::vector<ProtocolSlot> slots;                     // by id
        std::vector<std::pair<int32_t, ProtoId>> link_types;  // sorted by link type
        bool tls_shipped = false;  // the TLS definitions are the shipped ones
    };

    // The tables for the loader as it is now, rebuilt when its revision moved.
    const Compiled& compiled() const {
        if (compiled_revision_.load(std::memory_order_acquire) != loader_revision()) rebuild();
        return compiled_;
    }
    uint64_t loader_revision() const;
    void rebuild() const;
    ProtoId intern(const std::string& name) const;
    // The id of a name the loader knows, none for any other.
    ProtoId find_id(const std::string& name) const;
    // The first protocol of a capture link type; false when the type is not
    // in the table. The pcap header's link-type field carries the FCS length
    // and a flag above its low 16 bits: a value without an entry of its own
    // is looked up by those 16 bits.
    bool link_type_protocol(const Compiled& c, int32_t link_type, ProtoId& id) const;

    // The definition step of one layer, by id: parse_layer's work, the next
    // protocol given as an id. A layer at depth 0 or less is a top-level
    // parse and starts a budget of its own; a nested one takes a parse from
    // `budget`, or from a budget of its own when given none.
    LayerResult parse_layer_id(ProtoId id, const uint8_t* data, size_t len, const uint8_t* msg_base,
                               size_t msg_len, int depth, const ProtocolDef** def_out, ProtoId& next,
                               const TlsSink* sink = nullptr, NestedParseBudget* budget = nullptr) const;
    ProtoId choose_next(const ProtocolSlot& slot, const LayerResult& r, const uint8_t* data, size_t len) const;

    // Steps of parse_packet_struct.
    struct StructWalk;
    bool fast_step(ProtoId id, StructWalk& w) const;
    void definition_step(ProtoId id, const ProtocolSlot& slot, StructWalk& w) const;
    void application_mode_cut(int32_t app_layer_mode, StructWalk& w) const;

    // Names by id, append-only so names handed out stay valid; a rebuild
    // adds to them under build_mutex_.
    mutable std::deque<std::string> name_store_;
    mutable std::unordered_map<std::string, ProtoId> ids_;
    mutable Compiled compiled_;
    mutable std::atomic<uint64_t> compiled_revision_{~uint64_t{0}};
    mutable std::mutex build_mutex_;
};

}  // namespace corvilan
