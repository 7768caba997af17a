/*
 * Merges the TLS, DNS and QUIC records of a flow's packets into one AggregatedFlowInfo: each merge
 * copies the first packet's record whole, and later packets only fill fields still empty or append
 * to lists. build_ext_protocol then turns the IP version, the transport protocol and the presence
 * flags into protocol names. aggregate_flow hands the flow's packets and key to aggregate_packets,
 * and stored_udp_payload locates the UDP payload inside a packet's saved frame copy.
 */
#include "flows/aggregation.h"

#include <algorithm>
#include <utility>

#include "tls_quic/tls_merge.h"

namespace corvilan::flows {

namespace {

template <class T>
void append(std::vector<T>& ours, const std::vector<T>& theirs) {
    ours.insert(ours.end(), theirs.begin(), theirs.end());
}

// ALPN identifiers of HTTP over TLS (RFC 7301 section 6 registry): h2 and
// the http/ family; h3 runs over QUIC, not TLS over TCP.
bool is_https_alpn(const std::string& value) {
    // ASCII case is folded, so 'HTTP/1.1' counts; 'h3' does not.
    std::string v(value);
    for (char& c : v)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return v == "h2" || v == "http/1.1" || v == "http/1.0" || v == "http/0.9" || v == "http" ||
           v.compare(0, 5, "http/") == 0;
}

const char* transport_name(uint8_t protocol) {
    switch (protocol) {
        case 1: return "ICMP";
        case 6: return "TCP";
        case 17: return "UDP";
        case 58: return "ICMPv6";
        case 132: return "SCTP";
        // Other protocols add no transport name.
        default: return nullptr;
    }
}

}  // namespace

void merge_packet_tls(AggregatedFlowInfo& info, const NativeTLSInfo& tls) {
    NativeTLSInfo& ours = info.tls;
    if (!info.has_tls) {
        ours = tls;
        info.has_tls = true;
        return;
    }
    merge_tls_members<TlsMergeCaller::packet>(ours, tls);
}

void merge_packet_dns(AggregatedFlowInfo& info, const NativeDNSInfo& dns, DnsQuerySet& seen) {
    NativeDNSInfo& ours = info.dns;
    if (!info.has_dns) {
        ours = dns;
        info.has_dns = true;
        seen.insert(ours.queries.begin(), ours.queries.end());
        return;
    }
    for (const std::string& q : dns.queries)
        if (seen.insert(q).second) ours.queries.push_back(q);
    // These fill only while still zero, so the first nonzero value wins: a query packet with code
    // 0 and then a response with code 3 leaves 3.
    if (ours.response_code == 0) ours.response_code = dns.response_code;
    if (ours.answer_count == 0) ours.answer_count = dns.answer_count;
    if (ours.authority_count == 0) ours.authority_count = dns.authority_count;
    if (ours.additional_count == 0) ours.additional_count = dns.additional_count;
}

void merge_packet_quic(AggregatedFlowInfo& info, const NativeQUICInfo& quic, bool is_client_to_server) {
    NativeQUICInfo& ours = info.quic;
    if (!info.has_quic) {
        ours = quic;
        info.has_quic = true;
        // The client's own ID is not the connection's server ID.
        if (is_client_to_server) {
            ours.scid.clear();
            ours.scid_len = 0;
        }
        return;
    }
    if (ours.sni.empty()) ours.sni = quic.sni;
    if (ours.alpn.empty()) ours.alpn = quic.alpn;
    if (ours.cipher_suites.empty()) ours.cipher_suites = quic.cipher_suites;
    // The server's connection ID is taken only from a server-to-client packet.
    if (ours.scid.empty() && !quic.scid.empty() && !is_client_to_server) {
        ours.scid = quic.scid;
        ours.scid_len = quic.scid_len;
    }
    // Fragments from every packet are appended in flow order, duplicates kept.
    append(ours.crypto_fragments, quic.crypto_fragments);
}

void build_ext_protocol(AggregatedFlowInfo& info, uint8_t key_protocol) {
    auto& out = info.ext_protocol;
    // Names are appended in a fixed order: an IPv4 TCP flow with ALPN 'h2' gives IPv4, TCP, TLS,
    // HTTPS.
    if (info.ip_version == 4) out.emplace_back("IPv4");
    if (info.ip_version == 6) out.emplace_back("IPv6");
    if (const char* name = transport_name(key_protocol)) out.emplace_back(name);
    if (info.has_tls) {
        out.emplace_back("TLS");
        if (std::any_of(info.tls.alpn.begin(), info.tls.alpn.end(), is_https_alpn)) out.emplace_back("HTTPS");
    }
    if (info.has_dns) out.emplace_back("DNS");
    if (info.has_quic) out.emplace_back("QUIC");
}

AggregatedFlowInfo aggregate_flow(const NativeFlow& flow, const ProtocolEngine& engine) {
    const AggregationKey key{flow.key.src_ip, flow.key.src_port, flow.key.dst_port, flow.key.protocol};
    return aggregate_packets(flow.packets, key, engine);
}

bool stored_udp_payload(const NativeParsedPacket& packet, const uint8_t*& data, size_t& len) {
    const int64_t offset = packet.udp_payload_offset;
    // The offset must fall inside the frame; one equal to the size is refused, so an empty payload
    // reads as false, and data and len are then left untouched.
    if (packet.udp_frame_bytes.empty() || offset < 0 ||
        static_cast<uint64_t>(offset) >= packet.udp_frame_bytes.size())
        return false;
    data = packet.udp_frame_bytes.data() + offset;
    len = packet.udp_frame_bytes.size() - static_cast<size_t>(offset);
    return true;
}

}  // namespace corvilan::flows
