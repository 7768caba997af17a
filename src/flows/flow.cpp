// Flow keys, packet accounting, TCP state and the flow table.
#include "flows/flow.h"

#include <algorithm>
#include <utility>

#include "engine/tcp_flags.h"
#include "flows/tcp_state.h"

namespace corvilan::flows {

// A packet's key before it is stored: views of the packet's own texts, so a
// lookup of a known flow copies nothing.
struct FlowKeyView {
    // Views into the packet's own address texts, valid only while that packet lives; get_or_create
    // copies them through materialize before anything is stored.
    std::string_view src_ip;
    std::string_view dst_ip;
    uint16_t src_port = 0;
    uint16_t dst_port = 0;
    uint8_t protocol = 0;
    uint16_t vlan_id = 0;
};

namespace {

constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

// One FNV-1a step: xor the byte in, then multiply by the prime modulo 2^64.
inline uint64_t fnv_byte(uint64_t h, uint8_t b) { return (h ^ b) * kFnvPrime; }

uint64_t fnv_text(uint64_t h, std::string_view s) {
    for (char c : s) h = fnv_byte(h, static_cast<uint8_t>(c));
    return h;
}

uint64_t key_hash(std::string_view src, std::string_view dst, uint16_t sport, uint16_t dport, uint8_t proto,
                  uint16_t vlan) {
    uint64_t h = fnv_text(fnv_text(kFnvOffset, src), dst);
    h = fnv_byte(h, static_cast<uint8_t>(sport));
    h = fnv_byte(h, static_cast<uint8_t>(sport >> 8));
    h = fnv_byte(h, static_cast<uint8_t>(dport));
    h = fnv_byte(h, static_cast<uint8_t>(dport >> 8));
    h = fnv_byte(h, proto);
    h = fnv_byte(h, static_cast<uint8_t>(vlan));
    return fnv_byte(h, static_cast<uint8_t>(vlan >> 8));
}

// Counters and signed lengths wrap instead of overflowing: Python may hand
// add_packet any 64-bit values.
inline int64_t add_wrap(int64_t a, int64_t b) {
    // Adding as unsigned makes overflow wrap modulo 2^64 rather than being undefined; e.g.
    // INT64_MAX + 1 gives INT64_MIN.
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
// Downstream values are negated through unsigned arithmetic, so INT64_MIN stays INT64_MIN instead
// of overflowing; e.g. up false, v 1500 gives -1500.
inline int64_t signed_len(bool up, int64_t v) { return up ? v : static_cast<int64_t>(0 - static_cast<uint64_t>(v)); }

uint64_t key_hash(const FlowKeyView& k) {
    return key_hash(k.src_ip, k.dst_ip, k.src_port, k.dst_port, k.protocol, k.vlan_id);
}

// False when the packet has neither IPv4 nor IPv6.
bool packet_key(const NativeParsedPacket& p, FlowKeyView& k) {
    // IPv4 wins when both blocks are present. Ports stay 0 without TCP or UDP, so all such packets
    // between two addresses with one protocol and VLAN share a key.
    if (p.has_ip) {
        k.src_ip = p.ip.src;
        k.dst_ip = p.ip.dst;
        k.protocol = static_cast<uint8_t>(p.ip.proto);
    } else if (p.has_ip6) {
        k.src_ip = p.ip6.src;
        k.dst_ip = p.ip6.dst;
        k.protocol = static_cast<uint8_t>(p.ip6.next_header);
    } else {
        return false;
    }
    if (p.has_tcp) {
        k.src_port = static_cast<uint16_t>(p.tcp.sport);
        k.dst_port = static_cast<uint16_t>(p.tcp.dport);
    } else if (p.has_udp) {
        k.src_port = static_cast<uint16_t>(p.udp.sport);
        k.dst_port = static_cast<uint16_t>(p.udp.dport);
    }
    // Untagged packets use VLAN 0 and so share keys with packets tagged 0.
    k.vlan_id = p.has_vlan ? static_cast<uint16_t>(p.vlan.vlan_id) : 0;
    return true;
}

// Endpoints in a fixed order: the lesser (text compared as unsigned bytes,
// then port) first. string_view compares as unsigned bytes, a prefix first.
FlowKeyView canonical(const FlowKeyView& k) {
    const int c = k.dst_ip.compare(k.src_ip);
    if (c < 0 || (c == 0 && k.dst_port < k.src_port)) {
        FlowKeyView r = k;
        std::swap(r.src_ip, r.dst_ip);
        std::swap(r.src_port, r.dst_port);
        return r;
    }
    return k;
}

// Integer fields are compared before the texts; find calls this only after the stored hash
// matched.
bool same_key(const NativeFlowKey& a, const FlowKeyView& b) {
    return a.src_port == b.src_port && a.dst_port == b.dst_port && a.protocol == b.protocol && a.vlan_id == b.vlan_id &&
           a.src_ip == b.src_ip && a.dst_ip == b.dst_ip;
}

// Owned copies, so the stored key outlives the packet it came from.
NativeFlowKey materialize(const FlowKeyView& v) {
    NativeFlowKey k;
    k.src_ip.assign(v.src_ip);
    k.dst_ip.assign(v.dst_ip);
    k.src_port = v.src_port;
    k.dst_port = v.dst_port;
    k.protocol = v.protocol;
    k.vlan_id = v.vlan_id;
    return k;
}

}  // namespace

// Gives the same value as key_hash over a view with equal fields.
uint64_t NativeFlowKeyHash::operator()(const NativeFlowKey& k) const {
    return key_hash(k.src_ip, k.dst_ip, k.src_port, k.dst_port, k.protocol, k.vlan_id);
}

std::string_view packet_src_ip(const NativeParsedPacket& p) {
    if (p.has_ip) return p.ip.src;
    if (p.has_ip6) return p.ip6.src;
    return {};
}

uint16_t packet_src_port(const NativeParsedPacket& p) {
    if (p.has_tcp) return static_cast<uint16_t>(p.tcp.sport);
    if (p.has_udp) return static_cast<uint16_t>(p.udp.sport);
    return 0;
}

// ---- connections of one direction

void TcpConnections::store_current() {
    // The current connection's map entry is stale until this writes current_end back; resume and
    // open both call it before switching.
    if (has_current) ends[current_syn] = current_end;
}

// e.g. ends {100:5000}, current 200 at end 9000: resume(100) stores 200 to 9000, makes 100 current
// and sets end to 5000. On a miss, nothing changes except that write-back.
bool TcpConnections::resume(uint32_t syn_seq, uint32_t& end) {
    store_current();
    const auto it = ends.find(syn_seq);
    if (it == ends.end()) return false;
    has_current = true;
    current_syn = syn_seq;
    current_end = end = it->second;
    return true;
}

void TcpConnections::open(uint32_t syn_seq, uint32_t end) {
    store_current();
    // Overwrites any end already stored for this SYN number.
    ends[syn_seq] = end;
    has_current = true;
    current_syn = syn_seq;
    current_end = end;
}

// ---- skipped sequence ranges (all arithmetic modulo 2^32)

void SkippedRanges::add(uint32_t start, uint32_t end) {
    // Empty ranges are ignored; when full, the oldest range is dropped, so the count stays at most
    // kMaxRanges.
    if (start == end) return;
    if (ranges.size() >= kMaxRanges) ranges.erase(ranges.begin());
    ranges.push_back({start, end});
}

bool SkippedRanges::overlaps(uint32_t start, uint32_t end) const {
    // Modular overlap: start lies inside r when its offset from r.start is below r's length, or
    // r.start lies inside [start, end) likewise. e.g. r = [0xFFFFFFF0, 0x10) has length 0x20;
    // start 0x5 has offset 0x15, so it overlaps across the wrap.
    const uint32_t len = end - start;
    for (const Range& r : ranges) {
        if (start - r.start < r.end - r.start || r.start - start < len) return true;
    }
    return false;
}

void SkippedRanges::remove(uint32_t start, uint32_t end) {
    if (ranges.empty()) return;
    const int64_t cut_len = static_cast<int64_t>(static_cast<uint32_t>(end - start));
    std::vector<Range> kept;
    kept.reserve(ranges.size() + 1);
    for (const Range& r : ranges) {
        // Offsets from the range's start; the cut lies within 2^31 of it.
        const int64_t len = static_cast<int64_t>(static_cast<uint32_t>(r.end - r.start));
        // e.g. r = [1000, 2000), cut [1500, 1600): len 1000, cs 500, ce 600, so [1000, 1500) and
        // [1600, 2000) are kept.
        const int64_t cs = static_cast<int32_t>(start - r.start);
        const int64_t ce = cs + cut_len;
        if (ce <= 0 || cs >= len) {
            kept.push_back(r);
            continue;
        }
        // A cut strictly inside a range splits it in two, which can push the count past
        // kMaxRanges.
        if (cs > 0) kept.push_back({r.start, r.start + static_cast<uint32_t>(cs)});
        if (ce < len) kept.push_back({r.start + static_cast<uint32_t>(ce), r.end});
    }
    // The oldest surplus pieces are dropped, so at most kMaxRanges remain.
    if (kept.size() > kMaxRanges) kept.erase(kept.begin(), kept.begin() + (kept.size() - kMaxRanges));
    ranges = std::move(kept);
}

// ---- one flow

void NativeFlow::add_packet(NativeParsedPacket&& packet) {
    add_packet(std::make_unique<NativeParsedPacket>(std::move(packet)));
}

void NativeFlow::add_packet(std::unique_ptr<NativeParsedPacket> stored) {
    NativeParsedPacket& packet = *stored;
    const int64_t wirelen = packet.wirelen;
    metrics.packet_count = add_wrap(metrics.packet_count, 1);
    metrics.byte_count = add_wrap(metrics.byte_count, wirelen);

    // Judged against the flow's stored key, which keeps the creating packet's orientation, so that
    // packet's sender counts as up.
    const bool up = key.direction(packet_src_ip(packet), packet_src_port(packet)) == 1;
    if (up) {
        metrics.up_packet_count = add_wrap(metrics.up_packet_count, 1);
        metrics.up_byte_count = add_wrap(metrics.up_byte_count, wirelen);
    } else {
        metrics.down_packet_count = add_wrap(metrics.down_packet_count, 1);
        metrics.down_byte_count = add_wrap(metrics.down_byte_count, wirelen);
    }
    packet.is_client_to_server = up;

    if (packet.has_tcp) {
        const int64_t flags = packet.tcp.flags;
        if (flags & kTcpSyn) metrics.syn_count = add_wrap(metrics.syn_count, 1);
        if (flags & kTcpFin) metrics.fin_count = add_wrap(metrics.fin_count, 1);
        if (flags & kTcpRst) metrics.rst_count = add_wrap(metrics.rst_count, 1);
        if (flags & kTcpAck) metrics.ack_count = add_wrap(metrics.ack_count, 1);
        if (flags & kTcpPsh) metrics.psh_count = add_wrap(metrics.psh_count, 1);
        if (flags & kTcpUrg) metrics.urg_count = add_wrap(metrics.urg_count, 1);
        const int64_t win = packet.tcp.win;
        // 0 stands for "no minimum yet".
        if (metrics.min_window == 0 || win < metrics.min_window) metrics.min_window = win;
        if (win > metrics.max_window) metrics.max_window = win;
        metrics.sum_window = add_wrap(metrics.sum_window, win);
    }

    // end_time only grows, so a packet with an earlier timestamp never moves it back; start_time
    // is set once, when the flow is created.
    if (packet.timestamp > end_time) end_time = packet.timestamp;

    seq_packet_lengths.push_back(signed_len(up, wirelen));
    seq_ip_lengths.push_back(signed_len(up, packet.ip_len));
    seq_trans_lengths.push_back(signed_len(up, packet.trans_len));
    seq_app_lengths.push_back(signed_len(up, packet.app_len));
    seq_timestamps.push_back(packet.timestamp);
    seq_payload_bytes.push_back(signed_len(up, static_cast<int64_t>(packet.payload.size())));
    // The TCP sequences get elements only for packets with a TCP header, so their indices need not
    // match those of packets.
    if (packet.has_tcp) {
        seq_tcp_flags.push_back(packet.tcp.flags);
        seq_tcp_windows.push_back(packet.tcp.win);
    }

    // Set before the move, so it equals the slot the packet lands in.
    packet.packet_index = static_cast<int64_t>(packets.size());
    packets.push_back(std::move(stored));
}

void NativeFlow::update_tcp_state(const NativeParsedPacket& packet, int32_t direction) {
    uint8_t& state = tcp_state[direction == 1 ? 0 : 1];
    const int64_t f = packet.tcp.flags;
    const bool fin = f & kTcpFin, syn = f & kTcpSyn, rst = f & kTcpRst, ack = f & kTcpAck;
    // RST overrides all; SYN restarts, SYN+ACK marking the answering side. FIN moves SynAckSent to
    // FinSent and FinSent to Finished, and a plain ACK also completes FinSent; FIN from any other
    // state, e.g. SynSent, changes nothing.
    if (rst) {
        state = kTcpStateReset;
    } else if (syn) {
        state = ack ? kTcpStateSynAckSent : kTcpStateSynSent;
    } else if (fin) {
        if (state == kTcpStateSynAckSent)
            state = kTcpStateFinSent;
        else if (state == kTcpStateFinSent)
            state = kTcpStateFinished;
    } else if (ack && state == kTcpStateFinSent) {
        state = kTcpStateFinished;
    }
}

bool NativeFlow::is_tcp_closed() const {
    // A direction that never changed state counts as closed, as does a finished one; Reset does
    // not.
    const auto closed = [](uint8_t s) { return s == kTcpStateInitial || s == kTcpStateFinished; };
    return closed(tcp_state[0]) && closed(tcp_state[1]);
}

// ---- the flow table

NativeFlowManager::Entry* NativeFlowManager::find(uint64_t hash, const FlowKeyView& k) {
    if (slots_.empty()) return nullptr;
    const size_t mask = slots_.size() - 1;
    // Linear probing over a power-of-two slot array. Tombstones are skipped so entries placed past
    // a retired one stay reachable; the probe ends because the growth check in get_or_create keeps
    // used slots under 3/4, leaving an empty slot.
    for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
        const uint32_t v = slots_[i];
        if (v == 0) return nullptr;
        if (v == kTombstone) continue;
        // Slot values are entry index + 1.
        Entry& e = entries_[v - 1];
        if (e.hash == hash && same_key(e.key, k)) return &e;
    }
}

void NativeFlowManager::insert_index(uint64_t hash, uint32_t entry) {
    const size_t mask = slots_.size() - 1;
    // Fills the first tombstone or empty slot on the probe path; only an empty slot raises
    // used_slots_, since a tombstone was already counted.
    for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
        if (slots_[i] == 0) {
            slots_[i] = entry + 1;
            ++used_slots_;
            return;
        }
        if (slots_[i] == kTombstone) {
            slots_[i] = entry + 1;
            return;
        }
    }
}

// Drops retired entries (keeping the order of the others) and re-indexes.
void NativeFlowManager::rebuild(size_t slot_count) {
    // Compacting changes entry indices, so every slot is rebuilt afterwards; tombstones vanish and
    // used_slots_ falls to the entry count.
    if (entries_.size() != live_) {
        std::vector<Entry> kept;
        kept.reserve(live_ + 1);
        for (Entry& e : entries_)
            if (e.flow) kept.push_back(std::move(e));
        entries_ = std::move(kept);
    }
    slots_.assign(slot_count, 0);
    used_slots_ = 0;
    for (size_t i = 0; i < entries_.size(); ++i) insert_index(entries_[i].hash, static_cast<uint32_t>(i));
}

void NativeFlowManager::retire(Entry& e) {
    const size_t mask = slots_.size() - 1;
    // Finds the slot holding this entry's own index + 1; must run while the entry is still at its
    // position in entries_.
    const uint32_t index = static_cast<uint32_t>(&e - entries_.data()) + 1;
    for (size_t i = static_cast<size_t>(e.hash) & mask;; i = (i + 1) & mask) {
        if (slots_[i] == index) {
            slots_[i] = kTombstone;
            break;
        }
    }
    // The flow leaves the table but stays owned through retired_flows_, so all_flows and
    // total_flow_count still include it; the entry keeps a null flow until the next rebuild.
    retired_flows_.push_back(std::move(e.flow));
    e.flow.reset();
    --live_;
}

NativeFlow* NativeFlowManager::get_or_create(const NativeParsedPacket& packet) {
    FlowKeyView own;
    if (!packet_key(packet, own)) return nullptr;
    // The lookup uses the canonical orientation so both directions find one entry, while a new
    // flow's own key keeps the packet's orientation.
    const FlowKeyView canon = canonical(own);
    const uint64_t hash = key_hash(canon);

    if (Entry* e = find(hash, canon)) {
        NativeFlow& flow = *e->flow;
        // Only UDP (protocol 17) flows expire, and only with a positive timeout. e.g. timeout 30,
        // end_time 100.0, packet at 131.0: 31 > 30, so the old flow is retired and this packet
        // starts a new one.
        if (canon.protocol != 17 || config.udp_timeout <= 0.0 ||
            !(packet.timestamp - flow.end_time > config.udp_timeout))
            return &flow;
        retire(*e);
    }

    // Checked after a possible retirement, so an expired UDP flow frees its place for its
    // successor; max_flows of 0 or less refuses every new flow.
    if (static_cast<int64_t>(live_) >= config.max_flows) return nullptr;

    // Keep the load (live and tombstoned slots) under 3/4 and retired
    // entries from outgrowing the live ones.
    if ((used_slots_ + 1) * 4 > slots_.size() * 3 || entries_.size() > 2 * live_ + 16) {
        // The smallest power of two from 16 whose 3/4 holds twice the live count after this
        // insert; e.g. live_ 11: 12 * 8 = 96, 16 * 3 = 48 is less, 32 * 3 = 96 is not, so 32
        // slots. find's mask needs the power of two.
        size_t n = 16;
        while (n * 3 < (live_ + 1) * 4 * 2) n *= 2;
        rebuild(n);
    }

    // Created shared so get_or_create_shared can call shared_from_this on the raw pointer returned
    // below.
    auto flow = std::make_shared<NativeFlow>();
    flow->key = materialize(own);
    flow->start_time = flow->end_time = packet.timestamp;
    NativeFlow* raw = flow.get();
    // Pushing may move Entry objects, but the returned pointer is to the heap-allocated flow,
    // which does not move.
    entries_.push_back(Entry{materialize(canon), hash, std::move(flow)});
    insert_index(hash, static_cast<uint32_t>(entries_.size() - 1));
    ++live_;
    return raw;
}

std::shared_ptr<NativeFlow> NativeFlowManager::get_or_create_shared(const NativeParsedPacket& packet) {
    NativeFlow* flow = get_or_create(packet);
    return flow ? flow->shared_from_this() : nullptr;
}

std::vector<std::shared_ptr<NativeFlow>> NativeFlowManager::all_flows() const {
    std::vector<std::shared_ptr<NativeFlow>> out;
    out.reserve(retired_flows_.size() + live_);
    out.insert(out.end(), retired_flows_.begin(), retired_flows_.end());
    for (const Entry& e : entries_)
        if (e.flow) out.push_back(e.flow);
    return out;
}

// Releases only the manager's references; flows held elsewhere survive. With slots_ empty, find
// misses and the growth check in get_or_create rebuilds to 16 slots.
void NativeFlowManager::clear() {
    entries_.clear();
    slots_.clear();
    used_slots_ = 0;
    live_ = 0;
    retired_flows_.clear();
}

}  // namespace corvilan::flows
