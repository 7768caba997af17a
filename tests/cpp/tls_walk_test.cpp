/*
 * Tests the TLS stream walk on hand-built records and the helpers that carry its merged TLS block
 * onto a packet. The free byte builders assemble big-endian TLS wire structures from the inside
 * out: extensions, hello bodies, handshake messages, records. The TlsWalk fixture feeds these
 * bytes to the "tls_stream" layer directly and to parse_tls_record, and checks consumed byte
 * counts, carrier fields and the packet's TLS block. The TlsExtract tests set fill_tls,
 * merge_from, apply_tls_fields, store_tls_carrier_fields and apply_tls_block against each other,
 * then compare the per-packet walk with the record path on two captures.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "defs_test_util.h"
#include "engine/engine.h"
#include "engine/native_parser.h"
#include "capture/pcap_reader.h"
#include "engine/yaml_loader.h"
#include "tls_quic/tls_extract.h"

namespace corvilan {
namespace {

using testing::hex_bytes;
using Bytes = std::vector<uint8_t>;

// Writes the low 16 bits of v big-endian and drops any higher bits without a check: 0x12345 gives
// 23 45.
void put16(Bytes& b, size_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
// Writes the top byte of the low 24 bits, then the low 16 through put16: 0x010203 gives 01 02 03.
void put24(Bytes& b, size_t v) {
    b.push_back(static_cast<uint8_t>(v >> 16));
    put16(b, v & 0xFFFF);
}
void append(Bytes& b, const Bytes& x) { b.insert(b.end(), x.begin(), x.end()); }

// Extension wire form is type, a 2-byte body length, then the body: type 16 with a 5-byte body
// gives 00 10 00 05 and then the 5 bytes.
Bytes extension(uint16_t type, const Bytes& body) {
    Bytes e;
    put16(e, type);
    put16(e, body.size());
    append(e, body);
    return e;
}

// Builds a server-name list holding one entry: list length is the name length plus 3 (a zero
// name-type byte and a 2-byte name length). "a.b" gives 00 06 00 03 00 03 'a' '.' 'b' inside
// extension 0.
Bytes sni_ext(const std::string& name) {
    Bytes b;
    put16(b, name.size() + 3);
    b.push_back(0);
    put16(b, name.size());
    b.insert(b.end(), name.begin(), name.end());
    return extension(0, b);
}

// Each protocol name gets a single length byte (a name of 256 bytes or more would wrap), and the
// list gets a 2-byte length: {"h2"} gives 00 03 02 'h' '2' in extension 16.
Bytes alpn_ext(const std::vector<std::string>& names) {
    Bytes list;
    for (const auto& n : names) {
        list.push_back(static_cast<uint8_t>(n.size()));
        list.insert(list.end(), n.begin(), n.end());
    }
    Bytes b;
    put16(b, list.size());
    append(b, list);
    return extension(16, b);
}

// The announced length is in bytes, two per code, so {0x1d, 0x17} gives 00 04 00 1d 00 17; used
// for supported groups (10) and signature algorithms (13).
Bytes u16_list_ext(uint16_t type, const std::vector<uint16_t>& v) {
    Bytes b;
    put16(b, v.size() * 2);
    for (uint16_t x : v) put16(b, x);
    return extension(type, b);
}

// Handshake header is one type byte and a 24-bit body length.
Bytes handshake(uint8_t type, const Bytes& body) {
    Bytes h = {type};
    put24(h, body.size());
    append(h, body);
    return h;
}

// ClientHello body: version 3.3, 32 random bytes of 0x11, an empty session id, the suites, one
// null compression method, then SNI, groups {0x1d, 0x17} and signature algorithms {0x0403,
// 0x0804}, which the tests expect back verbatim; ALPN is added only when names are given.
Bytes client_hello(const std::string& sni, const std::vector<uint16_t>& suites, const std::vector<std::string>& alpn) {
    Bytes b = {3, 3};
    b.resize(2 + 32, 0x11);
    b.push_back(0);  // session id
    put16(b, suites.size() * 2);
    for (uint16_t s : suites) put16(b, s);
    b.push_back(1);
    b.push_back(0);
    Bytes exts;
    append(exts, sni_ext(sni));
    append(exts, u16_list_ext(10, {0x1d, 0x17}));
    append(exts, u16_list_ext(13, {0x0403, 0x0804}));
    if (!alpn.empty()) append(exts, alpn_ext(alpn));
    put16(b, exts.size());
    append(b, exts);
    return handshake(1, b);
}

// ServerHello with one chosen suite, null compression and an ALPN extension that always offers
// "h2".
Bytes server_hello(uint16_t suite) {
    Bytes b = {3, 3};
    b.resize(2 + 32, 0x22);
    b.push_back(0);
    put16(b, suite);
    b.push_back(0);
    Bytes exts = alpn_ext({"h2"});
    put16(b, exts.size());
    append(b, exts);
    return handshake(2, b);
}

// Certificate message (type 11): each certificate carries a 24-bit length, and so does the whole
// list.
Bytes certificate(const std::vector<std::string>& certs) {
    Bytes list;
    for (const auto& c : certs) {
        put24(list, c.size());
        list.insert(list.end(), c.begin(), c.end());
    }
    Bytes b;
    put24(b, list.size());
    append(b, list);
    return handshake(11, b);
}

// Record header is content type, major 3, the given minor and a 2-byte body length; minor 1 is
// what makes the first test expect version "3.1".
Bytes record(uint8_t type, const Bytes& body, uint8_t minor = 3) {
    Bytes r = {type, 3, minor};
    put16(r, body.size());
    append(r, body);
    return r;
}

class TlsWalk : public ::testing::Test {
protected:
    // A fresh parser per test, so no routing or decoder switch carries over between tests.
    void SetUp() override {
        // TLS records, handshake messages and a few extensions.
        parser = std::make_unique<NativeParser>(testing::test_definitions("tls"));
    }
    // stream returns the raw layer result (fields, header_len, bytes_parsed); record_packet
    // returns the packet-level TLS block built from the same bytes.
    LayerResult stream(const Bytes& b) { return parser->engine.parse_layer("tls_stream", b.data(), b.size(), b.data(), b.size()); }
    NativeParsedPacket record_packet(const Bytes& b) { return parser->parse_tls_record(b.data(), b.size()); }
    std::unique_ptr<NativeParser> parser;
};

TEST_F(TlsWalk, ClientHelloFieldsThroughTheCarrier) {
    Bytes r = record(22, client_hello("example.com", {0x1301, 0xc02f}, {"h2", "http/1.1"}), 1);
    NativeParsedPacket p = record_packet(r);
    ASSERT_TRUE(p.has_tls);
    EXPECT_EQ(p.tls.version, "3.1");
    EXPECT_EQ(p.tls.content_type, 22);
    EXPECT_EQ(p.tls.handshake_type, 1);
    EXPECT_EQ(p.tls.sni, "example.com");
    EXPECT_EQ(p.tls.cipher_suites, (std::vector<int64_t>{0x1301, 0xc02f}));
    EXPECT_EQ(p.tls.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
    EXPECT_EQ(p.tls.supported_groups, (std::vector<int64_t>{0x1d, 0x17}));
    EXPECT_EQ(p.tls.signature_algorithms, (std::vector<int64_t>{0x0403, 0x0804}));
    EXPECT_EQ(p.tls.handshake_types, (std::vector<int64_t>{1}));
    // r.size() - 9 + 4 equals r.size() - 5: the record body, which is the one handshake message
    // including its 4-byte header.
    EXPECT_EQ(p.tls.record_length, static_cast<int64_t>(r.size() - 9 + 4));
    // No ServerHello in this record, so the chosen suite stays at -1.
    EXPECT_EQ(p.tls.cipher_suite, -1);
}

// One handshake record holding ServerHello, Certificate and ServerHelloDone (14), followed by a
// ChangeCipherSpec record.
TEST_F(TlsWalk, ServerFlightSplitIntoMessagesAndMerged) {
    Bytes body = server_hello(0xc02f);
    append(body, certificate({"CERT-ONE\xff", "CERT-TWO"}));
    append(body, handshake(14, {}));
    Bytes flight = record(22, body);
    append(flight, record(20, {1}));
    LayerResult l = stream(flight);
    // Both records are consumed, and the three messages come out in wire order while no per-record
    // "records" field is kept.
    EXPECT_EQ(l.header_len, flight.size());
    EXPECT_EQ(std::get<int64_t>(l.fields.at("_tls_repeat_merged")), 1);
    EXPECT_EQ(std::get<std::vector<int64_t>>(l.fields.at("_tls_handshake_types")), (std::vector<int64_t>{2, 11, 14}));
    EXPECT_EQ(l.fields.count("records"), 0u);
    NativeParsedPacket p = record_packet(flight);
    // The packet's handshake_type is the last message's type, 14, while the suite, ALPN and
    // certificates come from the earlier messages.
    EXPECT_EQ(p.tls.handshake_type, 14);
    EXPECT_EQ(p.tls.cipher_suite, 0xc02f);
    EXPECT_EQ(p.tls.alpn, (std::vector<std::string>{"h2"}));
    EXPECT_EQ(p.tls.certificates, (std::vector<std::string>{"CERT-ONE\xff", "CERT-TWO"}));
    // Each synthetic record's length is its message: the first record's wins.
    EXPECT_EQ(p.tls.record_length, static_cast<int64_t>(server_hello(0xc02f).size()));
}

TEST_F(TlsWalk, RecordBoundaries) {
    struct Case {
        const char* name;
        Bytes bytes;
        size_t consumed;
        bool carrier;
    };
    // Alert record followed by a hello record; two_stray appends three bytes that start a header
    // but cannot complete one.
    Bytes two = record(21, {2, 40});
    append(two, record(22, client_hello("a.b", {1}, {})));
    Bytes two_stray = two;
    append(two_stray, {0x17, 3, 3});
    // Length bytes 0x41 0x01 announce 16641, one past the largest body accepted, so this record is
    // refused with nothing consumed.
    Bytes big = {22, 3, 3, 0x41, 0x01};
    big.resize(5 + 16641, 0);
    // The largest body (RFC 8446 section 5.2: 2^14 + 256) is walked, and the
    // walk goes on after it.
    Bytes largest = record(23, Bytes(16640, 0x5a));
    ASSERT_EQ(largest.size(), 5u + 16640);
    append(largest, record(22, client_hello("a.b", {1}, {})));
    std::vector<Case> cases = {
        {"four bytes", {22, 3, 3, 0}, 0, false},
        {"type 24", record(24, {1, 2, 3}), 0, false},
        {"length 16641", big, 0, false},
        {"truncated", {22, 3, 3, 0, 9, 1}, 0, false},
        {"two records and 3 stray bytes", two_stray, two.size(), true},
        {"alert only", record(21, {2, 40}), 7, true},
        {"application data only", record(23, {1, 2, 3, 4}), 9, true},
        {"length 16640, then a hello", largest, largest.size(), true},
    };
    // consumed is header plus body for each whole record (alert: 5 + 2 = 7, application data: 5 +
    // 4 = 9); the stray tail of two_stray is left unconsumed.
    for (const auto& c : cases) {
        LayerResult l = stream(c.bytes);
        EXPECT_EQ(l.bytes_parsed, c.consumed) << c.name;
        EXPECT_EQ(l.fields.count("_tls_repeat_merged"), c.carrier ? 1u : 0u) << c.name;
    }
    // An application-data record sets the content type but, having no handshake message, no
    // handshake type.
    LayerResult l = stream(record(23, {1, 2, 3, 4}));
    EXPECT_EQ(std::get<int64_t>(l.fields.at("_tls_content_type")), 23);
    EXPECT_EQ(l.fields.count("_tls_handshake_type"), 0u);
}

TEST_F(TlsWalk, HelloContinuedInTheNextRecordIsDissectedWhole) {
    Bytes ch = client_hello("split.example", {0x1301}, {});
    // The split point is arbitrary, so the second record's first byte is whatever lies mid-hello,
    // which is why the expectation reads it from second[0].
    const size_t half = ch.size() / 2;
    Bytes first(ch.begin(), ch.begin() + half);
    Bytes second(ch.begin() + half, ch.end());
    Bytes b = record(22, first);
    append(b, record(22, second));
    NativeParsedPacket p = record_packet(b);
    ASSERT_TRUE(p.has_tls);
    // Dissected unsplit, one dissection per record: the first gives the
    // hello's type, the second whatever its first byte reads as.
    ASSERT_EQ(p.tls.handshake_types.size(), 2u);
    EXPECT_EQ(p.tls.handshake_types[0], 1);
    EXPECT_EQ(p.tls.handshake_types[1], second[0]);
}

// The fake Finished announces type 0x26 and length 0x001000 (4096) but only 40 bytes follow: after
// ChangeCipherSpec such a message is skipped, leaving types {2}.
TEST_F(TlsWalk, EncryptedHandshakeAfterChangeCipherSpecIsSkipped) {
    // A TLS 1.2 encrypted Finished: 40 bytes whose first four read as a
    // handshake header of type 38.
    Bytes fin = {0x26, 0x00, 0x10, 0x00};
    fin.resize(40, 0x5a);
    Bytes b = record(22, server_hello(0x009c));
    append(b, record(20, {1}));
    append(b, record(22, fin));
    LayerResult l = stream(b);
    EXPECT_EQ(l.bytes_parsed, b.size());
    EXPECT_EQ(std::get<std::vector<int64_t>>(l.fields.at("_tls_handshake_types")), (std::vector<int64_t>{2}));
    // One whose length matches its header exactly is still dissected.
    Bytes b2 = record(20, {1});
    // handshake(20, 12 zero bytes) is 16 bytes, exactly filling its record, so the header length
    // matches and the message is dissected as type 20.
    append(b2, record(22, handshake(20, Bytes(12, 0))));
    l = stream(b2);
    EXPECT_EQ(std::get<std::vector<int64_t>>(l.fields.at("_tls_handshake_types")), (std::vector<int64_t>{20}));
}

TEST_F(TlsWalk, InvalidUtf8InSniAndAlpnIsEscaped) {
    // A 0xff byte in the name and a lone 0xc3 lead byte in the ALPN come back escaped as \xNN
    // text.
    Bytes r = record(22, client_hello(std::string("bad\xff") + "name", {1}, {std::string("h\xc3"), "ok"}));
    NativeParsedPacket p = record_packet(r);
    EXPECT_EQ(p.tls.sni, "bad\\xffname");
    EXPECT_EQ(p.tls.alpn, (std::vector<std::string>{"h\\xc3", "ok"}));
}

TEST_F(TlsWalk, ParseFromProtocolThroughTheStream) {
    Bytes r = record(22, client_hello("via.stream", {0x1302}, {}));
    // Starting at the stream layer gives the hello fields and the handshake type list; starting at
    // tls_record gives the fields and version but an empty type list.
    NativeParsedPacket p = parser->parse_from_protocol(r.data(), r.size(), "tls_stream");
    ASSERT_TRUE(p.has_tls);
    EXPECT_EQ(p.tls.sni, "via.stream");
    EXPECT_EQ(p.tls.handshake_types, (std::vector<int64_t>{1}));
    p = parser->parse_from_protocol(r.data(), r.size(), "tls_record");
    EXPECT_EQ(p.tls.sni, "via.stream");
    EXPECT_EQ(p.tls.version, "3.3");
    EXPECT_TRUE(p.tls.handshake_types.empty());
    // Not a record the stream merges: a default packet.
    Bytes junk = {1, 2, 3, 4, 5, 6};
    // The first byte 1 is not a record type the stream merges, so the packet keeps its defaults:
    // no TLS, content type -1.
    p = record_packet(junk);
    EXPECT_FALSE(p.has_tls);
    EXPECT_EQ(p.tls.content_type, -1);
}

TEST(TlsExtract, FillTls) {
    std::map<std::string, FieldMap> layers;
    // Minor version 0 yields an empty version string, a uint64 content type is taken, and a double
    // record length is truncated (12.7 to 12).
    layers["tls_record"] = {{"version_major", int64_t{3}}, {"version_minor", int64_t{0}}, {"content_type", uint64_t{22}},
                            {"record_length", 12.7}};
    NativeParsedPacket p;
    p.fill_tls(layers);
    EXPECT_TRUE(p.has_tls);
    EXPECT_EQ(p.tls.version, "");
    EXPECT_EQ(p.tls.content_type, 22);
    EXPECT_EQ(p.tls.record_length, 12);
    layers["tls_record"]["version_minor"] = int64_t{1};
    // Fields of the wrong kind are dropped (byte-vector suites, an int list for ALPN), a uint64
    // SNI becomes its decimal text, and the tls_stream layer's carrier is not read by fill_tls.
    layers["tls_client_hello"] = {{"cipher_suites", std::vector<uint8_t>{1, 2}},
                                  {"tls_ext_sni.server_name", uint64_t{7}},
                                  {"tls_ext_alpn.protocols", std::vector<int64_t>{1}}};
    layers["tls_certificate"] = {{"certificates", std::vector<std::string>{"der"}}};
    layers["tls_stream"] = {{"_tls_sni", std::string("ignored")}};
    NativeParsedPacket q;
    q.fill_tls(layers);
    EXPECT_EQ(q.tls.version, "3.1");
    EXPECT_EQ(q.tls.handshake_type, 11);
    EXPECT_TRUE(q.tls.cipher_suites.empty());
    EXPECT_EQ(q.tls.sni, "7");
    EXPECT_TRUE(q.tls.alpn.empty());
    EXPECT_EQ(q.tls.certificates, (std::vector<std::string>{"der"}));
    EXPECT_TRUE(q.tls.handshake_types.empty());
    // A byte-vector SNI yields an empty string that replaces the earlier "before".
    layers["tls_client_hello"]["tls_ext_sni.server_name"] = std::vector<uint8_t>{'x'};
    NativeParsedPacket r;
    r.tls.sni = "before";
    r.fill_tls(layers);
    EXPECT_EQ(r.tls.sni, "");
    // Server hello after client hello decides the type; certificate after both.
    layers.erase("tls_certificate");
    layers["tls_server_hello"] = {{"cipher_suite", int64_t{0x1301}}};
    NativeParsedPacket s;
    s.fill_tls(layers);
    EXPECT_EQ(s.tls.handshake_type, 2);
    EXPECT_EQ(s.tls.cipher_suite, 0x1301);
}

// Each merged block's handshake_type is appended to handshake_types (b's own {99} is not), the
// first non-empty SNI stays, and 0 counts as a set suite.
TEST(TlsExtract, MergeFrom) {
    NativeTLSInfo acc, a, none, b;
    a.handshake_type = 1;
    a.sni = "first";
    a.record_length = 0;
    none.content_type = 23;
    none.record_length = 50;
    b.handshake_type = 2;
    b.sni = "second";
    b.cipher_suite = 0;
    b.cipher_suites = {1};
    b.handshake_types = {99};
    b.certificates = {"c"};
    acc.merge_from(a);
    acc.merge_from(none);
    acc.merge_from(b);
    EXPECT_EQ(acc.handshake_types, (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(acc.handshake_type, 2);
    EXPECT_EQ(acc.sni, "first");
    EXPECT_EQ(acc.content_type, 23);
    EXPECT_EQ(acc.cipher_suite, 0);
    EXPECT_EQ(acc.cipher_suites, (std::vector<int64_t>{1}));
    EXPECT_EQ(acc.record_length, 50);
    EXPECT_EQ(acc.certificates, (std::vector<std::string>{"c"}));
}

TEST(TlsExtract, ApplyTlsFields) {
    NativeParsedPacket p;
    FieldMap m{{"_tls_content_type", int64_t{22}}};
    // Without the _tls_repeat_merged marker no field is applied, so has_tls stays false and
    // content_type stays -1.
    apply_tls_fields(m, p);
    EXPECT_FALSE(p.has_tls);
    EXPECT_EQ(p.tls.content_type, -1);
    m = {{"_tls_repeat_merged", std::string("any kind")},
         {"_tls_record_length", int64_t{0}},
         {"_tls_cipher_suite", int64_t{-1}},
         {"_tls_handshake_type", uint64_t{2}},
         {"_tls_content_type", int64_t{(int64_t{1} << 32) + 23}},
         {"_tls_sni", std::string("")},
         {"_tls_version", std::string("3.3")},
         {"_tls_alpn", std::vector<std::string>{"h2"}},
         {"_tls_certificates", std::vector<std::string>{}}};
    p.tls.sni = "kept";
    // The marker is accepted in any kind; a uint64 handshake type is rejected, content type keeps
    // its low 32 bits ((1 << 32) + 23 gives 23), and an empty SNI leaves "kept" in place.
    apply_tls_fields(m, p);
    EXPECT_TRUE(p.has_tls);
    EXPECT_EQ(p.tls.record_length, 0);
    EXPECT_EQ(p.tls.cipher_suite, -1);
    EXPECT_EQ(p.tls.handshake_type, -1);  // wrong kind
    EXPECT_EQ(p.tls.content_type, 23);    // low 32 bits
    EXPECT_EQ(p.tls.sni, "kept");
    EXPECT_EQ(p.tls.version, "3.3");
    EXPECT_EQ(p.tls.alpn, (std::vector<std::string>{"h2"}));
}

// A block with every member set.
NativeTLSInfo every_member_block() {
    // Every member gets a distinct non-default value, so a member that is skipped or swapped shows
    // up in a comparison.
    NativeTLSInfo t;
    t.version = "3.3";
    t.content_type = 22;
    t.handshake_type = 11;
    t.sni = "s";
    t.cipher_suites = {1, 2};
    t.cipher_suite = 3;
    t.record_length = 9;
    t.alpn = {"h2"};
    t.signature_algorithms = {4};
    t.supported_groups = {5};
    t.handshake_types = {2, 11};
    t.certificates = {"x", "y"};
    return t;
}

// Two blocks equal member by member (the first difference is named).
::testing::AssertionResult same_tls(const NativeTLSInfo& a, const NativeTLSInfo& b) {
// Each SAME compares one member and returns a failure naming it; the twelve uses run in
// declaration order, so the first differing member is the one reported.
#define SAME(m) \
    if (!(a.m == b.m)) return ::testing::AssertionFailure() << #m " differs";
    SAME(version) SAME(content_type) SAME(handshake_type) SAME(sni) SAME(cipher_suites) SAME(cipher_suite)
    SAME(record_length) SAME(alpn) SAME(signature_algorithms) SAME(supported_groups) SAME(handshake_types)
    SAME(certificates)
#undef SAME
    return ::testing::AssertionSuccess();
}

TEST(TlsExtract, CarrierRoundTrip) {
    const NativeTLSInfo t = every_member_block();
    FieldMap m{{"_tls_sni", int64_t{1}}};
    // The existing int _tls_sni entry is overwritten rather than added: the 13 entries are the
    // marker plus one per member.
    store_tls_carrier_fields(t, m);
    EXPECT_EQ(m.size(), 13u);
    NativeParsedPacket p;
    apply_tls_fields(m, p);
    EXPECT_EQ(p.tls.version, t.version);
    EXPECT_EQ(p.tls.sni, t.sni);
    EXPECT_EQ(p.tls.cipher_suites, t.cipher_suites);
    EXPECT_EQ(p.tls.cipher_suite, t.cipher_suite);
    EXPECT_EQ(p.tls.record_length, t.record_length);
    EXPECT_EQ(p.tls.alpn, t.alpn);
    EXPECT_EQ(p.tls.signature_algorithms, t.signature_algorithms);
    EXPECT_EQ(p.tls.supported_groups, t.supported_groups);
    EXPECT_EQ(p.tls.handshake_types, t.handshake_types);
    EXPECT_EQ(p.tls.certificates, t.certificates);
    // An empty merged block writes only the marker.
    FieldMap e;
    store_tls_carrier_fields(NativeTLSInfo{}, e);
    EXPECT_EQ(e.size(), 1u);
}

// A merged block applied straight (the per-packet walk's stream layer) reads
// as the same block through its carrier fields.
TEST(TlsExtract, BlockAppliedLikeItsCarriers) {
    const NativeTLSInfo full = every_member_block();
    // Values past 32 bits and zeroes test whether the direct path truncates and accepts exactly as
    // the carrier path does.
    NativeTLSInfo wide;  // values past 32 bits and at the edges of the rules
    wide.content_type = int64_t{1} << 40 | 23;
    wide.handshake_type = 0;
    wide.cipher_suite = 0xffffffffLL;
    wide.record_length = 0;
    NativeTLSInfo earlier;  // what the target held before
    earlier.version = "3.1";
    earlier.sni = "old";
    earlier.content_type = 21;
    earlier.record_length = 4;
    // Each block, the empty one included, is applied over the same earlier state both ways:
    // through stored carrier fields and by apply_tls_block on a moved copy.
    for (const NativeTLSInfo& block : {full, wide, NativeTLSInfo{}}) {
        FieldMap carriers;
        store_tls_carrier_fields(block, carriers);
        NativeParsedPacket through;
        through.tls = earlier;
        apply_tls_fields(carriers, through);
        NativeTLSInfo direct = earlier;
        NativeTLSInfo moved = block;
        apply_tls_block(std::move(moved), direct);
        EXPECT_TRUE(same_tls(direct, through.tls));
    }
}

// On real TLS sessions with the shipped definitions, the TLS block of the
// per-packet walk (whose stream layer merges straight into the packet) is
// the block the stream layer's carrier fields give.
TEST(TlsExtract, PacketWalkMatchesTheCarrierPathOnCaptures) {
    const std::string root = CORVILAN_SOURCE_DIR;
    NativeParser parser(root + "/python/corvilan/protocols");
    size_t compared = 0;
    for (const char* cap : {"tls12.pcap", "tls13.pcap"}) {
        NativePcapReader r(root + "/tests/data/captures/" + cap);
        r.open();
        PcapRecord rec;
        while (r.next(rec)) {
            const NativeParsedPacket pkt = parser.parse_packet_struct(rec.data, rec.caplen, rec.link_type, false, 0);
            if (!pkt.has_tcp || pkt.payload.size() <= 4) continue;
            const auto* p = reinterpret_cast<const uint8_t*>(pkt.payload.data());
            // Keeps payloads whose first three bytes look like a record header: type 20 to 23,
            // major 3, minor at most 4.
            if (p[0] < 20 || p[0] > 23 || p[1] != 3 || p[2] > 4) continue;  // not routed to tls_stream
            // The payload reparsed on its own through the record path is the reference the packet
            // walk's block must equal.
            const NativeParsedPacket ref = parser.parse_tls_record(p, pkt.payload.size());
            EXPECT_EQ(pkt.has_tls, ref.has_tls);
            EXPECT_TRUE(same_tls(pkt.tls, ref.tls)) << cap;
            ++compared;
        }
    }
    EXPECT_GT(compared, 10u);
}

}  // namespace
}  // namespace corvilan
