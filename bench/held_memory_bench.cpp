// What the packets of a whole-file run hold, counted rather than sampled:
// process_file into a flow manager (the configuration flow_bench.py uses),
// then a walk over every held packet summing the record itself and the heap
// its blocks hold (text, list and map capacities), by kind. Python sees
// neither; bench/run_bench.py sets these beside the resident-memory figure
// of flow_bench.py.
//
//   held_memory_bench CAPTURE PROTOCOL_DIR
// Prints one JSON line of totals in bytes (and the packet and flow counts).
//
// Heap sizes are capacities, not allocator chunks: malloc's headers and
// rounding are not in them. Node sizes follow libstdc++'s layouts.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "engine/native_parser.h"
#include "engine/packet.h"
#include "flows/flow.h"
#include "flows/process_file.h"

namespace {

using corvilan::FieldMap;
using corvilan::FieldValue;
using corvilan::NativeParsedPacket;

// A text's heap: none while it fits the object's own buffer.
size_t heap(const std::string& s) {
    const char* self = reinterpret_cast<const char*>(&s);
    if (s.data() >= self && s.data() < self + sizeof s) return 0;
    return s.capacity() + 1;
}

template <class T>
size_t heap(const std::vector<T>& v) {
    return v.capacity() * sizeof(T);
}

size_t heap(const std::vector<std::string>& v) {
    size_t n = v.capacity() * sizeof(std::string);
    for (const std::string& s : v) n += heap(s);
    return n;
}

size_t heap(const std::vector<std::pair<uint64_t, std::string>>& v) {
    size_t n = v.capacity() * sizeof(v[0]);
    for (const auto& item : v) n += heap(item.second);
    return n;
}

size_t heap(const FieldValue& v) {
    return std::visit(
        [](const auto& x) -> size_t {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<uint8_t>> ||
                          std::is_same_v<T, std::vector<int64_t>> || std::is_same_v<T, std::vector<std::string>>)
                return heap(x);
            else
                return 0;
        },
        v);
}

// A hash node is its next link, the element and the cached hash of its text
// key; the bucket array is on the heap unless it is the single inline bucket.
size_t heap(const FieldMap& m) {
    size_t n = m.bucket_count() > 1 ? m.bucket_count() * sizeof(void*) : 0;
    for (const auto& [key, value] : m)
        n += sizeof(void*) + sizeof(FieldMap::value_type) + sizeof(size_t) + heap(key) + heap(value);
    return n;
}

// A tree node is its colour and three links, then the element.
size_t heap(const std::map<std::string, FieldMap>& m) {
    size_t n = 0;
    for (const auto& [name, fields] : m)
        n += 4 * sizeof(void*) + sizeof(std::map<std::string, FieldMap>::value_type) + heap(name) + heap(fields);
    return n;
}

struct Held {
    uint64_t packets = 0;
    uint64_t flows = 0;
    uint64_t record = 0;  // sizeof(NativeParsedPacket), one allocation per packet
    uint64_t certificates = 0;
    uint64_t quic_fragments = 0;
    uint64_t texts = 0;
    uint64_t lists = 0;
    uint64_t layers = 0;  // fields of layers no block takes
    uint64_t payload_size = 0;
    uint64_t payload_heap = 0;
    uint64_t frame_copy_size = 0;  // UDP frame copies and saved raw frames
    uint64_t frame_copy_heap = 0;
    uint64_t flow_records = 0;  // the flows themselves, their sequences and packet slots
};

template <class... Texts>
size_t texts(const Texts&... s) {
    return (heap(s) + ...);
}

void count(const NativeParsedPacket& p, Held& h) {
    h.packets++;
    h.record += sizeof p;
    h.certificates += heap(p.tls.certificates);
    h.quic_fragments += heap(p.quic.crypto_fragments);
    h.texts += texts(p.eth.src, p.eth.dst, p.ip.src, p.ip.dst, p.ip.options, p.ip6.src, p.ip6.dst,
                     p.ip6.extension_headers, p.tcp.options, p.tls.version, p.tls.sni, p.arp.sender_mac,
                     p.arp.sender_ip, p.arp.target_mac, p.arp.target_ip, p.icmp.rest_data, p.icmp6.rest_data,
                     p.sll.addr, p.sll2.addr, p.dhcp.ciaddr, p.dhcp.yiaddr, p.dhcp.siaddr, p.dhcp.giaddr,
                     p.dhcp.chaddr, p.quic.dcid, p.quic.scid, p.quic.token, p.quic.sni, p.quic.version_str,
                     p.quic.packet_type_str);
    h.lists += heap(p.tls.cipher_suites) + heap(p.tls.alpn) + heap(p.tls.signature_algorithms) +
               heap(p.tls.supported_groups) + heap(p.tls.handshake_types) + heap(p.dns.queries) +
               heap(p.dhcp.options_raw) + heap(p.dhcpv6.options_raw) + heap(p.quic.alpn) +
               heap(p.quic.cipher_suites);
    h.layers += heap(p.extra_layers);
    h.payload_size += p.payload.size();
    h.payload_heap += heap(p.payload);
    h.frame_copy_size += p.udp_frame_bytes.size() + p.raw_data.size();
    h.frame_copy_heap += heap(p.udp_frame_bytes) + heap(p.raw_data);
}

void count(const corvilan::flows::NativeFlow& f, Held& h) {
    h.flows++;
    // make_shared: the control block (two counts, a vtable) beside the flow;
    // one slot per packet (the slots' spare capacity is not visible).
    h.flow_records += sizeof f + 2 * sizeof(void*) + f.packets.size() * sizeof(void*) +
                      heap(f.seq_packet_lengths) + heap(f.seq_ip_lengths) + heap(f.seq_trans_lengths) +
                      heap(f.seq_app_lengths) + heap(f.seq_timestamps) + heap(f.seq_payload_bytes) +
                      heap(f.seq_tcp_flags) + heap(f.seq_tcp_windows) + heap(f.tcp_skipped[0].ranges) +
                      heap(f.tcp_skipped[1].ranges);
    for (const NativeParsedPacket& p : f.packets) count(p, h);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s CAPTURE PROTOCOL_DIR\n", argv[0]);
        return 2;
    }
    try {
        corvilan::NativeParser parser(argv[2]);
        corvilan::flows::NativeFlowManager manager;
        corvilan::flows::process_file(argv[1], parser.engine, nullptr, corvilan::flows::ProcessConfig{}, manager);
        Held h;
        for (const auto& flow : manager.all_flows()) count(*flow, h);
        std::printf(
            "{\"packets_held\": %llu, \"flows\": %llu, \"record_size\": %zu, \"record\": %llu, "
            "\"certificates\": %llu, \"quic_fragments\": %llu, \"texts\": %llu, \"lists\": %llu, \"layers\": %llu, "
            "\"payload_size\": %llu, \"payload_heap\": %llu, \"frame_copy_size\": %llu, \"frame_copy_heap\": %llu, "
            "\"flow_records\": %llu}\n",
            static_cast<unsigned long long>(h.packets), static_cast<unsigned long long>(h.flows),
            sizeof(NativeParsedPacket), static_cast<unsigned long long>(h.record),
            static_cast<unsigned long long>(h.certificates), static_cast<unsigned long long>(h.quic_fragments),
            static_cast<unsigned long long>(h.texts), static_cast<unsigned long long>(h.lists),
            static_cast<unsigned long long>(h.layers), static_cast<unsigned long long>(h.payload_size),
            static_cast<unsigned long long>(h.payload_heap), static_cast<unsigned long long>(h.frame_copy_size),
            static_cast<unsigned long long>(h.frame_copy_heap), static_cast<unsigned long long>(h.flow_records));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
    return 0;
}
