// Per-flow application metadata: the union of the TLS, DNS and QUIC blocks
// of a flow's packets, refined by TLS stream and QUIC CRYPTO reassembly, and
// the names of the protocols seen.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/engine.h"
#include "engine/packet.h"
#include "flows/aggregated_info.h"
#include "flows/flow.h"
#include "flows/quic_reassembly.h"
#include "flows/tls_reassembly.h"

namespace corvilan::flows {

// Builds a fresh record from the flow's current packets; the flow is not
// changed. `engine` dissects the reassembled TLS and QUIC data.
AggregatedFlowInfo aggregate_flow(const NativeFlow& flow, const ProtocolEngine& engine);

// What aggregation reads of a flow's key.
struct AggregationKey {
    const std::string& src_ip;
    int64_t src_port;
    int64_t dst_port;
    uint8_t protocol;
};

// aggregate_flow over any range of NativeParsedPacket in flow order.
template <class Packets>
AggregatedFlowInfo aggregate_packets(const Packets& packets, const AggregationKey& key,
                                     const ProtocolEngine& engine);

// The per-packet merges, in flow order (exposed for the tests).
void merge_packet_tls(AggregatedFlowInfo& info, const NativeTLSInfo& tls);
// `seen` holds the queries merged so far, so that a long resolver flow with
// many names is not searched name by name for each new packet.
using DnsQuerySet = std::unordered_set<std::string>;
void merge_packet_dns(AggregatedFlowInfo& info, const NativeDNSInfo& dns, DnsQuerySet& seen);
void merge_packet_quic(AggregatedFlowInfo& info, const NativeQUICInfo& quic, bool is_client_to_server);

// Fills ext_protocol (which must be empty) from ip_version, the key's
// transport protocol and the presence flags.
void build_ext_protocol(AggregatedFlowInfo& info, uint8_t key_protocol);

// The UDP payload inside the packet's stored frame copy; false when the
// packet holds no frame copy.
bool stored_udp_payload(const NativeParsedPacket& packet, const uint8_t*& data, size_t& len);

template <class Packets>
AggregatedFlowInfo aggregate_packets(const Packets& packets, const AggregationKey& key,
                                     const ProtocolEngine& engine) {
    AggregatedFlowInfo info;
    auto first = packets.begin();
    if (first != packets.end()) {
        const NativeParsedPacket& p = *first;
        info.ip_version = p.has_ip ? 4 : p.has_ip6 ? 6 : 0;
    }
    QuicInitialKeyTracker initial_keys;
    DnsQuerySet dns_seen;
    for (const NativeParsedPacket& p : packets) {
        if (p.has_tls) merge_packet_tls(info, p.tls);
        if (p.has_dns) merge_packet_dns(info, p.dns, dns_seen);
        if (p.has_quic) {
            merge_packet_quic(info, p.quic, p.is_client_to_server);
            const uint8_t* udp = nullptr;
            size_t udp_len = 0;
            stored_udp_payload(p, udp, udp_len);
            auto again = initial_keys.fragments_of(p.quic, p.is_client_to_server, udp, udp_len);
            for (auto& f : again) info.quic.crypto_fragments.push_back(std::move(f));
        }
    }
    build_ext_protocol(info, key.protocol);
    if (key.protocol == 6)
        reassemble_tls_stream(packets, key.src_ip, key.src_port, key.dst_port, key.protocol, engine, info);
    if (info.has_quic && info.quic.sni.empty()) parse_quic_crypto_stream(engine, info);
    if (info.tls_reassembled) {
        info.ext_protocol.clear();
        build_ext_protocol(info, key.protocol);
    }
    return info;
}

}  // namespace corvilan::flows
