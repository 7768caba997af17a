// QUIC CRYPTO reassembly: the client's Initial crypto stream rebuilt from the
// CRYPTO fragments a flow's packets carried, read as a TLS ClientHello.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/packet.h"
#include "flows/aggregated_info.h"

namespace corvilan::flows {

// The rebuilt stream is cut here.
constexpr size_t kMaxQuicCryptoStream = 65536;

// When `info.has_quic` and fragments are present: sorts
// `info.quic.crypto_fragments` by offset, rebuilds the stream (gaps zero,
// later fragments over earlier ones), and when it opens with a ClientHello
// fills `quic.sni`, `alpn` and `cipher_suites` with its non-empty values.
// Never throws: a failed dissection changes nothing.
void parse_quic_crypto_stream(const ProtocolEngine& engine, AggregatedFlowInfo& info);

// The client Initial keys of one flow. A client keeps the keys of its first
// Initial after the server has picked its own connection ID (RFC 9001
// section 5.2), so its later Initials carry another ID but decrypt only with
// those keys; a Retry starts over with the next Initial (RFC 9001 section 5.2,
// RFC 9000 section 17.2.5).
class QuicInitialKeyTracker {
public:
    // Called for each QUIC packet of the flow in order. Returns the fragments
    // of a client Initial that gave none by itself, decrypted again from
    // `udp_payload` with the flow's keys (empty when there is nothing to do
    // or it does not decrypt).
    std::vector<std::pair<uint64_t, std::string>> fragments_of(const NativeQUICInfo& quic,
                                                              bool is_client_to_server, const uint8_t* udp_payload,
                                                              size_t udp_payload_len);

private:
    bool have_key_ = false;
    std::string key_dcid_;
};

}  // namespace corvilan::flows
