// Mutated TLS streams, QUIC Initials and CRYPTO fragments through aggregation:
// nothing throws, and the sanitizer lane reports nothing.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "flows/aggregation.h"
#include "reassembly_test_util.h"

namespace corvilan::flows {
namespace {

using namespace reassembly_test;

void mutate(std::string& bytes, std::mt19937& rng) {
    if (bytes.empty()) return;
    switch (rng() % 4) {
        case 0:  // flip a few bytes
            for (int i = 0; i < 3; ++i) bytes[rng() % bytes.size()] = static_cast<char>(rng());
            break;
        case 1:  // cut
            bytes.resize(rng() % bytes.size());
            break;
        case 2:  // a record or message length at a random place
            bytes[rng() % bytes.size()] = static_cast<char>(0xff);
            break;
        default:  // insert bytes
            bytes.insert(rng() % bytes.size(), std::string(1 + rng() % 8, static_cast<char>(rng())));
    }
}

template <class Mutator>
void run(const char* capture, const std::string& src_ip, int64_t sport, int64_t dport, uint8_t protocol,
         Mutator&& mutator) {
    const std::vector<NativeParsedPacket> original = read_capture(capture);
    std::mt19937 rng(1234);
    for (int round = 0; round < 300; ++round) {
        std::vector<NativeParsedPacket> packets = original;
        for (auto& p : packets)
            if (rng() % 3 == 0) mutator(p, rng);
        EXPECT_NO_THROW(aggregate_packets(packets, AggregationKey{src_ip, sport, dport, protocol}, shipped().engine))
            << capture << " round " << round;
    }
}

TEST(AggregationMutation, TlsStreams) {
    auto payload = [](NativeParsedPacket& p, std::mt19937& rng) { mutate(p.payload, rng); };
    run("tls12.pcap", "127.0.0.1", 44770, 4434, 6, payload);
    run("tls13.pcap", "127.0.0.1", 44582, 4433, 6, payload);
}

TEST(AggregationMutation, QuicInitialsAndFragments) {
    run("quic.pcap", "127.0.0.1", 52876, 4443, 17, [](NativeParsedPacket& p, std::mt19937& rng) {
        // Later Initials under another ID are decrypted again from the frame.
        if (p.has_quic && rng() % 2) p.quic.dcid = "another-id";
        std::string frame(p.udp_frame_bytes.begin(), p.udp_frame_bytes.end());
        mutate(frame, rng);
        p.udp_frame_bytes.assign(frame.begin(), frame.end());
        if (rng() % 4 == 0) p.udp_payload_offset = static_cast<int64_t>(rng() % 2000) - 100;
        for (auto& [offset, data] : p.quic.crypto_fragments) {
            mutate(data, rng);
            if (rng() % 5 == 0) offset = rng() % 3 == 0 ? ~uint64_t{0} - rng() % 4 : rng() % 70000;
        }
    });
}

}  // namespace
}  // namespace corvilan::flows
