// The header summary of a raw frame: the hot path of a filtered run, so no
// allocation and no dissection, only bounds-checked fixed-offset reads.
#include <cstring>

#include "engine/byte_reader.h"
#include "engine/primitives.h"
#include "filter/filter.h"

namespace corvilan::filter {

namespace {

constexpr uint16_t kEtherTypeIPv4 = 0x0800;
constexpr uint16_t kEtherTypeIPv6 = 0x86DD;
constexpr uint16_t kEtherTypeARP = 0x0806;
constexpr size_t kSllHeader = 16;   // Linux cooked capture v1, protocol at 14
constexpr size_t kSll2Header = 20;  // v2, protocol at 0
constexpr size_t kLoopbackHeader = 4;
constexpr size_t kIPv4MinHeader = 20;
constexpr size_t kIPv6Header = 40;

// IPv4 (RFC 791, section 3.1): the header length is taken as 20 when the
// IHL says less; the fragment offset is not looked at.
[[gnu::always_inline]] inline void read_ipv4(const uint8_t* p, size_t len, RawPacketInfo& info) {
    if (len < kIPv4MinHeader) return;
    info.protocol = p[9];
    std::memcpy(info.src, p + 12, 4);
    std::memcpy(info.dst, p + 16, 4);
    info.address_length = 4;
    info.ip_version = 4;
    info.has_ip = true;
    size_t hl = static_cast<size_t>(p[0] & 0x0F) * 4;
    if (hl < kIPv4MinHeader) hl = kIPv4MinHeader;
    if ((info.protocol == 6 || info.protocol == 17) && len >= hl + 4) {
        info.src_port = load_be16(p + hl);
        info.dst_port = load_be16(p + hl + 2);
        info.has_ports = true;
    }
}

// IPv6 (RFC 8200, section 3): the fixed header's next header only;
// extension headers are not walked.
[[gnu::always_inline]] inline void read_ipv6(const uint8_t* p, size_t len, RawPacketInfo& info) {
    if (len < kIPv6Header) return;
    info.protocol = p[6];
    std::memcpy(info.src, p + 8, 16);
    std::memcpy(info.dst, p + 24, 16);
    info.address_length = 16;
    info.ip_version = 6;
    info.has_ip = true;
    if ((info.protocol == 6 || info.protocol == 17) && len >= kIPv6Header + 4) {
        info.src_port = load_be16(p + kIPv6Header);
        info.dst_port = load_be16(p + kIPv6Header + 2);
        info.has_ports = true;
    }
}

// The network header named by an EtherType-like protocol type at `off`.
[[gnu::always_inline]] inline void read_by_ether_type(uint16_t type, const uint8_t* data, size_t caplen, size_t off,
                                                      RawPacketInfo& info) {
    if (off > caplen) return;
    switch (type) {
        case kEtherTypeIPv4: read_ipv4(data + off, caplen - off, info); break;
        case kEtherTypeIPv6: read_ipv6(data + off, caplen - off, info); break;
        case kEtherTypeARP: info.is_arp = true; break;
        default: break;
    }
}

// The first byte's version nibble picks the header (raw IP, NFLOG payload).
void read_by_version(const uint8_t* p, size_t len, RawPacketInfo& info) {
    if (len == 0) return;
    switch (p[0] >> 4) {
        case 4: read_ipv4(p, len, info); break;
        case 6: read_ipv6(p, len, info); break;
        default: break;
    }
}

// IEEE 802.1Q, 802.1ad and the older 0x9100 QinQ tag: each is 4 bytes, the
// next EtherType at its end.
bool is_vlan_tag(uint16_t type) { return type == 0x8100 || type == 0x88A8 || type == 0x9100; }

[[gnu::always_inline]] inline void read_ethernet(const uint8_t* data, size_t caplen, RawPacketInfo& info) {
    ByteReader r(data, caplen);
    uint16_t type = 0;
    if (!r.skip(12) || !r.read_u16(type)) return;
    // A tag is the TPID just read and a 2-byte TCI; the frame must hold the
    // EtherType after it.
    while (is_vlan_tag(type)) {
        if (!r.skip(2) || !r.read_u16(type)) return;
    }
    read_by_ether_type(type, data, caplen, r.pos(), info);
}

// Returns false when the link type has no summary of its own.
[[gnu::always_inline]] inline bool summarise(const uint8_t* data, size_t caplen, uint32_t link_type,
                                             RawPacketInfo& info) {
    switch (link_type) {
        case 0:    // LINKTYPE_NULL
        case 108:  // LINKTYPE_LOOP
            // The address family in the writer's byte order, read as the
            // engine's loopback definition reads it.
            if (caplen > kLoopbackHeader) {
                const int64_t type = bsd_loopback_ether_type(data, caplen);
                if (type == kEtherTypeIPv4 || type == kEtherTypeIPv6) {
                    read_by_ether_type(static_cast<uint16_t>(type), data, caplen, kLoopbackHeader, info);
                }
            }
            return true;
        case 1:  // LINKTYPE_ETHERNET
            read_ethernet(data, caplen, info);
            return true;
        case 101:  // LINKTYPE_RAW
            read_by_version(data, caplen, info);
            return true;
        case 113:  // LINKTYPE_LINUX_SLL
            if (caplen >= kSllHeader) read_by_ether_type(load_be16(data + 14), data, caplen, kSllHeader, info);
            return true;
        case 228:  // LINKTYPE_IPV4
            read_ipv4(data, caplen, info);
            return true;
        case 229:  // LINKTYPE_IPV6
            read_ipv6(data, caplen, info);
            return true;
        case 239: {  // LINKTYPE_NFLOG
            size_t off = 0, len = 0;
            if (find_nflog_payload(data, caplen, off, len) && off < caplen) {
                // The announced length may run past the capture: cut it there.
                read_by_version(data + off, len < caplen - off ? len : caplen - off, info);
            }
            return true;
        }
        case 276:  // LINKTYPE_LINUX_SLL2
            if (caplen >= kSll2Header) read_by_ether_type(load_be16(data), data, caplen, kSll2Header, info);
            return true;
        default: return false;
    }
}

}  // namespace

void extract_raw_packet_info(const uint8_t* data, size_t caplen, uint32_t link_type, RawPacketInfo& info) {
    info = RawPacketInfo{};
    if (data == nullptr || caplen == 0) return;
    // Ethernet first: by far the most common link type.
    if (link_type == 1) {
        read_ethernet(data, caplen, info);
        return;
    }
    // pcap keeps an FCS length and flag above the low 16 bits of its link
    // type field; a value with no summary of its own is read by those bits.
    if (!summarise(data, caplen, link_type, info) && link_type > 0xFFFF) {
        summarise(data, caplen, link_type & 0xFFFF, info);
    }
}

}  // namespace corvilan::filter
