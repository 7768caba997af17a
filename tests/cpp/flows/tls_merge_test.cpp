// The three merges of one TLS block into another, member by member: records
// of one payload (merge_from), later packets of a flow (aggregation) and
// later reassembled records of a flow. Each case merges a block with every
// member set into one that is unset, into one that is set, and an unset
// block into a set one; the expected blocks are written out from the rules,
// not from the merge table.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "flows/aggregation.h"
#include "tls_quic/tls_merge.h"

namespace corvilan::flows {
namespace {

NativeTLSInfo ours_set() {
    NativeTLSInfo t;
    t.version = "3.1";
    t.content_type = 22;
    t.handshake_type = 1;
    t.sni = "ours.example";
    t.cipher_suites = {0x1301};
    t.cipher_suite = 0x1302;
    t.record_length = 100;
    t.alpn = {"h2"};
    t.signature_algorithms = {0x0403};
    t.supported_groups = {29};
    t.handshake_types = {1};
    t.certificates = {"ours"};
    return t;
}

NativeTLSInfo theirs_set() {
    NativeTLSInfo t;
    t.version = "3.3";
    t.content_type = 23;
    t.handshake_type = 2;
    t.sni = "theirs.example";
    t.cipher_suites = {0xc02f, 0xc030};
    t.cipher_suite = 0xc02f;
    t.record_length = 7;
    t.alpn = {"http/1.1"};
    t.signature_algorithms = {0x0804};
    t.supported_groups = {23, 24};
    t.handshake_types = {2, 11};
    t.certificates = {"theirs1", "theirs2"};
    return t;
}

void expect_block(const NativeTLSInfo& got, const NativeTLSInfo& want, const std::string& name) {
    EXPECT_EQ(got.version, want.version) << name;
    EXPECT_EQ(got.content_type, want.content_type) << name;
    EXPECT_EQ(got.handshake_type, want.handshake_type) << name;
    EXPECT_EQ(got.sni, want.sni) << name;
    EXPECT_EQ(got.cipher_suites, want.cipher_suites) << name;
    EXPECT_EQ(got.cipher_suite, want.cipher_suite) << name;
    EXPECT_EQ(got.record_length, want.record_length) << name;
    EXPECT_EQ(got.alpn, want.alpn) << name;
    EXPECT_EQ(got.signature_algorithms, want.signature_algorithms) << name;
    EXPECT_EQ(got.supported_groups, want.supported_groups) << name;
    EXPECT_EQ(got.handshake_types, want.handshake_types) << name;
    EXPECT_EQ(got.certificates, want.certificates) << name;
}

using Merge = std::function<void(NativeTLSInfo& ours, const NativeTLSInfo& theirs)>;

void record_merge(NativeTLSInfo& ours, const NativeTLSInfo& theirs) { ours.merge_from(theirs); }
void record_merge_moving(NativeTLSInfo& ours, const NativeTLSInfo& theirs) {
    NativeTLSInfo copy = theirs;
    ours.merge_from(std::move(copy));
}
// A later packet: the flow already holds a block.
void packet_merge(NativeTLSInfo& ours, const NativeTLSInfo& theirs) {
    AggregatedFlowInfo info;
    info.has_tls = true;
    info.tls = ours;
    merge_packet_tls(info, theirs);
    ours = info.tls;
}
void reassembly_merge(NativeTLSInfo& ours, const NativeTLSInfo& theirs) {
    NativeTLSInfo copy = theirs;
    merge_tls_members<TlsMergeCaller::reassembly>(ours, copy);
}

TEST(TlsMerge, EveryMemberByEachCallersRule) {
    const NativeTLSInfo unset, set = ours_set(), theirs = theirs_set();

    // Records: the latest handshake type wins and each record's type is
    // added to the list (their list is not read); the rest fills what is unset.
    NativeTLSInfo record_into_unset = theirs;
    record_into_unset.handshake_types = {2};
    NativeTLSInfo record_into_set = set;
    record_into_set.handshake_type = 2;
    record_into_set.handshake_types = {1, 2};

    // Packets: handshake types and certificates appended, record length the
    // first packet's, the rest fills what is unset.
    NativeTLSInfo packet_into_unset = theirs;
    packet_into_unset.record_length = 0;
    NativeTLSInfo packet_into_set = set;
    packet_into_set.handshake_types = {1, 2, 11};
    packet_into_set.certificates = {"ours", "theirs1", "theirs2"};

    // Reassembled records: neither record length, handshake types nor
    // certificates; the rest fills what is unset.
    NativeTLSInfo reassembly_into_unset = theirs;
    reassembly_into_unset.record_length = 0;
    reassembly_into_unset.handshake_types = {};
    reassembly_into_unset.certificates = {};

    struct Case {
        const char* name;
        Merge merge;
        NativeTLSInfo into_unset, into_set;
    };
    const Case cases[] = {
        {"record", record_merge, record_into_unset, record_into_set},
        {"record, moving", record_merge_moving, record_into_unset, record_into_set},
        {"packet", packet_merge, packet_into_unset, packet_into_set},
        {"reassembly", reassembly_merge, reassembly_into_unset, set},
    };
    for (const Case& k : cases) {
        NativeTLSInfo ours = unset;
        k.merge(ours, theirs);
        expect_block(ours, k.into_unset, std::string(k.name) + ": set into unset");
        ours = set;
        k.merge(ours, theirs);
        expect_block(ours, k.into_set, std::string(k.name) + ": set into set");
        // An unset block changes nothing (-1 and 0 are not values to take).
        ours = set;
        k.merge(ours, unset);
        expect_block(ours, set, std::string(k.name) + ": unset into set");
    }
}

}  // namespace
}  // namespace corvilan::flows
