// FlowBuffer framing and consumption, through a parser whose link-type table
// routes 65535 to a four-field record definition written here.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/native_parser.h"
#include "flows/flow_buffer.h"
#include "test_support.h"

namespace corvilan::flows {
namespace {

using test_support::ScratchDir;
using test_support::unhex;

// The fixture builds one parser for the whole suite from a scratch directory. Link type 65535
// there maps to "rec", which has four fixed fields totalling 5 bytes: type, version and length.
// That is the shape of a TLS record header.
class FlowBufferTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new ScratchDir("flow_buffer");
        dir_->write("link_types.yaml", "link_types:\n  65535: rec\n");
        dir_->write("rec.yaml",
                    "name: rec\n"
                    "fields:\n"
                    "  - {name: content_type, type: fixed, size: 1}\n"
                    "  - {name: version, type: fixed, size: 2}\n"
                    "  - {name: length, type: fixed, size: 2}\n");
        parser_ = new NativeParser(dir_->dir());
        // bare maps only link type 1 and gives rec no fields. The local directory is destroyed
        // when SetUpTestSuite returns, while dir_ is kept until TearDownTestSuite.
        ScratchDir bare("flow_buffer_bare");
        bare.write("link_types.yaml", "link_types:\n  1: rec\n");
        bare.write("rec.yaml", "name: rec\n");
        bare_parser_ = new NativeParser(bare.dir());
    }
    // Deletes in the reverse order of creation, so parser_ goes before the dir_ it was built from.
    static void TearDownTestSuite() {
        delete bare_parser_;
        delete parser_;
        delete dir_;
    }

    static void append(FlowBuffer& b, const std::vector<uint8_t>& bytes) { b.append(bytes.data(), bytes.size()); }

    // try_parse_app without Python: frame, walk, consume when the walk found a layer.
    static bool parse_one(FlowBuffer& b, const NativeParser& p, const std::string& protocol) {
        // A frame length of 0 means no whole frame is unread yet. Returning here leaves
        // read_offset untouched so the bytes can be completed later.
        const size_t frame = b.frame_length(protocol);
        if (frame == 0) return false;
        if (b.parse_unread(p, protocol).empty()) return false;
        // Consumes only the frame length, not everything parse_unread saw, so a second record
        // stays unread.
        b.consume(frame);
        return true;
    }

    static ScratchDir* dir_;
    static NativeParser* parser_;
    static NativeParser* bare_parser_;
};

ScratchDir* FlowBufferTest::dir_ = nullptr;
NativeParser* FlowBufferTest::parser_ = nullptr;
NativeParser* FlowBufferTest::bare_parser_ = nullptr;

// Builds a 5-byte header (type, 3, 3, then the big-endian body length) followed by a body of 0xAB
// bytes. For example, record(23, 100) is 105 bytes with length bytes 00 64.
std::vector<uint8_t> record(uint8_t type, size_t body) {
    std::vector<uint8_t> r = {type, 3, 3, static_cast<uint8_t>(body >> 8), static_cast<uint8_t>(body)};
    r.resize(5 + body, 0xAB);
    return r;
}

// Keeps the first n bytes of a copy, to build records whose header promises more body than is
// present.
std::vector<uint8_t> prefix(std::vector<uint8_t> bytes, size_t n) {
    bytes.resize(n);
    return bytes;
}

// chunks are appended in order. parsed is parse_one's result, and available_after is the count of
// unread bytes left.
struct Case {
    const char* name;
    std::string protocol;
    std::vector<std::vector<uint8_t>> chunks;
    bool parsed;
    size_t available_after;
};

TEST_F(FlowBufferTest, FramingCases) {
    // A 15-byte record followed by a 35-byte one, 50 bytes in all. Consuming the first frame
    // leaves 35.
    const auto two = [] {
        std::vector<uint8_t> r = record(22, 10);
        const std::vector<uint8_t> second = record(23, 30);
        r.insert(r.end(), second.begin(), second.end());
        return r;
    }();
    // "four header bytes" stays unparsed because a header needs 5. In "header announces 100", 55
    // of 105 bytes are present. For "http", the frame is every unread byte, so even one byte
    // parses and is consumed.
    const Case cases[] = {
        {"fresh buffer", "tls_record", {}, false, 0},
        {"four header bytes", "tls_record", {unhex("16 03 03 00")}, false, 4},
        {"header announces 100, 50 there", "tls_record", {prefix(record(23, 100), 55)}, false, 55},
        {"exactly one record", "tls_record", {record(23, 100)}, true, 0},
        {"empty record body", "tls_record", {record(21, 0)}, true, 0},
        {"two records consume the first", "tls_record", {two}, true, 35},
        {"header split over chunks", "tls_record", {unhex("17 03"), unhex("03 00 02 aa bb")}, true, 0},
        {"other protocol takes everything", "http", {two}, true, 0},
        {"other protocol, one byte", "http", {unhex("47")}, true, 0},
    };
    for (const Case& c : cases) {
        FlowBuffer b;
        for (const auto& chunk : c.chunks) append(b, chunk);
        EXPECT_EQ(parse_one(b, *parser_, c.protocol), c.parsed) << c.name;
        EXPECT_EQ(b.available(), c.available_after) << c.name;
    }
}

TEST_F(FlowBufferTest, IncompleteRecordCompletesLater) {
    FlowBuffer b;
    const std::vector<uint8_t> r = record(23, 100);
    // Appends only the first 55 bytes, so the header promises a body that is not all there yet.
    b.append(r.data(), 55);
    EXPECT_FALSE(parse_one(b, *parser_, "tls_record"));
    EXPECT_EQ(b.read_offset(), 0u);
    b.append(r.data() + 55, r.size() - 55);
    EXPECT_TRUE(parse_one(b, *parser_, "tls_record"));
    // After the rest arrives, the same call succeeds and read_offset jumps to 105, the whole
    // record.
    EXPECT_EQ(b.read_offset(), r.size());
    // Consumed bytes stay stored until clear().
    EXPECT_EQ(b.data().size(), r.size());
    EXPECT_EQ(b.available(), 0u);
}

TEST_F(FlowBufferTest, WalkSeesEveryUnreadByteAndConsumesOneRecord) {
    FlowBuffer b;
    append(b, record(22, 10));
    append(b, record(23, 30));
    // parse_unread starts at read_offset and sees both records. The first entry comes from the
    // first record's header, whose length is 10.
    const LayerDict d = b.parse_unread(*parser_, "tls_record");
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(d.entries().front().key, "rec");
    EXPECT_EQ(field_value_to_int64(d.entries().front().fields.at("length")), 10);
    b.consume(b.frame_length("tls_record"));
    EXPECT_EQ(b.available(), 35u);
    // After 15 bytes are consumed, the walk starts at the second record, whose type is 23.
    const LayerDict second = b.parse_unread(*parser_, "tls_record");
    EXPECT_EQ(field_value_to_int64(second.entries().front().fields.at("content_type")), 23);
}

TEST_F(FlowBufferTest, NoLinkTypeEntryParsesNothing) {
    FlowBuffer b;
    append(b, record(23, 4));
    // The bare parser has no entry for "tls_record", so it returns nothing. parse_one then fails
    // for both protocols and all 9 bytes (5 + 4) stay unread.
    EXPECT_TRUE(b.parse_unread(*bare_parser_, "tls_record").empty());
    EXPECT_FALSE(parse_one(b, *bare_parser_, "tls_record"));
    EXPECT_FALSE(parse_one(b, *bare_parser_, "http"));
    EXPECT_EQ(b.available(), 9u);
}

TEST_F(FlowBufferTest, ClearStartsANewStream) {
    FlowBuffer b;
    append(b, record(23, 4));
    ASSERT_TRUE(parse_one(b, *parser_, "tls_record"));
    append(b, unhex("17 03"));
    // clear drops the stored bytes, including the partial header "17 03", and resets read_offset.
    // The 7-byte record(21, 2) is then parsed from a clean start.
    b.clear();
    EXPECT_EQ(b.available(), 0u);
    EXPECT_EQ(b.read_offset(), 0u);
    EXPECT_TRUE(b.data().empty());
    append(b, record(21, 2));
    EXPECT_EQ(b.available(), 7u);
    EXPECT_TRUE(parse_one(b, *parser_, "tls_record"));
}

TEST_F(FlowBufferTest, ConsumeStopsAtTheEnd) {
    FlowBuffer b;
    append(b, unhex("01 02 03"));
    // Consuming past the end stops at the 3 stored bytes. With nothing unread, frame_length
    // returns 0 even for "http".
    b.consume(10);
    EXPECT_EQ(b.available(), 0u);
    EXPECT_EQ(b.read_offset(), 3u);
    EXPECT_EQ(b.frame_length("http"), 0u);
}

}  // namespace
}  // namespace corvilan::flows
