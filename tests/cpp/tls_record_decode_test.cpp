// The TLS record decoder against the definition walk it stands in for:
// every comparison runs the same bytes with the decoder on and off and wants
// the same packet, member for member.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "capture/pcap_reader.h"
#include "engine/byte_reader.h"
#include "engine/native_parser.h"
#include "engine_test_util.h"
#include "tls_quic/tls_record_decode.h"

namespace corvilan {
namespace {

using Bytes = std::vector<uint8_t>;
using engine_test::dump;

const std::string kRoot = CORVILAN_SOURCE_DIR;
const std::string kProtocols = kRoot + "/python/corvilan/protocols";

struct Frame {
    Bytes data;
    uint32_t link_type;
};

std::vector<Frame> frames_of(const std::string& dir) {
    std::vector<Frame> frames;
    for (const std::string& p : test_support::capture_paths(dir)) {
        NativePcapReader reader(p);
        reader.open();
        PcapRecord rec;
        while (reader.next(rec)) frames.push_back({Bytes(rec.data, rec.data + rec.caplen), rec.link_type});
    }
    return frames;
}

std::vector<Frame> all_capture_frames() {
    std::vector<Frame> frames = frames_of(kRoot + "/tests/data/captures");
    std::vector<Frame> shared = frames_of(CORVILAN_SHARED_CAPTURES);
    frames.insert(frames.end(), shared.begin(), shared.end());
    return frames;
}

// The TCP payloads of the captures that start with a TLS record header.
std::vector<Bytes> tls_payloads(NativeParser& parser) {
    std::vector<Bytes> out;
    for (const Frame& f : all_capture_frames()) {
        const NativeParsedPacket pkt = parser.parse_packet_struct(f.data.data(), f.data.size(), f.link_type, false, 0);
        if (!pkt.has_tls || pkt.payload.size() < 5) continue;
        out.emplace_back(pkt.payload.begin(), pkt.payload.end());
    }
    return out;
}

std::string tls_record_both(NativeParser& parser, const Bytes& b, std::string& off) {
    parser.engine.tls_record_decoder = false;
    off = dump(parser.parse_tls_record(b.data(), b.size()));
    parser.engine.tls_record_decoder = true;
    return dump(parser.parse_tls_record(b.data(), b.size()));
}

std::string dict_text(const LayerDict& d) {
    std::string s;
    for (const LayerDictEntry& e : d.entries()) {
        s += e.key + "#" + std::to_string(static_cast<int>(e.kind)) + "#" + e.bytes + "#" + std::to_string(e.integer);
        std::vector<std::string> fields;
        for (const auto& [k, v] : e.fields) {
            std::string item = k + "=" + std::to_string(v.index()) + ":" + field_value_to_string(v);
            if (const auto* l = std::get_if<std::vector<int64_t>>(&v)) {
                for (int64_t x : *l) item += "," + std::to_string(x);
            } else if (const auto* t = std::get_if<std::vector<std::string>>(&v)) {
                for (const std::string& x : *t) item += "," + x;
            }
            fields.push_back(item);
        }
        std::sort(fields.begin(), fields.end());
        for (const std::string& f : fields) s += "|" + f;
        s += "\n";
    }
    return s;
}

TEST(TlsRecordDecode, TurnsOnForTheShippedDefinitionsOnly) {
    NativeParser parser(kProtocols);
    EXPECT_TRUE(parser.engine.decodes_tls_records());
    parser.engine.tls_record_decoder = false;
    EXPECT_FALSE(parser.engine.decodes_tls_records());

    // One edit per definition the decoder stands in for, each turning it off;
    // loading the shipped file again turns it back on.
    struct Edit {
        const char* file;
        const char* from;
        const char* to;
    };
    const Edit edits[] = {
        {"tls_record.yaml", "22: tls_handshake", "21: tls_handshake"},
        {"tls_handshake.yaml", "11: tls_certificate", "12: tls_certificate"},
        {"tls_client_hello.yaml", "size: 32", "size: 31"},
        {"tls_server_hello.yaml", "16: tls_ext_alpn", "17: tls_ext_alpn"},
        {"tls_certificate.yaml", "item_length_size: 3", "item_length_size: 2"},
        {"tls_ext_sni.yaml", "format: string", "format: bytes"},
        {"tls_ext_supported_groups.yaml", "groups_length / 2", "groups_length / 1"},
        {"tls_ext_signature_algorithms.yaml", "size: 2\n", "size: 1\n"},
        {"tls_ext_alpn.yaml", "item_length_size: 1", "item_length_size: 2"},
    };
    engine_test::ScratchDir dir;
    for (const Edit& e : edits) {
        NativeParser p(kProtocols);
        std::ifstream in(kProtocols + "/" + e.file);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t at = text.find(e.from);
        ASSERT_NE(at, std::string::npos) << e.file;
        const std::string shipped = text;
        text.replace(at, std::string(e.from).size(), e.to);
        p.load_extra_file(dir.write(e.file, text));
        EXPECT_FALSE(p.engine.decodes_tls_records()) << e.file;
        p.load_extra_file(dir.write(e.file, shipped));
        EXPECT_TRUE(p.engine.decodes_tls_records()) << e.file;
    }
    NativeParser routed(kProtocols);
    routed.add_protocol_routing("tls_record", 23, "tls_handshake");
    EXPECT_FALSE(routed.engine.decodes_tls_records());
}

// Every frame of every capture: the packet record in all three application
// modes and the layer dictionary (whose stream layer keeps the carriers).
TEST(TlsRecordDecode, SameResultOnEveryCaptureFrame) {
    NativeParser parser(kProtocols);
    size_t tls_frames = 0;
    for (const Frame& f : all_capture_frames()) {
        for (int mode = 0; mode < 3; ++mode) {
            parser.engine.tls_record_decoder = false;
            const NativeParsedPacket off =
                parser.parse_packet_struct(f.data.data(), f.data.size(), f.link_type, mode == 1, mode);
            parser.engine.tls_record_decoder = true;
            const NativeParsedPacket on =
                parser.parse_packet_struct(f.data.data(), f.data.size(), f.link_type, mode == 1, mode);
            ASSERT_EQ(dump(on), dump(off));
            tls_frames += mode == 0 && on.has_tls;
        }
        parser.engine.tls_record_decoder = false;
        const std::string off = dict_text(parser.parse_packet(f.data.data(), f.data.size(), f.link_type, false));
        parser.engine.tls_record_decoder = true;
        ASSERT_EQ(dict_text(parser.parse_packet(f.data.data(), f.data.size(), f.link_type, false)), off);
    }
    EXPECT_GT(tls_frames, 50u);
}

// Real TLS payloads, cut at every length and with their header bytes and
// lengths changed: malformed records must come out as the definitions
// read them (most of them by the definitions themselves).
TEST(TlsRecordDecode, SameResultOnCutAndMutatedRecords) {
    NativeParser parser(kProtocols);
    const std::vector<Bytes> payloads = tls_payloads(parser);
    ASSERT_GT(payloads.size(), 50u);
    // The decoder itself reads most real first records (the rest span
    // segments or, after ChangeCipherSpec, are encrypted handshakes).
    size_t read = 0;
    for (const Bytes& seed : payloads) {
        TlsRecordView view;
        read += read_tls_record(seed.data(), std::min<size_t>(seed.size(), 5 + load_be16(seed.data() + 3)), view);
    }
    EXPECT_GT(read * 10, payloads.size() * 8) << read << " of " << payloads.size();
    std::mt19937 rng(12345);
    size_t compared = 0;
    for (const Bytes& seed : payloads) {
        std::string off;
        const size_t first = std::min<size_t>(seed.size(), 5 + load_be16(seed.data() + 3));
        for (size_t cut = 0; cut <= first; ++cut) {
            const Bytes b(seed.begin(), seed.begin() + cut);
            ASSERT_EQ(tls_record_both(parser, b, off), off) << "cut at " << cut;
            ++compared;
        }
        for (int round = 0; round < 60; ++round) {
            Bytes b = seed;
            const int edits = 1 + static_cast<int>(rng() % 3);
            for (int e = 0; e < edits; ++e) {
                const size_t span = std::min<size_t>(b.size(), rng() % 2 ? 64 : 400);
                const size_t at = rng() % span;
                switch (rng() % 4) {
                    case 0: b[at] = static_cast<uint8_t>(rng()); break;
                    case 1: b[at] = static_cast<uint8_t>(b[at] + (rng() % 2 ? 1 : -1)); break;
                    case 2: b[at] = rng() % 2 ? 0 : 0xff; break;
                    // The record's length to one that still ends inside the payload.
                    default: {
                        const uint16_t len = static_cast<uint16_t>(rng() % (b.size() - 4));
                        b[3] = static_cast<uint8_t>(len >> 8);
                        b[4] = static_cast<uint8_t>(len);
                    }
                }
            }
            ASSERT_EQ(tls_record_both(parser, b, off), off);
            ++compared;
        }
    }
    EXPECT_GT(compared, 10000u);
}

Bytes be(uint64_t v, int n) {
    Bytes b;
    for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) { return engine_test::cat(parts); }

Bytes extension(uint16_t type, const Bytes& value) { return cat({be(type, 2), be(value.size(), 2), value}); }

// A handshake record of one hello (type 1 or 2) around `extensions`, the
// list's announced length given apart so it can disagree.
Bytes hello_record(uint8_t type, const Bytes& extensions, int64_t announced) {
    Bytes body = cat({be(0x0303, 2), Bytes(32, 0xab), be(0, 1)});
    if (type == 1) {
        body = cat({body, be(4, 2), be(0x1301, 2), be(0xc02f, 2), be(1, 1), be(0, 1)});
    } else {
        body = cat({body, be(0x1301, 2), be(0, 1)});
    }
    if (announced >= 0) body = cat({body, be(static_cast<uint64_t>(announced), 2), extensions});
    const Bytes msg = cat({be(type, 1), be(body.size(), 3), body});
    return cat({be(22, 1), be(0x0303, 2), be(msg.size(), 2), msg});
}

// Extension values of every short length and with lengths that disagree,
// alone and repeated (a later stored value replaces an earlier one).
TEST(TlsRecordDecode, SameResultOnEdgeCaseExtensions) {
    NativeParser parser(kProtocols);
    std::vector<Bytes> values;
    for (size_t n = 0; n <= 7; ++n) {
        Bytes v(n, 0);
        for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i == 1 ? 4 : i + 1);
        values.push_back(v);
    }
    values.push_back(cat({be(6, 2), be(0x001d, 2), be(0x0017, 2), be(0x0018, 2)}));          // a whole code list
    values.push_back(cat({be(9, 2), be(0x001d, 2), be(0x0017, 2)}));                          // odd, too long
    values.push_back(cat({be(0, 2), be(0, 1), be(5, 2), Bytes{'a', 'b', 0xff, 'c', 'd'}}));  // a name
    values.push_back(cat({be(0, 2), be(0, 1), be(40, 2), Bytes{'a', 'b'}}));                  // name cut
    values.push_back(cat({be(6, 2), be(2, 1), Bytes{'h', '2'}, be(3, 1), Bytes{'x', 0xc3, 0x28}}));  // names
    values.push_back(cat({be(2, 2), be(2, 1), Bytes{'h', '2'}}));                             // list shorter
    values.push_back(cat({be(1, 2), be(5, 1), Bytes{'h', '2'}}));                             // item too long
    size_t compared = 0;
    std::string off;
    for (uint8_t hello : {1, 2}) {
        for (uint16_t type : {0, 10, 13, 16, 43}) {
            for (const Bytes& v : values) {
                const Bytes one = extension(type, v);
                for (const Bytes& list : {one, cat({one, extension(type, values[3])}), cat({extension(type, values.back()), one})}) {
                    for (int64_t announced : {static_cast<int64_t>(list.size()), static_cast<int64_t>(list.size()) - 3,
                                              static_cast<int64_t>(list.size()) + 9, int64_t{0}}) {
                        if (announced < 0) continue;
                        const Bytes rec = hello_record(hello, list, announced);
                        ASSERT_EQ(tls_record_both(parser, rec, off), off) << int(hello) << " " << type;
                        ++compared;
                    }
                }
            }
        }
        // No extensions at all, then a list length cut to one byte.
        Bytes rec = hello_record(hello, {}, -1);
        ASSERT_EQ(tls_record_both(parser, rec, off), off);
        rec.push_back(0);
        rec[4] = static_cast<uint8_t>(rec[4] + 1);
        rec[8] = static_cast<uint8_t>(rec[8] + 1);
        ASSERT_EQ(tls_record_both(parser, rec, off), off);
    }
    EXPECT_GT(compared, 500u);
}

// Thousands of hellos in one buffer outlast the nested-parse budget: the
// decoder must stop taking records exactly where the definitions stop.
TEST(TlsRecordDecode, SameResultWhenTheParseBudgetRunsOut) {
    NativeParser parser(kProtocols);
    const Bytes exts = cat({extension(0, cat({be(6, 2), be(0, 1), be(3, 2), Bytes{'a', 'b', 'c'}})),
                            extension(16, cat({be(3, 2), be(2, 1), Bytes{'h', '2'}}))});
    Bytes stream;
    for (int i = 0; i < 1500; ++i) {
        const Bytes rec = hello_record(i % 2 ? 1 : 2, exts, static_cast<int64_t>(exts.size()));
        stream.insert(stream.end(), rec.begin(), rec.end());
        const Bytes app = cat({be(23, 1), be(0x0303, 2), be(3, 2), Bytes{1, 2, 3}});
        stream.insert(stream.end(), app.begin(), app.end());
    }
    std::string off;
    const std::string on = tls_record_both(parser, stream, off);
    EXPECT_EQ(on, off);
    // The budget did run out partway.
    const size_t messages = parser.parse_tls_record(stream.data(), stream.size()).tls.handshake_types.size();
    EXPECT_GT(messages, 100u);
    EXPECT_LT(messages, 1500u);
}

// A ClientHello record whose body after version and random is `tail` as
// given: session id, suite list, compression list and extensions, their
// lengths free to disagree with what follows.
Bytes client_hello_record(const Bytes& tail) {
    const Bytes body = cat({be(0x0303, 2), Bytes(32, 0xab), tail});
    const Bytes msg = cat({be(1, 1), be(body.size(), 3), body});
    return cat({be(22, 1), be(0x0303, 2), be(msg.size(), 2), msg});
}

Bytes extension_list(const Bytes& entries) { return cat({be(entries.size(), 2), entries}); }

// The record alone and in a TCP frame to port 443, decoder off then on: the
// packets, and the frame's layer dictionary, where a parser that routes the
// port to the stream layer shows the carriers that layer stores. Returns the
// record's packet as the definitions read it.
NativeParsedPacket same_both_ways(NativeParser& parser, const Bytes& rec) {
    std::string off;
    EXPECT_EQ(tls_record_both(parser, rec, off), off);
    const Bytes frame = cat({engine_test::eth_header(0x0800),
                             engine_test::ipv4_header(6, static_cast<uint16_t>(40 + rec.size())),
                             engine_test::tcp_header(50000, 443), rec});
    // The full application mode: the other two never reach the records.
    parser.engine.tls_record_decoder = false;
    const NativeParsedPacket a = parser.parse_packet_struct(frame.data(), frame.size(), 1, false, 0);
    parser.engine.tls_record_decoder = true;
    EXPECT_EQ(dump(parser.parse_packet_struct(frame.data(), frame.size(), 1, false, 0)), dump(a));
    EXPECT_TRUE(a.has_tls);
    parser.engine.tls_record_decoder = false;
    const LayerDict dict_off = parser.parse_packet(frame.data(), frame.size(), 1, false);
    parser.engine.tls_record_decoder = true;
    EXPECT_EQ(dict_text(parser.parse_packet(frame.data(), frame.size(), 1, false)), dict_text(dict_off));
    const auto stream = std::find_if(dict_off.entries().begin(), dict_off.entries().end(),
                                     [](const LayerDictEntry& e) { return e.key == "tls_stream"; });
    EXPECT_TRUE(stream != dict_off.entries().end() && stream->fields.count("_tls_repeat_merged"));
    parser.engine.tls_record_decoder = false;
    return parser.parse_tls_record(rec.data(), rec.size());
}

// A parser whose TCP port 443 leads to the stream layer; routing below the
// TLS definitions leaves the decoder on.
void route_443_to_stream(NativeParser& parser) {
    parser.add_protocol_routing("tcp", 443, "tls_stream");
    EXPECT_TRUE(parser.engine.decodes_tls_records());
}

// Suite list lengths around the decoder's rule (the definitions take half
// the length as the count, so an odd list shifts what follows and loses the
// name), then session ids and compression lists that end at, one byte before
// and one byte past the hello's end.
TEST(TlsRecordDecode, SameResultOnBuiltHelloLengths) {
    NativeParser parser(kProtocols);
    route_443_to_stream(parser);
    const Bytes sid = cat({be(32, 1), Bytes(32, 0x5a)});
    const Bytes compression = cat({be(1, 1), be(0, 1)});
    const Bytes sni = extension(0, cat({be(6, 2), be(0, 1), be(3, 2), Bytes{'a', '.', 'b'}}));
    const Bytes exts = extension_list(cat({sni, extension(10, cat({be(2, 2), be(0x001d, 2)}))}));
    const Bytes suite_bytes = {0x13, 0x01, 0xc0, 0x2f, 0x13, 0x02};
    const auto suites = [&](size_t n) { return cat({be(n, 2), Bytes(suite_bytes.begin(), suite_bytes.begin() + n)}); };
    struct Row {
        const char* what;
        Bytes tail;
        bool taken;  // the decoder reads the record itself (a declined one goes through the definitions)
        std::vector<int64_t> suites;
        std::string sni;
    };
    const Row rows[] = {
        {"no suites", cat({sid, suites(0), compression, exts}), false, {}, "a.b"},
        {"suites 1", cat({sid, suites(1), compression, exts}), false, {}, ""},
        {"suites 2", cat({sid, suites(2), compression, exts}), true, {0x1301}, "a.b"},
        {"suites 3", cat({sid, suites(3), compression, exts}), false, {0x1301}, ""},
        {"suites 4", cat({sid, suites(4), compression, exts}), true, {0x1301, 0xc02f}, "a.b"},
        {"suites 5", cat({sid, suites(5), compression, exts}), false, {0x1301, 0xc02f}, ""},
        {"session id at the end", sid, false, {}, ""},
        {"session id one before the end", cat({sid, be(0, 1)}), false, {}, ""},
        {"session id one past the end", cat({be(33, 1), Bytes(32, 0x5a)}), false, {}, ""},
        {"compression at the end", cat({sid, suites(2), compression}), true, {0x1301}, ""},
        {"compression one before the end", cat({sid, suites(2), compression, be(0, 1)}), false, {0x1301}, ""},
        {"compression one past the end", cat({sid, suites(2), be(2, 1), be(0, 1)}), false, {0x1301}, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Bytes rec = client_hello_record(row.tail);
        TlsRecordView view;
        if (row.taken) {
            EXPECT_TRUE(read_tls_record(rec.data(), rec.size(), view));
        }
        const NativeParsedPacket pkt = same_both_ways(parser, rec);
        EXPECT_EQ(pkt.tls.handshake_type, 1);
        EXPECT_EQ(pkt.tls.cipher_suites, row.suites);
        EXPECT_EQ(pkt.tls.sni, row.sni);
    }
}

// Supported-groups and signature-algorithms bodies of 0 to 4 bytes, alone
// and after a whole list of the same type: a body the definitions store
// nothing for keeps the earlier list, one they store replaces it.
TEST(TlsRecordDecode, SameResultOnBuiltCodeListLengths) {
    NativeParser parser(kProtocols);
    route_443_to_stream(parser);
    struct Row {
        Bytes body;
        bool stored;
        std::vector<int64_t> codes;
    };
    const Row rows[] = {
        {{}, false, {}},
        {{0x00}, false, {}},
        {{0x00, 0x00}, false, {}},
        {{0x00, 0x01}, false, {}},
        {{0x00, 0x02}, false, {}},
        {{0x00, 0x00, 0x1d}, false, {}},
        {{0x00, 0x01, 0x1d}, false, {}},
        {{0x00, 0x02, 0x1d}, true, {}},  // a count of 1 cut to nothing
        {{0x00, 0x00, 0x00, 0x1d}, false, {}},
        {{0x00, 0x01, 0x00, 0x1d}, false, {}},
        {{0x00, 0x02, 0x00, 0x1d}, true, {0x001d}},
    };
    const Bytes prefix = cat({be(0, 1), be(2, 2), be(0x1301, 2), be(1, 1), be(0, 1)});
    for (uint16_t type : {10, 13}) {
        const Bytes whole = extension(type, cat({be(4, 2), be(0x0017, 2), be(0x0018, 2)}));
        for (const Row& row : rows) {
            for (bool after_whole : {false, true}) {
                ::testing::Message what;
                what << "type " << type << ", body of " << row.body.size() << " bytes";
                if (row.body.size() >= 2) what << " announcing " << load_be16(row.body.data());
                SCOPED_TRACE(what << (after_whole ? ", after a whole list" : ""));
                const Bytes one = extension(type, row.body);
                const Bytes rec =
                    client_hello_record(cat({prefix, extension_list(after_whole ? cat({whole, one}) : one)}));
                TlsRecordView view;
                EXPECT_TRUE(read_tls_record(rec.data(), rec.size(), view));
                const NativeParsedPacket pkt = same_both_ways(parser, rec);
                const std::vector<int64_t> want =
                    row.stored || !after_whole ? row.codes : std::vector<int64_t>{0x0017, 0x0018};
                EXPECT_EQ(type == 10 ? pkt.tls.supported_groups : pkt.tls.signature_algorithms, want);
                EXPECT_TRUE((type == 10 ? pkt.tls.signature_algorithms : pkt.tls.supported_groups).empty());
            }
        }
    }
}

}  // namespace
}  // namespace corvilan
