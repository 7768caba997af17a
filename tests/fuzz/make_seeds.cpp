// Writes the seed corpora under <out>/<target>/ from the real captures:
// capture files for the reader, frames (prefixed with their link-type pick)
// for the packet walk, network and transport payloads for the protocol walk
// and QUIC, and the shipped definitions for the loader; filter texts paired
// with frames for the filter, each flow's payloads (and QUIC CRYPTO
// fragments) for flow reassembly, and capture files with a run setting for
// the whole-file run, each TCP direction's payloads as chunks for the flow
// buffer. Run by build.sh seeds.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "capture/pcap_reader.h"
#include "engine/native_parser.h"

using namespace corvilan;
using Bytes = std::vector<uint8_t>;

static std::vector<std::string> list(const std::string& dir, const std::string& tail) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n.size() > tail.size() && n.find(tail) != std::string::npos) out.push_back(dir + "/" + n);
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

static Bytes slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

static void put(const std::string& dir, size_t& n, uint8_t prefix, bool with_prefix, const uint8_t* p, size_t len) {
    std::ofstream out(dir + "/seed-" + std::to_string(n++), std::ios::binary);
    if (with_prefix) out.put(static_cast<char>(prefix));
    out.write(reinterpret_cast<const char*>(p), static_cast<std::streamsize>(len));
}

// A filter text, its length first (u16 LE), before the link-type pick and
// flags of the filter harness: [pick][flags][len lo][len hi][text][frame].
static const char* const kFilterTexts[] = {
    "tcp", "udp and port 53", "host 192.168.1.1 or dst port 443", "not (arp or icmp)", "tls or http",
    "src host fe80::1 and not udp", "vxlan or gre or dhcp", "dns and (src port 53 or dst port 53)",
    "ipv6 and icmpv6", "ip and not tcp and not udp", "port 80 or port 8080 or port 443", "mpls or vlan or dhcpv6",
};

// One flow-reassembly record: header byte, then for a fragment its offset
// (u32 LE), then the length (u16 LE) and the bytes.
static void record(Bytes& out, bool from_server, bool fragment, uint64_t offset, const uint8_t* p, size_t len) {
    len = std::min<size_t>(len, 4000);
    out.push_back(static_cast<uint8_t>((from_server ? 1 : 0) | (fragment ? 2 : 0)));
    if (fragment)
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(offset >> (8 * i)));
    out.push_back(static_cast<uint8_t>(len));
    out.push_back(static_cast<uint8_t>(len >> 8));
    out.insert(out.end(), p, p + len);
}

static size_t index_of(const std::map<std::string, ProtocolDef>& m, const std::string& name) {
    return static_cast<size_t>(std::distance(m.begin(), m.find(name)));
}

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string src = argv[1], out = argv[2];
    NativeParser parser(src + "/python/corvilan/protocols");
    const auto& protos = parser.loader.protocols;
    const auto& lts = parser.loader.link_types;
    size_t n_reader = 0, n_packet = 0, n_proto = 0, n_quic = 0, n_yaml = 0, n_filter = 0, n_flow = 0, n_run = 0,
           n_buffer = 0, n_tls = 0;
    std::vector<std::string> caps = list(src + "/tests/data/captures", ".pcap");
    for (const std::string& cap : caps) {
        Bytes file = slurp(cap);
        // Big captures go in cut short: the reader needs only a few records.
        put(out + "/pcap_reader", n_reader, 0, false, file.data(), std::min<size_t>(file.size(), 16384));
        // The whole-file run: a few settings over the same cut file.
        for (uint8_t setting : {uint8_t{0x04}, uint8_t{0x1f}, uint8_t{0xc4}}) {
            Bytes run = {setting, static_cast<uint8_t>(n_run)};
            run.insert(run.end(), file.begin(), file.begin() + static_cast<long>(std::min<size_t>(file.size(), 16384)));
            put(out + "/process_file", n_run, 0, false, run.data(), run.size());
        }
        // Flow reassembly: the payloads of the first few TCP or UDP flows,
        // oriented by their first packet.
        struct FlowSeed {
            bool udp = false, tls_port = false;
            std::string client;
            int64_t client_port = 0;
            Bytes records;
            Bytes chunks[2];  // by direction: length (u16 LE) and bytes
            size_t packets = 0;
        };
        std::map<std::tuple<std::string, std::string, int64_t, int64_t, bool>, FlowSeed> flows;
        NativePcapReader reader(cap);
        reader.open();
        PcapRecord rec;
        for (int i = 0; i < 200 && reader.next(rec); ++i) {
            auto it = lts.find(static_cast<int32_t>(rec.link_type));
            const uint8_t pick = static_cast<uint8_t>(it == lts.end() ? lts.size() : std::distance(lts.begin(), it));
            Bytes framed = {pick, static_cast<uint8_t>(i & 15)};
            framed.insert(framed.end(), rec.data, rec.data + rec.caplen);
            put(out + "/engine_packet", n_packet, 0, false, framed.data(), framed.size());
            if (i < 24) {
                const std::string text = kFilterTexts[n_filter % (sizeof kFilterTexts / sizeof kFilterTexts[0])];
                Bytes f = {pick, static_cast<uint8_t>(i & 1), static_cast<uint8_t>(text.size()), 0};
                f.insert(f.end(), text.begin(), text.end());
                f.insert(f.end(), rec.data, rec.data + rec.caplen);
                put(out + "/filter", n_filter, 0, false, f.data(), f.size());
            }
            NativeParsedPacket pkt = parser.engine.parse_packet_struct(rec.data, rec.caplen,
                                                                       static_cast<int32_t>(rec.link_type), false, 0);
            if (pkt.has_ip && (pkt.has_tcp || pkt.has_udp)) {
                const int64_t sport = pkt.has_tcp ? pkt.tcp.sport : pkt.udp.sport;
                const int64_t dport = pkt.has_tcp ? pkt.tcp.dport : pkt.udp.dport;
                const bool forward = pkt.ip.src < pkt.ip.dst || (pkt.ip.src == pkt.ip.dst && sport <= dport);
                auto key = forward ? std::make_tuple(pkt.ip.src, pkt.ip.dst, sport, dport, pkt.has_udp)
                                   : std::make_tuple(pkt.ip.dst, pkt.ip.src, dport, sport, pkt.has_udp);
                if (flows.size() < 8 || flows.count(key)) {
                    FlowSeed& fs = flows[key];
                    if (fs.packets == 0) {
                        fs.udp = pkt.has_udp;
                        fs.client = pkt.ip.src;
                        fs.client_port = sport;
                        fs.tls_port = sport == 443 || dport == 443;
                    }
                    const bool from_server = pkt.ip.src != fs.client || sport != fs.client_port;
                    if (pkt.has_tcp && !pkt.payload.empty() && fs.chunks[from_server].size() < 32768) {
                        const size_t len = std::min<size_t>(pkt.payload.size(), 65535);
                        Bytes& c = fs.chunks[from_server];
                        c.push_back(static_cast<uint8_t>(len));
                        c.push_back(static_cast<uint8_t>(len >> 8));
                        c.insert(c.end(), pkt.payload.begin(), pkt.payload.begin() + static_cast<long>(len));
                    }
                    if (fs.packets++ < 48) {
                        record(fs.records, from_server, false, 0, reinterpret_cast<const uint8_t*>(pkt.payload.data()),
                               pkt.payload.size());
                        if (pkt.has_quic)
                            for (const auto& fr : pkt.quic.crypto_fragments)
                                record(fs.records, from_server, true, fr.first,
                                       reinterpret_cast<const uint8_t*>(fr.second.data()), fr.second.size());
                    }
                }
            }
            if (rec.link_type != 1 || rec.caplen < 14) continue;
            // Ethernet (one VLAN tag at most), IPv4/IPv6, TCP/UDP.
            const uint8_t* d = rec.data;
            size_t off = 12;
            uint16_t et = static_cast<uint16_t>(d[off] << 8 | d[off + 1]);
            off += 2;
            if (et == 0x8100 && rec.caplen >= 18) {
                et = static_cast<uint16_t>(d[off + 2] << 8 | d[off + 3]);
                off += 4;
            }
            std::string net;
            size_t l4 = 0;
            uint8_t proto = 0;
            if (et == 0x0800 && rec.caplen >= off + 20) {
                net = "ipv4";
                l4 = off + static_cast<size_t>(d[off] & 15) * 4;
                proto = d[off + 9];
            } else if (et == 0x86dd && rec.caplen >= off + 40) {
                net = "ipv6";
                l4 = off + 40;
                proto = d[off + 6];
            } else {
                continue;
            }
            if (protos.count(net))
                put(out + "/engine_protocol", n_proto, static_cast<uint8_t>(index_of(protos, net)), true, d + off,
                    rec.caplen - off);
            size_t app = 0;
            std::string l4name;
            if (proto == 6 && rec.caplen >= l4 + 20) {
                l4name = "tcp";
                app = l4 + static_cast<size_t>(d[l4 + 12] >> 4) * 4;
            } else if (proto == 17 && rec.caplen >= l4 + 8) {
                l4name = "udp";
                app = l4 + 8;
            } else {
                continue;
            }
            put(out + "/engine_protocol", n_proto, static_cast<uint8_t>(index_of(protos, l4name)), true, d + l4,
                rec.caplen - l4);
            if (app >= rec.caplen) continue;
            const uint8_t* a = d + app;
            const size_t alen = rec.caplen - app;
            for (const char* name : {"dns", "dns_tcp", "http", "quic", "dhcp", "tls_stream", "tls_record"})
                if (protos.count(name)) put(out + "/engine_protocol", n_proto, static_cast<uint8_t>(index_of(protos, name)), true, a, alen);
            put(out + "/engine_protocol", n_proto, static_cast<uint8_t>(protos.size()), true, a, alen);
            if (proto == 6) put(out + "/tls_record_decode", n_tls, 0, false, a, alen);
            if (proto == 17) put(out + "/quic", n_quic, 0, false, a, alen);
        }
        for (const auto& kv : flows) {
            const FlowSeed& fs = kv.second;
            Bytes seed = {static_cast<uint8_t>((fs.udp ? 1 : 0) | (fs.tls_port ? 8 : 0))};
            seed.insert(seed.end(), fs.records.begin(), fs.records.end());
            put(out + "/flow_reassembly", n_flow, 0, false, seed.data(), seed.size());
            for (const Bytes& c : fs.chunks) {
                if (c.empty()) continue;
                // tls_record framing on TLS ports, http otherwise.
                put(out + "/flow_buffer", n_buffer, fs.tls_port ? 1 : 0, true, c.data(), c.size());
            }
        }
    }
    for (const std::string& y : list(src + "/python/corvilan/protocols", ".yaml")) {
        Bytes text = slurp(y);
        const bool table = y.find("/link_types.yaml") != std::string::npos;
        put(out + "/yaml_loader", n_yaml, table ? 1 : 0, true, text.data(), text.size());
    }
    std::printf("seeds: reader %zu, packet %zu, protocol %zu, quic %zu, yaml %zu, filter %zu, flow %zu, run %zu, "
                "buffer %zu, tls %zu\n",
                n_reader, n_packet, n_proto, n_quic, n_yaml, n_filter, n_flow, n_run, n_buffer, n_tls);
    return 0;
}
