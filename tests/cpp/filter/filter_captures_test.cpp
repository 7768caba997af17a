// The raw test against the dictionary test over the engine's native layer
// dictionary, on every frame of the real captures. The Python tests do the
// same over parse_packet's Python dict, with the same named exceptions.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "capture/pcap_reader.h"
#include "engine/engine.h"
#include "engine/native_parser.h"
#include "filter/filter.h"

namespace corvilan::filter {
namespace {

const char* const kFilters[] = {
    "tcp", "udp", "icmp", "icmpv6", "arp", "ip", "ipv6",
    "host 127.0.0.1", "host ::1", "host 10.77.0.1", "host 10.78.0.2", "host fe80::a896:52ff:fec0:6646",
    "src 127.0.0.1", "dst 10.77.0.54", "src ::1", "dst ff02::1:2",
    "port 53", "port 443", "port 8080", "src port 443", "dst port 53", "src port 67", "dst port 547",
    "dhcp", "dhcpv6", "vxlan", "gre",
    "not tcp", "not ip", "not arp", "not dhcp", "not vxlan", "not host 127.0.0.1", "not port 53",
    "tcp and port 443", "tcp or udp and port 53", "not (tcp or udp)", "ip and not port 53",
    "(ipv6 and udp) or icmp", "not (dhcp or dhcpv6) and udp", "arp or icmpv6 or dhcp",
};

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::vector<std::string> capture_files(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "public") {
            for (const std::string& sub : capture_files(dir + "/public")) out.push_back(sub);
        } else if (ends_with(name, ".pcap") || ends_with(name, ".pcapng")) {
            out.push_back(dir + "/" + name);
        }
    }
    closedir(d);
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
    std::vector<std::unique_ptr<NativeFilter>> filters;
    for (const char* text : kFilters) filters.push_back(std::make_unique<NativeFilter>(text));
    size_t frames = 0, compared = 0, failures = 0;
    for (const std::string& path : files) {
        NativePcapReader reader(path);
        reader.open();
        PcapRecord rec;
        for (size_t index = 1; reader.next(rec); ++index, ++frames) {
            const LayerDict layers = parser.parse_packet(rec.data, rec.caplen, rec.link_type, false);
            for (size_t i = 0; i < filters.size(); ++i) {
                if (dictionary_differs(layers, kFilters[i])) continue;
                ++compared;
                const bool raw = filters[i]->matches_raw(rec.data, rec.caplen, rec.link_type);
                const bool dict = filters[i]->matches(layers);
                if (raw != dict && ++failures <= 20) {
                    ADD_FAILURE() << path << " frame " << index << " '" << kFilters[i] << "': raw " << raw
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
