// Built-in fast parsers: the common layers decoded straight into the
// packet's blocks, without a definition or a field map.
//
// Every parser takes (engine, layer start, bytes available, the same count as
// a signed remaining length, packet) and returns the header length and the
// next protocol. Below its minimum length a parser declines (header length 0,
// no next protocol) and writes nothing, so the engine can fall back to the
// layer's definition.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/engine.h"
#include "engine/packet.h"
#include "engine/protocol_ids.h"
#include "engine/routing.h"

namespace corvilan {

// ---- text forms of addresses, written by hand (no stream formatting)

// "00:1a:2b:3c:4d:5e" of 6 bytes.
std::string format_mac(const uint8_t* p);
// "192.168.0.1" of 4 bytes.
std::string format_ipv4(const uint8_t* p);
// Standard compressed IPv6 text of 16 bytes, exactly as inet_ntop gives it.
std::string format_ipv6(const uint8_t* p);
// The same three written into `out` (a packet's member): no temporary to
// move, which for a short text is a second copy.
void format_mac(const uint8_t* p, std::string& out);
void format_ipv4(const uint8_t* p, std::string& out);
void format_ipv6(const uint8_t* p, std::string& out);

// ---- link layers (fast_link.cpp)
FastParseResult fast_parse_ethernet(const ProtocolEngine* engine, const uint8_t* data, size_t len,
                                    int64_t remaining, NativeParsedPacket& pkt);
FastParseResult fast_parse_raw_ip(const ProtocolEngine* engine, const uint8_t* data, size_t len,
                                  int64_t remaining, NativeParsedPacket& pkt);
FastParseResult fast_parse_bsd_loopback(const ProtocolEngine* engine, const uint8_t* data, size_t len,
                                        int64_t remaining, NativeParsedPacket& pkt);
FastParseResult fast_parse_nflog(const ProtocolEngine* engine, const uint8_t* data, size_t len,
                                 int64_t remaining, NativeParsedPacket& pkt);
FastParseResult fast_parse_vlan(const ProtocolEngine* engine, const uint8_t* data, size_t len,
                                int64_t remaining, NativeParsedPacket& pkt);
FastParseResult fast_parse_linux_sll(const ProtocolEngine* engine, const uint8_t* data, size_t len,
                                     int64_t remaining, NativeParsedPacket& pkt);
FastParseResult fast_parse_linux_sll2(const ProtocolEngine* engine, const uint8_t* data, size_t len,
                                      int64_t remaining, NativeParsedPacket& pkt);
FastParseResult fast_parse_gre(const ProtocolEngine* engine, const uint8_t* data, size_t len,
                               int64_t remaining, NativeParsedPacket& pkt);
FastParseResult fast_parse_mpls(const ProtocolEngine* engine, const uint8_t* data, size_t len,
                                int64_t remaining, NativeParsedPacket& pkt);

// ---- network layers (fast_network.cpp)
FastParseResult fast_parse_ipv4(const ProtocolEngine* engine, const uint8_t* data, size_t len,
                                int64_t remaining, NativeParsedPacket& pkt);
FastParseResult fast_parse_ipv6(const ProtocolEngine* engine, const uint8_t* data, size_t len,
                                int64_t remaining, NativeParsedPacket& pkt);
FastParseResult fast_parse_arp(const ProtocolEngine* engine, const uint8_t* data, size_t len,
                               int64_t remaining, NativeParsedPacket& pkt);

// ---- transport layers (fast_transport.cpp)
// Whether the first min(n, 3) bytes can open a TLS record header (the TCP
// parser's test, also read by flow-level TLS reassembly).
bool begins_like_tls_record(const uint8_t* p, size_t n);
FastParseResult fast_parse_tcp(const ProtocolEngine* engine, const uint8_t* data, size_t len,
                               int64_t remaining, NativeParsedPacket& pkt);
FastParseResult fast_parse_udp(const ProtocolEngine* engine, const uint8_t* data, size_t len,
                               int64_t remaining, NativeParsedPacket& pkt);
FastParseResult fast_parse_icmp(const ProtocolEngine* engine, const uint8_t* data, size_t len,
                                int64_t remaining, NativeParsedPacket& pkt);
FastParseResult fast_parse_icmpv6(const ProtocolEngine* engine, const uint8_t* data, size_t len,
                                  int64_t remaining, NativeParsedPacket& pkt);

// ---- application layers (fast_app.cpp)
FastParseResult fast_parse_vxlan(const ProtocolEngine* engine, const uint8_t* data, size_t len,
                                 int64_t remaining, NativeParsedPacket& pkt);
FastParseResult fast_parse_dhcp(const ProtocolEngine* engine, const uint8_t* data, size_t len,
                                int64_t remaining, NativeParsedPacket& pkt);
FastParseResult fast_parse_dhcpv6(const ProtocolEngine* engine, const uint8_t* data, size_t len,
                                  int64_t remaining, NativeParsedPacket& pkt);
FastParseResult fast_parse_dns(const ProtocolEngine* engine, const uint8_t* data, size_t len,
                               int64_t remaining, NativeParsedPacket& pkt);

// Question names of a DNS message (RFC 1035 section 4.1.2), as the dns
// parser reads them: at most 32, names failing or overrunning end the walk.
// Exposed for tests.
bool read_dns_name(const uint8_t* msg, size_t len, size_t pos, std::string& name, size_t& occupied);

// ---- results

// A handled result: header length and a built-in next protocol (may be none).
inline FastParseResult fast_result(size_t header_len, ProtoId next, bool clamp = false) {
    FastParseResult r;
    r.header_len = header_len;
    r.next_protocol = NextProtocol::builtin(next);
    r.clamp_to_ip_len = clamp;
    return r;
}

// The built-in table's choice, else the definition's mapping of `value`.
inline FastParseResult routed_result(const ProtocolEngine* engine, size_t header_len, ProtoId builtin,
                                     ProtoId self, int32_t value, bool clamp = false) {
    FastParseResult r = fast_result(header_len, builtin, clamp);
    if (builtin == pid::none && engine) r.next_protocol = engine->route(self, value);
    return r;
}

}  // namespace corvilan
