// Native face of the capture reader: record views into the mapping, reader
// state across open, failed open and close, and the record walk of the real
// captures checked against the files' own layout.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/pcap_reader.h"

using namespace corvilan;

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kCaptures = std::string(CORVILAN_SOURCE_DIR) + "/tests/data/captures/";

Bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string write_temp(const Bytes& b, const std::string& name) {
    // Other test processes may run at the same time: one name per process.
    std::string path = testing::TempDir() + "corvilan_pcap_reader_" + std::to_string(::getpid()) + "_" + name;
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return path;
}

// Appends fields in one byte order.
struct Writer {
    bool be = false;
    Bytes out;
    Writer& u16(uint32_t v) {
        if (be) {
            out.push_back(uint8_t(v >> 8));
            out.push_back(uint8_t(v));
        } else {
            out.push_back(uint8_t(v));
            out.push_back(uint8_t(v >> 8));
        }
        return *this;
    }
    Writer& u32(uint32_t v) {
        if (be) {
            u16(v >> 16);
            u16(v & 0xFFFF);
        } else {
            u16(v & 0xFFFF);
            u16(v >> 16);
        }
        return *this;
    }
    Writer& bytes(const Bytes& b) {
        out.insert(out.end(), b.begin(), b.end());
        return *this;
    }
    Writer& pcap_header(uint32_t magic, uint32_t link) {
        return u32(magic).u16(2).u16(4).u32(0).u32(0).u32(65535).u32(link);
    }
    Writer& pcap_record(uint32_t sec, uint32_t frac, const Bytes& data) {
        return u32(sec).u32(frac).u32(uint32_t(data.size())).u32(uint32_t(data.size())).bytes(data);
    }
    Writer& block(uint32_t type, const Bytes& body) {
        Bytes b = body;
        while (b.size() % 4) b.push_back(0);
        uint32_t total = uint32_t(12 + b.size());
        return u32(type).u32(total).bytes(b).u32(total);
    }
    Bytes body_shb() const {
        Writer w{be, {}};
        w.u32(0x1A2B3C4D).u16(1).u16(0).u32(0xFFFFFFFF).u32(0xFFFFFFFF);
        return w.out;
    }
    Bytes body_idb(uint16_t link, int tsresol = -1) const {
        Writer w{be, {}};
        w.u16(link).u16(0).u32(0);
        if (tsresol >= 0) w.u16(9).u16(1).bytes({uint8_t(tsresol), 0, 0, 0}).u16(0).u16(0);
        return w.out;
    }
    Bytes body_epb(uint32_t iface, uint64_t ts, const Bytes& data) const {
        Writer w{be, {}};
        w.u32(iface).u32(uint32_t(ts >> 32)).u32(uint32_t(ts)).u32(uint32_t(data.size()))
            .u32(uint32_t(data.size())).bytes(data);
        return w.out;
    }
};

std::vector<PcapRecord> read_all(NativePcapReader& r) {
    std::vector<PcapRecord> out;
    PcapRecord rec;
    while (r.next(rec)) out.push_back(rec);
    return out;
}

const Bytes kFrameA = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
const Bytes kFrameB = {0xAA, 0xBB, 0xCC};

}  // namespace

TEST(PcapReader, ConstructionTouchesNothing) {
    NativePcapReader r("/nonexistent/capture.pcap");
    EXPECT_EQ(r.path(), "/nonexistent/capture.pcap");
    EXPECT_FALSE(r.is_opened());
    EXPECT_EQ(r.data(), nullptr);
    EXPECT_EQ(r.size(), 0u);
    EXPECT_EQ(r.pos(), 0u);
    EXPECT_EQ(r.format(), PcapFormat::kPcap);
    EXPECT_FALSE(r.is_swapped());
    EXPECT_EQ(r.link_type(), 0u);
    EXPECT_TRUE(r.interface_link_types().empty());
    PcapRecord rec;
    try {
        r.next(rec);
        FAIL() << "next on a closed reader";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Reader not opened");
    }
    r.close();  // closing a closed reader does nothing
}

TEST(PcapReader, RecordViewsPointIntoTheMapping) {
    Writer w;
    w.pcap_header(0xA1B2C3D4, 1).pcap_record(10, 20, kFrameA).pcap_record(11, 0, kFrameB);
    NativePcapReader r(write_temp(w.out, "views.pcap"));
    r.open();
    EXPECT_EQ(r.size(), w.out.size());
    EXPECT_EQ(r.pos(), 24u);
    PcapRecord rec;
    ASSERT_TRUE(r.next(rec));
    EXPECT_EQ(rec.data, r.data() + 24 + 16);
    EXPECT_EQ(Bytes(rec.data, rec.data + rec.caplen), kFrameA);
    EXPECT_DOUBLE_EQ(rec.timestamp, 10.00002);
    ASSERT_TRUE(r.next(rec));
    EXPECT_EQ(rec.data, r.data() + 24 + 16 + kFrameA.size() + 16);
    EXPECT_EQ(r.pos(), w.out.size());
    EXPECT_FALSE(r.next(rec));
    EXPECT_FALSE(r.next(rec));
}

TEST(PcapReader, FormatAndByteOrderPerMagic) {
    struct Case {
        uint32_t magic;
        bool be;
        PcapFormat format;
        double ts;
    };
    for (const Case& c : {Case{0xA1B2C3D4, false, PcapFormat::kPcap, 1.5},
                          Case{0xA1B2C3D4, true, PcapFormat::kPcap, 1.5},
                          Case{0xA1B23C4D, false, PcapFormat::kPcapNs, 1.0005},
                          Case{0xA1B23C4D, true, PcapFormat::kPcapNs, 1.0005}}) {
        Writer w{c.be, {}};
        w.pcap_header(c.magic, 0x00010071).pcap_record(1, 500000, kFrameA);
        NativePcapReader r(write_temp(w.out, "magic.pcap"));
        r.open();
        EXPECT_EQ(r.format(), c.format);
        EXPECT_EQ(r.is_swapped(), c.be);
        EXPECT_EQ(r.link_type(), 0x00010071u);
        auto recs = read_all(r);
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_DOUBLE_EQ(recs[0].timestamp, c.ts);
        EXPECT_EQ(recs[0].link_type, 0x00010071u);
        r.close();
        // Close keeps what the header said.
        EXPECT_EQ(r.format(), c.format);
        EXPECT_EQ(r.is_swapped(), c.be);
        EXPECT_EQ(r.link_type(), 0x00010071u);
        EXPECT_EQ(r.size(), 0u);
        EXPECT_EQ(r.pos(), 0u);
        EXPECT_EQ(r.data(), nullptr);
    }
}

TEST(PcapReader, PcapngBothByteOrdersAndPosition) {
    for (bool be : {false, true}) {
        Writer w{be, {}};
        w.block(0x0A0D0D0A, w.body_shb())
            .block(1, w.body_idb(113, 9))
            .block(1, w.body_idb(1));
        const size_t first_packet = w.out.size();
        w.block(6, w.body_epb(1, 3000000, kFrameA)).block(6, w.body_epb(0, 1500000000, kFrameB));
        NativePcapReader r(write_temp(w.out, "both.pcapng"));
        r.open();
        EXPECT_EQ(r.format(), PcapFormat::kPcapng);
        EXPECT_EQ(r.is_swapped(), be);
        EXPECT_EQ(r.pos(), first_packet);
        EXPECT_EQ(r.link_type(), 113u);
        EXPECT_EQ(r.interface_link_types(), (std::vector<uint32_t>{113, 1}));
        auto recs = read_all(r);
        ASSERT_EQ(recs.size(), 2u);
        EXPECT_EQ(recs[0].link_type, 1u);
        EXPECT_DOUBLE_EQ(recs[0].timestamp, 3.0);  // no if_tsresol: microseconds
        EXPECT_EQ(recs[0].data, r.data() + first_packet + 28);
        EXPECT_EQ(recs[1].link_type, 113u);
        EXPECT_DOUBLE_EQ(recs[1].timestamp, 1.5);  // if_tsresol 9: nanoseconds
        EXPECT_EQ(Bytes(recs[1].data, recs[1].data + recs[1].caplen), kFrameB);

        // Reopening reads the same interfaces, not a second copy of them.
        r.close();
        r.open();
        EXPECT_EQ(r.interface_link_types(), (std::vector<uint32_t>{113, 1}));
        EXPECT_EQ(read_all(r).size(), 2u);
    }
}

TEST(PcapReader, FailedOpenHoldsNothing) {
    Writer w;
    w.pcap_header(0xA1B23C4D, 1);
    w.out.resize(23);
    const std::string path = write_temp(w.out, "short.pcap");
    NativePcapReader r(path);
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            r.open();
            FAIL() << "a 23-byte header opened";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Invalid pcap-ns header: " + path);
        }
        EXPECT_FALSE(r.is_opened());
        EXPECT_EQ(r.data(), nullptr);
        EXPECT_EQ(r.size(), 0u);
        EXPECT_EQ(r.pos(), 0u);
        // The format and byte order found before the check stay.
        EXPECT_EQ(r.format(), PcapFormat::kPcapNs);
    }
    PcapRecord rec;
    EXPECT_THROW(r.next(rec), std::runtime_error);
}

// Paths are taken whole, and only a regular file is mapped (a FIFO without
// a writer would block the open; the Python tests run that case in a child).
TEST(PcapReader, RefusedPathsHoldNothing) {
    Writer w;
    w.pcap_header(0xA1B2C3D4, 1).pcap_record(1, 0, kFrameA);
    const std::string file = write_temp(w.out, "whole.pcap");
    const std::string dir = testing::TempDir();
    struct Case {
        std::string path;
        std::string message;
    } cases[] = {
        {file + std::string("\0zzz", 4), "Cannot open file: " + file + "\\x00zzz"},
        {dir, "Cannot open file: " + dir},
        {"/dev/null", "Cannot open file: /dev/null"},
        {"/nonexistent/\xff.pcap", "Cannot open file: /nonexistent/\\xff.pcap"},
    };
    for (const auto& c : cases) {
        NativePcapReader r(c.path);
        try {
            r.open();
            ADD_FAILURE() << "opened " << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_FALSE(r.is_opened());
        EXPECT_EQ(r.data(), nullptr);
    }
    NativePcapReader whole(file);
    whole.open();
    EXPECT_EQ(read_all(whole).size(), 1u);
}

// The pages behind the cursor are given back while reading; a record view
// handed out before still reads its own bytes (they come back from the file).
TEST(PcapReader, ViewsBehindTheCursorStillRead) {
    constexpr size_t kRecord = 60000, kCount = 1800;  // about 108 MB, past three release steps
    Writer w;
    w.pcap_header(0xA1B2C3D4, 1);
    w.out.reserve(24 + kCount * (16 + kRecord));
    Bytes frame(kRecord);
    for (size_t i = 0; i < kCount; ++i) {
        for (size_t j = 0; j < kRecord; j += 997) frame[j] = static_cast<uint8_t>(i * 31 + j);
        w.pcap_record(static_cast<uint32_t>(i), 0, frame);
    }
    const std::string path = write_temp(w.out, "large.pcap");
    w.out = Bytes();
    NativePcapReader r(path);
    r.open();
    const std::vector<PcapRecord> all = read_all(r);
    ASSERT_EQ(all.size(), kCount);
    for (size_t i = 0; i < kCount; i += 7) {
        for (size_t j = 0; j < kRecord; j += 997)
            ASSERT_EQ(all[i].data[j], static_cast<uint8_t>(i * 31 + j)) << i << " " << j;
    }
    r.close();
    ::unlink(path.c_str());
}

TEST(PcapReader, CutRecordEndsForGood) {
    // The cut record's bytes hold what looks like a complete record header.
    Writer w;
    w.pcap_header(0xA1B2C3D4, 1).pcap_record(1, 0, kFrameA);
    w.u32(2).u32(0).u32(500).u32(500);
    w.u32(3).u32(0).u32(0).u32(0);
    NativePcapReader r(write_temp(w.out, "cut.pcap"));
    r.open();
    EXPECT_EQ(read_all(r).size(), 1u);
    PcapRecord rec;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(r.next(rec));
    r.close();
    r.open();
    EXPECT_EQ(read_all(r).size(), 1u);
}

TEST(PcapReader, OpenOnOpenedReaderKeepsPosition) {
    Writer w;
    w.pcap_header(0xA1B2C3D4, 1).pcap_record(1, 0, kFrameA).pcap_record(2, 0, kFrameB);
    NativePcapReader r(write_temp(w.out, "keep.pcap"));
    r.open();
    PcapRecord rec;
    ASSERT_TRUE(r.next(rec));
    const uint64_t pos = r.pos();
    r.open();
    EXPECT_EQ(r.pos(), pos);
    ASSERT_TRUE(r.next(rec));
    EXPECT_EQ(rec.timestamp, 2.0);
}

TEST(PcapReader, RealPcapCapturesTileTheFile) {
    // In a well-formed pcap file the records follow one another exactly:
    // 24 + sum(16 + caplen) is the file's size.
    for (const char* name : {"dhcp.pcap", "dns.pcap", "http-loss-head.pcap", "http6.pcap", "icmp.pcap",
                             "mixed-nano.pcap", "mixed-sll.pcap", "mixed-sll2.pcap", "nflog.pcap", "quic.pcap",
                             "sample.pcap", "tls12.pcap", "tls13.pcap", "vxlan.pcap"}) {
        const Bytes file = read_file(kCaptures + name);
        NativePcapReader r(kCaptures + name);
        r.open();
        uint64_t end = 24;
        double last = 0;
        PcapRecord rec;
        while (r.next(rec)) {
            EXPECT_EQ(rec.data, r.data() + end + 16) << name;
            EXPECT_EQ(0, std::memcmp(rec.data, file.data() + end + 16, rec.caplen)) << name;
            EXPECT_LE(rec.caplen, rec.wirelen) << name;
            EXPECT_GE(rec.timestamp, last) << name;
            last = rec.timestamp;
            end += 16 + rec.caplen;
        }
        EXPECT_EQ(end, file.size()) << name;
    }
}

TEST(PcapReader, RealPcapngCaptureInterfacesAndNanoseconds) {
    NativePcapReader r(kCaptures + "mixed.pcapng");
    r.open();
    EXPECT_EQ(r.interface_link_types(), (std::vector<uint32_t>{1}));
    auto recs = read_all(r);
    ASSERT_EQ(recs.size(), 18u);
    // tshark: 1797358539.390903446 for the first packet.
    EXPECT_NEAR(recs[0].timestamp, 1797358539.390903446, 3e-7);
    EXPECT_EQ(recs[0].caplen, 95u);
}
