#include "tls_quic/crypto/crypto_accel.h"

#include "tls_quic/crypto/byte_order.h"
#include "tls_quic/crypto/sha256.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define CORVILAN_CRYPTO_X86 1
#endif

namespace corvilan {

#ifdef CORVILAN_CRYPTO_X86

namespace {

#define ACCEL_TARGET __attribute__((target("aes,pclmul,sse4.1,ssse3")))

bool cpu_has_accel() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul") &&
           __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("ssse3");
}

ACCEL_TARGET inline __m128i byte_reverse(__m128i x) {
    return _mm_shuffle_epi8(x, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

// One step of the FIPS-197 key expansion: the previous round key and the
// AESKEYGENASSIST word of its last column (RotWord, SubWord, Rcon).
ACCEL_TARGET inline __m128i expand_step(__m128i key, __m128i assist) {
    assist = _mm_shuffle_epi32(assist, 0xff);
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    return _mm_xor_si128(key, assist);
}

// a * b in GF(2^128) on byte-reversed operands: the 256-bit carry-less
// product, shifted left by one bit (GCM's reflected bit order), reduced
// modulo x^128 + x^7 + x^2 + x + 1 (Gueron and Kounavis, "Intel Carry-Less
// Multiplication Instruction and its Usage for Computing the GCM Mode",
// algorithms 1 to 5). Split in two so that several products can share one
// reduction.

// The unreduced 256-bit product of byte-reversed a and b, as (hi, lo).
ACCEL_TARGET inline void clmul_wide(__m128i a, __m128i b, __m128i& hi, __m128i& lo) {
    lo = _mm_clmulepi64_si128(a, b, 0x00);
    const __m128i mid = _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10), _mm_clmulepi64_si128(a, b, 0x01));
    hi = _mm_clmulepi64_si128(a, b, 0x11);
    lo = _mm_xor_si128(lo, _mm_slli_si128(mid, 8));
    hi = _mm_xor_si128(hi, _mm_srli_si128(mid, 8));
}

// The shift and reduction of gf_mult_clmul on a product (or a XOR of
// products, both steps being linear).
ACCEL_TARGET inline __m128i reduce_wide(__m128i hi, __m128i lo) {
    __m128i lo_carry = _mm_srli_epi32(lo, 31);
    __m128i hi_carry = _mm_srli_epi32(hi, 31);
    lo = _mm_slli_epi32(lo, 1);
    hi = _mm_slli_epi32(hi, 1);
    const __m128i cross = _mm_srli_si128(lo_carry, 12);
    hi_carry = _mm_slli_si128(hi_carry, 4);
    lo_carry = _mm_slli_si128(lo_carry, 4);
    lo = _mm_or_si128(lo, lo_carry);
    hi = _mm_or_si128(_mm_or_si128(hi, hi_carry), cross);
    __m128i t = _mm_xor_si128(_mm_xor_si128(_mm_slli_epi32(lo, 31), _mm_slli_epi32(lo, 30)),
                              _mm_slli_epi32(lo, 25));
    const __m128i t_hi = _mm_srli_si128(t, 4);
    lo = _mm_xor_si128(lo, _mm_slli_si128(t, 12));
    __m128i u = _mm_xor_si128(_mm_xor_si128(_mm_srli_epi32(lo, 1), _mm_srli_epi32(lo, 2)), _mm_srli_epi32(lo, 7));
    u = _mm_xor_si128(u, t_hi);
    lo = _mm_xor_si128(lo, u);
    return _mm_xor_si128(hi, lo);
}

ACCEL_TARGET inline __m128i gf_mult_clmul(__m128i a, __m128i b) {
    __m128i hi, lo;
    clmul_wide(a, b, hi, lo);
    return reduce_wide(hi, lo);
}

ACCEL_TARGET inline void load_round_keys(const Aes128KeySchedule& s, __m128i rk[11]) {
    for (int i = 0; i < 11; ++i) rk[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.round_keys + 16 * i));
}

ACCEL_TARGET inline __m128i encrypt(const __m128i rk[11], __m128i s) {
    s = _mm_xor_si128(s, rk[0]);
    for (int r = 1; r < 10; ++r) s = _mm_aesenc_si128(s, rk[r]);
    return _mm_aesenclast_si128(s, rk[10]);
}

// Counter block with the last 32 bits (big-endian) set to `c`.
ACCEL_TARGET inline __m128i counter_block(__m128i base, uint32_t c) {
    return _mm_insert_epi32(base, static_cast<int>(__builtin_bswap32(c)), 3);
}

#define SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

bool cpu_has_sha() {
    // CPUID leaf 7, EBX bit 29: SHA extensions.
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    __builtin_cpu_init();
    return (b & (1u << 29)) != 0 && __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("ssse3");
}

}  // namespace

bool sha256_accel_available() {
    static const bool available = cpu_has_sha();
    return available;
}

// The SHA-NI round instruction takes the state as (A, B, E, F) and
// (C, D, G, H) and does two rounds per call; the message-schedule
// instructions give W[t] four at a time from the previous sixteen.
SHA_TARGET void sha256_compress_accel(uint32_t h[8], const uint8_t* blocks, size_t nblocks) {
    const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0xB1);  // C D A B
    __m128i state1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4)), 0x1B);  // E F G H
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);     // A B E F
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);          // C D G H

    for (; nblocks > 0; --nblocks, blocks += 64) {
        const __m128i save0 = state0, save1 = state1;
        __m128i w[4];
#pragma GCC unroll 16
        for (int g = 0; g < 16; ++g) {
            __m128i& cur = w[g & 3];
            if (g < 4) {
                cur = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * g)), bswap);
            } else {
                // W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16], for t = 4g .. 4g+3.
                __m128i x = _mm_sha256msg1_epu32(w[g & 3], w[(g + 1) & 3]);
                x = _mm_add_epi32(x, _mm_alignr_epi8(w[(g + 3) & 3], w[(g + 2) & 3], 4));
                cur = _mm_sha256msg2_epu32(x, w[(g + 3) & 3]);
            }
            __m128i msg = _mm_add_epi32(cur, _mm_load_si128(reinterpret_cast<const __m128i*>(kSha256RoundConstants + 4 * g)));
            state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
            msg = _mm_shuffle_epi32(msg, 0x0E);
            state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
        }
        state0 = _mm_add_epi32(state0, save0);
        state1 = _mm_add_epi32(state1, save1);
    }

    tmp = _mm_shuffle_epi32(state0, 0x1B);                // F E B A
    state1 = _mm_shuffle_epi32(state1, 0xB1);             // D C H G
    state0 = _mm_blend_epi16(tmp, state1, 0xF0);          // D C B A
    state1 = _mm_alignr_epi8(state1, tmp, 8);             // H G F E
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), state1);
}

bool crypto_accel_available() {
    static const bool available = cpu_has_accel();
    return available;
}

ACCEL_TARGET void aes128_encrypt_block_accel(const Aes128KeySchedule& schedule, const uint8_t in[16],
                                             uint8_t out[16]) {
    __m128i rk[11];
    load_round_keys(schedule, rk);
    const __m128i s = encrypt(rk, _mm_loadu_si128(reinterpret_cast<const __m128i*>(in)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), s);
}

ACCEL_TARGET void aes128_expand_key_accel(const uint8_t key[16], Aes128KeySchedule& schedule) {
    __m128i rk[11];
    rk[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
    rk[1] = expand_step(rk[0], _mm_aeskeygenassist_si128(rk[0], 0x01));
    rk[2] = expand_step(rk[1], _mm_aeskeygenassist_si128(rk[1], 0x02));
    rk[3] = expand_step(rk[2], _mm_aeskeygenassist_si128(rk[2], 0x04));
    rk[4] = expand_step(rk[3], _mm_aeskeygenassist_si128(rk[3], 0x08));
    rk[5] = expand_step(rk[4], _mm_aeskeygenassist_si128(rk[4], 0x10));
    rk[6] = expand_step(rk[5], _mm_aeskeygenassist_si128(rk[5], 0x20));
    rk[7] = expand_step(rk[6], _mm_aeskeygenassist_si128(rk[6], 0x40));
    rk[8] = expand_step(rk[7], _mm_aeskeygenassist_si128(rk[7], 0x80));
    rk[9] = expand_step(rk[8], _mm_aeskeygenassist_si128(rk[8], 0x1b));
    rk[10] = expand_step(rk[9], _mm_aeskeygenassist_si128(rk[9], 0x36));
    for (int i = 0; i < 11; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(schedule.round_keys + 16 * i), rk[i]);
}

ACCEL_TARGET void ghash_blocks_accel(uint8_t y[16], const uint8_t h[16], const uint8_t* data, size_t nblocks) {
    const __m128i hr = byte_reverse(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)));
    __m128i yr = byte_reverse(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y)));
    size_t i = 0;
    if (nblocks >= 8) {
        // Four blocks per reduction: Y' = (Y ^ X1) H^4 ^ X2 H^3 ^ X3 H^2 ^ X4 H,
        // the same value as four steps of Y = (Y ^ X) H.
        const __m128i h2 = gf_mult_clmul(hr, hr);
        const __m128i h3 = gf_mult_clmul(h2, hr);
        const __m128i h4 = gf_mult_clmul(h3, hr);
        for (; i + 4 <= nblocks; i += 4) {
            const __m128i* p = reinterpret_cast<const __m128i*>(data + 16 * i);
            const __m128i x1 = _mm_xor_si128(yr, byte_reverse(_mm_loadu_si128(p)));
            const __m128i x2 = byte_reverse(_mm_loadu_si128(p + 1));
            const __m128i x3 = byte_reverse(_mm_loadu_si128(p + 2));
            const __m128i x4 = byte_reverse(_mm_loadu_si128(p + 3));
            __m128i hi, lo, hi2, lo2;
            clmul_wide(x1, h4, hi, lo);
            clmul_wide(x2, h3, hi2, lo2);
            hi = _mm_xor_si128(hi, hi2);
            lo = _mm_xor_si128(lo, lo2);
            clmul_wide(x3, h2, hi2, lo2);
            hi = _mm_xor_si128(hi, hi2);
            lo = _mm_xor_si128(lo, lo2);
            clmul_wide(x4, hr, hi2, lo2);
            hi = _mm_xor_si128(hi, hi2);
            lo = _mm_xor_si128(lo, lo2);
            yr = reduce_wide(hi, lo);
        }
    }
    for (; i < nblocks; ++i) {
        const __m128i block = byte_reverse(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)));
        yr = gf_mult_clmul(_mm_xor_si128(yr, block), hr);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y), byte_reverse(yr));
}

ACCEL_TARGET void aes128_ctr_blocks_accel(const Aes128KeySchedule& schedule, uint8_t counter[16], uint8_t* data,
                                          size_t nblocks) {
    __m128i rk[11];
    load_round_keys(schedule, rk);
    const __m128i base = _mm_loadu_si128(reinterpret_cast<const __m128i*>(counter));
    uint32_t c = load_be32(counter + 12);
    constexpr size_t kLanes = 8;  // independent blocks in flight
    while (nblocks >= kLanes) {
        __m128i s[kLanes];
#pragma GCC unroll 8
        for (size_t j = 0; j < kLanes; ++j) s[j] = _mm_xor_si128(counter_block(base, c + 1 + static_cast<uint32_t>(j)), rk[0]);
#pragma GCC unroll 9
        for (int r = 1; r < 10; ++r)
#pragma GCC unroll 8
            for (size_t j = 0; j < kLanes; ++j) s[j] = _mm_aesenc_si128(s[j], rk[r]);
#pragma GCC unroll 8
        for (size_t j = 0; j < kLanes; ++j) {
            __m128i* p = reinterpret_cast<__m128i*>(data + 16 * j);
            _mm_storeu_si128(p, _mm_xor_si128(_mm_loadu_si128(p), _mm_aesenclast_si128(s[j], rk[10])));
        }
        c += kLanes;
        data += 16 * kLanes;
        nblocks -= kLanes;
    }
    for (; nblocks > 0; --nblocks) {
        ++c;
        __m128i* p = reinterpret_cast<__m128i*>(data);
        _mm_storeu_si128(p, _mm_xor_si128(_mm_loadu_si128(p), encrypt(rk, counter_block(base, c))));
        data += 16;
    }
    store_be32(counter + 12, c);
}

#else  // no accelerated forms on this architecture

bool crypto_accel_available() { return false; }

void aes128_expand_key_accel(const uint8_t key[16], Aes128KeySchedule& schedule) {
    aes128_expand_key_portable(key, schedule);
}
bool sha256_accel_available() { return false; }

void sha256_compress_accel(uint32_t h[8], const uint8_t* blocks, size_t nblocks) {
    sha256_compress_portable(h, blocks, nblocks);
}

void aes128_encrypt_block_accel(const Aes128KeySchedule& schedule, const uint8_t in[16], uint8_t out[16]) {
    aes128_encrypt_block_portable(schedule, in, out);
}

void ghash_blocks_accel(uint8_t y[16], const uint8_t h[16], const uint8_t* data, size_t nblocks) {
    ghash_blocks_portable(y, h, data, nblocks);
}

void aes128_ctr_blocks_accel(const Aes128KeySchedule& schedule, uint8_t counter[16], uint8_t* data,
                             size_t nblocks) {
    for (; nblocks > 0; --nblocks, data += 16) {
        for (int i = 15; i >= 12; --i)
            if (++counter[i] != 0) break;
        uint8_t stream[16];
        aes128_encrypt_block_portable(schedule, counter, stream);
        for (int i = 0; i < 16; ++i) data[i] ^= stream[i];
    }
}

#endif

}  // namespace corvilan
