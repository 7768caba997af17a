// The filter language: a text compiled once into a tree of nodes that decide
// on a dissected packet's layer dictionary or on a raw frame's header summary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "filter/field_lookup.h"
#include "filter/filter_token.h"

namespace corvilan {
class LayerDict;
}

namespace corvilan::filter {

// Header summary of a raw frame, filled without allocation before any
// dissection. Everything zero or false means "nothing recognised".
struct RawPacketInfo {
    uint8_t ip_version = 0;  // 4 or 6 when an IP header was found
    uint8_t protocol = 0;    // IPv4 protocol or the fixed IPv6 next header
    uint8_t src[16] = {};    // IPv4 fills the first 4 bytes
    uint8_t dst[16] = {};
    uint8_t address_length = 0;  // 4 or 16
    uint16_t src_port = 0;       // host byte order
    uint16_t dst_port = 0;
    bool has_ip = false;
    bool has_ports = false;
    bool is_arp = false;  // nothing else is set then
};

// Fills `info` (reset first) from the caplen bytes at `data` for the capture
// link type. Never fails: what cannot be read stays zero.
void extract_raw_packet_info(const uint8_t* data, size_t caplen, uint32_t link_type, RawPacketInfo& info);

struct AddressBytes {
    uint8_t bytes[16] = {};
    uint8_t length = 0;  // 4 or 16
};

// One compiled filter node. Every answer of matches and matches_raw is
// already XORed with the node's own negation flag.
class FilterNode {
public:
    virtual ~FilterNode() = default;
    virtual bool matches(const FieldLookup& layers) const = 0;
    virtual bool matches_raw(const RawPacketInfo& info) const = 0;
    // Whether matches_raw decides for this node.
    virtual bool can_match_raw() const { return true; }
    // "not": every kind keeps its own flag.
    virtual void toggle_negated() = 0;
};

// "and" / "or". A chain of one operator is held flat: 'a or b or c' is one
// node with three children, which answers as ((a or b) or c) does, and is
// matched and destroyed without recursing per operand.
class CompoundFilterNode final : public FilterNode {
public:
    explicit CompoundFilterNode(bool and_node) : is_and(and_node) {}
    ~CompoundFilterNode() override;
    bool matches(const FieldLookup& layers) const override;
    bool matches_raw(const RawPacketInfo& info) const override;
    bool can_match_raw() const override;
    void toggle_negated() override { negated = !negated; }

    std::vector<std::unique_ptr<FilterNode>> children;
    bool is_and;
    bool negated = false;
};

// tcp, udp, icmp, icmpv6 (a protocol number); ip, ipv6, arp (a flag).
class ProtocolFilterNode final : public FilterNode {
public:
    bool matches(const FieldLookup& layers) const override;
    bool matches_raw(const RawPacketInfo& info) const override;
    void toggle_negated() override { negated = !negated; }
    // Fill `protocols` through here: the raw test reads a bitmap of it.
    void add_protocol(int32_t protocol);

    std::set<int32_t> protocols;
    bool ipv4 = false;
    bool ipv6 = false;
    bool arp = false;
    bool negated = false;

private:
    uint64_t raw_protocols_[4] = {};  // the members of `protocols` in 0..255
};

// host / src / dst with an address, or a bare address. The dictionary test
// compares texts; the raw test compares the compiled bytes.
class IPFilterNode final : public FilterNode {
public:
    bool matches(const FieldLookup& layers) const override;
    bool matches_raw(const RawPacketInfo& info) const override;
    void toggle_negated() override { negated = !negated; }
    // Rebuilds the three compiled lists from the three text sets; a text
    // that does not read as an address gets no entry.
    void compile_addresses();

    std::set<std::string> src_addrs;
    std::set<std::string> dst_addrs;
    std::set<std::string> any_addrs;
    bool negated = false;
    std::vector<AddressBytes> src_compiled;
    std::vector<AddressBytes> dst_compiled;
    std::vector<AddressBytes> any_compiled;
};

// Reads an address literal: dotted IPv4 (each number at most 255) or IPv6
// with at most one "::". False when the text is neither.
bool compile_address(const std::string& text, AddressBytes& out);

// src port / dst port / port.
class PortFilterNode final : public FilterNode {
public:
    enum Side { kSource, kDestination, kEither };

    bool matches(const FieldLookup& layers) const override;
    bool matches_raw(const RawPacketInfo& info) const override;
    void toggle_negated() override { negated = !negated; }
    // Fill the sets through here: the raw test reads short lists of the
    // values a 16-bit port can equal.
    void add_port(Side side, int32_t port);

    std::set<int32_t> src_ports;
    std::set<int32_t> dst_ports;
    std::set<int32_t> any_ports;
    bool negated = false;

private:
    // By Side: the values a 16-bit port can equal; the first of them also
    // as a number (-1 when none), the common case of one value a side.
    std::vector<uint16_t> raw_ports_[3];
    int32_t first_raw_port_[3] = {-1, -1, -1};
};

// tls, http, dns, dhcp, dhcpv6, vlan, gre, vxlan, mpls.
class AppProtocolFilterNode final : public FilterNode {
public:
    bool matches(const FieldLookup& layers) const override;
    bool matches_raw(const RawPacketInfo& info) const override;
    // True only when every name is one of dhcp, dhcpv6, gre, vxlan.
    bool can_match_raw() const override;
    void toggle_negated() override { negated = !negated; }
    void add_name(const std::string& name);

    std::set<std::string> names;
    bool negated = false;

private:
    uint8_t raw_kinds_ = 0;  // bit per raw-capable name held
    bool dictionary_only_ = false;
};

// Parentheses and "not" nested deeper than this fail to compile.
constexpr int kMaxFilterNesting = 256;

class NativeFilter {
public:
    // Compiles `filter_str`; throws std::runtime_error with the tokenizer's or
    // the parser's text, std::out_of_range ("stoi") for a number beyond 32
    // bits. An empty or blank text has no root and matches everything.
    explicit NativeFilter(const std::string& filter_str);
    NativeFilter(const NativeFilter&) = delete;
    NativeFilter& operator=(const NativeFilter&) = delete;
    ~NativeFilter();

    static std::vector<FilterToken> tokenize(const std::string& text) { return tokenize_filter(text); }

    // The dictionary test: true without a root.
    bool matches(const FieldLookup& layers) const;
    bool matches(const LayerDict& layers) const;
    bool can_match_raw() const { return can_match_raw_; }
    // The raw test: true without a root or when the filter needs the
    // dictionary; otherwise the root's answer on the frame's summary.
    bool matches_raw(const uint8_t* data, size_t caplen, uint32_t link_type) const;
    bool matches_raw(const RawPacketInfo& info) const;

    // Null for an empty filter.
    const FilterNode* root() const { return root_.get(); }
    const std::vector<FilterToken>& tokens() const { return tokens_; }

private:
    FilterToken next_token();
    const FilterToken& peek_token() const;
    std::unique_ptr<FilterNode> parse_or();
    std::unique_ptr<FilterNode> parse_and();
    std::unique_ptr<FilterNode> parse_unary();
    std::unique_ptr<FilterNode> parse_primary();

    std::unique_ptr<FilterNode> root_;
    bool can_match_raw_ = true;
    size_t pos_ = 0;
    std::vector<FilterToken> tokens_;
    int depth_ = 0;  // open parentheses and "not" while parsing
};

}  // namespace corvilan::filter
