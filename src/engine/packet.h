// One dissected frame: capture metadata, one block per protocol, presence
// flags, flow bookkeeping and the fields of layers no block takes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "field_value.h"
#include "tcp_flags.h"

namespace corvilan {

struct NativeEthernetInfo {
    std::string src;
    std::string dst;
    int64_t type = 0;
};

struct NativeIPInfo {
    int64_t version = 4;
    std::string src;
    std::string dst;
    int64_t proto = 0;
    int64_t ttl = 0;
    int64_t len = 0;
    int64_t id = 0;
    int64_t flags = 0;   // bit 0 more fragments, bit 1 don't fragment
    int64_t offset = 0;  // 8-byte units
    std::string options;

    bool is_fragment() const { return (flags & 1) != 0 || offset != 0; }
    bool is_fragmented() const { return (flags & 1) != 0; }
};

struct NativeIP6Info {
    int64_t version = 6;
    std::string src;
    std::string dst;
    int64_t next_header = 0;
    int64_t hop_limit = 0;
    int64_t flow_label = 0;
    int64_t len = 0;
    std::string extension_headers;
};

struct NativeTCPInfo {
    int64_t sport = 0;
    int64_t dport = 0;
    int64_t seq = 0;
    int64_t ack_num = 0;
    int64_t flags = 0;
    int64_t win = 0;
    int64_t urgent = 0;
    std::string options;

    bool fin() const { return (flags & kTcpFin) != 0; }
    bool syn() const { return (flags & kTcpSyn) != 0; }
    bool rst() const { return (flags & kTcpRst) != 0; }
    bool psh() const { return (flags & kTcpPsh) != 0; }
    bool ack() const { return (flags & kTcpAck) != 0; }
    bool urg() const { return (flags & kTcpUrg) != 0; }
    bool ece() const { return (flags & kTcpEce) != 0; }
    bool cwr() const { return (flags & kTcpCwr) != 0; }
    bool is_handshake() const { return syn() && !ack(); }
    bool is_handshake_ack() const { return syn() && ack(); }
};

struct NativeUDPInfo {
    int64_t sport = 0;
    int64_t dport = 0;
    int64_t len = 0;
};

struct NativeTLSInfo {
    std::string version;
    int64_t content_type = -1;
    int64_t handshake_type = -1;
    std::string sni;
    std::vector<int64_t> cipher_suites;
    int64_t cipher_suite = -1;
    int64_t record_length = 0;
    std::vector<std::string> alpn;
    std::vector<int64_t> signature_algorithms;
    std::vector<int64_t> supported_groups;
    std::vector<int64_t> handshake_types;
    std::vector<std::string> certificates;  // DER bytes

    void merge_from(const NativeTLSInfo& other);
    // The same, moving what it takes out of `other`.
    void merge_from(NativeTLSInfo&& other);
};

struct NativeDNSInfo {
    std::vector<std::string> queries;
    int64_t response_code = 0;
    int64_t question_count = 0;
    int64_t answer_count = 0;
    int64_t authority_count = 0;
    int64_t additional_count = 0;
    int64_t flags = 0;

    bool is_query() const { return (flags & 0x8000) == 0; }
    bool is_response() const { return (flags & 0x8000) != 0; }
};

struct NativeARPInfo {
    int64_t hw_type = 0;
    int64_t proto_type = 0;
    int64_t opcode = 0;
    std::string sender_mac;
    std::string sender_ip;
    std::string target_mac;
    std::string target_ip;
};

struct NativeICMPInfo {
    int64_t type = 0;
    int64_t code = 0;
    int64_t checksum = 0;
    std::string rest_data;
};

struct NativeICMP6Info {
    int64_t type = 0;
    int64_t code = 0;
    int64_t checksum = 0;
    std::string rest_data;
};

struct NativeVLANInfo {
    int64_t vlan_id = 0;
    int64_t priority = 0;
    int64_t dei = 0;
    int64_t ether_type = 0;
};

struct NativeSLLInfo {
    int64_t packet_type = 0;
    int64_t arphrd_type = 0;
    std::string addr;
    int64_t protocol = 0;
};

struct NativeSLL2Info {
    int64_t protocol_type = 0;
    int64_t interface_index = 0;
    int64_t arphrd_type = 0;
    int64_t packet_type = 0;
    std::string addr;
};

struct NativeGREInfo {
    int64_t flags = 0;
    int64_t protocol_type = 0;
    int64_t checksum = 0;
    int64_t key = 0;
    int64_t sequence = 0;
    bool has_checksum = false;
    bool has_key = false;
    bool has_sequence = false;
};

struct NativeVXLANInfo {
    int64_t flags = 0;
    int64_t vni = 0;
};

struct NativeMPLSInfo {
    int64_t label = 0;
    int64_t tc = 0;
    int64_t ttl = 0;
    int64_t stack_depth = 0;
    bool bottom_of_stack = false;
};

struct NativeDHCPInfo {
    int64_t op = 0;
    int64_t htype = 0;
    int64_t xid = 0;
    std::string ciaddr;
    std::string yiaddr;
    std::string siaddr;
    std::string giaddr;
    std::string chaddr;
    std::vector<uint8_t> options_raw;
};

struct NativeDHCPv6Info {
    int64_t msg_type = 0;
    int64_t transaction_id = 0;
    std::vector<uint8_t> options_raw;
};

struct NativeQUICInfo {
    bool is_long_header = true;
    int64_t packet_type = 0;
    int64_t version = 0;
    std::string dcid;
    std::string scid;
    int64_t dcid_len = 0;
    int64_t scid_len = 0;
    std::string token;
    int64_t token_len = 0;
    bool spin_bit = false;
    std::string sni;
    std::vector<std::string> alpn;
    std::vector<int64_t> cipher_suites;
    std::string version_str;
    std::string packet_type_str;
    std::vector<std::pair<uint64_t, std::string>> crypto_fragments;
};

struct NativeParsedPacket {
    double timestamp = 0.0;
    std::string raw_data;
    int64_t link_layer_type = 0;
    int64_t caplen = 0;
    int64_t wirelen = 0;
    int64_t ip_len = 0;
    int64_t trans_len = 0;
    int64_t app_len = 0;

    NativeEthernetInfo eth;
    NativeIPInfo ip;
    NativeIP6Info ip6;
    NativeTCPInfo tcp;
    NativeUDPInfo udp;
    NativeTLSInfo tls;
    NativeDNSInfo dns;
    NativeARPInfo arp;
    NativeICMPInfo icmp;
    NativeICMP6Info icmp6;
    NativeVLANInfo vlan;
    NativeSLLInfo sll;
    NativeSLL2Info sll2;
    NativeGREInfo gre;
    NativeVXLANInfo vxlan;
    NativeMPLSInfo mpls;
    NativeDHCPInfo dhcp;
    NativeDHCPv6Info dhcpv6;
    NativeQUICInfo quic;

    bool has_eth = false;
    bool has_ip = false;
    bool has_ip6 = false;
    bool has_tcp = false;
    bool has_udp = false;
    bool has_tls = false;
    bool has_dns = false;
    bool has_arp = false;
    bool has_icmp = false;
    bool has_icmp6 = false;
    bool has_vlan = false;
    bool has_sll = false;
    bool has_sll2 = false;
    bool has_gre = false;
    bool has_vxlan = false;
    bool has_mpls = false;
    bool has_dhcp = false;
    bool has_dhcpv6 = false;
    bool has_quic = false;

    bool is_client_to_server = true;
    int64_t packet_index = -1;
    int64_t flow_index = -1;
    std::string payload;
    std::vector<uint8_t> udp_frame_bytes;
    // Where the UDP payload starts in the frame (the last UDP layer's, like
    // the UDP block); not shown to Python. Trailing bytes after the payload
    // (Ethernet padding, a frame check sequence) make caplen - app_len miss it.
    int64_t udp_payload_offset = 0;
    // The TCP segment is shorter in the frame than its IP header announces
    // (a capture's snapshot length cut it); not shown to Python.
    bool tcp_payload_cut = false;
    // The innermost IP layer is IPv4 with total length 0 and the TCP segment
    // runs to the frame's last captured byte: the IP layer cannot show a cut;
    // the whole-file run marks it cut when the original length is larger.
    bool tcp_cut_unknown = false;
    int64_t tls_bytes_consumed = 0;
    std::map<std::string, FieldMap> extra_layers;

    NativeParsedPacket() = default;
    NativeParsedPacket(const NativeParsedPacket&) = default;
    NativeParsedPacket& operator=(const NativeParsedPacket&) = default;
    // Moves leave texts, byte strings, lists and maps of the source empty
    // (libstdc++ guarantees it for every member type used here).
    NativeParsedPacket(NativeParsedPacket&&) noexcept = default;
    NativeParsedPacket& operator=(NativeParsedPacket&&) noexcept = default;

    // TLS extraction from the TLS layers of one dissection (layer name to
    // its fields): sets has_tls and fills `tls`.
    void fill_tls(const std::map<std::string, FieldMap>& tls_layers);
};

}  // namespace corvilan
