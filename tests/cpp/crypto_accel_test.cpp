// The AES, GHASH and SHA-256 forms on the CPU's instructions against the
// portable code they stand in for, and the portable code against the NIST
// vectors (the other crypto tests run whichever form this CPU selects).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "crypto_vectors.h"
#include "tls_quic/crypto/aes128.h"
#include "tls_quic/crypto/aes_gcm.h"
#include "tls_quic/crypto/crypto_accel.h"

using namespace corvilan;
using namespace crypto_test;

namespace {

Bytes random_bytes(std::mt19937& rng, size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

#define REQUIRE_ACCEL()                                                           \
    do {                                                                          \
        if (!crypto_accel_available()) GTEST_SKIP() << "no AES/PCLMULQDQ on this CPU"; \
    } while (0)

// Streaming GCM decryption with the chosen form, the input cut into pieces
// of `piece` bytes; returns the tag verdict and the plaintext in `buf`.
bool stream_open(bool accel, const Bytes& key, const Bytes& iv, const Bytes& aad, Bytes& buf, const Bytes& tag,
                 size_t piece) {
    Aes128GcmContext ctx;
    aes128_gcm_init(ctx, key.data());
    ctx.accel = accel;
    aes128_gcm_reset(ctx, iv.data());
    for (size_t off = 0; off < aad.size(); off += piece)
        aes128_gcm_aad(ctx, aad.data() + off, std::min(piece, aad.size() - off));
    for (size_t off = 0; off < buf.size(); off += piece)
        aes128_gcm_decrypt(ctx, buf.data() + off, std::min(piece, buf.size() - off));
    return aes128_gcm_check_tag(ctx, tag.data());
}

}  // namespace

TEST(CryptoAccel, AesBlockEqualsPortable) {
    REQUIRE_ACCEL();
    std::mt19937 rng(11);
    for (int n = 0; n < 2000; ++n) {
        Bytes key = random_bytes(rng, 16), in = random_bytes(rng, 16);
        Aes128KeySchedule ks;
        aes128_expand_key(key.data(), ks);
        uint8_t a[16], b[16];
        aes128_encrypt_block_portable(ks, in.data(), a);
        aes128_encrypt_block_accel(ks, in.data(), b);
        ASSERT_EQ(hex(a, 16), hex(b, 16)) << n;
    }
    // FIPS-197 appendix C.1 on the accelerated form directly.
    Bytes key = unhex("000102030405060708090a0b0c0d0e0f"), pt = unhex("00112233445566778899aabbccddeeff");
    Aes128KeySchedule ks;
    aes128_expand_key(key.data(), ks);
    uint8_t out[16];
    aes128_encrypt_block_accel(ks, pt.data(), out);
    EXPECT_EQ(hex(out, 16), "69c4e0d86a7b0430d8cdb78070b4c55a");
}

TEST(CryptoAccel, KeyExpansionEqualsPortable) {
    REQUIRE_ACCEL();
    std::mt19937 rng(16);
    for (int n = 0; n < 2000; ++n) {
        Bytes key = random_bytes(rng, 16);
        if (n == 0) key.assign(16, 0x00);
        if (n == 1) key.assign(16, 0xff);
        Aes128KeySchedule a, b;
        aes128_expand_key_portable(key.data(), a);
        aes128_expand_key_accel(key.data(), b);
        ASSERT_EQ(hex(a.round_keys, 176), hex(b.round_keys, 176)) << n;
    }
}

// Random operands, and the edge operands of the field (zero, one, the top
// bit alone, all ones), for 0 to 20 blocks (8 and more take four blocks per
// reduction).
TEST(CryptoAccel, GhashEqualsPortable) {
    REQUIRE_ACCEL();
    std::mt19937 rng(12);
    std::vector<Bytes> special = {Bytes(16, 0), Bytes(16, 0xff), unhex("80000000000000000000000000000000"),
                                  unhex("00000000000000000000000000000001")};
    for (int n = 0; n < 600; ++n) {
        const size_t blocks = static_cast<size_t>(n % 21);
        Bytes h = n < 16 ? special[n % 4] : random_bytes(rng, 16);
        Bytes y0 = n < 16 ? special[(n / 4) % 4] : random_bytes(rng, 16);
        Bytes data = random_bytes(rng, 16 * blocks);
        Bytes ya = y0, yb = y0;
        ghash_blocks_portable(ya.data(), h.data(), data.data(), blocks);
        ghash_blocks_accel(yb.data(), h.data(), data.data(), blocks);
        ASSERT_EQ(hex(ya), hex(yb)) << n;
    }
}

// Whole-block counter mode from counters just below the 32-bit wrap, with
// block counts around the eight-block batches.
TEST(CryptoAccel, CounterModeEqualsPortable) {
    REQUIRE_ACCEL();
    std::mt19937 rng(13);
    for (uint32_t start : {0u, 1u, 0xfffffff0u, 0xfffffffbu, 0xffffffffu}) {
        for (size_t blocks : {1u, 7u, 8u, 9u, 16u, 23u, 77u}) {
            Bytes key = random_bytes(rng, 16), counter = random_bytes(rng, 16), data = random_bytes(rng, 16 * blocks);
            for (int i = 0; i < 4; ++i) counter[12 + i] = static_cast<uint8_t>(start >> (24 - 8 * i));
            Aes128KeySchedule ks;
            aes128_expand_key(key.data(), ks);

            Bytes expect = data, ctr = counter;
            for (size_t b = 0; b < blocks; ++b) {
                for (int i = 15; i >= 12; --i)
                    if (++ctr[i] != 0) break;
                uint8_t stream[16];
                aes128_encrypt_block_portable(ks, ctr.data(), stream);
                for (int i = 0; i < 16; ++i) expect[16 * b + i] ^= stream[i];
            }
            Bytes got = data, ctr2 = counter;
            aes128_ctr_blocks_accel(ks, ctr2.data(), got.data(), blocks);
            ASSERT_EQ(hex(got), hex(expect)) << start << " " << blocks;
            ASSERT_EQ(hex(ctr2), hex(ctr)) << start << " " << blocks;
        }
    }
}

// NIST CAVP gcmDecrypt128 (96-bit IV, 128-bit tag) through the portable
// streaming code, whole and in pieces, and the same through the accelerated
// code: both give the listed verdict and plaintext.
TEST(CryptoAccel, CavpGcmDecryptBothForms) {
    REQUIRE_VECTORS(dir);
    size_t n = 0;
    for (const VectorCase& c : load_vectors(dir + "/ciphers/AES/GCM/gcmDecrypt128.rsp")) {
        if (!c.fields.count("Key")) continue;
        if (c.section.at("IVlen") != "96" || c.section.at("Taglen") != "128") continue;
        Bytes key = unhex(c.at("Key")), iv = unhex(c.at("IV")), ct = unhex(c.at("CT")), aad = unhex(c.at("AAD")),
              tag = unhex(c.at("Tag"));
        const std::string where = "PTlen " + c.section.at("PTlen") + " AADlen " + c.section.at("AADlen") +
                                  " Count " + c.at("Count");
        for (bool accel : {false, true}) {
            if (accel && !crypto_accel_available()) continue;
            for (size_t piece : {size_t{1} << 20, size_t{7}, size_t{16}, size_t{33}}) {
                Bytes buf = ct;
                const bool ok = stream_open(accel, key, iv, aad, buf, tag, piece);
                ASSERT_EQ(ok, !c.fail) << where << " accel " << accel << " piece " << piece;
                if (ok) {
                    ASSERT_EQ(hex(buf), c.at("PT")) << where << " accel " << accel << " piece " << piece;
                }
            }
        }
        ++n;
    }
    EXPECT_EQ(n, 375u);
}

// Long random messages (QUIC Initial sizes) cut at random points decrypt
// and authenticate alike in both forms.
TEST(CryptoAccel, RandomMessagesBothFormsAgree) {
    REQUIRE_ACCEL();
    std::mt19937 rng(14);
    for (int n = 0; n < 200; ++n) {
        Bytes key = random_bytes(rng, 16), iv = random_bytes(rng, 12), aad = random_bytes(rng, rng() % 70),
              ct = random_bytes(rng, rng() % 1400), tag = random_bytes(rng, 16);
        // Learn the right tag from the portable form, then check both with it.
        Aes128GcmContext ctx;
        aes128_gcm_init(ctx, key.data());
        ctx.accel = false;
        aes128_gcm_reset(ctx, iv.data());
        aes128_gcm_aad(ctx, aad.data(), aad.size());
        Bytes pt = ct;
        aes128_gcm_decrypt(ctx, pt.data(), pt.size());
        // The check leaves the final GHASH in y; the right tag is E(K, J0) XOR it.
        aes128_gcm_check_tag(ctx, tag.data());
        uint8_t ek[16];
        aes128_encrypt_block_portable(ctx.schedule, ctx.j0, ek);
        Bytes good(16);
        for (int i = 0; i < 16; ++i) good[i] = static_cast<uint8_t>(ek[i] ^ ctx.y[i]);

        const size_t piece = 1 + rng() % 64;
        for (bool accel : {false, true}) {
            Bytes buf = ct;
            ASSERT_TRUE(stream_open(accel, key, iv, aad, buf, good, piece)) << n << " " << accel;
            ASSERT_EQ(hex(buf), hex(pt)) << n << " " << accel;
            Bytes bad = good;
            bad[rng() % 16] ^= static_cast<uint8_t>(1u << (rng() % 8));
            buf = ct;
            ASSERT_FALSE(stream_open(accel, key, iv, aad, buf, bad, piece)) << n << " " << accel;
        }
    }
}

// The SHA-256 compression on the SHA instructions against the portable
// rounds, over 1 to 9 blocks from random chaining values, and the
// NIST long messages absorbed through the portable rounds alone.
TEST(CryptoAccel, Sha256CompressEqualsPortable) {
    if (!sha256_accel_available()) GTEST_SKIP() << "no SHA instructions on this CPU";
    std::mt19937 rng(15);
    for (int n = 0; n < 500; ++n) {
        const size_t blocks = 1 + static_cast<size_t>(n % 9);
        Bytes data = random_bytes(rng, 64 * blocks);
        uint32_t a[8], b[8];
        for (int i = 0; i < 8; ++i) a[i] = b[i] = static_cast<uint32_t>(rng());
        sha256_compress_portable(a, data.data(), blocks);
        sha256_compress_accel(b, data.data(), blocks);
        ASSERT_EQ(hex(reinterpret_cast<uint8_t*>(a), 32), hex(reinterpret_cast<uint8_t*>(b), 32)) << n;
    }
}

TEST(CryptoAccel, Sha256PortableRoundsOnCavpLongMessages) {
    REQUIRE_VECTORS(dir);
    size_t n = 0;
    for (const VectorCase& c : load_vectors(dir + "/hashes/SHA2/SHA256LongMsg.rsp")) {
        if (!c.fields.count("Len")) continue;
        Bytes msg = unhex(c.at("Msg"));
        msg.resize(std::stoul(c.at("Len")) / 8);
        // FIPS 180-4 section 5.1.1 padding, then the portable rounds.
        const uint64_t bits = static_cast<uint64_t>(msg.size()) * 8;
        msg.push_back(0x80);
        while (msg.size() % 64 != 56) msg.push_back(0);
        for (int i = 7; i >= 0; --i) msg.push_back(static_cast<uint8_t>(bits >> (8 * i)));
        uint32_t h[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                         0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};
        sha256_compress_portable(h, msg.data(), msg.size() / 64);
        uint8_t md[32];
        for (int i = 0; i < 32; ++i) md[i] = static_cast<uint8_t>(h[i / 4] >> (24 - 8 * (i % 4)));
        EXPECT_EQ(hex(md, 32), c.at("MD")) << "len " << bits / 8;
        ++n;
    }
    EXPECT_GT(n, 50u);
}
