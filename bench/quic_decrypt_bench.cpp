// Microseconds per client Initial: the RFC 9001 A.2 packet through
// quic_decrypt_client_initial and through the "quic" fast parser, with the
// heap allocations each makes (the decryption should make one: its plaintext).
//
//   cmake -S . -B build/bench -G Ninja -DCORVILAN_BUILD_BENCH=ON && cmake --build build/bench
//   build/bench/bench/quic_decrypt_bench [iterations] [--tsv]
// --tsv prints one "name<TAB>us<TAB>allocations" line per loop instead, for
// bench/run_bench.py.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "tls_quic/quic.h"

namespace {

// Counts every call to the replaced global operator new below. run reads it before and after its
// timed loop, so the difference divided by the iteration count gives allocations per call.
std::atomic<unsigned long> g_allocations{0};

// Reads the hex vector from the source tree, skipping empty lines and lines that start with '#'. A
// file that cannot be opened yields an empty vector, which main rejects through its check for
// exactly 1200 bytes.
std::vector<uint8_t> load_packet() {
    std::ifstream in(std::string(CORVILAN_SOURCE_DIR) + "/tests/data/quic/rfc9001_a2_client_initial.txt");
    std::string line, hex;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#') hex += line;
    std::vector<uint8_t> out;
    int hi = -1;
    // Pairs digits into bytes: hi holds the first digit until the second arrives, so "1f" becomes
    // 0x1f. Other characters, such as spaces, are skipped without breaking a pair.
    for (char c : hex) {
        int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
        if (v < 0) continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

bool g_tsv = false;

template <class F>
void run(const char* name, long iterations, F&& f) {
    // The untimed calls keep first-call costs out of the timing, and because before is read after
    // them, their allocations stay out of the count too.
    for (int i = 0; i < 100; ++i) f();  // warm-up
    const unsigned long before = g_allocations.load();
    const auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < iterations; ++i) f();
    const auto t1 = std::chrono::steady_clock::now();
    // Both figures are per call: 20000 calls taking 0.5 s give 25 us, and 20000 allocations over
    // those calls give 1.00.
    const double us = std::chrono::duration<double, std::micro>(t1 - t0).count() / static_cast<double>(iterations);
    const double allocs = static_cast<double>(g_allocations.load() - before) / static_cast<double>(iterations);
    if (g_tsv)
        std::printf("%s\t%.4f\t%.4f\n", name, us, allocs);
    else
        std::printf("%-28s %10.2f us/packet %8.2f allocations/packet\n", name, us, allocs);
}

}  // namespace

// Replacing the global allocation function counts allocations from anywhere in the process. A
// zero-byte request asks malloc for one byte so a usable pointer comes back, and failure throws as
// the standard operator does.
void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Both delete forms must release through std::free, because the operator new above allocates with
// malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
    long iterations = 20000;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--tsv")
            g_tsv = true;
        else
            iterations = std::atol(argv[i]);
    }
    // atol gives 0 for text that is not a number, so a bad argument ends here, as does a negative
    // count.
    if (iterations <= 0) {
        std::fprintf(stderr, "usage: %s [iterations] [--tsv]\n", argv[0]);
        return 2;
    }
    const std::vector<uint8_t> packet = load_packet();
    // Checks the input once before any timing, so neither loop measures a missing file or a failed
    // decryption.
    if (packet.size() != 1200 || !corvilan::quic_decrypt_client_initial(packet.data(), packet.size()).success) {
        std::fprintf(stderr, "RFC 9001 A.2 packet missing or not decrypting\n");
        return 1;
    }
    if (!g_tsv) std::printf("RFC 9001 A.2 client Initial, %zu bytes, %ld iterations\n", packet.size(), iterations);
    // Each result is added into a volatile, so the calls cannot be dropped as unused.
    volatile size_t sink = 0;
    run("quic_decrypt_client_initial", iterations, [&] {
        sink = sink + corvilan::quic_decrypt_client_initial(packet.data(), packet.size()).plaintext.size();
    });
    run("fast_parse_quic", iterations, [&] {
        // A fresh record each iteration, so its construction and any allocations of its members
        // count in this loop's figures.
        corvilan::NativeParsedPacket pkt;
        sink = sink + corvilan::fast_parse_quic(nullptr, packet.data(), packet.size(),
                                                static_cast<int64_t>(packet.size()), pkt).header_len;
    });
    return 0;
}
