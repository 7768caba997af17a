// Protocols as integer ids. The built-in names (those with a fast parser, a
// slow filler or a TLS role) have fixed ids; every other name a definition
// uses gets an id of its own engine when the engine compiles its tables. The
// per-packet walk carries ids only; names are for the layer dictionary, the
// fields of definition-only layers and callers outside the walk.
#pragma once

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

namespace corvilan {

using ProtoId = uint32_t;

// Fixed ids; 0 is no protocol (an empty name).
namespace pid {
enum : ProtoId {
    none = 0,
    ethernet,
    raw_ip,
    bsd_loopback,
    nflog,
    vlan,
    linux_sll,
    linux_sll2,
    ipv4,
    ipv6,
    arp,
    gre,
    mpls,
    tcp,
    udp,
    icmp,
    icmpv6,
    vxlan,
    dhcp,
    dhcpv6,
    dns,
    quic,
    tls_stream,
    tls_record,
    tls_handshake,
    tls_client_hello,
    tls_server_hello,
    tls_certificate,
    builtin_count,
};
}  // namespace pid

// The name of a built-in id ("" for none and for ids past the built-ins).
const std::string& builtin_protocol_name(ProtoId id);

// The next protocol a layer chose: its id, and its name for callers outside
// the walk. The name points at text that lives as long as the engine.
class NextProtocol {
public:
    NextProtocol() = default;
    NextProtocol(ProtoId id, const std::string* name) : id_(id), name_(id ? name : nullptr) {}
    static NextProtocol builtin(ProtoId id) { return NextProtocol(id, &builtin_protocol_name(id)); }

    ProtoId id() const { return id_; }
    bool empty() const { return id_ == pid::none; }
    const std::string& name() const { return name_ ? *name_ : builtin_protocol_name(pid::none); }

    friend bool operator==(const NextProtocol& a, const std::string& b) { return a.name() == b; }
    friend bool operator==(const NextProtocol& a, const char* b) { return a.name() == b; }
    friend std::ostream& operator<<(std::ostream& o, const NextProtocol& p) { return o << p.name(); }

private:
    ProtoId id_ = pid::none;
    const std::string* name_ = nullptr;
};

}  // namespace corvilan
