// The engine's tables and the per-packet walk.
#include "engine/engine.h"

#include <utility>

#include "engine/fast_parsers.h"
#include "engine/profiling.h"
#include "engine/slow_fillers.h"
#include "engine/yaml_loader.h"
#include "tls_quic/quic.h"

namespace corvilan {

namespace {

using FastFn = FastParseResult (*)(const ProtocolEngine*, const uint8_t*, size_t, int64_t, NativeParsedPacket&);

int64_t as_int(const FieldValue& v) {
    if (const int64_t* i = std::get_if<int64_t>(&v)) return *i;
    return field_value_to_int64(v);
}

}  // namespace

ProtocolEngine::ProtocolEngine(const YamlLoader& l) : loader(l) {
    register_fast_parsers();
    register_slow_fillers();
}

void ProtocolEngine::register_fast_parsers() {
    const std::pair<const char*, FastFn> table[] = {
        {"ethernet", fast_parse_ethernet},
        {"ipv4", fast_parse_ipv4},
        {"ipv6", fast_parse_ipv6},
        {"tcp", fast_parse_tcp},
        {"udp", fast_parse_udp},
        {"arp", fast_parse_arp},
        {"icmp", fast_parse_icmp},
        {"icmpv6", fast_parse_icmpv6},
        {"raw_ip", fast_parse_raw_ip},
        {"bsd_loopback", fast_parse_bsd_loopback},
        {"nflog", fast_parse_nflog},
        {"vlan", fast_parse_vlan},
        {"linux_sll", fast_parse_linux_sll},
        {"linux_sll2", fast_parse_linux_sll2},
        {"gre", fast_parse_gre},
        {"vxlan", fast_parse_vxlan},
        {"mpls", fast_parse_mpls},
        {"dhcp", fast_parse_dhcp},
        {"dhcpv6", fast_parse_dhcpv6},
        {"dns", fast_parse_dns},
        {"quic", fast_parse_quic},
    };
    for (const auto& [name, fn] : table) {
        fast_parsers[name] = [this, fn = fn](const uint8_t* data, size_t len, int64_t remaining,
                                              NativeParsedPacket& pkt) { return fn(this, data, len, remaining, pkt); };
    }
}

void ProtocolEngine::register_slow_fillers() {
    const std::pair<const char*, void (*)(SlowFillContext&)> table[] = {
        {"ethernet", slow_fill_ethernet},
        {"ipv4", slow_fill_ipv4},
        {"ipv6", slow_fill_ipv6},
        {"tcp", slow_fill_tcp},
        {"udp", slow_fill_udp},
        {"dns", slow_fill_dns},
        {"arp", slow_fill_arp},
        {"icmp", slow_fill_icmp},
        {"icmpv6", slow_fill_icmpv6},
        {"vlan", slow_fill_vlan},
        {"linux_sll", slow_fill_linux_sll},
        {"linux_sll2", slow_fill_linux_sll2},
        {"gre", slow_fill_gre},
        {"vxlan", slow_fill_vxlan},
        {"mpls", slow_fill_mpls},
        {"tls_stream", slow_fill_tls_stream},
        {"tls_record", slow_fill_tls_layer},
        {"tls_handshake", slow_fill_tls_layer},
        {"tls_client_hello", slow_fill_tls_layer},
        {"tls_server_hello", slow_fill_tls_layer},
        {"tls_certificate", slow_fill_tls_layer},
        {"quic", slow_fill_quic},
    };
    for (const auto& [name, fn] : table) slow_fillers[name] = fn;
}

// draft-ietf-opsawg-pcap section 4 (LinkType and additional information):
// the link type is the low 16 bits; the FCS length and its flag sit above.
const std::string* ProtocolEngine::first_protocol(int32_t link_type) const {
    auto lt = loader.link_types.find(link_type);
    if (lt == loader.link_types.end()) lt = loader.link_types.find(link_type & 0xFFFF);
    return lt == loader.link_types.end() ? nullptr : &lt->second;
}

NativeParsedPacket ProtocolEngine::parse_packet_struct(const uint8_t* data, size_t len, int32_t link_type,
                                                       bool save_raw_bytes, int32_t app_layer_mode) const {
    const bool profiling = profiling_enabled;
    const uint64_t start = profiling ? profile_now_ns() : 0;

    NativeParsedPacket pkt;
    pkt.link_layer_type = static_cast<int64_t>(static_cast<uint32_t>(link_type));
    const std::string* first = first_protocol(link_type);
    if (!first) return pkt;
    if (!data) len = 0;

    std::string current = *first;
    const uint8_t* cursor = data;
    size_t remaining = len;
    bool transport_seen = false;
    bool tls_seen = false;
    std::map<std::string, FieldMap> tls_layers;

    int layers = 0;
    while (!current.empty() && remaining > 0 && layers < kMaxLayers) {
        ++layers;
        if (current == proto::tcp || current == proto::udp) transport_seen = true;

        size_t header_len = 0;
        std::string next;
        bool handled = false;
        if (auto fp = fast_parsers.find(current); fp != fast_parsers.end()) {
            FastParseResult r = fp->second(cursor, remaining, static_cast<int64_t>(remaining), pkt);
            if (!r.declined()) {
                handled = true;
                if (r.clamp_to_ip_len && static_cast<uint64_t>(pkt.ip_len) < remaining) {
                    remaining = static_cast<size_t>(pkt.ip_len);
                }
                profile_count(g_profile.total_layers);
                header_len = r.header_len;
                next = std::move(r.next_protocol);
            }
        }
        if (!handled) {
            // Definition path: parse, clip to the layer's own total length, fill.
            LayerResult layer;
            const ProtocolDef* def = nullptr;
            {
                ScopedProfileTimer timer(g_profile.parse_layer_ns);
                layer = parse_layer(current, cursor, remaining, cursor, remaining, 0, &def);
            }
            profile_count(g_profile.total_layers);
            if (def && !def->total_length_field.empty()) {
                if (auto f = layer.fields.find(def->total_length_field); f != layer.fields.end()) {
                    // A total length of 0 is one not given (Linux writes 0
                    // into IPv4 packets above 64 KB built by segment offload).
                    const uint64_t total = static_cast<uint64_t>(as_int(f->second));
                    if (total != 0 && total < remaining) remaining = static_cast<size_t>(total);
                }
            }
            header_len = layer.header_len;
            next = std::move(layer.next_protocol);
            {
                ScopedProfileTimer timer(g_profile.fill_struct_ns);
                if (auto sf = slow_fillers.find(current); sf != slow_fillers.end()) {
                    SlowFillContext ctx{&pkt,     &layer,     cursor,    header_len, remaining,
                                        &tls_seen, &tls_layers, &current};
                    sf->second(ctx);
                } else {
                    pkt.extra_layers[current] = std::move(layer.fields);
                }
            }
        }

        if (current == proto::udp && pkt.has_udp) pkt.udp_payload_offset = (cursor - data) + static_cast<int64_t>(header_len);

        // Advance; a header not shorter than what remains leaves nothing.
        if (header_len >= remaining) {
            remaining = 0;
        } else {
            cursor += header_len;
            remaining -= header_len;
        }

        // Application-layer modes, once a transport layer was dissected:
        // 2 stops after it; 1 stops at the first protocol without a fast
        // parser and never enters tls_stream.
        if (transport_seen && !next.empty() && app_layer_mode > 0) {
            if (app_layer_mode == 2) {
                next.clear();
            } else if (app_layer_mode == 1 && (next == proto::tls_stream || fast_parsers.count(next) == 0)) {
                next.clear();
            }
        }
        current = std::move(next);
    }

    if (tls_seen) {
        ScopedProfileTimer timer(g_profile.fill_struct_ns);
        pkt.fill_tls(tls_layers);
    }
    if (save_raw_bytes && len > 0) pkt.raw_data.assign(reinterpret_cast<const char*>(data), len);
    if (profiling) {
        g_profile.total_ns.fetch_add(profile_now_ns() - start, std::memory_order_relaxed);
        g_profile.total_packets.fetch_add(1, std::memory_order_relaxed);
    }
    return pkt;
}

}  // namespace corvilan
