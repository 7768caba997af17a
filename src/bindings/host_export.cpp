// Host-package export: the cached classes and constants, the 20 positional
// dataclass constructions, the flow tuple and the extra-layers dict.
#include "python_helpers.h"

#include "host_export.h"

#include <cstddef>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "value_conversion.h"

namespace py = pybind11;

namespace corvilan::bindings {

namespace {

// The first kClassCount slots are the host classes, in the order of kClassNames; the shared
// constants follow directly, because kEmptyBytes takes the value kClassCount. kSlotCount sizes the
// cache array.
enum Slot : size_t {
    kParsedPacket,
    kEthernetInfo,
    kIPInfo,
    kIP6Info,
    kTCPInfo,
    kUDPInfo,
    kTLSInfo,
    kDNSInfo,
    kARPInfo,
    kICMPInfo,
    kICMP6Info,
    kVLANInfo,
    kSLLInfo,
    kSLL2Info,
    kGREInfo,
    kVXLANInfo,
    kMPLSInfo,
    kDHCPInfo,
    kDHCPv6Info,
    kQUICInfo,
    kClassCount,
    kEmptyBytes = kClassCount,
    kNone,
    kTrue,
    kFalse,
    kMinusOne,
    kSlotCount
};

constexpr const char* kHostModule = "corvilan.core.packet";
// Indexed by Slot, so this order must match the first twenty enumerators exactly, or a block would
// be built with the wrong class.
constexpr const char* kClassNames[kClassCount] = {
    "ParsedPacket", "EthernetInfo", "IPInfo",   "IP6Info",   "TCPInfo",    "UDPInfo",  "TLSInfo",
    "DNSInfo",      "ARPInfo",      "ICMPInfo", "ICMP6Info", "VLANInfo",   "SLLInfo",  "SLL2Info",
    "GREInfo",      "VXLANInfo",    "MPLSInfo", "DHCPInfo",  "DHCPv6Info", "QUICInfo",
};

// Strong references, read and written only under the interpreter lock. Plain
// data without a destructor: nothing of it runs at process exit, when the
// interpreter may be gone. An interpreter exit hook gives the references back
// while Python still runs (registered with the first fill).
struct PacketClassCache {
    // Each non-null slot holds one reference of its own, taken in fill_cache and given back in
    // release_cache.
    PyObject* slots[kSlotCount];
    PyObject* handshake_types_attr;   // interned "_handshake_types"
    PyObject* crypto_fragments_attr;  // interned "crypto_fragments"
    // Set only as the last step of fill_cache. A fill that throws partway leaves it false, so the
    // next build fills again, and replace drops the references the failed fill had already taken.
    bool ready;
    bool exit_hook_registered;
    // Builds under way (a dataclass may run Python code that converts again)
    // and a release asked for meanwhile: slots stay put until the last ends.
    int builds;
    bool release_pending;
};

// Zero-initialised static storage is what release_cache and replace rely on: Py_CLEAR and
// Py_XDECREF skip null slots.
PacketClassCache g_cache;  // static storage: all null and false at load

// The slot takes the new value before the old reference is dropped. If dropping it runs Python
// code, that code never sees the slot pointing at a released object.
void replace(PyObject*& slot, PyObject* value) {
    PyObject* old = slot;
    slot = value;
    Py_XDECREF(old);
}

// Reverse slot order, empty slots skipped; the next use fills again.
void release_cache() {
    // Releasing during a build would free classes and constants that the build is still borrowing
    // through cached(), so the release is deferred until BuildScope's destructor ends the last
    // build.
    if (g_cache.builds > 0) {
        g_cache.release_pending = true;
        return;
    }
    g_cache.release_pending = false;
    g_cache.ready = false;
    Py_CLEAR(g_cache.crypto_fragments_attr);
    Py_CLEAR(g_cache.handshake_types_attr);
    // Counts down from kSlotCount - 1 to 0; testing i-- > 0 stops at zero without the unsigned
    // index wrapping.
    for (size_t i = kSlotCount; i-- > 0;) Py_CLEAR(g_cache.slots[i]);
}

// A null result from the C API means a Python exception is set; error_already_set carries that
// exception to the caller.
PyObject* checked(PyObject* o) {
    if (!o) throw py::error_already_set();
    return o;
}

// A constant the fill creates: an allocation failure gets the fixed text.
PyObject* created(PyObject* o, const char* what) {
    // The error indicator is cleared first, so the runtime_error's fixed text is the only error
    // reported.
    if (!o) {
        PyErr_Clear();
        throw std::runtime_error(what);
    }
    return o;
}

// On any failure this throws with ready still false, and the slots filled so far stay in place
// until a later fill replaces them.
void fill_cache() {
    py::object module = py::reinterpret_steal<py::object>(checked(PyImport_ImportModule(kHostModule)));
    for (size_t i = 0; i < kClassCount; ++i)
        replace(g_cache.slots[i], checked(PyObject_GetAttrString(module.ptr(), kClassNames[i])));
    replace(g_cache.slots[kEmptyBytes],
            created(PyBytes_FromStringAndSize(nullptr, 0), "Could not allocate bytes object!"));
    replace(g_cache.slots[kNone], Py_NewRef(Py_None));
    replace(g_cache.slots[kTrue], Py_NewRef(Py_True));
    replace(g_cache.slots[kFalse], Py_NewRef(Py_False));
    replace(g_cache.slots[kMinusOne], created(PyLong_FromLong(-1), "Could not allocate int object!"));
    replace(g_cache.handshake_types_attr, checked(PyUnicode_InternFromString("_handshake_types")));
    replace(g_cache.crypto_fragments_attr, checked(PyUnicode_InternFromString("crypto_fragments")));
    // Registered only once per process, even when the cache is released and filled again.
    if (!g_cache.exit_hook_registered) {
        py::module_::import("atexit").attr("register")(py::cpp_function(&release_cache));
        g_cache.exit_hook_registered = true;
    }
    g_cache.ready = true;
}

// Borrowed: the caller gets no reference of its own.
PyObject* slot(Slot s) { return g_cache.slots[s]; }

// Steals a new reference; a null result throws instead.
py::object own(PyObject* o) { return py::reinterpret_steal<py::object>(checked(o)); }
// The borrow adds a reference, so the cached object stays owned by the cache.
py::object cached(Slot s) { return py::reinterpret_borrow<py::object>(slot(s)); }
py::object none() { return cached(kNone); }
py::object flag(bool v) { return cached(v ? kTrue : kFalse); }
py::object integer(int64_t v) { return own(PyLong_FromLongLong(v)); }
// Strict UTF-8: invalid bytes raise UnicodeDecodeError.
py::object text(const std::string& s) {
    return own(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr));
}
py::object bytes(const std::string& s) { return bytes_of(s); }
py::object bytes(const std::vector<uint8_t>& v) { return bytes_of(v.data(), v.size()); }
// A negative value means absent and becomes None: -1 gives None, while 0 gives the integer 0.
py::object optional_int(int64_t v) { return v >= 0 ? integer(v) : none(); }
// An empty text becomes None rather than "".
py::object optional_text(const std::string& s) { return s.empty() ? none() : text(s); }

// Positional arguments of one dataclass call. Each add takes a reference; the
// arguments are released with the list, also when a later one fails.
template <size_t N>
class Args {
public:
    Args() = default;
    Args(const Args&) = delete;
    Args& operator=(const Args&) = delete;
    ~Args() {
        for (size_t i = 0; i < n_; ++i) Py_DECREF(v_[i]);
    }

    // release() moves the reference into the fixed array, and ~Args gives it back. The overrun
    // check keeps a row that is too long from writing past v_.
    Args& add(py::object o) {
        if (n_ == N) throw std::logic_error("dataclass argument list overrun");
        v_[n_++] = o.release().ptr();
        return *this;
    }
    // The row's last field shares the one cached empty bytes object instead of allocating a new
    // one.
    Args& empty_bytes() { return add(cached(kEmptyBytes)); }

    // The class through the vector call: no argument tuple, no keywords.
    py::object call(Slot cls) const {
        // A row shorter than N throws, so each block must add exactly as many values as its host
        // class takes positionally. The call borrows the arguments; ~Args releases them
        // afterwards.
        if (n_ != N) throw std::logic_error("dataclass argument list incomplete");
        return own(PyObject_Vectorcall(slot(cls), v_, n_, nullptr));
    }

private:
    PyObject* v_[N];
    size_t n_ = 0;
};

// Setting the attribute adds its own reference, so value remains owned by the caller.
void set_attribute(const py::object& obj, PyObject* name, const py::object& value) {
    if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) != 0) throw py::error_already_set();
}

// ---- the block dataclasses, one row of positional arguments each

py::object ethernet(const NativeEthernetInfo& b) {
    Args<4> a;
    a.add(text(b.src)).add(text(b.dst)).add(integer(b.type)).empty_bytes();
    return a.call(kEthernetInfo);
}

// The address texts are made once per packet: the flow tuple reuses them.
py::object ipv4(const NativeIPInfo& b, const py::object& src, const py::object& dst) {
    Args<10> a;
    // src and dst are borrowed from the caller and gain a reference as they are added, so the flow
    // tuple can reuse the same objects.
    a.add(integer(b.version)).add(src).add(dst).add(integer(b.proto)).add(integer(b.ttl)).add(integer(b.len));
    a.add(integer(b.id)).add(integer(b.flags)).add(integer(b.offset)).add(bytes(b.options));
    return a.call(kIPInfo);
}

py::object ipv6(const NativeIP6Info& b, const py::object& src, const py::object& dst) {
    Args<8> a;
    a.add(integer(b.version)).add(src).add(dst).add(integer(b.next_header)).add(integer(b.hop_limit));
    a.add(integer(b.flow_label)).add(integer(b.len)).add(bytes(b.extension_headers));
    return a.call(kIP6Info);
}

py::object tcp(const NativeTCPInfo& b) {
    Args<9> a;
    a.add(integer(b.sport)).add(integer(b.dport)).add(integer(b.seq)).add(integer(b.ack_num));
    a.add(integer(b.flags)).add(integer(b.win)).add(integer(b.urgent)).add(bytes(b.options)).empty_bytes();
    return a.call(kTCPInfo);
}

py::object udp(const NativeUDPInfo& b) {
    Args<4> a;
    a.add(integer(b.sport)).add(integer(b.dport)).add(integer(b.len)).empty_bytes();
    return a.call(kUDPInfo);
}

py::object dns(const NativeDNSInfo& b) {
    Args<9> a;
    a.add(text_list_to_python(b.queries)).add(new_list(0)).add(integer(b.response_code));
    a.add(integer(b.question_count)).add(integer(b.answer_count)).add(integer(b.authority_count));
    a.add(integer(b.additional_count)).add(integer(b.flags)).empty_bytes();
    return a.call(kDNSInfo);
}

py::object tls(const NativeTLSInfo& b) {
    // A list of zero or one texts: one item only when the native SNI is non-empty.
    py::object sni = new_list(b.sni.empty() ? 0 : 1);
    // PyList_SET_ITEM steals the new reference into the fresh list. Every slot of a list made this
    // way must be filled before the list reaches Python.
    if (!b.sni.empty()) PyList_SET_ITEM(sni.ptr(), 0, text(b.sni).release().ptr());
    py::object certificates = new_list(b.certificates.size());
    for (size_t i = 0; i < b.certificates.size(); ++i)
        PyList_SET_ITEM(certificates.ptr(), static_cast<Py_ssize_t>(i), bytes(b.certificates[i]).release().ptr());

    // Fifteen values: where no native field exists, a fresh None, an empty dict or an empty list
    // fills the position.
    Args<15> a;
    a.add(optional_text(b.version)).add(optional_int(b.content_type)).add(optional_int(b.handshake_type));
    a.add(std::move(sni)).add(int_list_to_python(b.cipher_suites)).add(optional_int(b.cipher_suite));
    a.add(text_list_to_python(b.alpn)).add(int_list_to_python(b.signature_algorithms));
    a.add(int_list_to_python(b.supported_groups)).add(none()).add(std::move(certificates)).add(new_dict());
    a.add(new_list(0)).add(integer(b.record_length)).empty_bytes();
    py::object info = a.call(kTLSInfo);
    // Set as an attribute after construction, and only when the list is non-empty, so packets
    // without handshake types carry no such attribute.
    if (!b.handshake_types.empty())
        set_attribute(info, g_cache.handshake_types_attr, int_list_to_python(b.handshake_types));
    return info;
}

py::object arp(const NativeARPInfo& b) {
    Args<8> a;
    a.add(integer(b.hw_type)).add(integer(b.proto_type)).add(integer(b.opcode)).add(text(b.sender_mac));
    a.add(text(b.sender_ip)).add(text(b.target_mac)).add(text(b.target_ip)).empty_bytes();
    return a.call(kARPInfo);
}

// Three arguments: the host class takes no checksum here.
py::object icmp(const NativeICMPInfo& b) {
    Args<3> a;
    a.add(integer(b.type)).add(integer(b.code)).add(bytes(b.rest_data));
    return a.call(kICMPInfo);
}

py::object icmp6(const NativeICMP6Info& b) {
    Args<4> a;
    a.add(integer(b.type)).add(integer(b.code)).add(integer(b.checksum)).add(bytes(b.rest_data));
    return a.call(kICMP6Info);
}

py::object vlan(const NativeVLANInfo& b) {
    Args<5> a;
    a.add(integer(b.vlan_id)).add(integer(b.priority)).add(integer(b.dei)).add(integer(b.ether_type)).empty_bytes();
    return a.call(kVLANInfo);
}

py::object sll(const NativeSLLInfo& b) {
    Args<5> a;
    a.add(integer(b.packet_type)).add(integer(b.arphrd_type)).add(text(b.addr)).add(integer(b.protocol)).empty_bytes();
    return a.call(kSLLInfo);
}

py::object sll2(const NativeSLL2Info& b) {
    Args<6> a;
    a.add(integer(b.protocol_type)).add(integer(b.interface_index)).add(integer(b.arphrd_type));
    a.add(integer(b.packet_type)).add(text(b.addr)).empty_bytes();
    return a.call(kSLL2Info);
}

// RFC 2890: checksum, key and sequence number are there only when flagged.
py::object gre(const NativeGREInfo& b) {
    Args<6> a;
    a.add(integer(b.flags)).add(integer(b.protocol_type));
    a.add(b.has_checksum ? integer(b.checksum) : none()).add(b.has_key ? integer(b.key) : none());
    a.add(b.has_sequence ? integer(b.sequence) : none()).empty_bytes();
    return a.call(kGREInfo);
}

py::object vxlan(const NativeVXLANInfo& b) {
    Args<3> a;
    a.add(integer(b.flags)).add(integer(b.vni)).empty_bytes();
    return a.call(kVXLANInfo);
}

py::object mpls(const NativeMPLSInfo& b) {
    Args<6> a;
    a.add(integer(b.label)).add(integer(b.tc)).add(integer(b.ttl)).add(integer(b.stack_depth));
    a.add(flag(b.bottom_of_stack)).empty_bytes();
    return a.call(kMPLSInfo);
}

py::object dhcp(const NativeDHCPInfo& b) {
    Args<10> a;
    a.add(integer(b.op)).add(integer(b.htype)).add(integer(b.xid)).add(text(b.ciaddr)).add(text(b.yiaddr));
    a.add(text(b.siaddr)).add(text(b.giaddr)).add(text(b.chaddr)).add(bytes(b.options_raw)).empty_bytes();
    return a.call(kDHCPInfo);
}

py::object dhcpv6(const NativeDHCPv6Info& b) {
    Args<4> a;
    a.add(integer(b.msg_type)).add(integer(b.transaction_id)).add(bytes(b.options_raw)).empty_bytes();
    return a.call(kDHCPv6Info);
}

py::object quic(const NativeQUICInfo& b) {
    Args<16> a;
    // Sixteen values ending with the cached empty bytes. SNI becomes None when empty, while
    // version_str and packet_type_str stay texts even when empty.
    a.add(flag(b.is_long_header)).add(integer(b.packet_type)).add(integer(b.version)).add(bytes(b.dcid));
    a.add(bytes(b.scid)).add(integer(b.dcid_len)).add(integer(b.scid_len)).add(bytes(b.token));
    a.add(integer(b.token_len)).add(flag(b.spin_bit)).add(optional_text(b.sni)).add(text_list_to_python(b.alpn));
    a.add(int_list_to_python(b.cipher_suites)).add(text(b.version_str)).add(text(b.packet_type_str)).empty_bytes();
    py::object info = a.call(kQUICInfo);
    // Each (number, bytes) pair becomes a two-item tuple. PyLong_FromUnsignedLongLong keeps the
    // full unsigned 64-bit range of the number.
    if (!b.crypto_fragments.empty()) {
        py::object fragments = new_list(b.crypto_fragments.size());
        for (size_t i = 0; i < b.crypto_fragments.size(); ++i) {
            py::object pair = new_tuple(2);
            PyTuple_SET_ITEM(pair.ptr(), 0,
                             own(PyLong_FromUnsignedLongLong(b.crypto_fragments[i].first)).release().ptr());
            PyTuple_SET_ITEM(pair.ptr(), 1, bytes(b.crypto_fragments[i].second).release().ptr());
            PyList_SET_ITEM(fragments.ptr(), static_cast<Py_ssize_t>(i), pair.release().ptr());
        }
        set_attribute(info, g_cache.crypto_fragments_attr, fragments);
    }
    return info;
}

// ---- packet-level values

py::object tuple_of(std::initializer_list<const py::object*> items) {
    // Each item gains a new reference as it is placed, because PyTuple_SET_ITEM steals one and the
    // caller keeps its own.
    py::object t = new_tuple(items.size());
    Py_ssize_t i = 0;
    for (const py::object* item : items) PyTuple_SET_ITEM(t.ptr(), i++, Py_NewRef(item->ptr()));
    return t;
}

// (key, src, dst, sport, dport, proto, vlan); the key puts the endpoint with
// the smaller address text first (byte-wise, so 10.0.0.10 before 10.0.0.9),
// the smaller port on equal addresses, so both directions share it.
py::object flow_tuple(const NativeParsedPacket& p, const std::string& src_text, const std::string& dst_text,
                      const py::object& src, const py::object& dst, int64_t proto_value) {
    // Packets with neither TCP nor UDP get ports 0 and 0 in the tuple.
    int64_t sport_value = 0, dport_value = 0;
    if (p.has_tcp) {
        sport_value = p.tcp.sport;
        dport_value = p.tcp.dport;
    } else if (p.has_udp) {
        sport_value = p.udp.sport;
        dport_value = p.udp.dport;
    }
    const py::object sport = integer(sport_value);
    const py::object dport = integer(dport_value);
    const py::object proto = integer(proto_value);
    // Packets without VLAN get 0 here.
    const py::object vlan_id = integer(p.has_vlan ? p.vlan.vlan_id : 0);
    const int order = dst_text.compare(src_text);
    const bool dst_first = order < 0 || (order == 0 && dport_value < sport_value);
    const py::object key = dst_first ? tuple_of({&dst, &dport, &src, &sport, &proto, &vlan_id})
                                     : tuple_of({&src, &sport, &dst, &dport, &proto, &vlan_id});
    return tuple_of({&key, &src, &dst, &sport, &dport, &proto, &vlan_id});
}

py::object extra_layers(const std::map<std::string, FieldMap>& layers) {
    // No extra layers gives None rather than an empty dict.
    if (layers.empty()) return none();
    py::object d = new_dict();
    for (const auto& [name, fields] : layers) {
        py::dict value = field_map_to_dict(fields);
        py::object key = text(name);
        // PyDict_SetItem adds its own references, so key and value are released normally when the
        // loop iteration ends.
        if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
    }
    return d;
}

// Holds the cache's slots for one build; a release asked for by Python code
// that ran inside the build (an exit callback run by hand) happens after it.
class BuildScope {
public:
    // Holding a count rather than a flag lets builds nest when a dataclass runs Python code that
    // converts another packet.
    BuildScope() { ++g_cache.builds; }
    ~BuildScope() {
        // Only the outermost build runs a release asked for during it.
        if (--g_cache.builds == 0 && g_cache.release_pending) release_cache();
    }
    BuildScope(const BuildScope&) = delete;
    BuildScope& operator=(const BuildScope&) = delete;
};

}  // namespace

py::object build_parsed_packet(const NativeParsedPacket& p, PyObject* raw, int64_t link_type, int64_t caplen,
                               int64_t wirelen, double timestamp) {
    const BuildScope scope;
    // The cache is filled lazily, under the scope, so a release triggered by Python code during
    // the fill or the build waits until the build ends.
    if (!g_cache.ready) fill_cache();

    // Endpoint texts, shared by the address blocks and the flow tuple.
    py::object ip_src, ip_dst, ip6_src, ip6_dst;
    // Each address text is made once and shared by its address block and the flow tuple.
    if (p.has_ip) {
        ip_src = text(p.ip.src);
        ip_dst = text(p.ip.dst);
    }
    if (p.has_ip6) {
        ip6_src = text(p.ip6.src);
        ip6_dst = text(p.ip6.dst);
    }

    py::object eth = p.has_eth ? ethernet(p.eth) : none();
    py::object ip = p.has_ip ? ipv4(p.ip, ip_src, ip_dst) : none();
    py::object ip6 = p.has_ip6 ? ipv6(p.ip6, ip6_src, ip6_dst) : none();
    py::object tcp_block = p.has_tcp ? tcp(p.tcp) : none();
    py::object udp_block = p.has_udp ? udp(p.udp) : none();
    py::object dns_block = p.has_dns ? dns(p.dns) : none();
    py::object tls_block = p.has_tls ? tls(p.tls) : none();
    py::object arp_block = p.has_arp ? arp(p.arp) : none();
    py::object icmp_block = p.has_icmp ? icmp(p.icmp) : none();
    py::object icmp6_block = p.has_icmp6 ? icmp6(p.icmp6) : none();
    py::object vlan_block = p.has_vlan ? vlan(p.vlan) : none();
    py::object sll_block = p.has_sll ? sll(p.sll) : none();
    py::object sll2_block = p.has_sll2 ? sll2(p.sll2) : none();
    py::object gre_block = p.has_gre ? gre(p.gre) : none();
    py::object vxlan_block = p.has_vxlan ? vxlan(p.vxlan) : none();
    py::object mpls_block = p.has_mpls ? mpls(p.mpls) : none();
    py::object dhcp_block = p.has_dhcp ? dhcp(p.dhcp) : none();
    py::object dhcpv6_block = p.has_dhcpv6 ? dhcpv6(p.dhcpv6) : none();
    py::object quic_block = p.has_quic ? quic(p.quic) : none();

    // An empty payload reuses the cached empty bytes object.
    py::object payload = p.payload.empty() ? cached(kEmptyBytes) : bytes(p.payload);
    py::object extra = extra_layers(p.extra_layers);
    py::object flow = none();
    // When both IPv4 and IPv6 are present, the flow tuple uses the IPv4 addresses and protocol.
    if (p.has_ip) {
        flow = flow_tuple(p, p.ip.src, p.ip.dst, ip_src, ip_dst, p.ip.proto);
    } else if (p.has_ip6) {
        flow = flow_tuple(p, p.ip6.src, p.ip6.dst, ip6_src, ip6_dst, p.ip6.next_header);
    }
    // Any negative index becomes the cached -1, so -5 is also passed as -1.
    py::object packet_index = p.packet_index >= 0 ? integer(p.packet_index) : cached(kMinusOne);

    // call_parsed_packet_ctor: the 38 positional arguments.
    Args<38> a;
    // The raw object is borrowed from the caller; adding it takes a reference for the row.
    a.add(own(PyFloat_FromDouble(timestamp))).add(py::reinterpret_borrow<py::object>(raw));
    // The host packet has always read the link type as signed 32-bit; cut it
    // here so every caller gives the same value (0xF0000001 is -268435455).
    a.add(integer(static_cast<int32_t>(static_cast<uint32_t>(link_type)))).add(integer(caplen)).add(integer(wirelen));
    a.add(integer(p.ip_len)).add(integer(p.trans_len)).add(integer(p.app_len));
    a.add(std::move(eth)).add(std::move(ip)).add(std::move(ip6)).add(std::move(tcp_block));
    a.add(std::move(udp_block)).add(std::move(icmp_block)).add(std::move(tls_block)).add(none());
    a.add(std::move(dns_block)).add(flag(p.is_client_to_server)).add(std::move(packet_index));
    a.add(cached(kMinusOne)).add(none()).add(none()).add(none()).add(none());
    a.add(std::move(payload)).add(std::move(flow)).add(std::move(extra));
    a.add(std::move(arp_block)).add(std::move(icmp6_block)).add(std::move(vlan_block)).add(std::move(sll_block));
    a.add(std::move(sll2_block)).add(std::move(gre_block)).add(std::move(vxlan_block)).add(std::move(mpls_block));
    a.add(std::move(dhcp_block)).add(std::move(dhcpv6_block)).add(std::move(quic_block));
    // Throws unless all 38 values were added, so a change to the host constructor's signature must
    // change this row in step.
    return a.call(kParsedPacket);
}

}  // namespace corvilan::bindings
