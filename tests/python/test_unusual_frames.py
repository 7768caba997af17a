"""Frames that real captures hold and that once lost their layers: service
(QinQ) tags, IPv4 packets of large segment offload with a total length of 0,
and pcap link-type fields with the FCS bits above the link type.

Each case is built from a real frame of the test captures and compared with
the same frame in its plain form, through both walks (`parse_packet_struct`
and the layer dictionary of `parse_packet`)."""

import pathlib
import struct

import pytest

import _corvilan_native as native

import corvilan

ROOT = pathlib.Path(__file__).resolve().parents[2]
CAPTURES = ROOT / "tests" / "data" / "captures"
PROTOCOLS = pathlib.Path(corvilan.__file__).resolve().parent / "protocols"


@pytest.fixture(scope="module")
def parser():
    return native.NativeParser(str(PROTOCOLS))


def frames(name):
    return [(lt, data) for _, data, _, _, lt in native.NativePcapReader(str(CAPTURES / name))]


def client_hello_frame():
    """tls12.pcap frame 4: Ethernet, IPv4, TCP and a TLS ClientHello."""
    link_type, data = frames("tls12.pcap")[3]
    assert link_type == 1 and data[12:14] == b"\x08\x00"
    return data


def blocks(pkt):
    return (pkt.ip.src, pkt.ip.dst, pkt.ip.proto, pkt.tcp.sport, pkt.tcp.dport, pkt.tcp.seq, pkt.app_len,
            pkt.payload, pkt.tls.sni, pkt.tls.handshake_type)


def layer_dict_without(d, *keys):
    return {k: v for k, v in d.items() if k not in keys}


# ---------------------------------------------------------------- service tags

@pytest.mark.parametrize("outer", [0x88A8, 0x9100, 0x8100], ids=["802.1ad", "0x9100", "802.1Q"])
def test_service_tagged_frame_dissects_through(parser, outer):
    plain = client_hello_frame()
    # Outer service tag (VLAN 200) around an 802.1Q customer tag (VLAN 2001).
    tagged = plain[:12] + struct.pack(">HHHH", outer, 200, 0x8100, 2001) + plain[12:]
    want = parser.parse_packet_struct(plain, 1)
    got = parser.parse_packet_struct(tagged, 1)
    assert got.eth.type == outer
    assert got.ip is not None and got.tcp is not None and got.tls is not None
    assert blocks(got) == blocks(want)

    d = parser.parse_packet(tagged, 1)
    assert list(d)[:2] == ["ethernet", "vlan"]
    assert d["vlan"]["vlan_id"] == 2001 and d["vlan"]["ether_type"] == 0x0800  # the inner tag's
    assert layer_dict_without(d, "ethernet", "vlan") == layer_dict_without(parser.parse_packet(plain, 1), "ethernet")


def test_real_802_1ad_capture_reaches_the_inner_arp(parser):
    for link_type, data in frames("qinq-802.1ad.pcap"):
        assert data[12:14] == b"\x88\xa8"
        assert parser.parse_packet_struct(data, link_type).arp is not None
        assert "arp" in parser.parse_packet(data, link_type)


# ---------------------------------------------------------------- IPv4 total length 0

def big_tcp_frame(payload_len=80 * 1024):
    """The ClientHello frame's headers with the total length set to 0 and an
    80 KB payload, as Linux writes a BIG TCP packet."""
    plain = client_hello_frame()
    ihl = (plain[14] & 0x0F) * 4
    tcp_hl = (plain[14 + ihl + 12] >> 4) * 4
    headers = bytearray(plain[:14 + ihl + tcp_hl])
    headers[16:18] = b"\x00\x00"
    payload = bytes(range(256)) * (payload_len // 256)
    return bytes(headers) + payload, payload


@pytest.mark.parametrize("source", ["crafted", "real"])
def test_ipv4_total_length_zero_keeps_the_captured_bytes(parser, source):
    if source == "crafted":
        frame, payload = big_tcp_frame()
    else:
        ((link_type, frame),) = frames("bigtcp-ipv4.pcap")
        assert link_type == 1
        payload = frame[14 + 20 + (frame[14 + 20 + 12] >> 4) * 4:]
        assert len(payload) > 65535
    assert frame[16:18] == b"\x00\x00"
    pkt = parser.parse_packet_struct(frame, 1)
    assert pkt.ip.len == 0 and pkt.ip_len == 0  # the field as read
    assert pkt.tcp is not None
    assert pkt.payload == payload and pkt.app_len == len(payload)

    d = parser.parse_packet(frame, 1)
    assert d["ipv4"]["total_length"] == 0
    assert "tcp" in d
    assert d["_raw_tcp_payload"] == payload and d["app_len"] == len(payload)


@pytest.mark.parametrize("total", [1, 19, 20])
def test_ipv4_total_length_below_its_header_still_ends_the_walk(parser, total):
    frame = bytearray(client_hello_frame())
    frame[16:18] = struct.pack(">H", total)
    assert parser.parse_packet_struct(bytes(frame), 1).tcp is None
    assert "tcp" not in parser.parse_packet(bytes(frame), 1)


# ---------------------------------------------------------------- link types with FCS bits

def raw_ipv6_frame():
    """http6.pcap's first IPv6 frame without its Ethernet header (link type 229)."""
    for link_type, data in frames("http6.pcap"):
        if data[12:14] == b"\x86\xdd":
            return data[14:]
    raise AssertionError("no IPv6 frame")


# pcap's link-type field: the FCS length and its flag above the low 16 bits.
@pytest.mark.parametrize("with_bits, plain, frame", [
    (0x30000001, 1, client_hello_frame),
    (0x300000E5, 229, raw_ipv6_frame),
], ids=["ethernet", "raw-ipv6"])
def test_link_type_with_fcs_bits_dissects_as_its_low_16_bits(parser, with_bits, plain, frame):
    data = frame()
    got = parser.parse_packet_struct(data, with_bits)
    want = parser.parse_packet_struct(data, plain)
    assert got.link_layer_type == with_bits
    assert want.tcp is not None
    assert (got.ip6 or got.ip) is not None and got.tcp is not None
    assert (got.tcp.sport, got.tcp.dport, got.payload) == (want.tcp.sport, want.tcp.dport, want.payload)

    d = parser.parse_packet(data, with_bits)
    assert d["_link_type"] == with_bits
    assert layer_dict_without(d, "_link_type") == layer_dict_without(parser.parse_packet(data, plain), "_link_type")


def test_link_type_with_an_entry_of_its_own_keeps_it(tmp_path):
    """The low 16 bits are a fallback: a full value in the table wins."""
    (tmp_path / "link_types.yaml").write_text("link_types:\n  1: a\n  0x30000001: b\n")
    (tmp_path / "a.yaml").write_text("name: a\nfields:\n  - {name: x, type: fixed, size: 1}\n")
    (tmp_path / "b.yaml").write_text("name: b\nfields:\n  - {name: y, type: fixed, size: 1}\n")
    p = native.NativeParser(str(tmp_path))
    assert list(p.parse_packet(b"\x05", 0x30000001)) == ["b", "_link_type"]
    assert list(p.parse_packet(b"\x05", 0x20000001)) == ["a", "_link_type"]
    assert p.parse_packet(b"\x05", 0x30000002) == {}  # no entry either way
