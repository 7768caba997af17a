// QUIC long-header parsing and client Initial decryption.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/packet.h"

namespace corvilan {

constexpr uint32_t kQuicVersion1 = 0x00000001;  // RFC 9000
constexpr uint32_t kQuicVersion2 = 0x6b3343cf;  // RFC 9369

// Fast parser for the "quic" layer (registered by the engine).
FastParseResult fast_parse_quic(const ProtocolEngine* engine, const uint8_t* data, size_t len,
                                int64_t remaining, NativeParsedPacket& pkt);

struct QuicDecryptResult {
    bool success = false;
    std::string plaintext;  // empty on failure
};

// Removes header protection from a client Initial packet at the start of
// `data` and decrypts its payload with the Initial keys of its version
// (RFC 9001 section 5, RFC 9369 section 3.3). Never throws on any input;
// bytes after the packet (coalesced packets) are ignored.
QuicDecryptResult quic_decrypt_client_initial(const uint8_t* data, size_t len);
// The same with the keys of another destination connection ID: a client's
// later Initials keep the keys of its first one after the server has chosen
// its own ID (RFC 9001 section 5.2). A null `key_dcid` takes the packet's.
QuicDecryptResult quic_decrypt_client_initial(const uint8_t* data, size_t len, const uint8_t* key_dcid,
                                              size_t key_dcid_len);

// Variable-length integer of RFC 9000 section 16 at `position`. False, with
// nothing changed, when it would run past `length`; otherwise stores the
// value and advances `position`.
bool quic_read_varint(const uint8_t* data, size_t length, size_t& position, uint64_t& value);

// The CRYPTO frames of a decrypted Initial payload, in frame order, as
// (stream offset, bytes). A malformed frame ends the walk with what was found.
std::vector<std::pair<uint64_t, std::string>> quic_collect_crypto_fragments(const uint8_t* plaintext, size_t len);

}  // namespace corvilan
