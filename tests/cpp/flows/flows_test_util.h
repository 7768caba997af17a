// Packets built by hand for the flow-table tests, and tiny pcap files for
// the whole-file run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/packet.h"
#include "engine_test_util.h"

namespace corvilan::flows_test {

using engine_test::Bytes;

// A dissected packet as the engine would leave it, without a frame.
inline NativeParsedPacket ip_packet(const std::string& src, uint16_t sport, const std::string& dst, uint16_t dport,
                                    int proto = 6, double ts = 0.0) {
    NativeParsedPacket p;
    const bool v6 = src.find(':') != std::string::npos;
    if (v6) {
        p.has_ip6 = true;
        p.ip6.src = src;
        p.ip6.dst = dst;
        p.ip6.next_header = proto;
    } else {
        p.has_ip = true;
        p.ip.src = src;
        p.ip.dst = dst;
        p.ip.proto = proto;
    }
    // Only protocol numbers 6 and 17 get a transport header; any other proto leaves has_tcp and
    // has_udp false and the ports are dropped.
    if (proto == 6) {
        p.has_tcp = true;
        p.tcp.sport = sport;
        p.tcp.dport = dport;
    } else if (proto == 17) {
        p.has_udp = true;
        p.udp.sport = sport;
        p.udp.dport = dport;
    }
    p.timestamp = ts;
    return p;
}

inline NativeParsedPacket tcp_segment(const std::string& src, uint16_t sport, const std::string& dst, uint16_t dport,
                                      int64_t seq, int64_t app_len, int64_t flags = 0x18) {
    // The timestamp stays 0.0, and the default flags 0x18 are PSH together with ACK.
    NativeParsedPacket p = ip_packet(src, sport, dst, dport, 6);
    p.tcp.seq = seq;
    p.tcp.flags = flags;
    p.app_len = app_len;
    return p;
}

// ---- frames and pcap files

inline void put_be16(Bytes& b, size_t off, uint16_t v) {
    // Writes big-endian: 0x1234 stores 0x12 then 0x34. The bytes at off and off + 1 must already
    // exist in b, since indexing does not grow it.
    b[off] = static_cast<uint8_t>(v >> 8);
    b[off + 1] = static_cast<uint8_t>(v);
}
inline void put_be32(Bytes& b, size_t off, uint32_t v) {
    // High half first, so 0x0a000001 lands as 0a 00 00 01 at off through off + 3.
    put_be16(b, off, static_cast<uint16_t>(v >> 16));
    put_be16(b, off + 2, static_cast<uint16_t>(v));
}

struct Endpoints {
    uint32_t src_ip = 0x0a000001;  // 10.0.0.1
    uint32_t dst_ip = 0x0a000002;  // 10.0.0.2
    uint16_t sport = 40000;
    uint16_t dport = 80;
    // Swaps both addresses and both ports, giving the answering direction of the same
    // conversation.
    Endpoints reversed() const { return {dst_ip, src_ip, dport, sport}; }
};

// Ethernet + IPv4 + the transport header and payload, then `trailer`
// (bytes beyond the IP length, as Ethernet padding or a frame check sequence).
inline Bytes ipv4_frame(const Endpoints& e, uint8_t proto, const Bytes& transport, const Bytes& trailer = {}) {
    Bytes f = engine_test::eth_header(0x0800);
    // The IPv4 total length counts the 20-byte header and the transport bytes but not the trailer,
    // so the trailer lies past the IP end; an 8-byte UDP header with 20 payload bytes gives 48.
    // Offsets 12 and 16 are the source and destination addresses.
    Bytes ip = engine_test::ipv4_header(proto, static_cast<uint16_t>(20 + transport.size()));
    put_be32(ip, 12, e.src_ip);
    put_be32(ip, 16, e.dst_ip);
    f.insert(f.end(), ip.begin(), ip.end());
    f.insert(f.end(), transport.begin(), transport.end());
    f.insert(f.end(), trailer.begin(), trailer.end());
    return f;
}

inline Bytes tcp_frame(const Endpoints& e, uint32_t seq, uint8_t flags, const Bytes& payload = {},
                       const Bytes& options = {}, uint16_t window = 1000) {
    Bytes t = engine_test::tcp_header(e.sport, e.dport, flags, options);
    // In the TCP header, offset 4 holds the sequence number and offset 14 the window size.
    put_be32(t, 4, seq);
    put_be16(t, 14, window);
    t.insert(t.end(), payload.begin(), payload.end());
    return ipv4_frame(e, 6, t);
}

inline Bytes udp_frame(const Endpoints& e, const Bytes& payload, const Bytes& trailer = {}) {
    // The UDP length covers its 8-byte header and the payload, never the trailer.
    Bytes u = engine_test::udp_header(e.sport, e.dport, static_cast<uint16_t>(8 + payload.size()));
    u.insert(u.end(), payload.begin(), payload.end());
    return ipv4_frame(e, 17, u, trailer);
}

struct Frame {
    double ts;
    Bytes bytes;
    uint32_t wirelen = 0;  // 0: the captured length
};

// Classic pcap, microseconds, little-endian, Ethernet unless told.
inline std::string pcap_bytes(const std::vector<Frame>& frames, uint32_t link_type = 1) {
    std::string out;
    auto u32 = [&out](uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    };
    auto u16 = [&out](uint16_t v) {
        out.push_back(static_cast<char>(v));
        out.push_back(static_cast<char>(v >> 8));
    };
    // The magic number, written little-endian, marks microsecond timestamps; it is followed by
    // version 2.4, zero timezone and accuracy, a snapshot length of 65535, and the link type.
    u32(0xA1B2C3D4);
    u16(2);
    u16(4);
    u32(0);
    u32(0);
    u32(65535);
    u32(link_type);
    for (const Frame& f : frames) {
        const auto sec = static_cast<uint32_t>(f.ts);
        // Rounds to the nearest microsecond: ts 1.1 gives sec 1 and usec 100000, even if 0.1 times
        // 1e6 falls just short of 100000 in floating point.
        const auto usec = static_cast<uint32_t>((f.ts - sec) * 1e6 + 0.5);
        u32(sec);
        u32(usec);
        // The captured length is always the byte count; the original length falls back to it when
        // wirelen is 0.
        u32(static_cast<uint32_t>(f.bytes.size()));
        u32(f.wirelen ? f.wirelen : static_cast<uint32_t>(f.bytes.size()));
        out.append(reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size());
    }
    return out;
}

}  // namespace corvilan::flows_test
