#include <gtest/gtest.h>

#include <string>

#include "crypto_vectors.h"
#include "tls_quic/crypto/sha256.h"

using namespace corvilan;
using namespace crypto_test;

namespace {

std::vector<std::pair<Bytes, std::string>> cavp_messages(const std::string& file) {
    std::vector<std::pair<Bytes, std::string>> out;
    const std::string dir = vectors_dir();
    EXPECT_FALSE(dir.empty()) << "cryptography_vectors is not installed in .venv (make venv)";
    if (dir.empty()) return out;
    for (const VectorCase& c : load_vectors(dir + "/hashes/SHA2/" + file)) {
        if (!c.fields.count("Len")) continue;
        Bytes msg = unhex(c.at("Msg"));
        msg.resize(std::stoul(c.at("Len")) / 8);  // Len = 0 comes with "Msg = 00"
        out.emplace_back(msg, c.at("MD"));
    }
    return out;
}

std::string digest_split(const Bytes& msg, size_t split) {
    Sha256Context ctx;
    sha256_update(ctx, msg.data(), split);
    sha256_update(ctx, msg.data() + split, msg.size() - split);
    return hex(sha256_final(ctx));
}

}  // namespace

// NIST CAVP SHA-256 byte-oriented messages: 0..64 bytes (ShortMsg, so 55 and
// 56 bytes, one and two padding blocks, are among them) and long messages.
TEST(CryptoSha256, CavpShortAndLongMessagesWhole) {
    size_t n = 0;
    for (const char* file : {"SHA256ShortMsg.rsp", "SHA256LongMsg.rsp"}) {
        for (const auto& [msg, md] : cavp_messages(file)) {
            EXPECT_EQ(hex(sha256(msg.data(), msg.size())), md) << file << " len " << msg.size();
            ++n;
        }
    }
    EXPECT_GT(n, 100u);
}

TEST(CryptoSha256, CavpShortMessagesSplitAtEveryOffsetAndByteByByte) {
    for (const auto& [msg, md] : cavp_messages("SHA256ShortMsg.rsp")) {
        for (size_t split = 0; split <= msg.size(); ++split)
            ASSERT_EQ(digest_split(msg, split), md) << "len " << msg.size() << " split " << split;
        Sha256Context ctx;
        for (uint8_t b : msg) sha256_update(ctx, &b, 1);
        ASSERT_EQ(hex(sha256_final(ctx)), md) << "byte by byte, len " << msg.size();
    }
}

TEST(CryptoSha256, CavpLongMessagesInOddChunks) {
    for (const auto& [msg, md] : cavp_messages("SHA256LongMsg.rsp")) {
        for (size_t chunk : {1u, 3u, 63u, 64u, 65u, 127u}) {
            Sha256Context ctx;
            for (size_t off = 0; off < msg.size(); off += chunk)
                sha256_update(ctx, msg.data() + off, std::min(chunk, msg.size() - off));
            ASSERT_EQ(hex(sha256_final(ctx)), md) << "len " << msg.size() << " chunk " << chunk;
        }
    }
}

// CAVP Monte Carlo: 100 checkpoints of 1000 chained digests each, so the
// compression function is exercised on 300000 inputs.
TEST(CryptoSha256, CavpMonteCarlo) {
    REQUIRE_VECTORS(dir);
    auto cases = load_vectors(dir + "/hashes/SHA2/SHA256Monte.rsp");
    Bytes seed;
    std::vector<std::string> expected;
    for (const VectorCase& c : cases) {
        if (c.fields.count("Seed")) seed = unhex(c.at("Seed"));
        if (c.fields.count("MD")) expected.push_back(c.at("MD"));
    }
    ASSERT_EQ(seed.size(), 32u);
    ASSERT_EQ(expected.size(), 100u);
    for (const std::string& md : expected) {
        Bytes m0 = seed, m1 = seed, m2 = seed;
        for (int i = 0; i < 1000; ++i) {
            Bytes msg = m0;
            msg.insert(msg.end(), m1.begin(), m1.end());
            msg.insert(msg.end(), m2.begin(), m2.end());
            Sha256Digest d = sha256(msg.data(), msg.size());
            m0 = m1;
            m1 = m2;
            m2.assign(d.begin(), d.end());
        }
        seed = m2;
        ASSERT_EQ(hex(seed), md);
    }
}

TEST(CryptoSha256, InitResetsAUsedContext) {
    Sha256Context ctx;
    const uint8_t junk[70] = {1, 2, 3};
    sha256_update(ctx, junk, sizeof junk);
    sha256_init(ctx);
    EXPECT_EQ(hex(sha256_final(ctx)), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}
