// Definition-only walks: the layer dictionary of a frame, and the TLS block
// of a buffer dissected from a named protocol.
#include <utility>

#include "engine/byte_reader.h"
#include "engine/engine.h"
#include "engine/primitives.h"
#include "engine/walk_steps.h"
#include "engine/yaml_loader.h"
#include "tls_quic/tls_extract.h"

namespace corvilan {

LayerDictEntry& LayerDict::slot(const std::string& key) {
    for (auto& e : entries_) {
        if (e.key == key) return e;
    }
    entries_.emplace_back();
    entries_.back().key = key;
    return entries_.back();
}

LayerDict ProtocolEngine::parse_packet(const uint8_t* data, size_t len, int32_t link_type,
                                       bool save_raw_bytes) const {
    LayerDict dict;
    const Compiled& c = compiled();
    ProtoId protocol = pid::none;
    if (!link_type_protocol(c, link_type, protocol)) return dict;
    dict.reserve(8);
    if (!data) len = 0;

    const uint8_t* cursor = data;
    size_t remaining = len;
    if (protocol != pid::none && remaining > 0) {
        for (int layer = 0; layer < kMaxLayers; ++layer) {
            const ProtocolDef* def = nullptr;
            ProtoId next = pid::none;
            LayerResult r = parse_layer_id(protocol, cursor, remaining, cursor, remaining, 0, &def, next);
            {
                LayerDictEntry& e = dict.slot(protocol_name(protocol));
                e.kind = LayerDictEntry::Kind::layer;
                e.bytes.clear();
                e.integer = 0;
                e.fields = std::move(r.fields);
                clip_to_total_length(def, e.fields, remaining);
            }
            if (r.header_len < remaining) {
                const size_t payload_len = remaining - r.header_len;
                const uint8_t* payload = cursor + r.header_len;
                if (protocol == pid::tcp) {
                    LayerDictEntry& raw = dict.slot("_raw_tcp_payload");
                    raw.kind = LayerDictEntry::Kind::bytes;
                    raw.fields.clear();
                    raw.bytes.assign(reinterpret_cast<const char*>(payload), payload_len);
                    LayerDictEntry& app = dict.slot("app_len");
                    app.kind = LayerDictEntry::Kind::integer;
                    app.fields.clear();
                    app.integer = static_cast<int64_t>(payload_len);
                    // A TLS record is only dissected when the segment holds it whole.
                    if (next == pid::tls_stream && payload_len > 4 &&
                        payload_len < static_cast<size_t>(load_be16(payload + 3)) + 5) {
                        next = pid::none;
                    }
                } else if (protocol == pid::udp) {
                    LayerDictEntry& app = dict.slot("app_len");
                    app.kind = LayerDictEntry::Kind::integer;
                    app.fields.clear();
                    app.integer = static_cast<int64_t>(payload_len);
                }
            }
            advance(cursor, remaining, r.header_len);
            protocol = next;
            if (protocol == pid::none || remaining == 0) break;
        }
    }
    LayerDictEntry& lte = dict.slot("_link_type");
    lte.kind = LayerDictEntry::Kind::integer;
    lte.fields.clear();
    lte.integer = static_cast<int64_t>(static_cast<uint32_t>(link_type));
    if (save_raw_bytes) {
        LayerDictEntry& raw = dict.slot("_raw_data");
        raw.kind = LayerDictEntry::Kind::bytes;
        raw.fields.clear();
        raw.bytes.assign(reinterpret_cast<const char*>(data), len);
    }
    return dict;
}

NativeParsedPacket ProtocolEngine::parse_from_protocol(const uint8_t* data, size_t len, const std::string& protocol,
                                                       int depth) const {
    NativeParsedPacket packet;
    parse_tls_from_protocol(data, len, protocol, depth, packet.tls, packet.has_tls);
    return packet;
}

void ProtocolEngine::parse_tls_from_protocol(const uint8_t* data, size_t len, const std::string& protocol,
                                             int depth, NativeTLSInfo& tls, bool& has_tls) const {
    parse_tls_from_protocol(find_id(protocol), data, len, depth, tls, has_tls);
}

void ProtocolEngine::parse_tls_from_protocol(ProtoId protocol, const uint8_t* data, size_t len, int depth,
                                             NativeTLSInfo& tls, bool& has_tls, NestedParseBudget* budget) const {
    TlsAccumulator acc;
    if (!data) len = 0;

    const Compiled& c = compiled();
    ProtoId current = protocol < c.slots.size() ? protocol : pid::none;
    const uint8_t* cursor = data;
    size_t remaining = len;
    const TlsSink sink{tls, has_tls};
    if (current != pid::none && remaining > 0) {
        for (int layer = 0; layer < kMaxLayers; ++layer) {
            const ProtocolSlot& slot = c.slots[current];
            const ProtocolDef* def = nullptr;
            ProtoId next = pid::none;
            LayerResult r = parse_layer_id(current, cursor, remaining, cursor, remaining, depth, &def, next,
                                           slot.tls_sink_ok ? &sink : nullptr, budget);
            clip_to_total_length(def, r.fields, remaining);
            if (slot.tls_kind >= 0) {
                acc.take(slot.tls_kind, std::move(r.fields), tls, has_tls);
                // Here a stream layer counts as TLS met, carriers or not.
                acc.seen = true;
            }
            advance(cursor, remaining, r.header_len);
            current = next;
            if (current == pid::none || remaining == 0) break;
        }
    }
    acc.finish(tls, has_tls);
}

}  // namespace corvilan
