// AES-128, GHASH and the SHA-256 compression on the processor's AES,
// carry-less multiply and SHA instructions (x86 AES-NI, PCLMULQDQ, SHA-NI),
// used when the CPU has them; the portable code stays the reference and the
// fallback. Both forms compute the same values in time independent of the data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tls_quic/crypto/aes128.h"

namespace corvilan {

// True when this build and this CPU can run the accelerated forms (checked once).
bool crypto_accel_available();

// ---- portable forms (the S-box AES of FIPS-197 and the bit-by-bit GF(2^128)
// multiply of SP 800-38D), always available
void aes128_expand_key_portable(const uint8_t key[16], Aes128KeySchedule& schedule);
void aes128_encrypt_block_portable(const Aes128KeySchedule& schedule, const uint8_t in[16], uint8_t out[16]);
// y = (y XOR block) * h for each of `nblocks` 16-byte blocks.
void ghash_blocks_portable(uint8_t y[16], const uint8_t h[16], const uint8_t* data, size_t nblocks);

// ---- accelerated forms; call only when crypto_accel_available()
void aes128_expand_key_accel(const uint8_t key[16], Aes128KeySchedule& schedule);
void aes128_encrypt_block_accel(const Aes128KeySchedule& schedule, const uint8_t in[16], uint8_t out[16]);
void ghash_blocks_accel(uint8_t y[16], const uint8_t h[16], const uint8_t* data, size_t nblocks);
// Counter mode over `nblocks` whole blocks: for each block, inc32(counter),
// then data ^= E(counter). `counter` ends at the last counter used.
void aes128_ctr_blocks_accel(const Aes128KeySchedule& schedule, uint8_t counter[16], uint8_t* data,
                             size_t nblocks);

// True when this build and this CPU have the SHA-256 instructions (checked once).
bool sha256_accel_available();
// The FIPS 180-4 compression of `nblocks` 64-byte blocks into `h`.
void sha256_compress_portable(uint32_t h[8], const uint8_t* blocks, size_t nblocks);
// Call only when sha256_accel_available().
void sha256_compress_accel(uint32_t h[8], const uint8_t* blocks, size_t nblocks);

}  // namespace corvilan
