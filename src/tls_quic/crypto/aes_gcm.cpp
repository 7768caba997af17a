/*
 * Decrypts and authenticates AES-128-GCM data through a streaming context. Init expands the key
 * and derives the hash subkey; reset loads the nonce into the pre-counter block and clears the
 * GHASH state. Additional data and ciphertext reach GHASH through a 16-byte partial buffer, and
 * decrypt also XORs counter-mode keystream into the data. The tag check closes the hash with the
 * bit lengths and compares the result. Each step uses the accelerated or the portable AES and
 * GHASH according to the context's accel flag, so the calls must run init, reset, additional data,
 * decrypt, then check.
 */
#include "tls_quic/crypto/aes_gcm.h"

#include <cstring>

#include "tls_quic/crypto/byte_order.h"
#include "tls_quic/crypto/crypto_accel.h"

namespace corvilan {

namespace {

// X * Y in GF(2^128), SP 800-38D algorithm 1: bit by bit, bit 0 the most
// significant bit of byte 0, R = 11100001 || 0^120. Masks instead of
// branches so the time does not depend on the data.
void gf_mult(uint8_t x[16], const uint8_t y[16]) {
    // x is read in full first because the product is written back into x.
    const uint64_t x_hi = load_be64(x), x_lo = load_be64(x + 8);
    uint64_t v_hi = load_be64(y), v_lo = load_be64(y + 8);
    uint64_t z_hi = 0, z_lo = 0;
    for (int i = 0; i < 128; ++i) {
        const uint64_t word = i < 64 ? x_hi : x_lo;
        const uint64_t bit = (word >> (63 - (i & 63))) & 1;
        // take is all ones when the bit is 1 and zero otherwise, so Z gets V XORed in only for set
        // bits.
        const uint64_t take = 0 - bit;
        z_hi ^= v_hi & take;
        z_lo ^= v_lo & take;
        // The bit shifted out of V decides the reduction: if it was 1, R (0xe1 in the top byte) is
        // XORed in.
        const uint64_t carry = 0 - (v_lo & 1);
        v_lo = (v_lo >> 1) | (v_hi << 63);
        v_hi = (v_hi >> 1) ^ (0xe100000000000000ULL & carry);
    }
    store_be64(x, z_hi);
    store_be64(x + 8, z_lo);
}

}  // namespace

void ghash_blocks_portable(uint8_t y[16], const uint8_t h[16], const uint8_t* data, size_t nblocks) {
    for (size_t n = 0; n < nblocks; ++n, data += 16) {
        for (int i = 0; i < 16; ++i) y[i] ^= data[i];
        gf_mult(y, h);
    }
}

namespace {

void ghash_blocks(Aes128GcmContext& ctx, const uint8_t* data, size_t nblocks) {
    if (ctx.accel)
        ghash_blocks_accel(ctx.y, ctx.h, data, nblocks);
    else
        ghash_blocks_portable(ctx.y, ctx.h, data, nblocks);
}

void ghash_block(Aes128GcmContext& ctx, const uint8_t block[16]) { ghash_blocks(ctx, block, 1); }

void ghash_bytes(Aes128GcmContext& ctx, const uint8_t* data, size_t len) {
    // A partly filled block is completed first. With 10 bytes waiting and len 20, 6 bytes finish
    // and hash it, and the other 14 wait in partial.
    if (ctx.partial_len > 0) {
        size_t take = 16 - ctx.partial_len;
        if (take > len) take = len;
        std::memcpy(ctx.partial + ctx.partial_len, data, take);
        ctx.partial_len += take;
        data += take;
        len -= take;
        if (ctx.partial_len < 16) return;
        ghash_block(ctx, ctx.partial);
        ctx.partial_len = 0;
    }
    const size_t whole = len / 16;
    if (whole > 0) ghash_blocks(ctx, data, whole);
    data += 16 * whole;
    len -= 16 * whole;
    if (len > 0) {
        std::memcpy(ctx.partial, data, len);
        ctx.partial_len = len;
    }
}

// Zero-pads the block being filled and hashes it.
void ghash_flush(Aes128GcmContext& ctx) {
    if (ctx.partial_len == 0) return;
    std::memset(ctx.partial + ctx.partial_len, 0, 16 - ctx.partial_len);
    ghash_block(ctx, ctx.partial);
    ctx.partial_len = 0;
}

void encrypt_block(const Aes128GcmContext& ctx, const uint8_t in[16], uint8_t out[16]) {
    if (ctx.accel)
        aes128_encrypt_block_accel(ctx.schedule, in, out);
    else
        aes128_encrypt_block_portable(ctx.schedule, in, out);
}

// inc32: the last 32 bits of the counter block, big-endian, modulo 2^32.
void inc32(uint8_t block[16]) {
    // Only the last four bytes count: ...00 00 00 ff becomes ...00 00 01 00, and ff ff ff ff wraps
    // to zeros without carrying into byte 11.
    for (int i = 15; i >= 12; --i) {
        if (++block[i] != 0) break;
    }
}

}  // namespace

void secure_zero(void* p, size_t n) {
    if (n == 0) return;
    std::memset(p, 0, n);
    // The compiler must assume the zeros are read, so the stores stay.
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

void aes128_gcm_init(Aes128GcmContext& ctx, const uint8_t key[16]) {
    ctx.accel = crypto_accel_available();
    aes128_expand_key(key, ctx.schedule);
    const uint8_t zero[16] = {};
    encrypt_block(ctx, zero, ctx.h);
    const uint8_t no_nonce[12] = {};
    // Leaves the context in a defined state; aes128_gcm_open then calls reset with its real nonce.
    aes128_gcm_reset(ctx, no_nonce);
}

void aes128_gcm_reset(Aes128GcmContext& ctx, const uint8_t nonce[12]) {
    // 96-bit IV: J0 = IV || 0^31 || 1.
    std::memcpy(ctx.j0, nonce, 12);
    ctx.j0[12] = 0;
    ctx.j0[13] = 0;
    ctx.j0[14] = 0;
    ctx.j0[15] = 1;
    std::memcpy(ctx.counter, ctx.j0, 16);
    // With nothing left in the stream, the first data block takes its keystream from J0+1, since
    // E(K, J0) is kept for the tag.
    ctx.stream_used = 16;
    std::memset(ctx.y, 0, 16);
    ctx.partial_len = 0;
    ctx.aad_len = 0;
    ctx.data_len = 0;
    ctx.in_data = false;
}

void aes128_gcm_aad(Aes128GcmContext& ctx, const uint8_t* data, size_t len) {
    // Additional data that arrives after the ciphertext has started is dropped.
    if (ctx.in_data || len == 0) return;
    ghash_bytes(ctx, data, len);
    ctx.aad_len += len;
}

void aes128_gcm_decrypt(Aes128GcmContext& ctx, uint8_t* data, size_t len) {
    if (!ctx.in_data) {
        // The first ciphertext call zero-pads the additional data to a whole block, since GCM
        // hashes the two parts padded separately.
        ghash_flush(ctx);
        ctx.in_data = true;
    }
    if (len == 0) return;
    // Hash the ciphertext before it is overwritten by the plaintext.
    ghash_bytes(ctx, data, len);
    ctx.data_len += len;
    // The rest of the current keystream block, then whole blocks at once,
    // then the start of one more block.
    while (len > 0 && ctx.stream_used < 16) {
        *data++ ^= ctx.stream[ctx.stream_used++];
        --len;
    }
    const size_t whole = len / 16;
    if (whole > 0) {
        if (ctx.accel) {
            // The accelerated path advances counter itself and leaves it at the last value used,
            // as the portable loop does.
            aes128_ctr_blocks_accel(ctx.schedule, ctx.counter, data, whole);
        } else {
            for (size_t n = 0; n < whole; ++n) {
                inc32(ctx.counter);
                aes128_encrypt_block_portable(ctx.schedule, ctx.counter, ctx.stream);
                for (int i = 0; i < 16; ++i) data[16 * n + i] ^= ctx.stream[i];
            }
        }
        data += 16 * whole;
        len -= 16 * whole;
    }
    // The tail leaves stream_used below 16, so the next call resumes this block. For 20 bytes this
    // is one whole block and 4 tail bytes, leaving 12 keystream bytes.
    if (len > 0) {
        inc32(ctx.counter);
        encrypt_block(ctx, ctx.counter, ctx.stream);
        ctx.stream_used = 0;
        while (len > 0) {
            *data++ ^= ctx.stream[ctx.stream_used++];
            --len;
        }
    }
}

bool aes128_gcm_check_tag(Aes128GcmContext& ctx, const uint8_t tag[16]) {
    ghash_flush(ctx);
    uint8_t lengths[16];
    // The lengths are in bits: 13 additional bytes hash as 104.
    store_be64(lengths, ctx.aad_len * 8);
    store_be64(lengths + 8, ctx.data_len * 8);
    ghash_block(ctx, lengths);
    uint8_t expected[16];
    // The expected tag is E(K, J0) XOR the final GHASH value.
    encrypt_block(ctx, ctx.j0, expected);
    uint8_t diff = 0;
    for (int i = 0; i < 16; ++i) diff |= static_cast<uint8_t>((expected[i] ^ ctx.y[i]) ^ tag[i]);
    secure_zero(expected, sizeof expected);
    return diff == 0;
}

bool aes128_gcm_open(const uint8_t key[16], const uint8_t nonce[12], const uint8_t* aad, size_t aad_len,
                     const uint8_t* ciphertext, size_t ct_len, const uint8_t tag[16], std::string& plaintext) {
    Aes128GcmContext ctx;
    aes128_gcm_init(ctx, key);
    aes128_gcm_reset(ctx, nonce);
    aes128_gcm_aad(ctx, aad, aad_len);
    // The ciphertext is copied first, so decryption runs in place in the output string.
    if (ct_len > 0)
        plaintext.assign(reinterpret_cast<const char*>(ciphertext), ct_len);
    else
        plaintext.clear();
    aes128_gcm_decrypt(ctx, reinterpret_cast<uint8_t*>(plaintext.data()), ct_len);
    const bool ok = aes128_gcm_check_tag(ctx, tag);
    // Wipes the context, which holds the round keys and the hash subkey.
    secure_zero(&ctx, sizeof ctx);
    if (!ok) {
        secure_zero(plaintext.data(), plaintext.size());
        std::string().swap(plaintext);
    }
    return ok;
}

}  // namespace corvilan
