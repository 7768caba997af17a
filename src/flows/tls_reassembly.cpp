#include "flows/tls_reassembly.h"

#include <algorithm>
#include <utility>

#include "engine/byte_reader.h"
#include "engine/fast_parsers.h"
#include "engine/tcp_flags.h"
#include "flows/flow.h"
#include "tls_quic/tls_extract.h"

namespace corvilan::flows {

namespace {

constexpr size_t kRecordHeaderLen = 5;
// RFC 8446 section 5.2: a record body is at most 2^14 + 256 bytes; a longer
// length is not a record (the walk stops for good there).
constexpr size_t kMaxRecordBody = 16640;
constexpr size_t kHandshakeHeaderLen = 4;

constexpr uint8_t kChangeCipherSpec = 20;
constexpr uint8_t kHandshake = 22;
constexpr uint8_t kApplicationData = 23;
constexpr int64_t kCertificateMessage = 11;

// A later record fills only what the earlier ones left unset.
void fill_unset(NativeTLSInfo& ours, NativeTLSInfo& rec) { merge_tls_members<TlsMergeCaller::reassembly>(ours, rec); }

}  // namespace

bool is_tls_port(int64_t port) {
    // HTTPS, SMTPS, IMAPS, POP3S, SIP over TLS.
    return port == 443 || port == 465 || port == 993 || port == 995 || port == 5061;
}

TlsStreamReassembler::TlsStreamReassembler(const ProtocolEngine& engine, const std::string& key_src_ip,
                                           int64_t key_src_port)
    : engine_(engine), key_src_ip_(key_src_ip), key_src_port_(key_src_port) {}

void TlsStreamReassembler::add_packet(const NativeParsedPacket& packet) {
    if (!packet.has_tcp) return;
    const bool syn = (packet.tcp.flags & kTcpSyn) != 0;
    if (packet.payload.empty() && !syn && !packet.tcp_payload_cut) return;
    const bool forward = packet.tcp.sport == key_src_port_ && packet_src_ip(packet) == key_src_ip_;
    Direction& dir = forward ? forward_ : reverse_;
    if (syn) {
        // A SYN of a new number opens another connection on the same ports:
        // its stream starts over, whatever stopped or began the last one's.
        const uint32_t seq = static_cast<uint32_t>(packet.tcp.seq);
        uint32_t end;
        if (!dir.connections.resume(seq, end)) {
            dir.connections.open(seq, 0);
            std::string().swap(dir.buffer);
            dir.change_cipher_spec = false;
            dir.walked_record = false;
            dir.stopped = false;
        }
    }
    if (!packet.payload.empty())
        add_payload(dir, reinterpret_cast<const uint8_t*>(packet.payload.data()), packet.payload.size());
    if (packet.tcp_payload_cut) {
        // The snapshot length cut this segment: its records that were
        // captured whole are read above, but what follows would join bytes
        // around a hole.
        dir.stopped = true;
        std::string().swap(dir.buffer);
    }
}

void TlsStreamReassembler::add_payload(Direction& dir, const uint8_t* data, size_t len) {
    if (dir.stopped) return;
    if (dir.buffer.empty()) {
        // Until a record has been walked, a segment that starts a stream must
        // open a record: plaintext before STARTTLS, or a capture that starts
        // mid-stream, is dropped instead of stopping the direction.
        if (!dir.walked_record && !begins_like_tls_record(data, len)) return;
        // Whole records are walked in place; only a partial one is kept.
        const size_t walked = walk(dir, data, len);
        if (!dir.stopped) dir.buffer.assign(reinterpret_cast<const char*>(data) + walked, len - walked);
        return;
    }
    dir.buffer.append(reinterpret_cast<const char*>(data), len);
    const size_t walked = walk(dir, reinterpret_cast<const uint8_t*>(dir.buffer.data()), dir.buffer.size());
    if (dir.stopped)
        std::string().swap(dir.buffer);  // its front never walks again
    else
        dir.buffer.erase(0, walked);
}

size_t TlsStreamReassembler::walk(Direction& dir, const uint8_t* data, size_t len) {
    size_t r = 0;
    while (len - r >= kRecordHeaderLen) {
        const uint8_t* rec = data + r;
        const uint8_t type = rec[0];
        const size_t body_len = load_be16(rec + 3);
        if (type < 20 || type > 23 || body_len > kMaxRecordBody) {
            dir.stopped = true;
            break;
        }
        if (body_len > len - r - kRecordHeaderLen) break;  // not complete yet
        if (type == kChangeCipherSpec) {
            dir.change_cipher_spec = true;
        } else if (type == kHandshake) {
            bool dissect = true;
            if (dir.change_cipher_spec) {
                // After ChangeCipherSpec the Finished is encrypted: only a body
                // that reads as one whole handshake message is dissected.
                dir.change_cipher_spec = false;
                dissect = body_len >= kHandshakeHeaderLen &&
                          body_len == load_be24(rec + kRecordHeaderLen + 1) + kHandshakeHeaderLen;
            }
            if (dissect) handshake_record(rec, body_len);
        } else if (type == kApplicationData) {
            if (!has_tls_) {
                tls_.content_type = kApplicationData;
                has_tls_ = true;
            }
        }
        r += kRecordHeaderLen + body_len;
        dir.walked_record = true;
    }
    return r;
}

void TlsStreamReassembler::handshake_record(const uint8_t* record, size_t body_len) {
    const size_t record_len = kRecordHeaderLen + body_len;
    LayerResult layer =
        engine_.parse_layer(builtin_protocol_name(pid::tls_stream), record, record_len, record, record_len, 0);
    NativeTLSInfo rec;
    if (!apply_tls_fields(std::move(layer.fields), rec)) return;
    const bool certificate = std::find(rec.handshake_types.begin(), rec.handshake_types.end(),
                                       kCertificateMessage) != rec.handshake_types.end();
    if (!has_tls_) {
        // Certificates come from the extraction below only, so a chain is
        // not counted twice.
        rec.certificates.clear();
        tls_ = std::move(rec);
        has_tls_ = true;
    } else {
        fill_unset(tls_, rec);
    }
    if (certificate) extract_certificates(record + kRecordHeaderLen, body_len);
}

void TlsStreamReassembler::extract_certificates(const uint8_t* body, size_t body_len) {
    // RFC 5246 section 7.4.2: a 24-bit list length, then per certificate a
    // 24-bit length and its DER bytes.
    ByteReader messages(body, body_len);
    while (messages.remaining() >= kHandshakeHeaderLen) {
        uint8_t type;
        uint32_t n;
        const uint8_t* message;
        if (!messages.read_u8(type) || !messages.read_u24(n) || !messages.read_span(n, message)) break;
        if (type != kCertificateMessage || n <= 2) continue;
        ByteReader list(message, n);
        uint32_t list_len;
        list.read_u24(list_len);
        const size_t end = std::min<size_t>(n, size_t{list_len} + 3);
        if (end <= 5) continue;
        // Each entry's length sits at pos, its bytes follow; entries are read
        // while their length field ends within the list.
        while (list.pos() + 3 <= end) {
            uint32_t cert_len;
            const uint8_t* cert;
            if (!list.read_u24(cert_len) || !list.read_span(cert_len, cert)) break;
            tls_.certificates.emplace_back(reinterpret_cast<const char*>(cert), cert_len);
        }
    }
}

void take_reassembled_tls(TlsStreamReassembler& reassembler, AggregatedFlowInfo& info) {
    if (!reassembler.has_tls()) return;
    info.has_tls = true;
    info.tls = std::move(reassembler.tls());
    info.tls_reassembled = true;
}

}  // namespace corvilan::flows
