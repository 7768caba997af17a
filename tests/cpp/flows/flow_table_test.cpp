// The flow table: keys, grouping, retirement, limits, order; packet
// accounting and TCP state.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "flows/flow.h"
#include "flows_test_util.h"

namespace corvilan::flows {
namespace {

using flows_test::ip_packet;

TEST(FlowKeyHash, IsFnv1aOverTheKeyBytes) {
    NativeFlowKey k;
    k.src_ip = "10.0.0.1";
    k.dst_ip = "10.0.0.2";
    k.src_port = 1234;
    k.dst_port = 80;
    k.protocol = 6;
    // Computed by hand: "10.0.0.1" "10.0.0.2" d2 04 50 00 06 00 00.
    EXPECT_EQ(NativeFlowKeyHash{}(k), 0x3c58cdb5fbb46f34ull);
    // A default key has empty address strings, so only the fixed-size fields feed the hash.
    EXPECT_EQ(NativeFlowKeyHash{}(NativeFlowKey{}), 0x778b1a14b6876aa7ull);  // the fixed bytes alone
}

TEST(FlowKey, DirectionComparesAddressAndPort) {
    NativeFlowKey k;
    k.src_ip = "10.0.0.1";
    k.src_port = 80;
    EXPECT_EQ(k.direction("10.0.0.1", 80), 1);
    EXPECT_EQ(k.direction("10.0.0.1", 81), -1);
    EXPECT_EQ(k.direction("10.0.0.10", 80), -1);
}

TEST(FlowTable, BothDirectionsShareOneFlowInTheFirstPacketsOrientation) {
    struct Case {
        const char* name;
        NativeParsedPacket first, second;
    } cases[] = {
        {"tcp v4", ip_packet("10.0.0.2", 80, "10.0.0.10", 5000), ip_packet("10.0.0.10", 5000, "10.0.0.2", 80)},
        {"udp v4", ip_packet("192.168.1.1", 53, "192.168.1.9", 3333, 17),
         ip_packet("192.168.1.9", 3333, "192.168.1.1", 53, 17)},
        {"v6", ip_packet("2001:db8::2", 443, "2001:db8::1", 50000),
         ip_packet("2001:db8::1", 50000, "2001:db8::2", 443)},
        {"icmp, no ports", ip_packet("10.1.1.1", 0, "10.1.1.2", 0, 1), ip_packet("10.1.1.2", 0, "10.1.1.1", 0, 1)},
        {"same address, ports differ", ip_packet("10.0.0.1", 9000, "10.0.0.1", 80),
         ip_packet("10.0.0.1", 80, "10.0.0.1", 9000)},
    };
    // A fresh manager per case means flow_count 1 proves the reply found the first packet's flow
    // rather than creating a second one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NativeFlowManager m;
        NativeFlow* a = m.get_or_create(c.first);
        NativeFlow* b = m.get_or_create(c.second);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a, b);
        EXPECT_EQ(m.flow_count(), 1u);
        EXPECT_EQ(a->key.src_ip, packet_src_ip(c.first));
        EXPECT_EQ(a->key.src_port, packet_src_port(c.first));
        EXPECT_TRUE(a->packets.empty());  // get_or_create adds nothing
    }
}

TEST(FlowTable, PacketsWithoutIpHaveNoFlow) {
    NativeFlowManager m;
    NativeParsedPacket arp;
    arp.has_arp = true;
    // A packet without an IP block gets no flow and is not counted.
    EXPECT_EQ(m.get_or_create(arp), nullptr);
    EXPECT_EQ(m.total_flow_count(), 0u);
}

TEST(FlowTable, VlanSeparatesFlows) {
    NativeFlowManager m;
    NativeParsedPacket a = ip_packet("10.0.0.1", 1, "10.0.0.2", 2);
    NativeParsedPacket b = a;
    b.has_vlan = true;
    b.vlan.vlan_id = 7;
    // The two packets differ only in VLAN ID 7, and that alone makes separate flows. The ID is
    // stored in the key.
    NativeFlow* fa = m.get_or_create(a);
    NativeFlow* fb = m.get_or_create(b);
    EXPECT_NE(fa, fb);
    EXPECT_EQ(fb->key.vlan_id, 7);
    EXPECT_EQ(m.flow_count(), 2u);
}

TEST(FlowTable, FlowLimit) {
    NativeFlowManagerConfig cfg;
    cfg.max_flows = 2;
    NativeFlowManager m(cfg);
    NativeFlow* f1 = m.get_or_create(ip_packet("10.0.0.1", 1, "10.0.0.2", 2));
    NativeFlow* f2 = m.get_or_create(ip_packet("10.0.0.1", 3, "10.0.0.2", 4));
    // With max_flows at 2, a third new conversation gets nullptr. Existing flows are still found,
    // including f1 from the reverse direction.
    EXPECT_EQ(m.get_or_create(ip_packet("10.0.0.1", 5, "10.0.0.2", 6)), nullptr);
    EXPECT_EQ(m.get_or_create(ip_packet("10.0.0.2", 2, "10.0.0.1", 1)), f1);
    EXPECT_EQ(m.get_or_create(ip_packet("10.0.0.1", 3, "10.0.0.2", 4)), f2);
    EXPECT_EQ(m.flow_count(), 2u);

    // A limit of 0 or below refuses even the first flow.
    for (int64_t limit : {0, -5}) {
        NativeFlowManagerConfig none;
        none.max_flows = limit;
        NativeFlowManager empty(none);
        EXPECT_EQ(empty.get_or_create(ip_packet("10.0.0.1", 1, "10.0.0.2", 2)), nullptr);
    }
}

TEST(FlowTable, UdpIdleRetirement) {
    struct Case {
        int proto;
        double gap;
        bool retired;
    } cases[] = {
        {17, 30.5, true},
        {17, 30.0, false},    // strictly longer than the timeout
        {6, 36000.0, false},  // TCP never retires
        {1, 36000.0, false},
    };
    for (const Case& c : cases) {
        // The trace label combines protocol and gap; for example, UDP with a 30.5-second gap reads
        // 17030.5.
        SCOPED_TRACE(c.proto * 1000 + c.gap);
        NativeFlowManagerConfig cfg;
        cfg.udp_timeout = 30.0;
        NativeFlowManager m(cfg);
        NativeParsedPacket first = ip_packet("10.0.0.1", 1000, "10.0.0.2", 53, c.proto, 100.0);
        NativeFlow* f = m.get_or_create(first);
        f->add_packet(NativeParsedPacket(first));
        // The reply creates the new flow in its own orientation.
        NativeParsedPacket later = ip_packet("10.0.0.2", 53, "10.0.0.1", 1000, c.proto, 100.0 + c.gap);
        NativeFlow* g = m.get_or_create(later);
        // A retired flow drops out of flow_count but stays in total_flow_count and all_flows,
        // which gives counts of 1 and 2.
        EXPECT_EQ(g != f, c.retired);
        EXPECT_EQ(m.flow_count(), 1u);
        EXPECT_EQ(m.total_flow_count(), c.retired ? 2u : 1u);
        if (c.retired) {
            // The replacement flow takes the orientation of the packet that created it, here the
            // reply's source 10.0.0.2.
            EXPECT_EQ(g->key.src_ip, "10.0.0.2");
            auto all = m.all_flows();
            ASSERT_EQ(all.size(), 2u);
            EXPECT_EQ(all[0].get(), f);  // retired first
            EXPECT_EQ(all[1].get(), g);
        }
    }
    // Timeout 0 turns retirement off.
    NativeFlowManager off;
    NativeFlow* f = off.get_or_create(ip_packet("10.0.0.1", 1, "10.0.0.2", 2, 17, 0.0));
    // A default-constructed manager still returns the same UDP flow after a gap of 1e9 seconds.
    EXPECT_EQ(off.get_or_create(ip_packet("10.0.0.1", 1, "10.0.0.2", 2, 17, 1e9)), f);
}

TEST(FlowTable, CanonicalKeyOrdersEndpointsByText) {
    NativeFlowManager m;
    // "10.0.0.10" sorts before "10.0.0.2" (the digit 1 before 2): both
    // orientations find the flow the first created.
    NativeFlow* f = m.get_or_create(ip_packet("10.0.0.2", 80, "10.0.0.10", 5000));
    // Lookup uses the endpoints in text order, so either orientation finds the flow. The stored
    // key still keeps the first packet's orientation.
    EXPECT_EQ(m.get_or_create(ip_packet("10.0.0.10", 5000, "10.0.0.2", 80)), f);
    EXPECT_EQ(f->key.src_ip, "10.0.0.2");
    // The stored key's hash is that of the canonical order.
    NativeFlowKey canon;
    canon.src_ip = "10.0.0.10";
    canon.dst_ip = "10.0.0.2";
    canon.src_port = 5000;
    canon.dst_port = 80;
    canon.protocol = 6;
    NativeFlowKey own = f->key;
    // The stored key is not the canonical one, so its hash differs from the hash of the
    // text-ordered key.
    EXPECT_NE(NativeFlowKeyHash{}(canon), NativeFlowKeyHash{}(own));
}

TEST(FlowTable, AllFlowsInCreationOrderThroughGrowthAndRetirement) {
    NativeFlowManagerConfig cfg;
    cfg.udp_timeout = 1.0;
    NativeFlowManager m(cfg);
    std::vector<NativeFlow*> created;
    // Creates 3000 UDP flows on source ports 1 to 3000 with timestamps 0 to 2999 under a 1-second
    // timeout.
    for (int i = 0; i < 3000; ++i)
        created.push_back(m.get_or_create(ip_packet("10.0.0.1", static_cast<uint16_t>(i + 1), "10.0.0.2", 53, 17, i)));
    // Every third flow retires when its next packet comes late.
    std::vector<NativeFlow*> retired, replacements;
    for (int i = 0; i < 3000; i += 3) {
        retired.push_back(created[i]);
        NativeFlow* g = m.get_or_create(ip_packet("10.0.0.1", static_cast<uint16_t>(i + 1), "10.0.0.2", 53, 17, 1e6));
        ASSERT_NE(g, created[i]);
        replacements.push_back(g);
    }
    // all_flows lists the retired flows first, in retirement order. Next come the still-active
    // originals in creation order, then the replacements.
    std::vector<NativeFlow*> expected = retired;
    for (int i = 0; i < 3000; ++i)
        if (i % 3 != 0) expected.push_back(created[i]);
    expected.insert(expected.end(), replacements.begin(), replacements.end());
    std::vector<NativeFlow*> got;
    for (const auto& f : m.all_flows()) got.push_back(f.get());
    EXPECT_EQ(got, expected);
    EXPECT_EQ(m.flow_count(), 3000u);
    // There are 3000 originals plus 1000 replacements. Of these, 2000 originals and 1000
    // replacements are active.
    EXPECT_EQ(m.total_flow_count(), 4000u);
    // Every active flow is still found.
    for (int i = 1; i < 3000; i += 3)
        EXPECT_EQ(m.get_or_create(ip_packet("10.0.0.2", 53, "10.0.0.1", static_cast<uint16_t>(i + 1), 17, i + 0.5)),
                  created[i]);

    m.clear();
    EXPECT_EQ(m.flow_count(), 0u);
    EXPECT_EQ(m.total_flow_count(), 0u);
    EXPECT_TRUE(m.all_flows().empty());
    // A second clear on an empty manager is allowed.
    m.clear();
}

TEST(FlowTable, FlowsHeldOutsideOutliveClearAndTheManager) {
    // What Python holds: the flow, references into its key and metrics, and
    // references to stored packets; each must stay readable and writable.
    auto m = std::make_unique<NativeFlowManager>();
    NativeParsedPacket p = ip_packet("10.0.0.1", 1, "10.0.0.2", 2);
    p.payload = std::string(100, 'x');
    // get_or_create_shared returns an owning pointer, so the flow outlives both clear and the
    // manager's destruction.
    std::shared_ptr<NativeFlow> held = m->get_or_create_shared(p);
    held->add_packet(NativeParsedPacket(p));
    const NativeFlowKey& key = held->key;
    NativeFlowMetrics& metrics = held->metrics;
    NativeParsedPacket& stored = held->packets[0];
    m->clear();
    // A new flow of the same conversation is a different object.
    NativeFlow* fresh = m->get_or_create(p);
    EXPECT_NE(fresh, held.get());
    fresh->add_packet(NativeParsedPacket(p));
    // 1000 more packets are added after references into the flow were taken. The checks below show
    // that key, metrics and the first stored packet stay valid through the growth.
    for (int i = 0; i < 1000; ++i) held->add_packet(NativeParsedPacket(p));
    m.reset();
    EXPECT_EQ(held->packets.size(), 1001u);
    EXPECT_EQ(stored.payload, p.payload);
    stored.packet_index = 77;
    EXPECT_EQ(held->packets[0].packet_index, 77);
    EXPECT_EQ(key.src_ip, "10.0.0.1");
    metrics.packet_count = 5;
    EXPECT_EQ(held->metrics.packet_count, 5);
}

TEST(FlowTable, ReferencesSurviveRetirementAndGrowth) {
    NativeFlowManagerConfig cfg;
    cfg.udp_timeout = 1.0;
    NativeFlowManager m(cfg);
    NativeParsedPacket p = ip_packet("10.0.0.1", 1, "10.0.0.2", 53, 17, 0.0);
    std::shared_ptr<NativeFlow> first = m.get_or_create_shared(p);
    first->add_packet(NativeParsedPacket(p));
    NativeParsedPacket& stored = first->packets[0];
    // 5000 other flows grow the table. Then p at timestamp 10.0 comes more than the 1-second
    // timeout after its first packet at 0.0, which retires first.
    for (int i = 0; i < 5000; ++i)
        m.get_or_create(ip_packet("10.0.1.1", static_cast<uint16_t>(i), "10.0.0.2", 53, 17, 0.5));
    p.timestamp = 10.0;
    EXPECT_NE(m.get_or_create(p), first.get());  // retired
    // The retired flow heads all_flows, and its first stored packet keeps both its address and its
    // index.
    EXPECT_EQ(m.all_flows().front(), first);
    EXPECT_EQ(stored.packet_index, 0);
    EXPECT_EQ(&stored, &first->packets[0]);
}

TEST(FlowAccounting, CountsSignsAndSequences) {
    NativeFlow f;
    f.key.src_ip = "10.0.0.1";
    f.key.src_port = 5000;
    struct Step {
        bool up;
        int64_t wirelen, ip_len, trans_len, app_len, flags, win;
        double ts;
    } steps[] = {
        {true, 74, 60, 40, 0, 0x02, 0, 1.0},
        {false, 74, 60, 40, 0, 0x12, 500, 1.5},
        {true, 66, 52, 32, 0, 0x10, 200, 2.0},
        {false, 166, 152, 132, 100, 0x18, 300, 1.2},  // older than end_time
    };
    for (const Step& s : steps) {
        NativeParsedPacket p =
            s.up ? ip_packet("10.0.0.1", 5000, "10.0.0.2", 80) : ip_packet("10.0.0.2", 80, "10.0.0.1", 5000);
        p.wirelen = s.wirelen;
        p.ip_len = s.ip_len;
        p.trans_len = s.trans_len;
        p.app_len = s.app_len;
        p.payload = std::string(static_cast<size_t>(s.app_len), 'a');
        p.tcp.flags = s.flags;
        p.tcp.win = s.win;
        p.timestamp = s.ts;
        f.add_packet(std::move(p));
    }
    const NativeFlowMetrics& m = f.metrics;
    EXPECT_EQ(m.packet_count, 4);
    // Bytes come from wirelen. Up is 74 + 66 = 140, and down is 74 + 166 = 240.
    EXPECT_EQ(m.byte_count, 74 + 74 + 66 + 166);
    EXPECT_EQ(m.up_packet_count, 2);
    EXPECT_EQ(m.up_byte_count, 140);
    EXPECT_EQ(m.down_packet_count, 2);
    EXPECT_EQ(m.down_byte_count, 240);
    // SYN (0x02) appears in 0x02 and 0x12, giving 2. ACK (0x10) appears in 0x12, 0x10 and 0x18,
    // giving 3. PSH (0x08) appears only in 0x18, giving 1.
    EXPECT_EQ(m.syn_count, 2);
    EXPECT_EQ(m.ack_count, 3);
    EXPECT_EQ(m.psh_count, 1);
    EXPECT_EQ(m.fin_count + m.rst_count + m.urg_count + m.retrans_count + m.out_of_order_count, 0);
    // Windows 0, 500, 200, 300: the 0 stands for no minimum yet.
    EXPECT_EQ(m.min_window, 200);
    EXPECT_EQ(m.max_window, 500);
    EXPECT_EQ(m.sum_window, 1000);
    // end_time keeps the largest timestamp, so the late-arriving 1.2 does not lower it.
    // seq_timestamps still records arrival order.
    EXPECT_EQ(f.end_time, 2.0);
    // Down packets are recorded negated. seq_payload_bytes follows the stored payload length,
    // which is set to app_len here.
    EXPECT_EQ(f.seq_packet_lengths, (std::vector<int64_t>{74, -74, 66, -166}));
    EXPECT_EQ(f.seq_ip_lengths, (std::vector<int64_t>{60, -60, 52, -152}));
    EXPECT_EQ(f.seq_trans_lengths, (std::vector<int64_t>{40, -40, 32, -132}));
    EXPECT_EQ(f.seq_app_lengths, (std::vector<int64_t>{0, 0, 0, -100}));
    EXPECT_EQ(f.seq_payload_bytes, (std::vector<int64_t>{0, 0, 0, -100}));
    EXPECT_EQ(f.seq_timestamps, (std::vector<double>{1.0, 1.5, 2.0, 1.2}));
    EXPECT_EQ(f.seq_tcp_flags, (std::vector<int64_t>{0x02, 0x12, 0x10, 0x18}));
    EXPECT_EQ(f.seq_tcp_windows, (std::vector<int64_t>{0, 500, 200, 300}));
    ASSERT_EQ(f.packets.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        // add_packet numbers packets from 0 and sets is_client_to_server from the key's direction.
        EXPECT_EQ(f.packets[i].packet_index, static_cast<int64_t>(i));
        EXPECT_EQ(f.packets[i].is_client_to_server, steps[i].up);
    }

    // FIN, RST and URG each by its own bit; ECE and CWR count nowhere.
    NativeFlow g;
    const NativeFlowMetrics& n = g.metrics;
    auto add = [&g](int64_t flags) {
        NativeParsedPacket p = ip_packet("10.0.0.1", 5000, "10.0.0.2", 80);
        p.tcp.flags = flags;
        g.add_packet(std::move(p));
    };
    // 0x01, 0x04 and 0x20 each raise exactly one counter. The 0x40 and 0x80 bits that follow
    // change no counter.
    add(0x01 | 0x04 | 0x20);
    EXPECT_EQ(n.fin_count, 1);
    EXPECT_EQ(n.rst_count, 1);
    EXPECT_EQ(n.urg_count, 1);
    add(0x40 | 0x80);
    EXPECT_EQ(n.fin_count + n.rst_count + n.urg_count, 3);
    EXPECT_EQ(n.syn_count + n.ack_count + n.psh_count, 0);
}

TEST(FlowAccounting, WindowMinimumRestartsAfterZero) {
    NativeFlow f;
    auto add = [&f](int64_t win) {
        NativeParsedPacket p = ip_packet("10.0.0.1", 1, "10.0.0.2", 2);
        p.tcp.win = win;
        f.add_packet(std::move(p));
    };
    add(500);
    // A window of 0 sets min_window to 0. The next non-zero window, 300, then replaces it, even
    // though 500 came earlier.
    add(0);
    EXPECT_EQ(f.metrics.min_window, 0);
    add(300);
    EXPECT_EQ(f.metrics.min_window, 300);
}

TEST(FlowAccounting, UdpFlowsGrowNoTcpSequences) {
    NativeFlow f;
    NativeParsedPacket p = ip_packet("10.0.0.1", 1, "10.0.0.2", 53, 17);
    p.app_len = 30;
    f.add_packet(std::move(p));
    EXPECT_TRUE(f.seq_tcp_flags.empty() && f.seq_tcp_windows.empty());
    // seq_payload_bytes is 0 because the payload string is empty; app_len does not feed it.
    EXPECT_EQ(f.seq_app_lengths, (std::vector<int64_t>{-30}));  // empty key: the packet is down
    EXPECT_EQ(f.seq_payload_bytes, (std::vector<int64_t>{0}));
}

TEST(FlowAccounting, ExtremeValuesWrapInsteadOfOverflowing) {
    // Python may set any 64-bit lengths on a packet it adds.
    NativeFlow f;
    f.metrics.byte_count = INT64_MAX;
    f.metrics.sum_window = INT64_MAX;
    NativeParsedPacket p = ip_packet("10.0.0.1", 1, "10.0.0.2", 2);
    p.wirelen = INT64_MIN;
    p.ip_len = INT64_MIN;
    p.tcp.win = INT64_MAX;
    f.add_packet(NativeParsedPacket(p));
    // INT64_MAX plus INT64_MIN gives -1.
    EXPECT_EQ(f.metrics.byte_count, -1);
    EXPECT_EQ(f.seq_ip_lengths.back(), INT64_MIN);  // down: 0 - INT64_MIN wraps to itself
    // A second packet gives the same result, because each entry is computed from that packet
    // alone.
    f.add_packet(NativeParsedPacket(p));
    EXPECT_EQ(f.seq_ip_lengths.back(), INT64_MIN);
}

TEST(FlowAccounting, StoredPacketsNeverMove) {
    NativeFlow f;
    f.add_packet(ip_packet("10.0.0.1", 1, "10.0.0.2", 2));
    const NativeParsedPacket* first = &f.packets[0];
    for (int i = 0; i < 5000; ++i) f.add_packet(ip_packet("10.0.0.1", 1, "10.0.0.2", 2));
    // After 5000 more packets, the first packet keeps its address, so the list does not relocate
    // stored packets.
    EXPECT_EQ(first, &f.packets[0]);
    EXPECT_EQ(f.packets.size(), 5001u);
}

TEST(FlowAccounting, PacketListWalksInArrivalOrder) {
    NativeFlow f;
    for (int i = 0; i < 5; ++i) f.add_packet(ip_packet("10.0.0.1", 1, "10.0.0.2", 2));
    auto owned = std::make_unique<NativeParsedPacket>(ip_packet("10.0.0.2", 2, "10.0.0.1", 1));
    const NativeParsedPacket* adopted = owned.get();
    // The unique_ptr overload adopts the object itself. It becomes the last element in place.
    f.add_packet(std::move(owned));
    EXPECT_EQ(&f.packets.back(), adopted);  // taken over, not copied
    EXPECT_FALSE(f.packets.back().is_client_to_server);
    int64_t expect = 0;
    // The list iterates in arrival order and allows writes, as flow_index shows. Its iterators
    // support + and [], as the random-access checks below use.
    for (NativeParsedPacket& p : f.packets) {
        EXPECT_EQ(p.packet_index, expect++);
        p.flow_index = 3;
    }
    const PacketList& list = f.packets;
    EXPECT_EQ(std::distance(list.begin(), list.end()), 6);
    EXPECT_EQ((list.begin() + 2)->packet_index, 2);
    EXPECT_EQ(list.end()[-1].packet_index, 5);
    EXPECT_EQ(list.front().flow_index, 3);
}

// Direction 1 updates tcp_state[0] from the flags. RST moves any state to 10, even with SYN. SYN
// alone gives 1, and SYN with ACK gives 3. FIN moves 3 to 4 and 4 to 5, and leaves other states
// alone. ACK or PSH with ACK moves 4 to 5. SYN with FIN gives 1.
TEST(TcpState, Transitions) {
    struct Case {
        uint8_t before;
        int64_t flags;
        uint8_t after;
    } cases[] = {
        // clang-format off
        {0, 0x04, 10}, {3, 0x14, 10}, {0, 0x02, 1}, {5, 0x02, 1}, {0, 0x12, 3}, {1, 0x12, 3},
        {3, 0x01, 4},  {3, 0x11, 4},  {4, 0x11, 5}, {0, 0x01, 0}, {1, 0x11, 1}, {5, 0x01, 5},
        {4, 0x10, 5},  {3, 0x10, 3},  {4, 0x18, 5}, {1, 0x10, 1}, {4, 0x08, 4}, {10, 0x10, 10},
        {4, 0x03, 1},  // SYN wins over FIN
        {0, 0x06, 10}, {1, 0x16, 10},  // RST wins over SYN
        // clang-format on
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.before) << " flags " << c.flags);
        NativeFlow f;
        f.tcp_state = {c.before, 0};
        NativeParsedPacket p;
        p.tcp.flags = c.flags;  // read whether or not the block is present
        f.update_tcp_state(p, 1);
        EXPECT_EQ(f.tcp_state[0], c.after);
        EXPECT_EQ(f.tcp_state[1], 0);
    }
}

TEST(TcpState, OnlyDirectionOneSelectsTheFirstByte) {
    // Any direction other than 1, including 0 and 2, updates tcp_state[1] and leaves tcp_state[0]
    // alone.
    for (int32_t d : {0, -1, 5, 2}) {
        NativeFlow f;
        NativeParsedPacket syn;
        syn.tcp.flags = 0x02;
        f.update_tcp_state(syn, d);
        EXPECT_EQ(f.tcp_state[0], 0);
        EXPECT_EQ(f.tcp_state[1], 1);
    }
}

TEST(TcpState, HandshakeAndCloseSequence) {
    NativeFlow f;
    struct Pkt {
        int32_t d;
        int64_t flags;
    } seq[] = {{1, 0x02}, {-1, 0x12}, {1, 0x10}, {-1, 0x11}, {1, 0x10}, {1, 0x11}, {-1, 0x10}};
    std::vector<int> server;
    for (const Pkt& p : seq) {
        NativeParsedPacket pkt;
        pkt.tcp.flags = p.flags;
        f.update_tcp_state(pkt, p.d);
        server.push_back(f.tcp_state[1]);
    }
    EXPECT_EQ(f.tcp_state[0], 1);
    EXPECT_EQ(server, (std::vector<int>{0, 3, 3, 4, 4, 4, 5}));
    EXPECT_FALSE(f.is_tcp_closed());

    // A fresh flow counts as closed, as does {5, 0}. {10, 5} does not, and neither does the
    // handshake flow's {1, 5}.
    NativeFlow quiet;
    EXPECT_TRUE(quiet.is_tcp_closed());
    quiet.tcp_state = {5, 0};
    EXPECT_TRUE(quiet.is_tcp_closed());
    quiet.tcp_state = {10, 5};
    EXPECT_FALSE(quiet.is_tcp_closed());
}

}  // namespace
}  // namespace corvilan::flows
