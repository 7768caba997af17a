// Shared helpers of the libFuzzer harnesses in this directory.
//
// Build:  tests/fuzz/build.sh            (clang++ -fsanitize=fuzzer,address,undefined; out: /tmp/fuzz/bin)
// Seeds:  tests/fuzz/build.sh seeds      (frames and files taken from tests/data/captures into /tmp/fuzz/corpus)
// Run:    /tmp/fuzz/bin/fuzz_<target> /tmp/fuzz/corpus/<target> -max_total_time=180 -rss_limit_mb=2048 -timeout=5
// Replay: /tmp/fuzz/bin/fuzz_<target> <crash file>
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/native_parser.h"

namespace corvilan::fuzz {

inline std::string source_dir() {
    const char* env = std::getenv("CORVILAN_SOURCE_DIR");
    return env ? env : CORVILAN_SOURCE_DIR;
}

// The shipped definitions, loaded once per process.
inline const NativeParser& shipped_parser() {
    static const NativeParser* parser = new NativeParser(source_dir() + "/python/corvilan/protocols");
    return *parser;
}

// A harness that cannot set itself up stops the run: skipping every input
// silently would report a clean run that tested nothing.
[[noreturn]] inline void die(const std::string& what) {
    std::fprintf(stderr, "fuzz harness: %s\n", what.c_str());
    std::abort();
}

// This process's own scratch directory, made once under $TMPDIR (or /tmp)
// and removed at exit with the files named by scratch_file.
inline const std::string& scratch_dir() {
    static const std::string dir = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvilan-fuzz-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) die("cannot make a scratch directory from " + tmpl);
        return std::string(buf.data());
    }();
    return dir;
}

inline std::vector<std::string>& scratch_files() {
    static std::vector<std::string> files;
    return files;
}

inline void remove_scratch() {
    for (const std::string& f : scratch_files()) ::unlink(f.c_str());
    ::rmdir(scratch_dir().c_str());
}

// The path of `name` in the scratch directory, removed at exit.
inline std::string scratch_file(const std::string& name) {
    // Both statics exist before the exit handler is registered, so they are
    // destroyed after it runs.
    const std::string& dir = scratch_dir();
    scratch_files();
    static const bool registered = (std::atexit(remove_scratch), true);
    (void)registered;
    const std::string path = dir + "/" + name;
    scratch_files().push_back(path);
    return path;
}

// Writes the n bytes at p to path, whole, or stops the run.
inline void write_file(const std::string& path, const uint8_t* p, size_t n) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) die("cannot open " + path + " for writing");
    const bool ok = (n == 0 || std::fwrite(p, 1, n, f) == n);
    if (std::fclose(f) != 0 || !ok) die("cannot write " + path);
}

// An exact-size heap copy, so ASan sees one byte read past the end.
inline std::unique_ptr<uint8_t[]> exact_copy(const uint8_t* data, size_t size) {
    std::unique_ptr<uint8_t[]> buf(new uint8_t[size ? size : 1]);
    for (size_t i = 0; i < size; ++i) buf[i] = data[i];
    return buf;
}

}  // namespace corvilan::fuzz
