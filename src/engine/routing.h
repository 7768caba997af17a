// The built-in routing tables: a value a fast parser reads (EtherType, IP
// protocol, port, version nibble) to the protocol that follows. Data in one
// place, shared by the fast parsers and anything else that routes the same
// way; a definition's mapping extends a table but never overrides it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/protocol_ids.h"

namespace corvilan {

struct Route {
    uint32_t value;
    ProtoId to;
};

// EtherTypes of ethernet and vlan.
inline constexpr Route kEtherTypeRoutes[] = {
    {0x0800, pid::ipv4}, {0x86DD, pid::ipv6}, {0x0806, pid::arp},
    {0x8100, pid::vlan}, {0x8847, pid::mpls}, {0x8848, pid::mpls},
};
// Linux cooked captures route only these three by themselves.
inline constexpr Route kSllRoutes[] = {
    {0x0806, pid::arp},
    {0x86DD, pid::ipv6},
    {0x0800, pid::ipv4},
};
// GRE protocol types; 0x6558 is transparent Ethernet bridging.
inline constexpr Route kGreRoutes[] = {
    {0x86DD, pid::ipv6}, {0x0806, pid::arp},  {0x6558, pid::ethernet},
    {0x0800, pid::ipv4}, {0x8847, pid::mpls}, {0x8848, pid::mpls},
};
// IP protocol numbers of ipv4 and ipv6 (the IPv6 next header after its
// extension headers).
inline constexpr Route kIpProtocolRoutes[] = {
    {1, pid::icmp}, {6, pid::tcp}, {17, pid::udp}, {47, pid::gre}, {58, pid::icmpv6},
};
// UDP ports, destination first, then source.
inline constexpr Route kUdpPortRoutes[] = {
    {53, pid::dns}, {67, pid::dhcp}, {68, pid::dhcp}, {546, pid::dhcpv6}, {547, pid::dhcpv6},
};
// VXLAN goes by its destination port alone (RFC 7348 section 5).
inline constexpr Route kUdpDestinationRoutes[] = {{4789, pid::vxlan}};
// The version nibble of a raw, NFLOG-carried or MPLS-carried IP packet.
inline constexpr Route kIpVersionRoutes[] = {{4, pid::ipv4}, {6, pid::ipv6}};

// The table's protocol for `value`, none when it is not in the table.
template <size_t N>
constexpr ProtoId route(const Route (&table)[N], uint32_t value) {
    for (const Route& r : table) {
        if (r.value == value) return r.to;
    }
    return pid::none;
}

}  // namespace corvilan
