// NativeParsedPacket: capture metadata, the layer blocks as views, payload.
#include "python_helpers.h"

#include <memory>
#include <string>

#include "engine/packet.h"
#include "property_helpers.h"
#include "registrations.h"

namespace py = pybind11;

namespace corvilan::bindings {

namespace {

using Packet = NativeParsedPacket;

// A layer reads as None while its presence flag is clear, else as a view of
// the packet's own block that keeps the packet alive. Assigning None clears
// the flag (the block stays as it was); assigning a block copies it in and
// sets the flag; anything else raises the cast error and changes nothing.
template <class Block>
void def_layer(Bound<Packet>& packet, const char* name, Block Packet::*block, bool Packet::*flag) {
    packet.custom(
        name,
        [block, flag](py::object self) -> py::object {
            Packet& p = self.cast<Packet&>();
            if (!(p.*flag)) return py::none();
            return py::cast(&(p.*block), py::return_value_policy::reference_internal, self);
        },
        [block, flag](Packet& p, py::object value) {
            if (value.is_none()) {
                p.*flag = false;
                return;
            }
            const Block& src = value.cast<const Block&>();
            p.*block = src;
            p.*flag = true;
        });
}

}  // namespace

void register_packet(py::module_& m) {
    Bound<Packet> packet(m, "NativeParsedPacket");
    packet.member("timestamp", &Packet::timestamp)
        .bytes("raw_data", &Packet::raw_data)
        .member("link_layer_type", &Packet::link_layer_type)
        .member("caplen", &Packet::caplen)
        .member("wirelen", &Packet::wirelen)
        .member("ip_len", &Packet::ip_len)
        .member("trans_len", &Packet::trans_len)
        .member("app_len", &Packet::app_len);
    def_layer(packet, "eth", &Packet::eth, &Packet::has_eth);
    def_layer(packet, "ip", &Packet::ip, &Packet::has_ip);
    def_layer(packet, "ip6", &Packet::ip6, &Packet::has_ip6);
    def_layer(packet, "tcp", &Packet::tcp, &Packet::has_tcp);
    def_layer(packet, "udp", &Packet::udp, &Packet::has_udp);
    def_layer(packet, "tls", &Packet::tls, &Packet::has_tls);
    def_layer(packet, "dns", &Packet::dns, &Packet::has_dns);
    def_layer(packet, "arp", &Packet::arp, &Packet::has_arp);
    def_layer(packet, "icmp", &Packet::icmp, &Packet::has_icmp);
    def_layer(packet, "icmp6", &Packet::icmp6, &Packet::has_icmp6);
    def_layer(packet, "quic", &Packet::quic, &Packet::has_quic);
    packet.member("is_client_to_server", &Packet::is_client_to_server)
        .member("packet_index", &Packet::packet_index)
        .member("flow_index", &Packet::flow_index)
        .bytes("_raw_tcp_payload", &Packet::payload);
    packet.cls()
        .def_property_readonly(
            "payload", [](const Packet& p) { return bytes_of(p.payload); }, py::return_value_policy::reference_internal)
        .def_property_readonly(
            "has_payload", [](const Packet& p) { return !p.payload.empty(); },
            py::return_value_policy::reference_internal);
    packet.member("tls_bytes_consumed", &Packet::tls_bytes_consumed);
}

}  // namespace corvilan::bindings
