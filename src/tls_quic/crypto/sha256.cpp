#include "tls_quic/crypto/sha256.h"

#include <cstring>

#include "tls_quic/crypto/byte_order.h"
#include "tls_quic/crypto/crypto_accel.h"

namespace corvilan {

// FIPS 180-4 section 4.2.2. Aligned for the vector loads of the SHA
// instruction path.
alignas(16) const uint32_t kSha256RoundConstants[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u, 0xab1c5ed5u,
    0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu, 0x9bdc06a7u, 0xc19bf174u,
    0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu, 0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau,
    0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u, 0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u,
    0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu, 0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u,
    0xa2bfe8a1u, 0xa81a664bu, 0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u,
    0x19a4c116u, 0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u, 0xc67178f2u,
};

namespace {

inline uint32_t rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

void compress(uint32_t h[8], const uint8_t block[64]) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
        w[i] = load_be32(block + 4 * i);
    }
    for (int i = 16; i < 64; ++i) {
        uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
        uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                      kSha256RoundConstants[i] + w[i];
        uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        hh = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
}

void compress_blocks(uint32_t h[8], const uint8_t* blocks, size_t nblocks) {
    if (sha256_accel_available())
        sha256_compress_accel(h, blocks, nblocks);
    else
        sha256_compress_portable(h, blocks, nblocks);
}

}  // namespace

void sha256_compress_portable(uint32_t h[8], const uint8_t* blocks, size_t nblocks) {
    for (; nblocks > 0; --nblocks, blocks += 64) compress(h, blocks);
}

void sha256_init(Sha256Context& ctx) { ctx = Sha256Context{}; }

void sha256_update(Sha256Context& ctx, const uint8_t* data, size_t len) {
    if (len == 0) return;
    ctx.total += len;
    if (ctx.buffered > 0) {
        size_t take = 64 - ctx.buffered;
        if (take > len) take = len;
        std::memcpy(ctx.buf + ctx.buffered, data, take);
        ctx.buffered += take;
        data += take;
        len -= take;
        if (ctx.buffered < 64) return;
        compress_blocks(ctx.h, ctx.buf, 1);
        ctx.buffered = 0;
    }
    const size_t whole = len / 64;
    if (whole > 0) compress_blocks(ctx.h, data, whole);
    data += 64 * whole;
    len -= 64 * whole;
    if (len > 0) {
        std::memcpy(ctx.buf, data, len);
        ctx.buffered = len;
    }
}

Sha256Digest sha256_final(Sha256Context& ctx) {
    // FIPS 180-4 section 5.1.1: 0x80, zeros to 56 mod 64, 64-bit bit length.
    const uint64_t bit_len = ctx.total * 8;
    ctx.buf[ctx.buffered++] = 0x80;
    if (ctx.buffered > 56) {
        std::memset(ctx.buf + ctx.buffered, 0, 64 - ctx.buffered);
        compress_blocks(ctx.h, ctx.buf, 1);
        ctx.buffered = 0;
    }
    std::memset(ctx.buf + ctx.buffered, 0, 56 - ctx.buffered);
    // Whole big-endian words, stored once each: byte-by-byte stores that a
    // vector load reads back straight after stall the store forwarding.
    store_be64(ctx.buf + 56, bit_len);
    compress_blocks(ctx.h, ctx.buf, 1);
    ctx.buffered = 0;

    Sha256Digest out;
    for (int i = 0; i < 8; ++i) store_be32(out.data() + 4 * i, ctx.h[i]);
    return out;
}

Sha256Digest sha256(const uint8_t* data, size_t len) {
    Sha256Context ctx;
    sha256_update(ctx, data, len);
    return sha256_final(ctx);
}

}  // namespace corvilan
