// Definition-only walks: the layer dictionary of a frame, and the TLS block
// of a buffer dissected from a named protocol.
#include <utility>

#include "engine/byte_reader.h"
#include "engine/engine.h"
#include "engine/yaml_loader.h"
#include "tls_quic/tls_extract.h"

namespace corvilan {

namespace {

int64_t as_int(const FieldValue& v) {
    if (const int64_t* i = std::get_if<int64_t>(&v)) return *i;
    return field_value_to_int64(v);
}

// The total-length clip: a layer's own length field limits what is left for
// it and the layers after it. A length of 0 is one not given (IPv4 packets
// of large segment offload carry it): no clip.
// `def` is the layer's definition as its parse found it (null: none, and
// then the layer has no fields either).
void clip_to_total_length(const ProtocolDef* def, const FieldMap& fields, size_t& remaining) {
    if (!def || def->total_length_field.empty()) return;
    auto it = fields.find(def->total_length_field);
    if (it == fields.end()) return;
    const uint64_t total = static_cast<uint64_t>(as_int(it->second));
    if (total != 0 && total < remaining) remaining = static_cast<size_t>(total);
}

// The cursor moves past the header; a header not shorter than what remains
// leaves nothing.
void advance(const uint8_t*& cursor, size_t& remaining, size_t header_len) {
    if (header_len >= remaining) {
        remaining = 0;
        return;
    }
    cursor += header_len;
    remaining -= header_len;
}

}  // namespace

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
    const std::string* first = first_protocol(link_type);
    if (!first) return dict;
    dict.reserve(8);
    if (!data) len = 0;

    std::string protocol = *first;
    const uint8_t* cursor = data;
    size_t remaining = len;
    if (!protocol.empty() && remaining > 0) {
        for (int layer = 0; layer < kMaxLayers; ++layer) {
            const ProtocolDef* def = nullptr;
            LayerResult r = parse_layer(protocol, cursor, remaining, cursor, remaining, 0, &def);
            {
                LayerDictEntry& e = dict.slot(protocol);
                e.kind = LayerDictEntry::Kind::layer;
                e.bytes.clear();
                e.integer = 0;
                e.fields = std::move(r.fields);
                clip_to_total_length(def, e.fields, remaining);
            }
            if (r.header_len < remaining) {
                const size_t payload_len = remaining - r.header_len;
                const uint8_t* payload = cursor + r.header_len;
                if (protocol == "tcp") {
                    LayerDictEntry& raw = dict.slot("_raw_tcp_payload");
                    raw.kind = LayerDictEntry::Kind::bytes;
                    raw.fields.clear();
                    raw.bytes.assign(reinterpret_cast<const char*>(payload), payload_len);
                    LayerDictEntry& app = dict.slot("app_len");
                    app.kind = LayerDictEntry::Kind::integer;
                    app.fields.clear();
                    app.integer = static_cast<int64_t>(payload_len);
                    // A TLS record is only dissected when the segment holds it whole.
                    if (r.next_protocol == "tls_stream" && payload_len > 4 &&
                        payload_len < static_cast<size_t>(load_be16(payload + 3)) + 5) {
                        r.next_protocol.clear();
                    }
                } else if (protocol == "udp") {
                    LayerDictEntry& app = dict.slot("app_len");
                    app.kind = LayerDictEntry::Kind::integer;
                    app.fields.clear();
                    app.integer = static_cast<int64_t>(payload_len);
                }
            }
            advance(cursor, remaining, r.header_len);
            protocol = std::move(r.next_protocol);
            if (protocol.empty() || remaining == 0) break;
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
    TlsLayerSlots tls_layers;
    bool tls_seen = false;
    if (!data) len = 0;

    std::string current = protocol;
    const uint8_t* cursor = data;
    size_t remaining = len;
    if (!current.empty() && remaining > 0) {
        for (int layer = 0; layer < kMaxLayers; ++layer) {
            const ProtocolDef* def = nullptr;
            LayerResult r = parse_layer(current, cursor, remaining, cursor, remaining, depth, &def);
            clip_to_total_length(def, r.fields, remaining);
            const int kind = tls_layer_kind(current);
            if (kind == static_cast<int>(TlsLayerKind::stream)) {
                // The stream layer carries the merged fields of its records;
                // the fill after the walk does not read it.
                if (apply_tls_fields(std::move(r.fields), tls)) has_tls = true;
                tls_seen = true;
            } else if (kind >= 0) {
                // A later layer of the same name replaces the earlier one.
                tls_layers.fields[kind] = std::move(r.fields);
                tls_layers.present[kind] = true;
                tls_seen = true;
            }
            advance(cursor, remaining, r.header_len);
            current = std::move(r.next_protocol);
            if (current.empty() || remaining == 0) break;
        }
    }
    if (tls_seen) {
        has_tls = true;
        fill_tls_block(tls_layers, tls);
    }
}

}  // namespace corvilan
