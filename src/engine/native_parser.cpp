#include "engine/native_parser.h"

#include <stdexcept>

#include "engine/utf8.h"
#include "tls_quic/tls_extract.h"

namespace corvilan {

NativeParser::NativeParser(const std::string& protocols_dir) : loader(), engine(loader) {
    loader.load_directory(protocols_dir);
    engine.compile();
}

void NativeParser::load_extra_file(const std::string& path) {
    loader.load_file(path);
    engine.compile();
}

void NativeParser::add_protocol_routing(const std::string& parent, int32_t value, const std::string& target) {
    auto it = loader.protocols.find(parent);
    if (it == loader.protocols.end()) throw std::runtime_error("Protocol not found: " + quote_input(parent));
    ProtocolDef& def = it->second;
    if (!def.next_protocol) def.next_protocol.emplace();
    def.next_protocol->mapping[value] = target;
    engine.compile();
}

LayerDict NativeParser::parse_packet(const uint8_t* data, size_t len, uint32_t link_type, bool save_raw_bytes) const {
    return engine.parse_packet(data, len, static_cast<int32_t>(link_type), save_raw_bytes);
}

NativeParsedPacket NativeParser::parse_packet_struct(const uint8_t* data, size_t len, uint32_t link_type,
                                                     bool save_raw_bytes, int32_t app_layer_mode) const {
    return engine.parse_packet_struct(data, len, static_cast<int32_t>(link_type), save_raw_bytes, app_layer_mode);
}

NativeParsedPacket NativeParser::parse_from_protocol(const uint8_t* data, size_t len,
                                                     const std::string& protocol) const {
    return engine.parse_from_protocol(data, len, protocol);
}

NativeParsedPacket NativeParser::parse_tls_record(const uint8_t* data, size_t len) const {
    const LayerResult layer = engine.parse_layer("tls_stream", data, len, data, len, 0);
    NativeParsedPacket packet;
    apply_tls_fields(layer.fields, packet);
    return packet;
}

}  // namespace corvilan
