// SHA-256 (FIPS 180-4) with an init/update/final context.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace corvilan {

// The 64 round constants of SHA-256.
extern const uint32_t kSha256RoundConstants[64];

using Sha256Digest = std::array<uint8_t, 32>;

struct Sha256Context {
    uint32_t h[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                     0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};
    uint8_t buf[64] = {};
    size_t buffered = 0;  // 0..63 bytes waiting in buf
    uint64_t total = 0;   // bytes absorbed so far
};

// Back to the initial hash value; a default-constructed context is already there.
void sha256_init(Sha256Context& ctx);
void sha256_update(Sha256Context& ctx, const uint8_t* data, size_t len);
// Pads, returns the digest. The context is spent afterwards (init it to reuse).
Sha256Digest sha256_final(Sha256Context& ctx);

Sha256Digest sha256(const uint8_t* data, size_t len);

}  // namespace corvilan
