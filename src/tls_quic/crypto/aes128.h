// AES-128 block encryption (FIPS-197): key expansion and one block.
#pragma once

#include <cstdint>

namespace corvilan {

struct Aes128KeySchedule {
    uint8_t round_keys[176];  // eleven 16-byte round keys
};

void aes128_expand_key(const uint8_t key[16], Aes128KeySchedule& schedule);
// `in` and `out` may be the same buffer.
void aes128_encrypt_block(const Aes128KeySchedule& schedule, const uint8_t in[16], uint8_t out[16]);

}  // namespace corvilan
