// The protocol-block classes, each the native block bound under its own name.
#include "python_helpers.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/packet.h"
#include "property_helpers.h"
#include "registrations.h"

namespace py = pybind11;

namespace corvilan::bindings {

namespace {

// The list's item at i, held. The items are walked by index against the
// current size, like a Python for loop: a conversion may run Python code
// (tuple(), __index__) that resizes the list, which would leave a pointer
// into its old item array dangling.
py::object list_item(const py::list& items, Py_ssize_t i) {
    // PyList_GET_ITEM does no bounds check, so the caller must pass an index below the list's
    // current size. Borrowing into a held object keeps the item alive even if conversion code
    // later removes it from the list.
    return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(items.ptr(), i));
}

// Each read builds a new list of fresh bytes copies, so changing the returned list leaves the
// block untouched; assigning a whole list goes through certificates_set instead.
py::list certificates_get(const NativeTLSInfo& tls) {
    // The list is made at its final length. Slot i then takes the reference that release() gives
    // up, because PyList_SET_ITEM steals it.
    py::list out = new_list(tls.certificates.size());
    for (size_t i = 0; i < tls.certificates.size(); ++i)
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), bytes_of(tls.certificates[i]).release().ptr());
    return out;
}

// Emptied first, then filled item by item: an item that does not convert
// raises the cast error and leaves the certificates before it.
void certificates_set(NativeTLSInfo& tls, const py::list& items) {
    // The setter replaces the certificates rather than appending to them.
    tls.certificates.clear();
    // The size is read again on every pass, so a list shrunk by conversion code ends the loop
    // early instead of reading past its end. Each item goes through pybind11's std::string
    // conversion.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i)
        tls.certificates.push_back(list_item(items, i).cast<std::string>());
}

// Each fragment becomes an (offset, data) tuple: offset 1200 with three data bytes reads as (1200,
// b'...'), where the bytes object holds a copy of those three bytes.
py::list fragments_get(const NativeQUICInfo& quic) {
    py::list out = new_list(quic.crypto_fragments.size());
    for (size_t i = 0; i < quic.crypto_fragments.size(); ++i) {
        const auto& f = quic.crypto_fragments[i];
        py::tuple pair = py::make_tuple(py::int_(f.first), bytes_of(f.second));
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), pair.release().ptr());
    }
    return out;
}

// Emptied first; each item is an (offset, bytes) pair, read data first.
// After an error the fragments before the failing item stay.
void fragments_set(NativeQUICInfo& quic, const py::list& items) {
    quic.crypto_fragments.clear();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        // The item is held here, so it outlives its removal from the list by any code that the
        // tuple() conversion runs.
        py::object item = list_item(items, i);
        // A tuple is used as it stands. Any other object is passed through tuple(), so a two-item
        // list also works, and a non-iterable raises a TypeError.
        py::tuple t = py::isinstance<py::tuple>(item) ? py::reinterpret_borrow<py::tuple>(item)
                                                      : py::tuple(item);
        // Items beyond the second are ignored. (5, b'x', 'extra') stores offset 5 with data b'x',
        // while (5,) raises IndexError.
        if (t.size() < 2) throw py::index_error("tuple index out of range");
        // The data is checked before the offset, so a pair that is wrong in both places reports
        // the data's type. A bytearray is refused here.
        py::object data = t[1];
        if (!PyBytes_Check(data.ptr()))
            throw py::type_error(std::string("fragment data must be bytes, not ") + Py_TYPE(data.ptr())->tp_name);
        // The offset is converted only after the data passed its check. A value that pybind11
        // cannot turn into uint64_t raises the cast error, and the earlier fragments stay.
        uint64_t offset = py::cast<uint64_t>(t[0]);
        // The stored fragment owns a copy of the data, not the Python object.
        quic.crypto_fragments.emplace_back(offset, bytes_content(py::reinterpret_borrow<py::bytes>(data)));
    }
}

// T must have type, code and checksum members plus a string rest_data. rest_data is read back as
// bytes and accepts str, bytes or bytearray when written.
template <class T>
void bind_icmp_like(py::module_& m, const char* name) {
    // Like every Bound class, this gets a no-argument constructor, and any use of an instance that
    // skipped __init__ raises TypeError.
    Bound<T>(m, name)
        .member("type", &T::type)
        .member("code", &T::code)
        .member("checksum", &T::checksum)
        .byte_data("rest_data", &T::rest_data);
}

}  // namespace

void register_blocks(py::module_& m) {
    using Eth = NativeEthernetInfo;
    // Each field goes through the standard conversion of its own C++ type. A refused value leaves
    // the field unchanged.
    Bound<Eth>(m, "NativeEthernetInfo").member("src", &Eth::src).member("dst", &Eth::dst).member("type", &Eth::type);

    using IP = NativeIPInfo;
    // The fragment tests are read-only properties computed by the block's const accessors.
    // Fragment state changes only through flags and offset.
    Bound<IP>(m, "NativeIPInfo")
        .member("version", &IP::version)
        .member("src", &IP::src)
        .member("dst", &IP::dst)
        .member("proto", &IP::proto)
        .member("ttl", &IP::ttl)
        .member("len", &IP::len)
        .member("id", &IP::id)
        .member("flags", &IP::flags)
        .member("offset", &IP::offset)
        .test("is_fragment", &IP::is_fragment)
        .test("is_fragmented", &IP::is_fragmented)
        .test("more_fragments", &IP::is_fragmented);

    using IP6 = NativeIP6Info;
    Bound<IP6>(m, "NativeIP6Info")
        .member("version", &IP6::version)
        .member("src", &IP6::src)
        .member("dst", &IP6::dst)
        .member("next_header", &IP6::next_header)
        .member("hop_limit", &IP6::hop_limit)
        .member("flow_label", &IP6::flow_label)
        .member("len", &IP6::len);

    using TCP = NativeTCPInfo;
    // options accepts only a bytes object. The flag tests are read-only, so a flag is changed by
    // writing the flags integer.
    Bound<TCP>(m, "NativeTCPInfo")
        .member("sport", &TCP::sport)
        .member("dport", &TCP::dport)
        .member("seq", &TCP::seq)
        .member("ack_num", &TCP::ack_num)
        .member("flags", &TCP::flags)
        .member("win", &TCP::win)
        .member("urgent", &TCP::urgent)
        .bytes("options", &TCP::options)
        .test("syn", &TCP::syn)
        .test("fin", &TCP::fin)
        .test("rst", &TCP::rst)
        .test("psh", &TCP::psh)
        .test("ack", &TCP::ack)
        .test("urg", &TCP::urg)
        .test("ece", &TCP::ece)
        .test("cwr", &TCP::cwr)
        .test("is_handshake", &TCP::is_handshake)
        .test("is_handshake_ack", &TCP::is_handshake_ack);

    using UDP = NativeUDPInfo;
    Bound<UDP>(m, "NativeUDPInfo").member("sport", &UDP::sport).member("dport", &UDP::dport).member("len", &UDP::len);

    using TLS = NativeTLSInfo;
    // certificates needs the custom pair because it is a list of raw byte strings that crosses as
    // bytes objects.
    Bound<TLS>(m, "NativeTLSInfo")
        .member("version", &TLS::version)
        .member("content_type", &TLS::content_type)
        .member("handshake_type", &TLS::handshake_type)
        .member("sni", &TLS::sni)
        .member("cipher_suites", &TLS::cipher_suites)
        .member("cipher_suite", &TLS::cipher_suite)
        .member("record_length", &TLS::record_length)
        .member("alpn", &TLS::alpn)
        .member("signature_algorithms", &TLS::signature_algorithms)
        .member("supported_groups", &TLS::supported_groups)
        .member("handshake_types", &TLS::handshake_types)
        .custom("certificates", &certificates_get, &certificates_set);

    using DNS = NativeDNSInfo;
    // is_query and is_response are derived from the block and cannot be assigned.
    Bound<DNS>(m, "NativeDNSInfo")
        .member("queries", &DNS::queries)
        .member("response_code", &DNS::response_code)
        .member("question_count", &DNS::question_count)
        .member("answer_count", &DNS::answer_count)
        .member("authority_count", &DNS::authority_count)
        .member("additional_count", &DNS::additional_count)
        .member("flags", &DNS::flags)
        .test("is_query", &DNS::is_query)
        .test("is_response", &DNS::is_response);

    using ARP = NativeARPInfo;
    Bound<ARP>(m, "NativeARPInfo")
        .member("hw_type", &ARP::hw_type)
        .member("proto_type", &ARP::proto_type)
        .member("opcode", &ARP::opcode)
        .member("sender_mac", &ARP::sender_mac)
        .member("sender_ip", &ARP::sender_ip)
        .member("target_mac", &ARP::target_mac)
        .member("target_ip", &ARP::target_ip);

    bind_icmp_like<NativeICMPInfo>(m, "NativeICMPInfo");
    bind_icmp_like<NativeICMP6Info>(m, "NativeICMP6Info");

    using GRE = NativeGREInfo;
    // Unlike the test properties on other blocks, the has_ flags here are plain writable members.
    // Nothing ties them to checksum, key or sequence.
    Bound<GRE>(m, "NativeGREInfo")
        .member("flags", &GRE::flags)
        .member("protocol_type", &GRE::protocol_type)
        .member("checksum", &GRE::checksum)
        .member("key", &GRE::key)
        .member("sequence", &GRE::sequence)
        .member("has_checksum", &GRE::has_checksum)
        .member("has_key", &GRE::has_key)
        .member("has_sequence", &GRE::has_sequence);

    using VXLAN = NativeVXLANInfo;
    Bound<VXLAN>(m, "NativeVXLANInfo").member("flags", &VXLAN::flags).member("vni", &VXLAN::vni);

    using MPLS = NativeMPLSInfo;
    Bound<MPLS>(m, "NativeMPLSInfo")
        .member("label", &MPLS::label)
        .member("tc", &MPLS::tc)
        .member("ttl", &MPLS::ttl)
        .member("stack_depth", &MPLS::stack_depth)
        .member("bottom_of_stack", &MPLS::bottom_of_stack);

    using DHCP = NativeDHCPInfo;
    // options_raw goes through the standard conversion of its member type, not the bytes-only
    // helper.
    Bound<DHCP>(m, "NativeDHCPInfo")
        .member("op", &DHCP::op)
        .member("htype", &DHCP::htype)
        .member("xid", &DHCP::xid)
        .member("ciaddr", &DHCP::ciaddr)
        .member("yiaddr", &DHCP::yiaddr)
        .member("siaddr", &DHCP::siaddr)
        .member("giaddr", &DHCP::giaddr)
        .member("chaddr", &DHCP::chaddr)
        .member("options_raw", &DHCP::options_raw);

    using DHCP6 = NativeDHCPv6Info;
    Bound<DHCP6>(m, "NativeDHCPv6Info")
        .member("msg_type", &DHCP6::msg_type)
        .member("transaction_id", &DHCP6::transaction_id)
        .member("options_raw", &DHCP6::options_raw);

    using QUIC = NativeQUICInfo;
    // dcid, scid and token accept only bytes. Their length members are separate fields, so
    // assigning dcid does not update dcid_len. crypto_fragments is rebuilt as a new list on every
    // read.
    Bound<QUIC>(m, "NativeQUICInfo")
        .member("is_long_header", &QUIC::is_long_header)
        .member("packet_type", &QUIC::packet_type)
        .member("version", &QUIC::version)
        .bytes("dcid", &QUIC::dcid)
        .bytes("scid", &QUIC::scid)
        .member("dcid_len", &QUIC::dcid_len)
        .member("scid_len", &QUIC::scid_len)
        .bytes("token", &QUIC::token)
        .member("token_len", &QUIC::token_len)
        .member("spin_bit", &QUIC::spin_bit)
        .member("sni", &QUIC::sni)
        .member("alpn", &QUIC::alpn)
        .member("cipher_suites", &QUIC::cipher_suites)
        .member("version_str", &QUIC::version_str)
        .member("packet_type_str", &QUIC::packet_type_str)
        .custom("crypto_fragments", &fragments_get, &fragments_set);
}

}  // namespace corvilan::bindings
