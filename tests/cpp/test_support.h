// Small helpers shared by the C++ tests: hex fixtures, scratch directories
// and the capture files of a directory.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace corvilan::test_support {

// Hex digits, any other character ignored: "45 00 | 00 1c".
inline std::vector<uint8_t> unhex(const std::string& text) {
    std::vector<uint8_t> out;
    int hi = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

// A temporary directory, removed with its files.
class ScratchDir {
public:
    explicit ScratchDir(const char* prefix = "corvilan_test") {
        std::string tmpl = std::string("/tmp/") + prefix + "_XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        const char* d = mkdtemp(buf.data());
        dir_ = d ? d : "";
    }
    ~ScratchDir() {
        if (DIR* d = opendir(dir_.c_str())) {
            while (const dirent* e = readdir(d)) {
                const std::string n = e->d_name;
                if (n != "." && n != "..") unlink((dir_ + "/" + n).c_str());
            }
            closedir(d);
        }
        rmdir(dir_.c_str());
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& dir() const { return dir_; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    std::string write(const std::string& name, const std::string& text) const {
        std::ofstream f(path(name), std::ios::binary);
        f << text;
        return path(name);
    }

private:
    std::string dir_;
};

// The .pcap and .pcapng files of `dir`, sorted by name (none when it cannot
// be read).
inline std::vector<std::string> capture_paths(const std::string& dir) {
    auto ends_with = [](const std::string& s, const char* tail) {
        const std::string t = tail;
        return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
    };
    std::vector<std::string> paths;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (ends_with(n, ".pcap") || ends_with(n, ".pcapng")) paths.push_back(dir + "/" + n);
        }
        closedir(d);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

}  // namespace corvilan::test_support
