// Built-in protocol names and the address text forms shared by the fast parsers.
#include "engine/fast_parsers.h"

namespace corvilan {

namespace {
// By id; the order is that of the pid enumeration.
const std::string kBuiltinNames[pid::builtin_count] = {
    "",           "ethernet",   "raw_ip",     "bsd_loopback",  "nflog",          "vlan",
    "linux_sll",  "linux_sll2", "ipv4",       "ipv6",          "arp",            "gre",
    "mpls",       "tcp",        "udp",        "icmp",          "icmpv6",         "vxlan",
    "dhcp",       "dhcpv6",     "dns",        "quic",          "tls_stream",     "tls_record",
    "tls_handshake", "tls_client_hello", "tls_server_hello", "tls_certificate",
};
}  // namespace

const std::string& builtin_protocol_name(ProtoId id) {
    return id < pid::builtin_count ? kBuiltinNames[id] : kBuiltinNames[pid::none];
}

namespace {
constexpr char kHex[] = "0123456789abcdef";

// Decimal digits of one byte; returns the new end.
char* put_u8(char* out, unsigned v) {
    if (v >= 100) *out++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *out++ = static_cast<char>('0' + (v / 10) % 10);
    *out++ = static_cast<char>('0' + v % 10);
    return out;
}
}  // namespace

namespace {

// Decimal text of every byte value, three characters padded, and its length:
// addresses are formatted for nearly every frame.
struct DecimalByte {
    char text[3];
    uint8_t len;
};

constexpr DecimalByte decimal_byte(unsigned v) {
    DecimalByte d{{0, 0, 0}, 0};
    if (v >= 100) {
        d.text[0] = static_cast<char>('0' + v / 100);
        d.text[1] = static_cast<char>('0' + (v / 10) % 10);
        d.text[2] = static_cast<char>('0' + v % 10);
        d.len = 3;
    } else if (v >= 10) {
        d.text[0] = static_cast<char>('0' + v / 10);
        d.text[1] = static_cast<char>('0' + v % 10);
        d.len = 2;
    } else {
        d.text[0] = static_cast<char>('0' + v);
        d.len = 1;
    }
    return d;
}

struct DecimalTable {
    DecimalByte entry[256];
    constexpr DecimalTable() : entry() {
        for (unsigned v = 0; v < 256; ++v) entry[v] = decimal_byte(v);
    }
};

constexpr DecimalTable kDecimal{};

// Two lower-case hex digits of every byte value.
struct HexTable {
    char pair[256][2];
    constexpr HexTable() : pair() {
        for (unsigned v = 0; v < 256; ++v) {
            pair[v][0] = kHex[v >> 4];
            pair[v][1] = kHex[v & 0x0f];
        }
    }
};

constexpr HexTable kHexPairs{};

}  // namespace

std::string format_mac(const uint8_t* p) {
    std::string out;
    format_mac(p, out);
    return out;
}

std::string format_ipv4(const uint8_t* p) {
    std::string out;
    format_ipv4(p, out);
    return out;
}

std::string format_ipv6(const uint8_t* p) {
    std::string out;
    format_ipv6(p, out);
    return out;
}

void format_mac(const uint8_t* p, std::string& out) {
    char buf[17] = {0, 0, ':', 0, 0, ':', 0, 0, ':', 0, 0, ':', 0, 0, ':', 0, 0};
    for (int i = 0; i < 6; ++i) {
        buf[3 * i] = kHexPairs.pair[p[i]][0];
        buf[3 * i + 1] = kHexPairs.pair[p[i]][1];
    }
    out.assign(buf, sizeof(buf));
}

void format_ipv4(const uint8_t* p, std::string& out) {
    char buf[16];
    char* o = buf;
    for (int i = 0; i < 4; ++i) {
        const DecimalByte& d = kDecimal.entry[p[i]];
        // Three characters copied whatever the length; the next write or the
        // end overwrites the padding.
        o[0] = d.text[0];
        o[1] = d.text[1];
        o[2] = d.text[2];
        o += d.len;
        *o++ = '.';
    }
    out.assign(buf, static_cast<size_t>(o - buf - 1));
}

void format_ipv6(const uint8_t* p, std::string& out) {
    // RFC 5952 text as inet_ntop writes it (its BIND-derived form): the
    // longest run of two or more zero groups, the first of equal runs, becomes
    // "::"; groups in lower-case hex without leading zeros; an address whose
    // first 96 bits are zero except for a ffff group 5 (IPv4-mapped), or are all
    // zero with a run of exactly six groups (IPv4-compatible), ends in dotted
    // IPv4. Written here because inet_ntop formats through printf.
    uint32_t words[8];
    for (int i = 0; i < 8; ++i) words[i] = (static_cast<uint32_t>(p[2 * i]) << 8) | p[2 * i + 1];
    int best_base = -1, best_len = 0, cur_base = -1, cur_len = 0;
    for (int i = 0; i < 8; ++i) {
        if (words[i] == 0) {
            if (cur_base == -1) {
                cur_base = i;
                cur_len = 1;
            } else {
                ++cur_len;
            }
        } else if (cur_base != -1) {
            if (best_base == -1 || cur_len > best_len) {
                best_base = cur_base;
                best_len = cur_len;
            }
            cur_base = -1;
        }
    }
    if (cur_base != -1 && (best_base == -1 || cur_len > best_len)) {
        best_base = cur_base;
        best_len = cur_len;
    }
    if (best_base != -1 && best_len < 2) best_base = -1;

    char buf[48];  // 8 groups of 4 digits and 7 colons at most (39), or the IPv4 forms (45)
    char* o = buf;
    for (int i = 0; i < 8; ++i) {
        if (best_base != -1 && i >= best_base && i < best_base + best_len) {
            if (i == best_base) *o++ = ':';
            continue;
        }
        if (i != 0) *o++ = ':';
        if (i == 6 && best_base == 0 && (best_len == 6 || (best_len == 5 && words[5] == 0xffff))) {
            for (int j = 0; j < 4; ++j) {
                if (j) *o++ = '.';
                o = put_u8(o, p[12 + j]);
            }
            out.assign(buf, static_cast<size_t>(o - buf));
            return;
        }
        const uint32_t w = words[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const uint32_t d = (w >> shift) & 0x0f;
            if (d != 0 || started || shift == 0) {
                *o++ = kHex[d];
                started = true;
            }
        }
    }
    if (best_base != -1 && best_base + best_len == 8) *o++ = ':';
    out.assign(buf, static_cast<size_t>(o - buf));
}

}  // namespace corvilan
