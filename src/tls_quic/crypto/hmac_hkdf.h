// HMAC-SHA256 (RFC 2104) and the HKDF steps QUIC needs (RFC 5869, RFC 8446
// section 7.1). HKDF-Extract is hmac_sha256 keyed with the salt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tls_quic/crypto/sha256.h"

namespace corvilan {

struct HmacSha256Context {
    Sha256Context inner;
    Sha256Context outer;  // already holds key XOR opad
};

void hmac_sha256_init(HmacSha256Context& ctx, const uint8_t* key, size_t key_len);
void hmac_sha256_update(HmacSha256Context& ctx, const uint8_t* data, size_t len);
Sha256Digest hmac_sha256_final(HmacSha256Context& ctx);

// Any key length, 0 included.
Sha256Digest hmac_sha256(const uint8_t* key, size_t key_len, const uint8_t* msg, size_t msg_len);

// HKDF-Expand-Label with an empty context, one HMAC block: writes the first
// min(length, 32) bytes of the output to `out` and returns that count.
// Throws std::runtime_error("label too long") when "tls13 " + label exceeds 255 bytes.
size_t hkdf_expand_label(const uint8_t* secret, size_t secret_len, std::string_view label, size_t length,
                         uint8_t* out);
std::string hkdf_expand_label(std::string_view secret, std::string_view label, size_t length);
// The same from a context already keyed with the secret (hmac_sha256_init),
// which stays as it is: one secret, several labels, the key pads hashed once.
size_t hkdf_expand_label(const HmacSha256Context& keyed, std::string_view label, size_t length, uint8_t* out);

}  // namespace corvilan
