#include <gtest/gtest.h>

#include <random>
#include <string>

#include "crypto_vectors.h"
#include "tls_quic/crypto/aes128.h"
#include "tls_quic/crypto/aes_gcm.h"

using namespace corvilan;
using namespace crypto_test;

namespace {

std::string encrypt_hex(const Bytes& key, const Bytes& pt) {
    Aes128KeySchedule ks;
    aes128_expand_key(key.data(), ks);
    uint8_t out[16];
    aes128_encrypt_block(ks, pt.data(), out);
    return hex(out, 16);
}

}  // namespace

// FIPS-197 appendix A.1 (key expansion) and C.1 (one block).
TEST(CryptoAes128, Fips197Examples) {
    Aes128KeySchedule ks;
    Bytes key = unhex("2b7e151628aed2a6abf7158809cf4f3c");
    aes128_expand_key(key.data(), ks);
    EXPECT_EQ(hex(ks.round_keys + 16, 16), "a0fafe1788542cb123a339392a6c7605");
    EXPECT_EQ(hex(ks.round_keys + 160, 16), "d014f9a8c9ee2589e13f0cc8b6630ca6");
    EXPECT_EQ(encrypt_hex(unhex("000102030405060708090a0b0c0d0e0f"), unhex("00112233445566778899aabbccddeeff")),
              "69c4e0d86a7b0430d8cdb78070b4c55a");
}

// The AESVS known-answer files for 128-bit ECB encryption (GFSbox, KeySbox,
// VarKey, VarTxt) and the multi-block MMT file.
TEST(CryptoAes128, CavpEcbKnownAnswers) {
    REQUIRE_VECTORS(dir);
    size_t n = 0;
    for (const char* file : {"ECBGFSbox128.rsp", "ECBKeySbox128.rsp", "ECBVarKey128.rsp", "ECBVarTxt128.rsp",
                             "ECBMMT128.rsp"}) {
        for (const VectorCase& c : load_vectors(dir + "/ciphers/AES/ECB/" + file)) {
            if (!c.section.count("ENCRYPT") || !c.fields.count("CIPHERTEXT")) continue;
            Bytes key = unhex(c.at("KEY")), pt = unhex(c.at("PLAINTEXT"));
            Aes128KeySchedule ks;
            aes128_expand_key(key.data(), ks);
            std::string out;
            for (size_t off = 0; off + 16 <= pt.size(); off += 16) {
                uint8_t block[16];
                aes128_encrypt_block(ks, pt.data() + off, block);
                out += hex(block, 16);
            }
            EXPECT_EQ(out, c.at("CIPHERTEXT")) << file << " COUNT " << c.at("COUNT");
            ++n;
        }
    }
    EXPECT_GT(n, 400u);
}

TEST(CryptoAes128, EncryptInPlace) {
    Bytes key = unhex("000102030405060708090a0b0c0d0e0f"), block = unhex("00112233445566778899aabbccddeeff");
    Aes128KeySchedule ks;
    aes128_expand_key(key.data(), ks);
    aes128_encrypt_block(ks, block.data(), block.data());
    EXPECT_EQ(hex(block), "69c4e0d86a7b0430d8cdb78070b4c55a");
}

// NIST CAVP gcmDecrypt128: every case with a 96-bit IV and a 128-bit tag
// (the nonce and tag sizes the primitive takes), valid ones and those marked
// FAIL, must give the listed result; a failure leaves no plaintext.
TEST(CryptoAesGcm, CavpGcmDecrypt128) {
    REQUIRE_VECTORS(dir);
    size_t pass = 0, fail = 0;
    for (const VectorCase& c : load_vectors(dir + "/ciphers/AES/GCM/gcmDecrypt128.rsp")) {
        if (!c.fields.count("Key")) continue;
        if (c.section.at("IVlen") != "96" || c.section.at("Taglen") != "128") continue;
        Bytes key = unhex(c.at("Key")), iv = unhex(c.at("IV")), ct = unhex(c.at("CT")), aad = unhex(c.at("AAD")),
              tag = unhex(c.at("Tag"));
        std::string pt = "sentinel";
        bool ok = aes128_gcm_open(key.data(), iv.data(), aad.data(), aad.size(), ct.data(), ct.size(), tag.data(), pt);
        const std::string where = "PTlen " + c.section.at("PTlen") + " AADlen " + c.section.at("AADlen") +
                                  " Count " + c.at("Count");
        if (c.fail) {
            EXPECT_FALSE(ok) << where;
            EXPECT_TRUE(pt.empty()) << where;
            ++fail;
        } else {
            EXPECT_TRUE(ok) << where;
            EXPECT_EQ(hex(pt), c.at("PT")) << where;
            ++pass;
        }
    }
    // 5 PT lengths x 5 AAD lengths x 15 cases, about a third marked FAIL.
    EXPECT_EQ(pass + fail, 375u);
    EXPECT_GT(fail, 50u);
    EXPECT_GT(pass, 150u);
}

// The streaming context gives the one-shot result however the additional
// data and ciphertext are cut.
TEST(CryptoAesGcm, StreamingInPiecesEqualsOneShot) {
    REQUIRE_VECTORS(dir);
    size_t checked = 0;
    for (const VectorCase& c : load_vectors(dir + "/ciphers/AES/GCM/gcmDecrypt128.rsp")) {
        if (!c.fields.count("Key") || c.fail) continue;
        if (c.section.at("IVlen") != "96" || c.section.at("Taglen") != "128") continue;
        if (c.section.at("PTlen") != "408" || c.section.at("AADlen") != "720") continue;
        Bytes key = unhex(c.at("Key")), iv = unhex(c.at("IV")), ct = unhex(c.at("CT")), aad = unhex(c.at("AAD")),
              tag = unhex(c.at("Tag"));
        for (size_t piece : {1u, 5u, 15u, 16u, 17u, 40u}) {
            Aes128GcmContext ctx;
            aes128_gcm_init(ctx, key.data());
            aes128_gcm_reset(ctx, iv.data());
            for (size_t off = 0; off < aad.size(); off += piece)
                aes128_gcm_aad(ctx, aad.data() + off, std::min(piece, aad.size() - off));
            Bytes buf = ct;
            for (size_t off = 0; off < buf.size(); off += piece)
                aes128_gcm_decrypt(ctx, buf.data() + off, std::min(piece, buf.size() - off));
            ASSERT_TRUE(aes128_gcm_check_tag(ctx, tag.data())) << piece;
            ASSERT_EQ(hex(buf), c.at("PT")) << piece;
        }
        ++checked;
    }
    EXPECT_GT(checked, 5u);
}

TEST(CryptoAesGcm, FlippedTagBitAndEmptyCiphertext) {
    // CAVP gcmDecrypt128, PTlen 0 AADlen 128 Taglen 128, Count 1: the tag covers the AAD alone.
    Bytes key = unhex("2370e320d4344208e0ff5683f243b213"), iv = unhex("04dbb82f044d30831c441228"),
          aad = unhex("d43a8e5089eea0d026c03a85178b27da"), tag = unhex("2a049c049d25aa95969b451d93c31c6e");
    std::string pt = "x";
    EXPECT_TRUE(aes128_gcm_open(key.data(), iv.data(), aad.data(), aad.size(), nullptr, 0, tag.data(), pt));
    EXPECT_TRUE(pt.empty());
    for (int bit = 0; bit < 128; ++bit) {
        Bytes bad = tag;
        bad[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
        EXPECT_FALSE(aes128_gcm_open(key.data(), iv.data(), aad.data(), aad.size(), nullptr, 0, bad.data(), pt))
            << bit;
    }
    // Changing the AAD breaks the tag too.
    aad[0] ^= 1;
    EXPECT_FALSE(aes128_gcm_open(key.data(), iv.data(), aad.data(), aad.size(), nullptr, 0, tag.data(), pt));
}
