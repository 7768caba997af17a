// Hostile input, natively (the sanitizer lane runs these too): random filter
// texts either compile or fail with a runtime error or the out-of-range
// error, and random frames of every link type summarise without reading
// outside their bytes.
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "filter/filter.h"

namespace corvilan::filter {
namespace {

const std::string kWords[] = {"tcp",  "udp",  "and",  "or",    "not",      "(",       ")",     "host", "src",
                              "dst",  "port", "443",  "ip",    "ipv6",     "arp",     "dhcp",  "tls",  "1.2.3.4",
                              "::1",  "fe80::1", "300.1.1.1", "1:2", "99999999999", "icmpv6", "vxlan", "gre", ":",
                              "1.2",  "&",    "\xc3\xa9", "\xff", std::string("\0", 1), "TCP", "Port"};

// Compiling either works or fails with one of the documented errors.
void compile(const std::string& text, const std::vector<uint8_t>& frame, uint32_t link_type) {
    try {
        NativeFilter f(text);
        f.matches_raw(frame.data(), frame.size(), link_type);
        f.matches(LayerDict());
    } catch (const std::out_of_range&) {
    } catch (const std::runtime_error&) {
    }
}

TEST(FilterFuzz, RandomTextsCompileOrFailCleanly) {
    std::mt19937 rng(1234);
    const std::vector<uint8_t> frame(64, 0x45);
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        const int n = static_cast<int>(rng() % 12);
        if (i % 2) {
            for (int k = 0; k < n; ++k) {
                text += kWords[rng() % (sizeof kWords / sizeof kWords[0])];
                if (rng() % 4) text += ' ';
            }
        } else {
            for (int k = 0; k < n * 3; ++k) text += static_cast<char>(rng() % 256);
        }
        compile(text, frame, 1);
    }
}

TEST(FilterFuzz, RandomFramesSummariseInsideTheirBytes) {
    std::mt19937 rng(99);
    const uint32_t link_types[] = {0, 1, 101, 108, 113, 228, 229, 239, 276, 0x30000001, 147};
    NativeFilter f("tcp or udp or arp or host 10.0.0.1 or port 53 or dhcp or gre or vxlan or ipv6");
    for (int i = 0; i < 200000; ++i) {
        // An exact-size heap copy, so the sanitizer sees any read past it.
        const size_t len = rng() % 96;
        std::vector<uint8_t> frame(len);
        for (auto& b : frame) b = static_cast<uint8_t>(rng());
        // Bias toward recognised headers.
        if (len > 14 && rng() % 2) {
            frame[12] = (rng() % 2) ? 0x08 : 0x86;
            frame[13] = frame[12] == 0x08 ? 0x00 : 0xDD;
        }
        if (len > 0 && rng() % 2) frame[0] = static_cast<uint8_t>((rng() % 2 ? 0x40 : 0x60) | (rng() % 16));
        const uint32_t lt = link_types[rng() % (sizeof link_types / sizeof link_types[0])];
        RawPacketInfo info;
        extract_raw_packet_info(frame.data(), frame.size(), lt, info);
        ASSERT_TRUE(info.address_length == 0 || info.address_length == 4 || info.address_length == 16);
        ASSERT_TRUE(!info.has_ports || info.has_ip);
        f.matches_raw(frame.data(), frame.size(), lt);
    }
}

}  // namespace
}  // namespace corvilan::filter
