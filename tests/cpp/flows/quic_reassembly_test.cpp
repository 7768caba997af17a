// QUIC CRYPTO reassembly: the ClientHello of RFC 9001 Appendix A.2 rebuilt
// from fragments given out of order, overlapping, with gaps and beyond the
// stream limit; the client Initial keys kept across a flow's Initials.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "flows/quic_reassembly.h"
#include "quic_test_util.h"
#include "reassembly_test_util.h"
#include "tls_quic/quic.h"

namespace corvilan::flows {
namespace {

using namespace reassembly_test;
using Fragments = std::vector<std::pair<uint64_t, std::string>>;

// The 241-byte ClientHello behind the CRYPTO frame header (type, offset 0,
// two-byte length).
const std::string& rfc_client_hello() {
    static const std::string ch = [] {
        const auto& frame = quic_test::rfc_crypto_frame();
        return std::string(frame.begin() + 4, frame.end());
    }();
    return ch;
}

AggregatedFlowInfo with_fragments(Fragments fragments) {
    AggregatedFlowInfo info;
    info.has_quic = true;
    info.quic.crypto_fragments = std::move(fragments);
    parse_quic_crypto_stream(shipped().engine, info);
    return info;
}

TEST(QuicCryptoReassembly, RfcClientHelloFromFragments) {
    const std::string& ch = rfc_client_hello();
    ASSERT_EQ(ch.size(), 241u);
    std::string gap = ch;
    for (size_t i = 20; i < 30; ++i) gap[i] = 0;  // inside the random: zeros change nothing
    std::string bad_tail = ch + std::string(100, '\x7f');
    struct Case {
        const char* name;
        Fragments fragments;
    } cases[] = {
        {"whole", {{0, ch}}},
        {"out of order", {{100, ch.substr(100)}, {0, ch.substr(0, 100)}}},
        {"three pieces reversed", {{200, ch.substr(200)}, {90, ch.substr(90, 110)}, {0, ch.substr(0, 90)}}},
        {"overlapping", {{0, ch.substr(0, 150)}, {120, ch.substr(120)}, {60, ch.substr(60, 40)}}},
        {"a later copy at one offset wins", {{0, std::string(241, '\x02')}, {0, ch}}},
        {"gap in the random left zero", {{0, gap.substr(0, 20)}, {30, gap.substr(30)}}},
        {"bytes beyond the message", {{0, ch}, {241, bad_tail.substr(241)}}},
        {"a fragment past the limit", {{0, ch}, {70000, "x"}}},
    };
    for (auto& k : cases) {
        const AggregatedFlowInfo info = with_fragments(k.fragments);
        EXPECT_EQ(info.quic.sni, "example.com") << k.name;
        EXPECT_EQ(info.quic.alpn, (std::vector<std::string>{"alpn"})) << k.name;
        EXPECT_EQ(info.quic.cipher_suites, (std::vector<int64_t>{4865, 4866})) << k.name;
        // The fragments stay, sorted by offset.
        for (size_t i = 1; i < info.quic.crypto_fragments.size(); ++i)
            EXPECT_LE(info.quic.crypto_fragments[i - 1].first, info.quic.crypto_fragments[i].first) << k.name;
    }
}

TEST(QuicCryptoReassembly, StreamsThatGiveNothing) {
    const std::string& ch = rfc_client_hello();
    std::string server_hello = ch;
    server_hello[0] = 2;
    // A real ServerHello naming its ALPN choice is not the client's either.
    const std::string alpn_ext = be(16, 2) + be(5, 2) + be(3, 2) + std::string("\x02h3", 3);
    const std::string sh_body = be(0x0303, 2) + std::string(32, '\x22') + std::string(1, '\0') + be(0x1301, 2) +
                                std::string(1, '\0') + be(alpn_ext.size(), 2) + alpn_ext;
    const std::string server_hello_alpn = std::string(1, '\x02') + be(sh_body.size(), 3) + sh_body;
    struct Case {
        const char* name;
        Fragments fragments;
        bool has_quic;
    } cases[] = {
        {"no fragments", {}, true},
        {"not a QUIC flow", {{0, ch}}, false},
        {"only past 65536: a buffer of zeros", {{70000, ch}}, true},
        {"a ServerHello", {{0, server_hello}}, true},
        {"a ServerHello with ALPN", {{0, server_hello_alpn}}, true},
        {"the first bytes missing", {{10, ch.substr(10)}}, true},
        {"three bytes", {{0, ch.substr(0, 3)}}, true},
        {"empty fragments", {{0, ""}, {0, ""}}, true},
        {"an offset near 2^64", {{~uint64_t{0} - 1, ch}}, true},
    };
    for (auto& k : cases) {
        AggregatedFlowInfo info;
        info.has_quic = k.has_quic;
        info.quic.alpn = {"kept"};
        info.quic.crypto_fragments = k.fragments;
        parse_quic_crypto_stream(shipped().engine, info);
        EXPECT_EQ(info.quic.sni, "") << k.name;
        EXPECT_EQ(info.quic.alpn, (std::vector<std::string>{"kept"})) << k.name;
        EXPECT_TRUE(info.quic.cipher_suites.empty()) << k.name;
    }
}

TEST(QuicCryptoReassembly, AlpnAndServerNameOfABuiltHello) {
    const std::string hello = client_hello("quic.example", {"h3", "hq-interop"}, {0x1301});
    AggregatedFlowInfo info = with_fragments({{0, hello}});
    EXPECT_EQ(info.quic.sni, "quic.example");
    EXPECT_EQ(info.quic.alpn, (std::vector<std::string>{"h3", "hq-interop"}));
    EXPECT_EQ(info.quic.cipher_suites, (std::vector<int64_t>{0x1301}));
    AggregatedFlowInfo no_alpn;
    no_alpn.has_quic = true;
    no_alpn.quic.alpn = {"earlier"};
    no_alpn.quic.cipher_suites = {0x1302};
    // Without ALPN and with an empty cipher suite list the earlier lists stay.
    no_alpn.quic.crypto_fragments = {{0, client_hello("quic.example", {}, {})}};
    parse_quic_crypto_stream(shipped().engine, no_alpn);
    EXPECT_EQ(no_alpn.quic.sni, "quic.example");
    EXPECT_EQ(no_alpn.quic.alpn, (std::vector<std::string>{"earlier"}));
    EXPECT_EQ(no_alpn.quic.cipher_suites, (std::vector<int64_t>{0x1302}));

    // A hello that ends exactly at the 65536-byte limit is read whole: its
    // ALPN extension comes last, after a long server name.
    const size_t overhead = client_hello("", {"h3"}, {0x1301}).size() + 9;  // 9: the SNI extension's headers
    const std::string long_name(65536 - overhead, 'a');
    const std::string at_limit = client_hello(long_name, {"h3"}, {0x1301});
    ASSERT_EQ(at_limit.size(), 65536u);
    AggregatedFlowInfo whole = with_fragments({{0, at_limit}});
    EXPECT_EQ(whole.quic.sni.size(), long_name.size());
    EXPECT_EQ(whole.quic.alpn, (std::vector<std::string>{"h3"}));
    // One byte longer: 65536 bytes are rebuilt, so the ALPN list, cut by its
    // last byte, is not read; the name before it is.
    const std::string longer_name(65537 - overhead, 'a');
    const std::string over_limit = client_hello(longer_name, {"h3"}, {0x1301});
    ASSERT_EQ(over_limit.size(), 65537u);
    AggregatedFlowInfo cut = with_fragments({{0, over_limit}});
    EXPECT_EQ(cut.quic.sni.size(), longer_name.size());
    EXPECT_TRUE(cut.quic.alpn.empty());
}

// The RFC sample Initial (DCID 8394c8f03e515708) stands for a client's
// first Initial; the same bytes arriving with the header claiming another ID
// cannot be built without sealing, so this checks the keys the tracker picks.
TEST(QuicInitialKeys, FirstClientInitialSetsTheKeysAndRetryResets) {
    const auto& wire = quic_test::rfc9001_client_initial();
    NativeQUICInfo initial;
    initial.packet_type = 0;
    initial.dcid = std::string("\x83\x94\xc8\xf0\x3e\x51\x57\x08", 8);
    NativeQUICInfo other = initial;
    other.dcid = "other-id";
    NativeQUICInfo retry = initial;
    retry.packet_type = 3;

    // The first Initial is the key: the same packet again is not retried.
    QuicInitialKeyTracker keys;
    EXPECT_TRUE(keys.fragments_of(initial, true, wire.data(), wire.size()).empty());
    EXPECT_TRUE(keys.fragments_of(initial, true, wire.data(), wire.size()).empty());
    // A later Initial under another ID decrypts with the first one's keys.
    const Fragments again = keys.fragments_of(other, true, wire.data(), wire.size());
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].first, 0u);
    EXPECT_EQ(again[0].second, rfc_client_hello());
    // Not for the server's packets, nor for packets that gave fragments.
    EXPECT_TRUE(keys.fragments_of(other, false, wire.data(), wire.size()).empty());
    NativeQUICInfo with = other;
    with.crypto_fragments = {{0, "x"}};
    EXPECT_TRUE(keys.fragments_of(with, true, wire.data(), wire.size()).empty());
    EXPECT_TRUE(keys.fragments_of(other, true, nullptr, 0).empty());

    // After a Retry the next client Initial's ID gives the keys.
    QuicInitialKeyTracker after_retry;
    after_retry.fragments_of(initial, true, wire.data(), wire.size());
    after_retry.fragments_of(retry, false, nullptr, 0);
    EXPECT_TRUE(after_retry.fragments_of(other, true, wire.data(), wire.size()).empty());  // sets the keys
    EXPECT_TRUE(after_retry.fragments_of(initial, true, wire.data(), wire.size()).empty());  // wrong keys now
}

}  // namespace
}  // namespace corvilan::flows
