// The raw test against the dictionary test over the engine's native layer
// dictionary, on every frame of the real captures. The Python tests do the
// same over parse_packet's Python dict, with the same named exceptions.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "capture/pcap_reader.h"
#include "engine/engine.h"
#include "engine/native_parser.h"
#include "filter/filter.h"
#include "test_support.h"

namespace corvilan::filter {
namespace {

// Raw-capable filters, shared with the Python capture test: one per line,
// "#" starts a comment line.
std::vector<std::string> capture_filters() {
    std::ifstream in(std::string(CORVILAN_SOURCE_DIR) + "/tests/data/filter/capture_filters.txt");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
        if (line.find_first_not_of(" \t") != std::string::npos && line[0] != '#') out.push_back(line);
    }
    return out;
}

// The captures and those of its public folder.
std::vector<std::string> capture_files(const std::string& dir) {
    std::vector<std::string> out = test_support::capture_paths(dir);
    for (const std::string& p : test_support::capture_paths(dir + "/public")) out.push_back(p);
    std::sort(out.begin(), out.end());
    return out;
}

bool port_words(const std::string& text) {
    return text.find("port") != std::string::npos || text.find("dhcp") != std::string::npos ||
           text.find("vxlan") != std::string::npos;
}

// Why the two tests may answer otherwise on this frame; null when they must agree.
const char* dictionary_differs(const LayerDict& layers, const std::string& text) {
    const LayerDictLookup d(layers);
    if ((d.has_layer("vxlan") || d.has_layer("gre")) && text != "vxlan" && text != "gre" && text != "not vxlan") {
        return "tunnel: raw reads the outer header, the dictionary the inner";
    }
    if (d.get_int("ipv4", "fragment_offset") > 0 && port_words(text)) {
        return "later IPv4 fragment: raw reads its first bytes as ports";
    }
    for (const char* ext : {"ipv6_hop_by_hop", "ipv6_routing", "ipv6_fragment", "ipv6_destination_options",
                            "ipv6_authentication"}) {
        if (d.has_layer(ext) && port_words(text)) {
            return "IPv6 extension header: raw reads the fixed header's next header only";
        }
    }
    return nullptr;
}

TEST(FilterCaptures, RawTestAgreesWithNativeDictionaryTest) {
    const std::vector<std::string> files = capture_files(CORVILAN_SHARED_CAPTURES);
    ASSERT_FALSE(files.empty()) << "no captures in " << CORVILAN_SHARED_CAPTURES;
    NativeParser parser(std::string(CORVILAN_SOURCE_DIR) + "/python/corvilan/protocols");
    const std::vector<std::string> texts = capture_filters();
    ASSERT_GT(texts.size(), 40u);
    std::vector<std::unique_ptr<NativeFilter>> filters;
    for (const std::string& text : texts) filters.push_back(std::make_unique<NativeFilter>(text));
    size_t frames = 0, compared = 0, failures = 0;
    for (const std::string& path : files) {
        NativePcapReader reader(path);
        reader.open();
        PcapRecord rec;
        for (size_t index = 1; reader.next(rec); ++index, ++frames) {
            const LayerDict layers = parser.parse_packet(rec.data, rec.caplen, rec.link_type, false);
            for (size_t i = 0; i < filters.size(); ++i) {
                if (dictionary_differs(layers, texts[i])) continue;
                ++compared;
                const bool raw = filters[i]->matches_raw(rec.data, rec.caplen, rec.link_type);
                const bool dict = filters[i]->matches(layers);
                if (raw != dict && ++failures <= 20) {
                    ADD_FAILURE() << path << " frame " << index << " '" << texts[i] << "': raw " << raw
                                  << ", dict " << dict;
                }
            }
        }
    }
    EXPECT_GT(frames, 3000u);
    EXPECT_GT(compared, frames * 30);
    EXPECT_EQ(failures, 0u);
}

}  // namespace
}  // namespace corvilan::filter
