// Shared inputs of the reassembly and aggregation tests: the shipped
// definitions, a real capture's TCP streams, and hand-built TLS records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/pcap_reader.h"
#include "engine/native_parser.h"
#include "engine/packet.h"
#include "test_support.h"

namespace corvilan::reassembly_test {

using Bytes = std::string;

inline const NativeParser& shipped() {
    static const NativeParser parser(std::string(CORVILAN_SOURCE_DIR) + "/python/corvilan/protocols");
    return parser;
}

inline std::string capture_path(const std::string& name) {
    return std::string(CORVILAN_SOURCE_DIR) + "/tests/data/captures/" + name;
}

// Every record of a capture dissected with the shipped definitions, each
// frame kept to its first `snaplen` bytes as a capture's snapshot length would.
inline std::vector<NativeParsedPacket> read_capture(const std::string& name, size_t snaplen = SIZE_MAX) {
    NativePcapReader reader(capture_path(name));
    reader.open();
    std::vector<NativeParsedPacket> out;
    PcapRecord rec;
    while (reader.next(rec)) {
        if (static_cast<size_t>(rec.caplen) > snaplen) rec.caplen = static_cast<decltype(rec.caplen)>(snaplen);
        NativeParsedPacket p = shipped().parse_packet_struct(rec.data, rec.caplen, rec.link_type, false, 0);
        p.caplen = rec.caplen;
        p.wirelen = rec.wirelen;
        p.timestamp = rec.timestamp;
        // As the whole-file run keeps it: the frame of a UDP packet.
        if (p.has_udp) p.udp_frame_bytes.assign(rec.data, rec.data + rec.caplen);
        out.push_back(std::move(p));
    }
    return out;
}

// The TCP payloads of one direction (source port), joined in capture order.
inline Bytes tcp_stream(const std::vector<NativeParsedPacket>& packets, int64_t sport) {
    Bytes out;
    for (const auto& p : packets)
        if (p.has_tcp && p.tcp.sport == sport) out += p.payload;
    return out;
}

// A bare TCP packet of the test's conversation: client 10.0.0.1:50000,
// server 10.0.0.2:443 unless given.
inline NativeParsedPacket segment(bool from_client, const Bytes& payload, int64_t client_port = 50000,
                                  int64_t server_port = 443) {
    NativeParsedPacket p;
    p.has_ip = true;
    p.has_tcp = true;
    p.ip.src = from_client ? "10.0.0.1" : "10.0.0.2";
    p.ip.dst = from_client ? "10.0.0.2" : "10.0.0.1";
    p.ip.proto = 6;
    p.tcp.sport = from_client ? client_port : server_port;
    p.tcp.dport = from_client ? server_port : client_port;
    p.payload = payload;
    p.app_len = static_cast<int64_t>(payload.size());
    p.is_client_to_server = from_client;
    return p;
}

// The stream cut before each offset given (offsets ascending, inside it).
inline std::vector<Bytes> split_at(const Bytes& stream, std::initializer_list<size_t> cuts) {
    std::vector<Bytes> out;
    size_t at = 0;
    for (size_t c : cuts) {
        out.push_back(stream.substr(at, c - at));
        at = c;
    }
    out.push_back(stream.substr(at));
    return out;
}

// The stream in pieces of `n` bytes.
inline std::vector<Bytes> chunks(const Bytes& stream, size_t n) {
    std::vector<Bytes> out;
    for (size_t at = 0; at < stream.size(); at += n) out.push_back(stream.substr(at, n));
    return out;
}

inline Bytes be(uint64_t v, int n) {
    Bytes out;
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return out;
}

// RFC 8446 section 5.1 record of `type` around `body`.
inline Bytes record(uint8_t type, const Bytes& body, uint8_t minor = 3) {
    return Bytes{static_cast<char>(type), 3, static_cast<char>(minor)} + be(body.size(), 2) + body;
}

// RFC 8446 section 4.1.2 ClientHello message (with its 4-byte header): one
// cipher suite list, then server_name and ALPN extensions when given.
inline Bytes client_hello(const std::string& sni, const std::vector<std::string>& alpn,
                          const std::vector<uint16_t>& suites = {0x1301, 0x1302}) {
    Bytes body = be(0x0303, 2) + Bytes(32, '\x11') + Bytes(1, '\0');
    Bytes cs;
    for (uint16_t s : suites) cs += be(s, 2);
    body += be(cs.size(), 2) + cs + Bytes("\x01\x00", 2);
    Bytes ext;
    if (!sni.empty()) {
        const Bytes entry = Bytes(1, '\0') + be(sni.size(), 2) + sni;
        const Bytes list = be(entry.size(), 2) + entry;
        ext += be(0, 2) + be(list.size(), 2) + list;
    }
    if (!alpn.empty()) {
        Bytes names;
        for (const auto& a : alpn) names += Bytes(1, static_cast<char>(a.size())) + a;
        const Bytes list = be(names.size(), 2) + names;
        ext += be(16, 2) + be(list.size(), 2) + list;
    }
    body += be(ext.size(), 2) + ext;
    return Bytes(1, '\x01') + be(body.size(), 3) + body;
}

}  // namespace corvilan::reassembly_test
