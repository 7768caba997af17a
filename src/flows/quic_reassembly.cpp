/*
 * Rebuilds a QUIC client's Initial CRYPTO stream from the fragments a flow collected and reads it
 * as a TLS ClientHello. It also recovers fragments from client Initials that arrive under a
 * destination ID other than the first one. parse_quic_crypto_stream works once on the aggregated
 * info and changes it only on a successful parse. QuicInitialKeyTracker keeps per-flow state, so
 * it must see the flow's packets in capture order. It returns fragments of the same
 * offset-and-bytes form that parse_quic_crypto_stream sorts and stitches.
 */
#include "flows/quic_reassembly.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "tls_quic/quic.h"

namespace corvilan::flows {

namespace {

constexpr int64_t kQuicInitial = 0;
constexpr int64_t kQuicRetry = 3;
constexpr uint8_t kClientHello = 1;  // RFC 8446 section 4

const std::string kTlsHandshake = "tls_handshake";

}  // namespace

void parse_quic_crypto_stream(const ProtocolEngine& engine, AggregatedFlowInfo& info) {
    auto& fragments = info.quic.crypto_fragments;
    if (!info.has_quic || fragments.empty()) return;
    // Stable, so that of two fragments at one offset the later one's bytes win.
    std::stable_sort(fragments.begin(), fragments.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    // The stream is sized to the furthest byte any fragment reaches, gaps included: fragments (0,
    // 10 bytes) and (100, 20 bytes) give end 120, with bytes 10 to 99 left zero.
    uint64_t end = 0;
    for (const auto& [offset, data] : fragments) {
        // Offsets set from Python may come near 2^64: the end saturates.
        const uint64_t room = std::numeric_limits<uint64_t>::max() - offset;
        const uint64_t fragment_end = data.size() > room ? std::numeric_limits<uint64_t>::max() : offset + data.size();
        end = std::max(end, fragment_end);
    }
    // Zero only when every fragment is empty and sits at offset 0.
    if (end == 0) return;
    // A fragment starting at 70000 is skipped below; one of 10 bytes at 65530 copies only its
    // first 6.
    const size_t size = static_cast<size_t>(std::min<uint64_t>(end, kMaxQuicCryptoStream));
    std::vector<uint8_t> stream(size, 0);
    for (const auto& [offset, data] : fragments) {
        if (offset >= size) continue;
        const size_t at = static_cast<size_t>(offset);
        // Fragments are copied in sorted order, so a later overlapping fragment overwrites the
        // earlier bytes.
        std::memcpy(stream.data() + at, data.data(), std::min(data.size(), size - at));
    }
    // A handshake message header is 4 bytes, and the first byte must name a ClientHello; anything
    // else is left unread.
    if (size < 4 || stream[0] != kClientHello) return;

    try {
        NativeTLSInfo hello;
        bool has_tls = false;
        engine.parse_tls_from_protocol(stream.data(), size, kTlsHandshake, 0, hello, has_tls);
        if (!has_tls) return;
        if (!hello.sni.empty()) info.quic.sni = std::move(hello.sni);
        if (!hello.alpn.empty()) info.quic.alpn = std::move(hello.alpn);
        if (!hello.cipher_suites.empty()) info.quic.cipher_suites = std::move(hello.cipher_suites);
    } catch (...) {
        // A stream the definitions cannot read adds nothing.
    }
}

std::vector<std::pair<uint64_t, std::string>> QuicInitialKeyTracker::fragments_of(const NativeQUICInfo& quic,
                                                                                  bool is_client_to_server,
                                                                                  const uint8_t* udp_payload,
                                                                                  size_t udp_payload_len) {
    if (!quic.is_long_header) return {};
    if (quic.packet_type == kQuicRetry) {
        have_key_ = false;  // the next client Initial sets new keys
        return {};
    }
    if (quic.packet_type != kQuicInitial || !is_client_to_server) return {};
    // The first client Initial only records its ID as the source of the keys; its own fragments
    // are already in `quic`.
    if (!have_key_) {
        key_dcid_ = quic.dcid;
        have_key_ = true;
        return {};
    }
    // A packet under the flow's own ID was already tried with these keys.
    if (!quic.crypto_fragments.empty() || quic.dcid == key_dcid_ || !udp_payload) return {};
    // Decrypts with the keys of the remembered ID, not with the ID this packet carries.
    const QuicDecryptResult dec = quic_decrypt_client_initial(
        udp_payload, udp_payload_len, reinterpret_cast<const uint8_t*>(key_dcid_.data()), key_dcid_.size());
    if (!dec.success || dec.plaintext.empty()) return {};
    return quic_collect_crypto_fragments(reinterpret_cast<const uint8_t*>(dec.plaintext.data()),
                                         dec.plaintext.size());
}

}  // namespace corvilan::flows
