// TLS stream reassembly of one TCP flow: each direction's payloads joined in
// capture order, walked record by record, handshake records dissected through
// the definitions and certificates read from Certificate messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/engine.h"
#include "engine/packet.h"
#include "flows/aggregated_info.h"
#include "flows/flow.h"

namespace corvilan::flows {

// Ports on which a TCP flow is read as TLS even without a TLS packet.
bool is_tls_port(int64_t port);

// The working state of one reassembly: feed the flow's packets in order,
// then read the block. Nothing is kept between flows.
class TlsStreamReassembler {
public:
    // The key's source address and port tell the directions apart.
    TlsStreamReassembler(const ProtocolEngine& engine, const std::string& key_src_ip, int64_t key_src_port);

    void add_packet(const NativeParsedPacket& packet);

    // Whether some record gave TLS information, and the merged block.
    bool has_tls() const { return has_tls_; }
    NativeTLSInfo& tls() { return tls_; }

private:
    struct Direction {
        std::string buffer;
        bool change_cipher_spec = false;
        bool walked_record = false;  // a whole record has been walked
        bool stopped = false;        // a header failed its test or a segment was cut: nothing more until a new SYN
        TcpConnections connections;  // SYN numbers seen; a new one starts the direction's stream over
    };

    void add_payload(Direction& dir, const uint8_t* data, size_t len);
    // Walks whole records from the start; returns the bytes walked.
    size_t walk(Direction& dir, const uint8_t* data, size_t len);
    void handshake_record(const uint8_t* record, size_t body_len);
    void extract_certificates(const uint8_t* body, size_t body_len);

    const ProtocolEngine& engine_;
    const std::string& key_src_ip_;
    int64_t key_src_port_;
    Direction forward_, reverse_;
    bool has_tls_ = false;
    NativeTLSInfo tls_;
};

// Runs the reassembly of a TCP flow into `info` when the flow is TCP, has
// packets, and a TLS port, `info.has_tls` or a packet's TLS flag calls for
// it. `Packets` is any range of NativeParsedPacket in capture order. The
// TLS part of `info` is replaced, and tls_reassembled set, only when the
// streams gave TLS information; otherwise it stays as the packets made it.
template <class Packets>
void reassemble_tls_stream(const Packets& packets, const std::string& key_src_ip, int64_t key_src_port,
                           int64_t key_dst_port, int64_t key_protocol, const ProtocolEngine& engine,
                           AggregatedFlowInfo& info);

// Copies a reassembled block into `info` (see reassemble_tls_stream).
void take_reassembled_tls(TlsStreamReassembler& reassembler, AggregatedFlowInfo& info);

template <class Packets>
void reassemble_tls_stream(const Packets& packets, const std::string& key_src_ip, int64_t key_src_port,
                           int64_t key_dst_port, int64_t key_protocol, const ProtocolEngine& engine,
                           AggregatedFlowInfo& info) {
    if (key_protocol != 6 || packets.begin() == packets.end()) return;
    bool wanted = is_tls_port(key_src_port) || is_tls_port(key_dst_port) || info.has_tls;
    for (auto it = packets.begin(); !wanted && it != packets.end(); ++it) wanted = (*it).has_tls;
    if (!wanted) return;
    TlsStreamReassembler reassembler(engine, key_src_ip, key_src_port);
    for (const NativeParsedPacket& p : packets) reassembler.add_packet(p);
    take_reassembled_tls(reassembler, info);
}

}  // namespace corvilan::flows
