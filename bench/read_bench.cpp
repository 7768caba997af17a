// Packets per second over one capture, side by side:
//   1. a plain libpcap pcap_next_ex loop (the floor),
//   2. our reader walking every record,
//   3. our reader plus parse_packet_struct of every record.
// Loops 1 and 2 touch one byte per 64-byte cache line of each frame, so
// neither can skip the frame, and neither pays for summing every byte
// (which would slow the floor about 2.3 times and flatter every ratio).
// Every rate is printed as a ratio to the floor's packet rate; each loop's
// figure is the fastest of three passes in its process.
//
//   read_bench CAPTURE PROTOCOL_DIR [--tsv] [--libpcap-only | --loop NAME]
// --tsv prints one "name<TAB>packets<TAB>seconds<TAB>checksum" line per loop
// instead; --loop runs one loop alone (libpcap, reader, dissect or
// raw_filter) and prints its line, so bench/run_bench.py can give each loop
// a process of its own; --libpcap-only is --loop libpcap.
#include <pcap/pcap.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/pcap_reader.h"
#include "engine/native_parser.h"
#if __has_include("filter/filter.h")
#include "filter/filter.h"
#define CORVILAN_HAVE_FILTER 1
#endif

namespace {

using Clock = std::chrono::steady_clock;

struct Result {
    uint64_t packets = 0;
    uint64_t bytes = 0;
    uint64_t checksum = 0;
    double seconds = 0;
    double rate() const { return seconds > 0 ? packets / seconds : 0; }
};

constexpr uint32_t kCacheLine = 64;

// One byte per cache line: every line of the frame is brought in, as any
// reader of the frame would, at the cost of one load per line.
inline uint64_t touch(const uint8_t* p, uint32_t n) {
    uint64_t s = 0;
    for (uint32_t i = 0; i < n; i += kCacheLine) s += p[i];
    return s;
}

Result libpcap_loop(const char* path) {
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(path, err);
    if (!p) throw std::runtime_error(err);
    Result r;
    auto t0 = Clock::now();
    pcap_pkthdr* hdr;
    const u_char* data;
    while (pcap_next_ex(p, &hdr, &data) == 1) {
        r.packets++;
        r.bytes += hdr->caplen;
        r.checksum += touch(data, hdr->caplen);
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    pcap_close(p);
    return r;
}

Result reader_loop(const char* path) {
    corvilan::NativePcapReader reader(path);
    Result r;
    auto t0 = Clock::now();
    reader.open();
    corvilan::PcapRecord rec;
    while (reader.next(rec)) {
        r.packets++;
        r.bytes += rec.caplen;
        r.checksum += touch(rec.data, rec.caplen);
    }
    reader.close();
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return r;
}

Result dissect_loop(const char* path, const corvilan::NativeParser& parser) {
    corvilan::NativePcapReader reader(path);
    Result r;
    auto t0 = Clock::now();
    reader.open();
    corvilan::PcapRecord rec;
    while (reader.next(rec)) {
        corvilan::NativeParsedPacket pkt =
            parser.engine.parse_packet_struct(rec.data, rec.caplen, static_cast<int32_t>(rec.link_type), false, 0);
        r.packets++;
        r.bytes += rec.caplen;
        r.checksum += static_cast<uint64_t>(pkt.has_tcp) + static_cast<uint64_t>(pkt.app_len);
    }
    reader.close();
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return r;
}

#ifdef CORVILAN_HAVE_FILTER
constexpr const char* kRawFilter = "tcp and port 443";

// The read loop of loop 2 with the raw test in front, as the whole-file run
// applies it; counts the frames kept.
Result raw_filter_loop(const char* path, const corvilan::filter::NativeFilter& filter, uint64_t& kept) {
    corvilan::NativePcapReader reader(path);
    Result r;
    kept = 0;
    auto t0 = Clock::now();
    reader.open();
    corvilan::PcapRecord rec;
    corvilan::filter::RawPacketInfo info;
    while (reader.next(rec)) {
        r.packets++;
        r.bytes += rec.caplen;
        r.checksum += touch(rec.data, rec.caplen);
        info = corvilan::filter::RawPacketInfo{};
        corvilan::filter::extract_raw_packet_info(rec.data, rec.caplen, rec.link_type, info);
        kept += filter.root()->matches_raw(info);
    }
    reader.close();
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return r;
}

// The raw test alone: header summary plus the root's test, over frames
// already located, in nanoseconds per frame.
double raw_test_ns(const char* path, const corvilan::filter::NativeFilter& filter) {
    corvilan::NativePcapReader reader(path);
    reader.open();
    struct Frame {
        const uint8_t* data;
        uint32_t caplen;
        uint32_t link_type;
    };
    std::vector<Frame> frames;
    corvilan::PcapRecord rec;
    while (reader.next(rec)) frames.push_back({rec.data, rec.caplen, rec.link_type});
    uint64_t kept = 0;
    auto t0 = Clock::now();
    for (const Frame& f : frames) {
        corvilan::filter::RawPacketInfo info;
        corvilan::filter::extract_raw_packet_info(f.data, f.caplen, f.link_type, info);
        kept += filter.root()->matches_raw(info);
    }
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    reader.close();
    if (kept == frames.size() + 1) std::printf("impossible\n");  // keeps the loop
    return frames.empty() ? 0.0 : seconds * 1e9 / frames.size();
}
#endif

// The fastest of a few passes: the machine may be shared, and a short loop
// is easily disturbed.
constexpr int kPasses = 3;

template <class Loop>
Result fastest(Loop loop) {
    Result best = loop();
    for (int i = 1; i < kPasses; ++i) {
        Result r = loop();
        if (r.seconds < best.seconds) best = r;
    }
    return best;
}

struct Row {
    const char* name;
    const char* tsv_name;
    Result result;
};

void print_table(const std::vector<Row>& rows, const Result& floor) {
    std::printf("%-44s %10s %9s %12s %8s %9s\n", "loop", "packets", "seconds", "pkt/s", "MB/s", "x libpcap");
    for (const Row& row : rows) {
        const Result& r = row.result;
        std::printf("%-44s %10llu %9.3f %12.0f %8.1f %9.3f\n", row.name, static_cast<unsigned long long>(r.packets),
                    r.seconds, r.rate(), r.seconds > 0 ? r.bytes / r.seconds / 1e6 : 0.0,
                    floor.rate() > 0 ? r.rate() / floor.rate() : 0.0);
    }
}

void print_tsv(const char* name, const Result& r) {
    std::printf("%s\t%llu\t%.9f\t%llu\n", name, static_cast<unsigned long long>(r.packets), r.seconds,
                static_cast<unsigned long long>(r.checksum));
}

const char* const kLoops[] = {"libpcap", "reader", "dissect", "raw_filter"};

}  // namespace

int main(int argc, char** argv) {
    bool tsv = false, bad = argc < 3;
    std::string only;  // one loop alone; empty runs them all
    for (int i = 3; i < argc; ++i) {
        std::string flag = argv[i];
        if (flag == "--tsv") {
            tsv = true;
        } else if (flag == "--libpcap-only") {
            only = "libpcap";
        } else if (flag == "--loop" && i + 1 < argc) {
            only = argv[++i];
            bad |= std::find(std::begin(kLoops), std::end(kLoops), only) == std::end(kLoops);
        } else {
            bad = true;
        }
    }
    if (bad) {
        std::fprintf(stderr, "usage: %s CAPTURE PROTOCOL_DIR [--tsv] [--libpcap-only | --loop %s|%s|%s|%s]\n", argv[0],
                     kLoops[0], kLoops[1], kLoops[2], kLoops[3]);
        return 2;
    }
    tsv |= !only.empty();
    auto wanted = [&](const char* loop) { return only.empty() || only == loop; };
    try {
        // Warm the page cache so the first loop does not pay for disk reads.
        libpcap_loop(argv[1]);
        std::vector<Row> rows;
        std::vector<std::string> notes;
        Result floor, reader;
        if (wanted("libpcap")) {
            floor = fastest([&] { return libpcap_loop(argv[1]); });
            rows.push_back({"1 libpcap pcap_next_ex (one byte per line)", "libpcap", floor});
        }
        if (wanted("reader")) {
            reader = fastest([&] { return reader_loop(argv[1]); });
            rows.push_back({"2 reader next (one byte per line)", "reader", reader});
        }
        if (wanted("dissect")) {
            corvilan::NativeParser parser(argv[2]);
            Result dissect = fastest([&] { return dissect_loop(argv[1], parser); });
            rows.push_back({"3 reader + parse_packet_struct", "dissect", dissect});
        }
        if (wanted("raw_filter")) {
#ifdef CORVILAN_HAVE_FILTER
            corvilan::filter::NativeFilter filter(kRawFilter);
            uint64_t kept = 0;
            Result raw = fastest([&] { return raw_filter_loop(argv[1], filter, kept); });
            rows.push_back({"4 reader + raw test 'tcp and port 443'", "raw_filter", raw});
            double ns = raw_test_ns(argv[1], filter);
            char line[160];
            std::snprintf(line, sizeof line,
                          tsv ? "raw_test_ns\t%.3f\t%llu\t%llu"
                              : "raw test alone: %.1f ns per frame, "
                                "%llu of %llu frames kept",
                          ns, static_cast<unsigned long long>(kept), static_cast<unsigned long long>(raw.packets));
            notes.push_back(line);
#else
            notes.push_back(tsv ? "skip\tthe raw filter test is not built yet" : "raw filter: not built yet");
#endif
        }
        if (only.empty() && floor.checksum != reader.checksum)
            std::fprintf(stderr, "warning: byte sums differ between libpcap and the reader\n");
        if (tsv) {
            for (const Row& row : rows) print_tsv(row.tsv_name, row.result);
            for (const std::string& note : notes) std::printf("%s\n", note.c_str());
            return 0;
        }
        print_table(rows, floor);
        for (const std::string& note : notes) std::printf("%s\n", note.c_str());
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        std::printf("peak memory (max RSS): %.1f MB\n", ru.ru_maxrss / 1024.0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
    return 0;
}
