// The five node kinds: their dictionary test, raw test and address compile.
#include <cstring>

#include "filter/filter.h"

namespace corvilan::filter {

// ---------------------------------------------------------------- compound

CompoundFilterNode::~CompoundFilterNode() = default;

// With "and" the first false child decides, with "or" the first true one;
// later children are not asked.
bool CompoundFilterNode::matches(const FieldLookup& layers) const {
    // The test is true when this child's answer settles the node: false under "and", true under
    // "or". The node then answers false for "and" and true for "or", flipped by `negated`.
    for (const auto& child : children) {
        if (child->matches(layers) != is_and) return !is_and != negated;
    }
    // No child settled it, so "and" answers true and "or" false; a node with no children therefore
    // matches under "and" and fails under "or", before negation.
    return is_and != negated;
}

// Same short-circuit rule as the dictionary test, applied to the frame's header summary.
bool CompoundFilterNode::matches_raw(const RawPacketInfo& info) const {
    for (const auto& child : children) {
        if (child->matches_raw(info) != is_and) return !is_and != negated;
    }
    return is_and != negated;
}

// Any one child that needs the dictionary makes the whole subtree need it; no children gives true.
bool CompoundFilterNode::can_match_raw() const {
    for (const auto& child : children) {
        if (!child->can_match_raw()) return false;
    }
    return true;
}

// ---------------------------------------------------------------- protocol

bool ProtocolFilterNode::matches(const FieldLookup& layers) const {
    bool match;
    if (ipv4) {
        match = layers.has_layer("ipv4");
    } else if (ipv6) {
        match = layers.has_layer("ipv6");
    } else if (arp) {
        match = layers.has_layer("arp");
    } else {
        int64_t p = layers.get_int("ipv4", "protocol");
        // A missing or non-integer IPv4 protocol gives -1, so the IPv6 next header is tried; a
        // stored negative IPv4 value falls through the same way.
        if (p < 0) p = layers.get_int("ipv6", "next_header");
        // The set holds 32-bit numbers: compare without narrowing p.
        match = p >= 0 && p <= INT32_MAX && protocols.count(static_cast<int32_t>(p)) != 0;
    }
    return match != negated;
}

void ProtocolFilterNode::add_protocol(int32_t protocol) {
    protocols.insert(protocol);
    // Bit n of the 256-bit map lives in word n/64 at bit n%64: 17 sets word 0 bit 17, 132 sets
    // word 2 bit 4. A value outside 0..255 stays in the set for the dictionary test only, so the
    // raw test never matches it.
    if (protocol >= 0 && protocol <= 255) raw_protocols_[protocol >> 6] |= uint64_t{1} << (protocol & 63);
}

bool ProtocolFilterNode::matches_raw(const RawPacketInfo& info) const {
    bool match;
    if (ipv4) {
        match = info.has_ip && info.ip_version == 4;
    } else if (ipv6) {
        match = info.has_ip && info.ip_version == 6;
    } else if (arp) {
        match = info.is_arp;
    } else {
        // info.protocol is 8 bits, so the word index is always 0..3. A bitwise & with has_ip
        // avoids a branch and keeps a frame without IP from matching protocol 0.
        match = info.has_ip & (((raw_protocols_[info.protocol >> 6] >> (info.protocol & 63)) & 1) != 0);
    }
    return match != negated;
}

// ---------------------------------------------------------------- address

bool IPFilterNode::matches(const FieldLookup& layers) const {
    std::string src = layers.get_string("ipv4", "src");
    std::string dst = layers.get_string("ipv4", "dst");
    // An empty IPv4 text means no such field (or layer), so the IPv6 field is read instead; the
    // comparison is on exact text, so the dictionary's spelling of the address must equal the
    // filter's.
    if (src.empty()) src = layers.get_string("ipv6", "src");
    if (dst.empty()) dst = layers.get_string("ipv6", "dst");
    const bool match = any_addrs.count(src) != 0 || any_addrs.count(dst) != 0 || src_addrs.count(src) != 0 ||
                       dst_addrs.count(dst) != 0;
    return match != negated;
}

namespace {

// Lengths must agree first, so a 4-byte literal never equals a 16-byte address whose first four
// bytes happen to agree.
bool same_address(const AddressBytes& a, const uint8_t* side, uint8_t length) {
    return a.length == length && std::memcmp(a.bytes, side, length) == 0;
}

bool any_equal(const std::vector<AddressBytes>& list, const uint8_t* side, uint8_t length) {
    for (const AddressBytes& a : list) {
        if (same_address(a, side, length)) return true;
    }
    return false;
}

// The digits in `base` from p; false when there are none or the value
// passes `limit`.
bool read_number(const std::string& s, size_t& p, int base, uint32_t limit, uint32_t& value) {
    // Checking after each digit keeps value at most limit * base + 15. For "256" in base 10 with
    // limit 255, the value goes 2, 25, 256 and fails. Leading zeros pass: "010" reads 10.
    const size_t start = p;
    value = 0;
    while (p < s.size()) {
        const char c = s[p];
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            break;
        }
        value = value * static_cast<uint32_t>(base) + static_cast<uint32_t>(digit);
        if (value > limit) return false;  // also keeps the product from overflowing
        ++p;
    }
    return p > start;
}

// Groups of one side of "::": hex groups split by single colons; a colon
// after the last group adds none.
bool read_groups(const std::string& part, std::vector<uint16_t>& groups) {
    // An empty part gives no groups and succeeds. "1:2:" gives groups 1 and 2. A leading colon
    // fails because read_number finds no digit.
    size_t p = 0;
    while (p < part.size()) {
        uint32_t g = 0;
        if (!read_number(part, p, 16, 0xFFFF, g)) return false;
        groups.push_back(static_cast<uint16_t>(g));
        if (p == part.size()) break;
        if (part[p] != ':') return false;
        ++p;
    }
    return true;
}

bool compile_ipv4(const std::string& text, AddressBytes& out) {
    size_t p = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (p >= text.size() || text[p] != '.') return false;
            ++p;
        }
        uint32_t v = 0;
        // A number above 255 names no address (it would alias another one).
        if (!read_number(text, p, 10, 255, v)) return false;
        out.bytes[i] = static_cast<uint8_t>(v);
    }
    if (p != text.size()) return false;
    out.length = 4;
    return true;
}

bool compile_ipv6(const std::string& text, AddressBytes& out) {
    // Only the first "::" splits the text; a second one in the right part fails there, since
    // read_groups meets a colon where a digit must be.
    const size_t gap = text.find("::");
    std::vector<uint16_t> left, right;
    if (gap == std::string::npos) {
        // Without "::", exactly eight groups must be written.
        if (!read_groups(text, left) || left.size() != 8) return false;
    } else {
        if (!read_groups(text.substr(0, gap), left) || !read_groups(text.substr(gap + 2), right)) return false;
        // "::" stands for at least one zero group, so at most seven may be written: "fe80::1"
        // gives left [fe80] and right [1].
        if (left.size() + right.size() >= 8) return false;
    }
    // The zero fill supplies the groups that "::" stands for.
    std::memset(out.bytes, 0, sizeof out.bytes);
    for (size_t i = 0; i < left.size(); ++i) {
        out.bytes[2 * i] = static_cast<uint8_t>(left[i] >> 8);
        out.bytes[2 * i + 1] = static_cast<uint8_t>(left[i]);
    }
    // Right-hand groups end at the last group: for "fe80::1", first_right is 7, so bytes 14 and 15
    // get 0x00 and 0x01.
    const size_t first_right = 8 - right.size();
    for (size_t i = 0; i < right.size(); ++i) {
        out.bytes[2 * (first_right + i)] = static_cast<uint8_t>(right[i] >> 8);
        out.bytes[2 * (first_right + i) + 1] = static_cast<uint8_t>(right[i]);
    }
    out.length = 16;
    return true;
}

}  // namespace

bool compile_address(const std::string& text, AddressBytes& out) {
    out = AddressBytes{};
    // Any colon sends the text to the IPv6 reader; otherwise it must be dotted IPv4.
    const bool ok = text.find(':') == std::string::npos ? compile_ipv4(text, out) : compile_ipv6(text, out);
    // On failure `out` is left zeroed with length 0, never half-filled.
    if (!ok) out = AddressBytes{};
    return ok;
}

void IPFilterNode::compile_addresses() {
    // Each text set is paired with its compiled list, so one loop rebuilds all three. Clearing
    // first keeps repeated calls from duplicating entries.
    const std::pair<const std::set<std::string>*, std::vector<AddressBytes>*> sides[] = {
        {&src_addrs, &src_compiled}, {&dst_addrs, &dst_compiled}, {&any_addrs, &any_compiled}};
    for (const auto& [texts, compiled] : sides) {
        compiled->clear();
        for (const std::string& text : *texts) {
            AddressBytes a;
            if (compile_address(text, a)) compiled->push_back(a);
        }
    }
}

bool IPFilterNode::matches_raw(const RawPacketInfo& info) const {
    bool match = false;
    // Without an IP header, no address is compared, so the node fails before negation.
    if (info.has_ip) {
        const uint8_t n = info.address_length;
        match = any_equal(any_compiled, info.src, n) || any_equal(any_compiled, info.dst, n) ||
                any_equal(src_compiled, info.src, n) || any_equal(dst_compiled, info.dst, n);
    }
    return match != negated;
}

// ---------------------------------------------------------------- port

bool PortFilterNode::matches(const FieldLookup& layers) const {
    int64_t a = layers.get_int("tcp", "src_port");
    int64_t b = layers.get_int("tcp", "dst_port");
    // TCP ports are tried first; a missing TCP value (-1) falls back to UDP, per side.
    if (a < 0) a = layers.get_int("udp", "src_port");
    if (b < 0) b = layers.get_int("udp", "dst_port");
    // Ports compare as signed 32-bit numbers; a wider value is in no set
    // (its low 32 bits would alias another port).
    auto in = [](const std::set<int32_t>& set, int64_t v) {
        return v >= 0 && v <= INT32_MAX && set.count(static_cast<int32_t>(v)) != 0;
    };
    const bool match = in(any_ports, a) || in(any_ports, b) || in(src_ports, a) || in(dst_ports, b);
    return match != negated;
}

void PortFilterNode::add_port(Side side, int32_t port) {
    std::set<int32_t>* const sets[] = {&src_ports, &dst_ports, &any_ports};
    // A duplicate returns here, so the raw lists never repeat a value. The set is filled before
    // the range check, so an out-of-range value is still seen by the dictionary test.
    if (!sets[side]->insert(port).second) return;
    // A value outside 0..65535 can never equal a 16-bit port.
    if (port < 0 || port > 0xFFFF) return;
    // The -1 sentinel can never equal a 16-bit port widened to 32 bits, so an empty side never
    // matches in the branch-free test.
    if (first_raw_port_[side] < 0) first_raw_port_[side] = port;
    raw_ports_[side].push_back(static_cast<uint16_t>(port));
}

namespace {

bool holds(const std::vector<uint16_t>& ports, uint16_t port) {
    for (uint16_t p : ports) {
        if (p == port) return true;
    }
    return false;
}

}  // namespace

bool PortFilterNode::matches_raw(const RawPacketInfo& info) const {
    const int32_t sport = info.src_port, dport = info.dst_port;
    // The first value of each side without branches; more values are rare.
    bool match = (sport == first_raw_port_[kEither]) | (dport == first_raw_port_[kEither]) |
                 (sport == first_raw_port_[kSource]) | (dport == first_raw_port_[kDestination]);
    // The OR of the sizes exceeds 1 exactly when some side holds two or more values; only then are
    // the lists scanned past their first entry.
    if (!match && (raw_ports_[kEither].size() | raw_ports_[kSource].size() | raw_ports_[kDestination].size()) > 1) {
        match = holds(raw_ports_[kEither], info.src_port) || holds(raw_ports_[kEither], info.dst_port) ||
                holds(raw_ports_[kSource], info.src_port) || holds(raw_ports_[kDestination], info.dst_port);
    }
    // A frame without ports carries zeros, so this & stops a filter on port 0 from matching it.
    return (match & info.has_ports) != negated;
}

// ---------------------------------------------------------------- application

namespace {

enum RawKind : uint8_t { kRawDhcp = 1, kRawDhcpv6 = 2, kRawGre = 4, kRawVxlan = 8 };

// One bit per name the raw test understands; every other name gives 0.
uint8_t raw_kind(const std::string& name) {
    if (name == "dhcp") return kRawDhcp;
    if (name == "dhcpv6") return kRawDhcpv6;
    if (name == "gre") return kRawGre;
    if (name == "vxlan") return kRawVxlan;
    return 0;
}

// The layer key that shows the name in a layer dictionary.
const char* layer_key(const std::string& name) { return name == "tls" ? "tls_record" : name.c_str(); }

// Protocol 17 is UDP. Either port may sit on either side, so a reply matches as well as a request;
// VXLAN passes its one port twice.
bool udp_port_either(const RawPacketInfo& info, uint16_t a, uint16_t b) {
    return info.has_ip && info.protocol == 17 && info.has_ports &&
           (info.src_port == a || info.src_port == b || info.dst_port == a || info.dst_port == b);
}

}  // namespace

void AppProtocolFilterNode::add_name(const std::string& name) {
    names.insert(name);
    const uint8_t kind = raw_kind(name);
    // One name without a raw test makes the whole node dictionary-only, while the bits of the
    // other names are still collected.
    if (kind == 0) dictionary_only_ = true;
    raw_kinds_ |= kind;
}

bool AppProtocolFilterNode::can_match_raw() const { return !dictionary_only_; }

bool AppProtocolFilterNode::matches(const FieldLookup& layers) const {
    bool match = false;
    for (const std::string& name : names) {
        if (layers.has_layer(layer_key(name))) {
            match = true;
            break;
        }
    }
    return match != negated;
}

bool AppProtocolFilterNode::matches_raw(const RawPacketInfo& info) const {
    // A UDP frame from port 68 to 67 matches "dhcp"; "gre" is IP protocol 47, with no port needed.
    const bool match = ((raw_kinds_ & kRawDhcp) && udp_port_either(info, 67, 68)) ||
                       ((raw_kinds_ & kRawDhcpv6) && udp_port_either(info, 546, 547)) ||
                       ((raw_kinds_ & kRawGre) && info.has_ip && info.protocol == 47) ||
                       ((raw_kinds_ & kRawVxlan) && udp_port_either(info, 4789, 4789));
    return match != negated;
}

}  // namespace corvilan::filter
