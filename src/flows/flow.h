// Bidirectional flows: the flow key, its counters, one flow with its packets,
// and the flow table that groups dissected packets into flows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/packet.h"
#include "flows/tcp_state.h"

namespace corvilan::flows {

struct FlowKeyView;

struct NativeFlowKey {
    std::string src_ip;
    std::string dst_ip;
    uint16_t src_port = 0;
    uint16_t dst_port = 0;
    uint8_t protocol = 0;
    uint16_t vlan_id = 0;

    // +1 when the packet's source is this key's source, -1 otherwise.
    int32_t direction(std::string_view pkt_src_ip, uint16_t pkt_src_port) const {
        return pkt_src_ip == src_ip && pkt_src_port == src_port ? 1 : -1;
    }

    bool operator==(const NativeFlowKey& o) const {
        return src_port == o.src_port && dst_port == o.dst_port && protocol == o.protocol && vlan_id == o.vlan_id &&
               src_ip == o.src_ip && dst_ip == o.dst_ip;
    }
    bool operator!=(const NativeFlowKey& o) const { return !(*this == o); }
};

// 64-bit FNV-1a over src_ip, dst_ip (no separator), then src_port, dst_port,
// protocol and vlan_id with the low byte of each port first.
struct NativeFlowKeyHash {
    uint64_t operator()(const NativeFlowKey& k) const;
};

// The seventeen counters, in the order of the flow export tuple.
struct NativeFlowMetrics {
    int64_t packet_count = 0;
    int64_t byte_count = 0;
    int64_t up_packet_count = 0;
    int64_t up_byte_count = 0;
    int64_t down_packet_count = 0;
    int64_t down_byte_count = 0;
    int64_t syn_count = 0;
    int64_t fin_count = 0;
    int64_t rst_count = 0;
    int64_t ack_count = 0;
    int64_t psh_count = 0;
    int64_t urg_count = 0;
    int64_t retrans_count = 0;
    int64_t out_of_order_count = 0;
    int64_t min_window = 0;
    int64_t max_window = 0;
    int64_t sum_window = 0;
};

// Next expected TCP sequence number per direction (+1 or -1), a map of at
// most two entries kept inline.
struct TcpNextSeq {
    bool known[2] = {false, false};
    uint32_t next[2] = {0, 0};

    static int slot(int32_t direction) { return direction == 1 ? 0 : 1; }
    const uint32_t* find(int32_t direction) const {
        const int i = slot(direction);
        return known[i] ? &next[i] : nullptr;
    }
    void set(int32_t direction, uint32_t value) {
        const int i = slot(direction);
        known[i] = true;
        next[i] = value;
    }
};

// The connections one direction opened on a flow's addresses and ports: per
// SYN sequence number the end that connection reached (a reused port pair
// stays one flow). Every number is kept, found by hash, so a rerun of a file
// finds each connection again however many the pair carried. The current
// connection, whose end the direction's expected number follows, keeps its
// end here and writes it back when another one takes over.
struct TcpConnections {
    // Makes the connection opened by a SYN of this number current and gives
    // the end it reached; false when the number is new.
    bool resume(uint32_t syn_seq, uint32_t& end);
    // A new connection, made current.
    void open(uint32_t syn_seq, uint32_t end);
    // The current connection reached `end`.
    void reached(uint32_t end) { current_end = end; }
    // The current connection is the one a SYN of this number opened.
    bool is_current(uint32_t syn_seq) const { return has_current && current_syn == syn_seq; }

private:
    void store_current();

    std::unordered_map<uint32_t, uint32_t> ends;  // SYN number -> end, the current one's stale
    bool has_current = false;
    uint32_t current_syn = 0;
    uint32_t current_end = 0;
};

// Sequence ranges [start, end) modulo 2^32 that a direction skipped: data the
// capture never saw, so a later resend of them is the only copy (a capture
// taken behind the loss). Oldest first; at most kMaxRanges.
struct SkippedRanges {
    static constexpr size_t kMaxRanges = 32;
    struct Range {
        uint32_t start;
        uint32_t end;
    };
    std::vector<Range> ranges;

    void add(uint32_t start, uint32_t end);
    // True when [start, end) shares a byte with a skipped range.
    bool overlaps(uint32_t start, uint32_t end) const;
    // Forgets the part of every range that [start, end) covers.
    void remove(uint32_t start, uint32_t end);
};

// A flow's packets, each allocated on its own: an element never moves once
// added (Python holds views of it across later additions), and the run hands
// over a packet it dissected straight into its own allocation, so storing
// it moves nothing.
class PacketList {
    using Slots = std::vector<std::unique_ptr<NativeParsedPacket>>;

public:
    template <class Slot, class T>
    class basic_iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = NativeParsedPacket;
        using difference_type = std::ptrdiff_t;
        using pointer = T*;
        using reference = T&;

        basic_iterator() = default;
        explicit basic_iterator(Slot it) : it_(it) {}
        reference operator*() const { return **it_; }
        pointer operator->() const { return it_->get(); }
        reference operator[](difference_type n) const { return *it_[n]; }
        basic_iterator& operator++() {
            ++it_;
            return *this;
        }
        basic_iterator operator++(int) { return basic_iterator(it_++); }
        basic_iterator& operator--() {
            --it_;
            return *this;
        }
        basic_iterator operator--(int) { return basic_iterator(it_--); }
        basic_iterator& operator+=(difference_type n) {
            it_ += n;
            return *this;
        }
        basic_iterator& operator-=(difference_type n) {
            it_ -= n;
            return *this;
        }
        friend basic_iterator operator+(basic_iterator a, difference_type n) { return a += n; }
        friend basic_iterator operator+(difference_type n, basic_iterator a) { return a += n; }
        friend basic_iterator operator-(basic_iterator a, difference_type n) { return a -= n; }
        friend difference_type operator-(const basic_iterator& a, const basic_iterator& b) { return a.it_ - b.it_; }
        friend bool operator==(const basic_iterator& a, const basic_iterator& b) { return a.it_ == b.it_; }
        friend bool operator!=(const basic_iterator& a, const basic_iterator& b) { return a.it_ != b.it_; }
        friend bool operator<(const basic_iterator& a, const basic_iterator& b) { return a.it_ < b.it_; }
        friend bool operator>(const basic_iterator& a, const basic_iterator& b) { return a.it_ > b.it_; }
        friend bool operator<=(const basic_iterator& a, const basic_iterator& b) { return a.it_ <= b.it_; }
        friend bool operator>=(const basic_iterator& a, const basic_iterator& b) { return a.it_ >= b.it_; }

    private:
        Slot it_{};
    };
    using iterator = basic_iterator<Slots::const_iterator, NativeParsedPacket>;
    using const_iterator = basic_iterator<Slots::const_iterator, const NativeParsedPacket>;
    using value_type = NativeParsedPacket;
    using size_type = size_t;

    size_t size() const { return slots_.size(); }
    bool empty() const { return slots_.empty(); }
    NativeParsedPacket& operator[](size_t i) { return *slots_[i]; }
    const NativeParsedPacket& operator[](size_t i) const { return *slots_[i]; }
    NativeParsedPacket& front() { return *slots_.front(); }
    const NativeParsedPacket& front() const { return *slots_.front(); }
    NativeParsedPacket& back() { return *slots_.back(); }
    const NativeParsedPacket& back() const { return *slots_.back(); }
    iterator begin() { return iterator(slots_.cbegin()); }
    iterator end() { return iterator(slots_.cend()); }
    const_iterator begin() const { return const_iterator(slots_.cbegin()); }
    const_iterator end() const { return const_iterator(slots_.cend()); }

    void push_back(NativeParsedPacket&& packet) { push_back(std::make_unique<NativeParsedPacket>(std::move(packet))); }
    void push_back(std::unique_ptr<NativeParsedPacket> packet) { slots_.push_back(std::move(packet)); }

private:
    Slots slots_;
};

// Held by shared ownership (the manager and Python's references).
struct NativeFlow : std::enable_shared_from_this<NativeFlow> {
    NativeFlowKey key;  // orientation of the packet that created the flow
    NativeFlowMetrics metrics;
    double start_time = 0.0;
    double end_time = 0.0;
    // Index 0 for the key's direction, 1 for the other.
    std::array<uint8_t, 2> tcp_state{{kTcpStateInitial, kTcpStateInitial}};
    PacketList packets;
    // Length-like elements carry the packet's sign (+1 up, -1 down).
    std::vector<int64_t> seq_packet_lengths;
    std::vector<int64_t> seq_ip_lengths;
    std::vector<int64_t> seq_trans_lengths;
    std::vector<int64_t> seq_app_lengths;
    std::vector<double> seq_timestamps;
    std::vector<int64_t> seq_payload_bytes;
    // One element per TCP packet, unsigned.
    std::vector<int64_t> seq_tcp_flags;
    std::vector<int64_t> seq_tcp_windows;
    bool is_quic = false;
    int32_t quic_dcid_len = 0;
    TcpNextSeq tcp_next_seq;
    // Per direction, index as tcp_state.
    std::array<TcpConnections, 2> tcp_connections;
    // Per direction, index as tcp_state.
    std::array<SkippedRanges, 2> tcp_skipped;

    // Counts the packet, appends its sequence values and moves it in.
    void add_packet(NativeParsedPacket&& packet);
    // The same, taking over a packet already in its own allocation (not null).
    void add_packet(std::unique_ptr<NativeParsedPacket> packet);
    // Exactly 1 selects tcp_state[0], any other value tcp_state[1].
    void update_tcp_state(const NativeParsedPacket& packet, int32_t direction);
    // Both state bytes 0 or 5.
    bool is_tcp_closed() const;
};

struct NativeFlowManagerConfig {
    double udp_timeout = 0.0;            // 0 or less: UDP flows are never retired
    double tcp_cleanup_timeout = 300.0;  // held and exposed only
    int64_t max_flows = 100000;
};

// The packet's source address text (IPv4, else IPv6, else empty) and its
// source port (TCP, else UDP, else 0).
std::string_view packet_src_ip(const NativeParsedPacket& p);
uint16_t packet_src_port(const NativeParsedPacket& p);

// Owns every flow it created. Flows are shared with the Python objects that
// refer to them, so a flow taken before clear() stays valid and simply no
// longer belongs to the manager.
class NativeFlowManager {
public:
    NativeFlowManager() = default;
    explicit NativeFlowManager(const NativeFlowManagerConfig& cfg) : config(cfg) {}
    NativeFlowManager(const NativeFlowManager&) = delete;
    NativeFlowManager& operator=(const NativeFlowManager&) = delete;

    const NativeFlowManagerConfig config{};

    // The packet's flow, created when new; null when the packet has neither
    // IPv4 nor IPv6 or the table is full. Does not add the packet.
    NativeFlow* get_or_create(const NativeParsedPacket& packet);
    // The same, as a shared reference (null likewise).
    std::shared_ptr<NativeFlow> get_or_create_shared(const NativeParsedPacket& packet);

    size_t flow_count() const { return live_; }
    size_t total_flow_count() const { return live_ + retired_flows_.size(); }

    // Retired flows in retirement order, then active flows in insertion
    // order. References, so a walk that runs Python code in between cannot
    // reach a flow that clear() released.
    std::vector<std::shared_ptr<NativeFlow>> all_flows() const;

    void clear();

private:
    struct Entry {
        NativeFlowKey key;  // canonical
        uint64_t hash = 0;
        std::shared_ptr<NativeFlow> flow;  // null once retired
    };
    // Entry index + 1 per slot; 0 empty, kTombstone removed.
    static constexpr uint32_t kTombstone = 0xFFFFFFFFu;

    Entry* find(uint64_t hash, const FlowKeyView& k);
    void insert_index(uint64_t hash, uint32_t entry);
    void rebuild(size_t slots);
    void retire(Entry& e);

    std::vector<Entry> entries_;  // insertion order; retired entries stay until a rebuild
    std::vector<uint32_t> slots_;
    size_t live_ = 0;
    size_t used_slots_ = 0;  // live and tombstoned
    std::vector<std::shared_ptr<NativeFlow>> retired_flows_;
};

}  // namespace corvilan::flows
