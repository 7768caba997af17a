#include "engine/slow_fillers.h"

#include <utility>

#include "tls_quic/tls_extract.h"

namespace corvilan {

namespace {

const FieldValue* field(const ProtocolEngine::SlowFillContext& ctx, const char* name) {
    const FieldMap& m = ctx.fields->fields;
    auto it = m.find(name);
    return it == m.end() ? nullptr : &it->second;
}

// Each helper leaves the member as it was when the field is absent.
void read_num(const ProtocolEngine::SlowFillContext& ctx, const char* name, int64_t& out) {
    if (const FieldValue* v = field(ctx, name)) out = field_value_to_int64(*v);
}

void read_text(const ProtocolEngine::SlowFillContext& ctx, const char* name, std::string& out) {
    if (const FieldValue* v = field(ctx, name)) out = field_value_to_string(*v);
}

void read_flag(const ProtocolEngine::SlowFillContext& ctx, const char* name, bool& out) {
    if (const FieldValue* v = field(ctx, name)) out = field_value_to_int64(*v) != 0;
}

// Address bytes become "00:1a:2b"; a text is taken as it is; any other kind
// leaves the member.
void read_address(const ProtocolEngine::SlowFillContext& ctx, const char* name, std::string& out) {
    const FieldValue* v = field(ctx, name);
    if (!v) return;
    if (const auto* bytes = std::get_if<std::vector<uint8_t>>(v)) {
        out = format_hex_colon(bytes->data(), bytes->size());
    } else if (const auto* text = std::get_if<std::string>(v)) {
        out = *text;
    }
}

size_t payload_length(const ProtocolEngine::SlowFillContext& ctx) {
    return ctx.header_len < ctx.layer_len ? ctx.layer_len - ctx.header_len : 0;
}

}  // namespace

void slow_fill_ethernet(ProtocolEngine::SlowFillContext& ctx) {
    NativeParsedPacket& p = *ctx.packet;
    p.has_eth = true;
    read_text(ctx, "src", p.eth.src);
    read_text(ctx, "dst", p.eth.dst);
    read_num(ctx, "ether_type", p.eth.type);
}

void slow_fill_ipv4(ProtocolEngine::SlowFillContext& ctx) {
    NativeParsedPacket& p = *ctx.packet;
    p.has_ip = true;
    NativeIPInfo& ip = p.ip;
    ip.flags = 0;
    read_num(ctx, "version", ip.version);
    read_text(ctx, "src", ip.src);
    read_text(ctx, "dst", ip.dst);
    read_num(ctx, "protocol", ip.proto);
    read_num(ctx, "ttl", ip.ttl);
    if (const FieldValue* v = field(ctx, "total_length")) {
        ip.len = field_value_to_int64(*v);
        p.ip_len = ip.len;
    }
    read_num(ctx, "identification", ip.id);
    bool mf = false, df = false;
    read_flag(ctx, "mf", mf);
    read_flag(ctx, "df", df);
    if (mf) ip.flags |= 1;
    if (df) ip.flags |= 2;
    read_num(ctx, "fragment_offset", ip.offset);
}

void slow_fill_ipv6(ProtocolEngine::SlowFillContext& ctx) {
    NativeParsedPacket& p = *ctx.packet;
    p.has_ip6 = true;
    NativeIP6Info& ip6 = p.ip6;
    read_num(ctx, "version", ip6.version);
    read_text(ctx, "src", ip6.src);
    read_text(ctx, "dst", ip6.dst);
    read_num(ctx, "next_header", ip6.next_header);
    read_num(ctx, "hop_limit", ip6.hop_limit);
    read_num(ctx, "flow_label", ip6.flow_label);
    if (const FieldValue* v = field(ctx, "payload_length")) {
        ip6.len = field_value_to_int64(*v);
        // Wraps like the other integer readings instead of overflowing.
        p.ip_len = static_cast<int64_t>(static_cast<uint64_t>(ip6.len) + 40);
    }
}

void slow_fill_tcp(ProtocolEngine::SlowFillContext& ctx) {
    NativeParsedPacket& p = *ctx.packet;
    p.has_tcp = true;
    NativeTCPInfo& tcp = p.tcp;
    read_num(ctx, "src_port", tcp.sport);
    read_num(ctx, "dst_port", tcp.dport);
    read_num(ctx, "seq", tcp.seq);
    read_num(ctx, "ack_num", tcp.ack_num);
    read_num(ctx, "flags", tcp.flags);
    read_num(ctx, "window", tcp.win);
    read_num(ctx, "urgent_pointer", tcp.urgent);
    int64_t header_length = 20;
    read_num(ctx, "header_length", header_length);

    const size_t payload = payload_length(ctx);
    p.app_len = static_cast<int64_t>(payload);
    p.trans_len = static_cast<int64_t>(static_cast<uint64_t>(payload) + static_cast<uint64_t>(header_length));
    if (payload > 0) p.payload.assign(reinterpret_cast<const char*>(ctx.data + ctx.header_len), payload);
}

void slow_fill_udp(ProtocolEngine::SlowFillContext& ctx) {
    NativeParsedPacket& p = *ctx.packet;
    p.has_udp = true;
    read_num(ctx, "src_port", p.udp.sport);
    read_num(ctx, "dst_port", p.udp.dport);
    if (const FieldValue* v = field(ctx, "length")) {
        p.udp.len = field_value_to_int64(*v);
        p.trans_len = p.udp.len;
    }
    p.app_len = static_cast<int64_t>(payload_length(ctx));
}

void slow_fill_dns(ProtocolEngine::SlowFillContext& ctx) {
    NativeParsedPacket& p = *ctx.packet;
    p.has_dns = true;
    NativeDNSInfo& dns = p.dns;
    read_num(ctx, "response_code", dns.response_code);
    read_num(ctx, "question_count", dns.question_count);
    read_num(ctx, "answer_count", dns.answer_count);
    read_num(ctx, "authority_count", dns.authority_count);
    read_num(ctx, "additional_count", dns.additional_count);
    read_num(ctx, "flags", dns.flags);
}

void slow_fill_arp(ProtocolEngine::SlowFillContext& ctx) {
    NativeParsedPacket& p = *ctx.packet;
    p.has_arp = true;
    NativeARPInfo& arp = p.arp;
    read_num(ctx, "hw_type", arp.hw_type);
    read_num(ctx, "proto_type", arp.proto_type);
    read_num(ctx, "opcode", arp.opcode);
    read_text(ctx, "sender_mac", arp.sender_mac);
    read_text(ctx, "sender_ip", arp.sender_ip);
    read_text(ctx, "target_mac", arp.target_mac);
    read_text(ctx, "target_ip", arp.target_ip);
}

void slow_fill_icmp(ProtocolEngine::SlowFillContext& ctx) {
    NativeParsedPacket& p = *ctx.packet;
    p.has_icmp = true;
    read_num(ctx, "type", p.icmp.type);
    read_num(ctx, "code", p.icmp.code);
    read_num(ctx, "checksum", p.icmp.checksum);
}

void slow_fill_icmpv6(ProtocolEngine::SlowFillContext& ctx) {
    NativeParsedPacket& p = *ctx.packet;
    p.has_icmp6 = true;
    read_num(ctx, "type", p.icmp6.type);
    read_num(ctx, "code", p.icmp6.code);
    read_num(ctx, "checksum", p.icmp6.checksum);
}

void slow_fill_vlan(ProtocolEngine::SlowFillContext& ctx) {
    NativeParsedPacket& p = *ctx.packet;
    p.has_vlan = true;
    read_num(ctx, "vlan_id", p.vlan.vlan_id);
    read_num(ctx, "priority", p.vlan.priority);
    read_num(ctx, "dei", p.vlan.dei);
    read_num(ctx, "ether_type", p.vlan.ether_type);
}

void slow_fill_linux_sll(ProtocolEngine::SlowFillContext& ctx) {
    NativeParsedPacket& p = *ctx.packet;
    p.has_sll = true;
    read_num(ctx, "packet_type", p.sll.packet_type);
    read_num(ctx, "arphrd_type", p.sll.arphrd_type);
    read_num(ctx, "protocol", p.sll.protocol);
    read_address(ctx, "addr", p.sll.addr);
}

void slow_fill_linux_sll2(ProtocolEngine::SlowFillContext& ctx) {
    NativeParsedPacket& p = *ctx.packet;
    p.has_sll2 = true;
    read_num(ctx, "protocol_type", p.sll2.protocol_type);
    read_num(ctx, "interface_index", p.sll2.interface_index);
    read_num(ctx, "arphrd_type", p.sll2.arphrd_type);
    read_num(ctx, "packet_type", p.sll2.packet_type);
    read_address(ctx, "addr", p.sll2.addr);
}

void slow_fill_gre(ProtocolEngine::SlowFillContext& ctx) {
    NativeParsedPacket& p = *ctx.packet;
    p.has_gre = true;
    NativeGREInfo& gre = p.gre;
    read_num(ctx, "flags", gre.flags);
    read_num(ctx, "protocol_type", gre.protocol_type);
    if (const FieldValue* v = field(ctx, "checksum")) {
        gre.checksum = field_value_to_int64(*v);
        gre.has_checksum = true;
    }
    if (const FieldValue* v = field(ctx, "key")) {
        gre.key = field_value_to_int64(*v);
        gre.has_key = true;
    }
    if (const FieldValue* v = field(ctx, "sequence")) {
        gre.sequence = field_value_to_int64(*v);
        gre.has_sequence = true;
    }
}

void slow_fill_vxlan(ProtocolEngine::SlowFillContext& ctx) {
    NativeParsedPacket& p = *ctx.packet;
    p.has_vxlan = true;
    read_num(ctx, "flags", p.vxlan.flags);
    read_num(ctx, "vni", p.vxlan.vni);
}

void slow_fill_mpls(ProtocolEngine::SlowFillContext& ctx) {
    NativeParsedPacket& p = *ctx.packet;
    p.has_mpls = true;
    read_num(ctx, "label", p.mpls.label);
    read_num(ctx, "tc", p.mpls.tc);
    read_num(ctx, "ttl", p.mpls.ttl);
    read_num(ctx, "stack_depth", p.mpls.stack_depth);
    read_flag(ctx, "bottom_of_stack", p.mpls.bottom_of_stack);
}

void slow_fill_quic(ProtocolEngine::SlowFillContext& ctx) {
    NativeParsedPacket& p = *ctx.packet;
    p.has_quic = true;
    NativeQUICInfo& q = p.quic;
    read_flag(ctx, "is_long_header", q.is_long_header);
    read_num(ctx, "packet_type", q.packet_type);
    read_num(ctx, "version", q.version);
    read_text(ctx, "dcid", q.dcid);
    read_text(ctx, "scid", q.scid);
    read_num(ctx, "dcid_len", q.dcid_len);
    read_num(ctx, "scid_len", q.scid_len);
    read_text(ctx, "token", q.token);
    read_num(ctx, "token_len", q.token_len);
    read_flag(ctx, "spin_bit", q.spin_bit);
    read_text(ctx, "sni", q.sni);
    read_text(ctx, "version_str", q.version_str);
    read_text(ctx, "packet_type_str", q.packet_type_str);
}

// The layer is the engine's to drop after the fill: its lists move.
void slow_fill_tls_stream(ProtocolEngine::SlowFillContext& ctx) {
    apply_tls_fields(std::move(ctx.fields->fields), *ctx.packet);
}

void slow_fill_tls_layer(ProtocolEngine::SlowFillContext& ctx) {
    *ctx.tls_seen = true;
    (*ctx.tls_layers)[*ctx.protocol] = std::move(ctx.fields->fields);
}

}  // namespace corvilan
