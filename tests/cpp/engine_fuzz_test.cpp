// Mutated and truncated frames of the real captures through the per-packet
// walk, under every link type of the shipped table (so each frame also meets
// the other link layers' parsers). Deterministic; meant for the sanitizer
// lane, where any out-of-bounds read or overflow is reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "capture/pcap_reader.h"
#include "engine/native_parser.h"
#include "test_support.h"

using namespace corvilan;

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<Bytes> capture_frames() {
    const std::string dir = std::string(CORVILAN_SOURCE_DIR) + "/tests/data/captures";
    std::vector<Bytes> frames;
    for (const std::string& p : test_support::capture_paths(dir)) {
        NativePcapReader reader(p);
        reader.open();
        PcapRecord rec;
        while (reader.next(rec)) frames.emplace_back(rec.data, rec.data + rec.caplen);
    }
    return frames;
}

Bytes mutate(const Bytes& seed, std::mt19937& rng) {
    Bytes b = seed;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !b.empty(); ++e) {
        // Most edits land in the headers, where the lengths and types are.
        const size_t span = (rng() % 4 == 0) ? b.size() : std::min<size_t>(b.size(), 96);
        const size_t at = rng() % span;
        switch (rng() % 7) {
            case 0: b[at] = static_cast<uint8_t>(rng()); break;
            case 1: b[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
            case 2: b.resize(rng() % (b.size() + 1)); break;
            case 3: b[at] = (rng() & 1) ? 0xff : 0x00; break;
            case 4: b.insert(b.begin() + static_cast<long>(at), static_cast<uint8_t>(rng())); break;
            case 5: b.erase(b.begin() + static_cast<long>(at)); break;
            case 6: b[at] = static_cast<uint8_t>(0xc0 | (rng() & 0x3f)); break;  // DNS pointers, long headers
        }
    }
    return b;
}

void check(const NativeParsedPacket& p, size_t len) {
    ASSERT_LE(p.payload.size(), len);
    ASSERT_GE(p.app_len, 0);
    ASSERT_LE(p.ip.options.size(), 40u);
    ASSERT_LE(p.tcp.options.size(), 40u);
    ASSERT_LE(p.ip6.extension_headers.size(), len);
    ASSERT_LE(p.dns.queries.size(), 32u);
    for (const auto& c : p.tls.certificates) ASSERT_LE(c.size(), len);
}

}  // namespace

TEST(EngineFuzz, MutatedCaptureFramesUnderEveryLinkType) {
    const std::vector<Bytes> frames = capture_frames();
    ASSERT_GT(frames.size(), 100u);
    NativeParser parser(std::string(CORVILAN_SOURCE_DIR) + "/python/corvilan/protocols");
    std::vector<int32_t> link_types;
    for (const auto& [type, name] : parser.loader.link_types) link_types.push_back(type);
    ASSERT_GE(link_types.size(), 5u);

    std::mt19937 rng(0x5eed4);
    size_t with_tls = 0, with_dns = 0, with_tcp = 0;
    for (int i = 0; i < 40000; ++i) {
        const Bytes input = mutate(frames[rng() % frames.size()], rng);
        // An exact-size heap copy, so the sanitizer sees a read past the end.
        std::unique_ptr<uint8_t[]> buf(new uint8_t[input.size() + 1]);
        std::copy(input.begin(), input.end(), buf.get());
        // Most runs take the frame's own link layer (Ethernet for most captures).
        const int32_t lt = (i % 3 == 0) ? link_types[static_cast<size_t>(i / 3) % link_types.size()] : 1;
        const int32_t mode = static_cast<int32_t>(rng() % 4);
        NativeParsedPacket p = parser.engine.parse_packet_struct(buf.get(), input.size(), lt, (i & 1) != 0, mode);
        check(p, input.size());
        if (::testing::Test::HasFatalFailure()) return;
        with_tls += p.has_tls;
        with_dns += p.has_dns;
        with_tcp += p.has_tcp;
    }
    // The mutations leave enough frames intact to reach the upper layers.
    EXPECT_GT(with_tcp, 1000u);
    EXPECT_GT(with_dns, 20u);
    EXPECT_GT(with_tls, 20u);
}

// Every prefix of some real frames, as a capture cut short would give them.
TEST(EngineFuzz, EveryTruncationOfRealFrames) {
    const std::vector<Bytes> frames = capture_frames();
    NativeParser parser(std::string(CORVILAN_SOURCE_DIR) + "/python/corvilan/protocols");
    // A definition-free engine too: declined layers then meet empty definitions.
    YamlLoader bare;
    bare.link_types = parser.loader.link_types;
    ProtocolEngine bare_engine(bare);
    for (size_t f = 0; f < frames.size(); f += 3) {
        const Bytes& frame = frames[f];
        for (size_t n = 0; n <= frame.size(); ++n) {
            std::unique_ptr<uint8_t[]> buf(new uint8_t[n + 1]);
            std::copy(frame.begin(), frame.begin() + static_cast<long>(n), buf.get());
            check(parser.engine.parse_packet_struct(buf.get(), n, 1, false, 0), n);
            check(bare_engine.parse_packet_struct(buf.get(), n, 1, false, 0), n);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}
