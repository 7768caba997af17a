// TLS stream reassembly, QUIC CRYPTO reassembly and flow aggregation over one
// hostile flow. Byte 0: bit 0 UDP (else TCP), bits 1-2 the app-layer mode,
// bit 3 a TLS port on the server side, bit 4 raw bytes. Then records, each a
// header byte (bit 0 from the server, bit 1 a CRYPTO fragment, bit 2 a TCP
// segment sent again: the next one of its direction starts where it did, bit 3
// a fragment offset counted down from 2^64, as an offset set from Python may be) and:
//   segment:  length (u16 LE), the TCP or UDP payload, framed in
//             Ethernet/IPv4 and dissected by the shipped definitions;
//   fragment: offset (u32 LE), length (u16 LE), the bytes, carried by a UDP
//             packet whose QUIC block is set to a client Initial holding them.
// Every flow is then aggregated with the shipped definitions and its
// features computed. See fuzz_common.h for build/run.
#include <memory>
#include <string>
#include <vector>

#include "flows/aggregation.h"
#include "flows/flow.h"
#include "flows/stats.h"
#include "flows/tcp_retransmission.h"
#include "fuzz_common.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kMaxPackets = 64;
constexpr uint16_t kClientPort = 51000;
constexpr uint8_t kClient[4] = {10, 0, 0, 1};
constexpr uint8_t kServer[4] = {10, 0, 0, 2};

void put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

void put32(Bytes& b, size_t at, uint32_t v) {
    put16(b, at, static_cast<uint16_t>(v >> 16));
    put16(b, at + 2, static_cast<uint16_t>(v));
}

// Ethernet, IPv4 and a TCP (PSH|ACK at `seq`) or UDP header before `payload`.
Bytes frame(bool udp, bool from_server, uint16_t server_port, uint32_t seq, const uint8_t* payload, size_t len) {
    const size_t l4 = udp ? 8 : 20;
    Bytes f(14 + 20 + l4 + len, 0);
    f[12] = 0x08;  // IPv4
    f[14] = 0x45;
    put16(f, 16, static_cast<uint16_t>(20 + l4 + len));
    f[22] = 64;
    f[23] = udp ? 17 : 6;
    for (int i = 0; i < 4; ++i) {
        f[26 + i] = from_server ? kServer[i] : kClient[i];
        f[30 + i] = from_server ? kClient[i] : kServer[i];
    }
    put16(f, 34, from_server ? server_port : kClientPort);
    put16(f, 36, from_server ? kClientPort : server_port);
    if (udp) {
        put16(f, 38, static_cast<uint16_t>(8 + len));
    } else {
        put32(f, 38, seq);
        put32(f, 42, 1);
        f[46] = 5 << 4;
        f[47] = 0x18;
        put16(f, 48, 65535);
    }
    for (size_t i = 0; i < len; ++i) f[14 + 20 + l4 + i] = payload[i];
    return f;
}

struct Input {
    const uint8_t* p;
    size_t n;
    bool take(size_t k, const uint8_t*& out) {
        if (n < k) return false;
        out = p;
        p += k;
        n -= k;
        return true;
    }
    bool u16(size_t& v) {
        const uint8_t* b;
        if (!take(2, b)) return false;
        v = static_cast<size_t>(b[0] | b[1] << 8);
        return true;
    }
    bool u32(uint64_t& v) {
        const uint8_t* b;
        if (!take(4, b)) return false;
        v = static_cast<uint64_t>(b[0]) | static_cast<uint64_t>(b[1]) << 8 | static_cast<uint64_t>(b[2]) << 16 |
            static_cast<uint64_t>(b[3]) << 24;
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvilan;
    using namespace corvilan::flows;
    if (size < 1) return 0;
    const ProtocolEngine& engine = fuzz::shipped_parser().engine;
    const bool udp = data[0] & 1;
    const int32_t mode = (data[0] >> 1) & 3;
    const uint16_t server_port = (data[0] & 8) ? 443 : 8443;
    const bool raw = (data[0] & 16) != 0;
    Input in{data + 1, size - 1};

    NativeFlowManagerConfig cfg;
    NativeFlowManager manager(cfg);
    uint32_t seq[2] = {1000, 5000};
    for (size_t i = 0; i < kMaxPackets && in.n > 0; ++i) {
        const uint8_t* hdr;
        in.take(1, hdr);
        const bool from_server = *hdr & 1;
        const bool fragment = udp && (*hdr & 2);
        uint64_t offset = 0;
        size_t len = 0;
        const uint8_t* body = nullptr;
        if (fragment && !in.u32(offset)) break;
        if (fragment && (*hdr & 8)) offset = ~offset;
        if (!in.u16(len)) break;
        if (len > in.n) len = in.n;
        in.take(len, body);
        const Bytes f = frame(udp, from_server, server_port, seq[from_server], body, len);
        if (!(*hdr & 4)) seq[from_server] += static_cast<uint32_t>(len);
        auto buf = fuzz::exact_copy(f.data(), f.size());
        auto owned = std::make_unique<NativeParsedPacket>(engine.parse_packet_struct(buf.get(), f.size(), 1, raw, mode));
        NativeParsedPacket& pkt = *owned;
        pkt.timestamp = static_cast<double>(i) * 0.001;
        pkt.caplen = pkt.wirelen = static_cast<int64_t>(f.size());
        if (pkt.has_udp && pkt.udp_frame_bytes.empty()) pkt.udp_frame_bytes.assign(f.begin(), f.end());
        if (fragment) {
            pkt.has_quic = true;
            pkt.quic = NativeQUICInfo();
            pkt.quic.packet_type = 0;  // Initial
            pkt.quic.dcid = "\x83\x94\xc8\xf0\x3e\x51\x57\x08";
            pkt.quic.dcid_len = 8;
            pkt.quic.crypto_fragments.emplace_back(offset, std::string(reinterpret_cast<const char*>(body), len));
        }
        NativeFlow* flow = manager.get_or_create(pkt);
        if (!flow) continue;
        if (pkt.has_tcp) {
            const int32_t d = flow->key.direction(packet_src_ip(pkt), static_cast<uint16_t>(pkt.tcp.sport));
            check_retransmission(*flow, pkt, d);
            flow->update_tcp_state(pkt, d);
        }
        flow->add_packet(std::move(owned));
    }
    for (const auto& flow : manager.all_flows()) {
        AggregatedFlowInfo info = aggregate_flow(*flow, engine);
        // Reassembled TLS comes from the payloads, a byte that is no UTF-8
        // quoted as \xHH; a QUIC stream fills its gaps with zeros, up to its cut.
        if (info.tls.sni.size() > 4 * size) __builtin_trap();
        if (info.quic.sni.size() > kMaxQuicCryptoStream) __builtin_trap();
        NativeFlowFeatures features = compute_features(*flow);
        (void)features;
    }
    return 0;
}
