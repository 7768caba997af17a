#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "crypto_vectors.h"
#include "tls_quic/crypto/hmac_hkdf.h"

using namespace corvilan;
using namespace crypto_test;

namespace {

std::string hmac_hex(const Bytes& key, const Bytes& msg) {
    return hex(hmac_sha256(key.data(), key.size(), msg.data(), msg.size()));
}

}  // namespace

// RFC 4231 test cases 1-4, 6 and 7 (keys of 4 to 131 bytes, so the
// hash-the-key path is among them).
TEST(CryptoHmac, Rfc4231) {
    REQUIRE_VECTORS(dir);
    size_t n = 0;
    for (const VectorCase& c : load_vectors(dir + "/HMAC/rfc-4231-sha256.txt")) {
        Bytes msg = unhex(c.at("Msg"));
        msg.resize(std::stoul(c.at("Len")) / 8);
        EXPECT_EQ(hmac_hex(unhex(c.at("Key")), msg), c.at("MD")) << "case " << n;
        ++n;
    }
    EXPECT_EQ(n, 6u);
}

TEST(CryptoHmac, StreamingEqualsOneShot) {
    Bytes key = unhex("0102030405060708090a0b0c0d0e0f10111213141516171819");
    Bytes msg(300);
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 7);
    const std::string whole = hmac_hex(key, msg);
    for (size_t split = 0; split <= msg.size(); split += 13) {
        HmacSha256Context ctx;
        hmac_sha256_init(ctx, key.data(), key.size());
        hmac_sha256_update(ctx, msg.data(), split);
        hmac_sha256_update(ctx, msg.data() + split, msg.size() - split);
        ASSERT_EQ(hex(hmac_sha256_final(ctx)), whole) << split;
    }
}

TEST(CryptoHmac, KeyLengthRules) {
    Bytes key65(65, 0xab), msg = unhex("48656c6c6f");
    Sha256Digest hashed = sha256(key65.data(), key65.size());
    EXPECT_EQ(hmac_hex(key65, msg), hmac_hex(Bytes(hashed.begin(), hashed.end()), msg));
    EXPECT_EQ(hmac_hex({}, msg), hmac_hex(Bytes(32, 0), msg));
    // A 64-byte key is used as it is, not hashed.
    Bytes key64(64, 0xab);
    Sha256Digest h64 = sha256(key64.data(), key64.size());
    EXPECT_NE(hmac_hex(key64, msg), hmac_hex(Bytes(h64.begin(), h64.end()), msg));
}

// RFC 5869 A.1-A.3: the PRK is HKDF-Extract (hmac_sha256 keyed with the
// salt; an absent salt is 32 zero bytes), and the first 32 bytes of the
// OKM are T(1) = HMAC(PRK, info || 0x01).
TEST(CryptoHkdf, Rfc5869ExtractAndFirstExpandBlock) {
    REQUIRE_VECTORS(dir);
    size_t n = 0;
    // A case may be cut by a blank line (A.2 has one before its PRK): merge
    // the pieces from one COUNT to the next.
    std::vector<VectorCase> cases;
    for (const VectorCase& piece : load_vectors(dir + "/KDF/rfc-5869-HKDF-SHA256.txt")) {
        if (piece.fields.count("COUNT") || cases.empty()) cases.emplace_back();
        for (const auto& kv : piece.fields) cases.back().fields[kv.first] = kv.second;
    }
    for (const VectorCase& c : cases) {
        if (!c.fields.count("PRK")) continue;
        Bytes salt = unhex(c.at("salt")), ikm = unhex(c.at("IKM")), info = unhex(c.at("info"));
        if (salt.empty()) salt.assign(32, 0);
        Sha256Digest prk = hmac_sha256(salt.data(), salt.size(), ikm.data(), ikm.size());
        EXPECT_EQ(hex(prk), c.at("PRK"));
        info.push_back(0x01);
        EXPECT_EQ(hex(hmac_sha256(prk.data(), prk.size(), info.data(), info.size())), c.at("OKM").substr(0, 64));
        ++n;
    }
    EXPECT_EQ(n, 3u);
}

struct ExpandCase {
    const char* name;
    const char* secret;
    const char* label;
    size_t length;
    const char* expected;
};

// RFC 9001 A.1 and RFC 9369 A.1: every HKDF-Expand-Label step of the Initial keys.
TEST(CryptoHkdf, ExpandLabelRfc9001And9369KeySchedule) {
    const ExpandCase cases[] = {
        {"v1 client in", "7db5df06e7a69e432496adedb00851923595221596ae2ae9fb8115c1e9ed0a44", "client in", 32,
         "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea"},
        {"v1 server in", "7db5df06e7a69e432496adedb00851923595221596ae2ae9fb8115c1e9ed0a44", "server in", 32,
         "3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b"},
        {"v1 key", "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea", "quic key", 16,
         "1f369613dd76d5467730efcbe3b1a22d"},
        {"v1 iv", "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea", "quic iv", 12,
         "fa044b2f42a3fd3b46fb255c"},
        {"v1 hp", "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea", "quic hp", 16,
         "9f50449e04a0e810283a1e9933adedd2"},
        {"v1 server key", "3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b", "quic key", 16,
         "cf3a5331653c364c88f0f379b6067e37"},
        {"v1 short-header hp 32", "9ac312a7f877468ebe69422748ad00a15443f18203a07d6060f688f30f21632b", "quic hp", 32,
         "25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4"},
        {"v2 client in", "2062e8b3cd8d52092614b8071d0aa1fb7c2e3ac193f78b280e72d8f5751f6aba", "client in", 32,
         "14ec9d6eb9fd7af83bf5a668bc17a7e283766aade7ecd0891f70f9ff7f4bf47b"},
        {"v2 key", "14ec9d6eb9fd7af83bf5a668bc17a7e283766aade7ecd0891f70f9ff7f4bf47b", "quicv2 key", 16,
         "8b1a0bc121284290a29e0971b5cd045d"},
        {"v2 iv", "14ec9d6eb9fd7af83bf5a668bc17a7e283766aade7ecd0891f70f9ff7f4bf47b", "quicv2 iv", 12,
         "91f73e2351d8fa91660e909f"},
        {"v2 hp", "14ec9d6eb9fd7af83bf5a668bc17a7e283766aade7ecd0891f70f9ff7f4bf47b", "quicv2 hp", 16,
         "45b95e15235d6f45a6b19cbcb0294ba9"},
    };
    for (const ExpandCase& c : cases) {
        Bytes secret = unhex(c.secret);
        std::string s(secret.begin(), secret.end());
        EXPECT_EQ(hex(hkdf_expand_label(s, c.label, c.length)), c.expected) << c.name;
    }
}

// RFC 9001 A.1 / RFC 9369 A.1: initial_secret = HKDF-Extract(salt, DCID).
TEST(CryptoHkdf, InitialSecretFromPublishedSalts) {
    Bytes dcid = unhex("8394c8f03e515708");
    Bytes v1 = unhex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a");
    Bytes v2 = unhex("0dede3def700a6db819381be6e269dcbf9bd2ed9");
    EXPECT_EQ(hmac_hex(v1, dcid), "7db5df06e7a69e432496adedb00851923595221596ae2ae9fb8115c1e9ed0a44");
    EXPECT_EQ(hmac_hex(v2, dcid), "2062e8b3cd8d52092614b8071d0aa1fb7c2e3ac193f78b280e72d8f5751f6aba");
}

TEST(CryptoHkdf, LabelLengthLimit) {
    const std::string secret(32, 'k');
    EXPECT_EQ(hkdf_expand_label(secret, std::string(249, 'a'), 32).size(), 32u);  // full label 255 bytes
    try {
        hkdf_expand_label(secret, std::string(250, 'a'), 32);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "label too long");
    }
}

TEST(CryptoHkdf, OutputIsAPrefixOfOneBlock) {
    const std::string secret(32, 's');
    const std::string full = hkdf_expand_label(secret, "x", 32);
    // The length is part of the info, so a shorter output is not a prefix of a longer one...
    EXPECT_NE(hkdf_expand_label(secret, "x", 16), full.substr(0, 16));
    // ...and more than one block is never produced.
    EXPECT_EQ(hkdf_expand_label(secret, "x", 48).size(), 32u);
    EXPECT_EQ(hkdf_expand_label(secret, "x", 0).size(), 0u);
}
