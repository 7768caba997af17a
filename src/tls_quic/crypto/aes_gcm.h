// AES-128-GCM authenticated decryption (NIST SP 800-38D) with a 12-byte
// nonce and a 16-byte tag. Streaming context: reset with the nonce, feed the
// additional data, then the ciphertext, then check the tag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tls_quic/crypto/aes128.h"

namespace corvilan {

struct Aes128GcmContext {
    Aes128KeySchedule schedule;
    uint8_t h[16];        // hash subkey: E(K, 0^128)
    uint8_t j0[16];       // pre-counter block
    uint8_t counter[16];  // the counter block of the keystream in `stream`
    uint8_t stream[16];   // current keystream block
    size_t stream_used;   // bytes of `stream` already used (16: none left)
    uint8_t y[16];        // running GHASH value
    uint8_t partial[16];  // a GHASH block still being filled
    size_t partial_len;
    uint64_t aad_len;     // bytes
    uint64_t data_len;    // bytes
    bool in_data;         // additional data closed, ciphertext started
    bool accel;           // AES and GHASH on the CPU's instructions; set by init,
                          // cleared by tests to run the portable code
};

void aes128_gcm_init(Aes128GcmContext& ctx, const uint8_t key[16]);
void aes128_gcm_reset(Aes128GcmContext& ctx, const uint8_t nonce[12]);
// All additional data comes before any ciphertext.
void aes128_gcm_aad(Aes128GcmContext& ctx, const uint8_t* data, size_t len);
// Decrypts in place; the GHASH covers the ciphertext as given.
void aes128_gcm_decrypt(Aes128GcmContext& ctx, uint8_t* data, size_t len);
// Compares the whole tag without an early exit.
bool aes128_gcm_check_tag(Aes128GcmContext& ctx, const uint8_t tag[16]);

// One-shot open: true with `plaintext` holding ct_len bytes, or false with
// `plaintext` empty (the decrypted bytes are wiped before they are dropped).
bool aes128_gcm_open(const uint8_t key[16], const uint8_t nonce[12], const uint8_t* aad, size_t aad_len,
                     const uint8_t* ciphertext, size_t ct_len, const uint8_t tag[16], std::string& plaintext);

// Overwrites a buffer in a way the compiler cannot drop as a dead store.
void secure_zero(void* p, size_t n);

}  // namespace corvilan
