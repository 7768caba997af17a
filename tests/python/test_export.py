"""The host-package export: convert_to_parsed_packet and
NativeParser.parse_to_dataclass.

Every dataclass is called with positional arguments only, so the argument
lists are the contract. Two independent views check them: a subprocess puts
recording classes in place of corvilan.core.packet (the class cache is filled
once per process) and returns exactly what each class received, which must be
what the stand-in dataclasses hold field by field; and the values themselves
are checked against the packet's native blocks, or against tshark
(tests/data/expected, tests/tools/tshark_fixtures.py) for the blocks that
NativeParsedPacket does not show.
"""

import dataclasses
import json
import pathlib
import pickle
import struct

import pytest

from capwriter import Record, pcap
from conftest import DATA
from isolated import run_isolated

native = pytest.importorskip("_corvilan_native")

import corvilan  # noqa: E402
from corvilan.core import packet as host  # noqa: E402

PROTOCOLS = str(pathlib.Path(corvilan.__file__).resolve().parent / "protocols")
CAPTURES = DATA / "captures"


@pytest.fixture(scope="module")
def parser():
    return native.NativeParser(PROTOCOLS)


def records(name):
    return list(native.NativePcapReader(str(CAPTURES / name)))


def tshark(name, number):
    doc = json.loads((DATA / "expected" / (name + ".json")).read_text())
    fields = doc["frames"][number - 1]
    return lambda key: fields.get(key, [None])[0]


def num(text):
    return int(text, 0)


# ---------------------------------------------------------------- isolated runs

# The recording module: each class keeps its positional arguments; whatever
# the export sets afterwards lands in the instance's __dict__.
RECORDER = """
    import pickle, sys, types
    import _corvilan_native as native
    NAMES = ["ParsedPacket", "EthernetInfo", "IPInfo", "IP6Info", "TCPInfo", "UDPInfo", "TLSInfo", "DNSInfo",
             "ARPInfo", "ICMPInfo", "ICMP6Info", "VLANInfo", "SLLInfo", "SLL2Info", "GREInfo", "VXLANInfo",
             "MPLSInfo", "DHCPInfo", "DHCPv6Info", "QUICInfo"]

    class Recorded:
        def __init__(self, *args, **kwargs):
            assert not kwargs, kwargs
            self.args = args

    mod = types.ModuleType("corvilan.core.packet")
    for name in NAMES:
        setattr(mod, name, type(name, (Recorded,), {}))
    sys.modules["corvilan.core.packet"] = mod

    def plain(v):
        if isinstance(v, Recorded):
            extra = {k: plain(x) for k, x in vars(v).items() if k != "args"}
            return (type(v).__name__, [plain(a) for a in v.args], extra)
        if isinstance(v, (list, tuple)):
            return type(v)(plain(x) for x in v)
        if isinstance(v, dict):
            return {k: plain(x) for k, x in v.items()}
        return v
"""


def recorded(frames):
    """What parse_to_dataclass hands each class, for (link type, frame, timestamp, caplen, wirelen) rows."""
    code = RECORDER + """
    frames = pickle.load(sys.stdin.buffer)
    parser = native.NativeParser(%r)
    out = [plain(parser.parse_to_dataclass(f, lt, False, ts, cl, wl)) for lt, f, ts, cl, wl in frames]
    sys.stdout.buffer.write(pickle.dumps(out))
    """ % PROTOCOLS
    return pickle.loads(run_isolated(code, stdin=pickle.dumps(frames)))


def host_plain(v):
    """The stand-in's objects in the recorder's form: the init fields in
    order, and the fields set after construction when they hold something."""
    if dataclasses.is_dataclass(v):
        fields = dataclasses.fields(v)
        args = [host_plain(getattr(v, f.name)) for f in fields if f.init]
        extra = {f.name: host_plain(getattr(v, f.name)) for f in fields if not f.init and getattr(v, f.name)}
        return (type(v).__name__, args, extra)
    if isinstance(v, (list, tuple)):
        return type(v)(host_plain(x) for x in v)
    if isinstance(v, dict):
        return {k: host_plain(x) for k, x in v.items()}
    return v


def args(obj):
    return host_plain(obj)[1]


# ---------------------------------------------------------------- frames

def ipv4(proto, payload, src=b"\x0a\x01\x01\x01", dst=b"\x0a\x02\x02\x02"):
    return struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), 1, 0, 64, proto, 0, src, dst) + payload


def dns_query():
    """A real DNS query over UDP (dns.pcap frame 1)."""
    return records("dns.pcap")[0][1]


def vlan_tagged():
    frame = dns_query()  # priority 5, DEI 1, VLAN 100
    return frame[:12] + bytes.fromhex("8100 b064") + frame[12:]


def gre_keyed():
    frame = dns_query()  # RFC 2890 key present, no checksum or sequence number
    return frame[:14] + ipv4(47, bytes.fromhex("2000 0800 deadbeef") + frame[14:])


def mpls_labelled():
    frame = dns_query()  # label 1000, TC 3, bottom of stack, TTL 64 (RFC 3032)
    return frame[:12] + b"\x88\x47" + struct.pack(">I", 1000 << 12 | 3 << 9 | 1 << 8 | 64) + frame[14:]


# One frame per protocol block: (id, capture or builder, frame number, blocks).
FRAMES = [
    ("dhcp-icmpv6", "dhcp.pcap", 1, ["eth", "ip6", "icmp6"]),
    ("dhcp-discover", "dhcp.pcap", 7, ["eth", "ip", "udp", "dhcp"]),
    ("arp", "dhcp.pcap", 8, ["eth", "arp"]),
    ("icmp", "dhcp.pcap", 13, ["ip", "icmp"]),
    ("dhcpv6", "dhcp.pcap", 24, ["ip6", "udp", "dhcpv6"]),
    ("dns", "dns.pcap", 1, ["udp", "dns"]),
    ("tcp", "dns.pcap", 11, ["tcp"]),
    ("tls-client-hello", "tls12.pcap", 4, ["tcp", "tls"]),
    ("tls-certificates", "tls12.pcap", 6, ["tls"]),
    ("quic-initial", "quic.pcap", 1, ["udp", "quic"]),
    ("quic-server", "quic.pcap", 2, ["quic"]),
    ("sll", "mixed-sll.pcap", 1, ["sll"]),
    ("sll2", "mixed-sll2.pcap", 1, ["sll2"]),
    ("vxlan", "vxlan.pcap", 1, ["vxlan"]),
    ("vlan", vlan_tagged, None, ["vlan"]),
    ("gre", gre_keyed, None, ["gre"]),
    ("mpls", mpls_labelled, None, ["mpls"]),
]


def frame_row(source, number):
    if callable(source):
        data = source()
        return (1, data, 0.0, len(data), len(data))
    ts, data, caplen, wirelen, link_type = records(source)[number - 1]
    return (link_type, data, ts, caplen, wirelen)


# The Part's argument rows, from the native block (Python's view of it).
def tls_args(b):
    return [b.version or None, b.content_type if b.content_type >= 0 else None,
            b.handshake_type if b.handshake_type >= 0 else None, [b.sni] if b.sni else [],
            list(b.cipher_suites), b.cipher_suite if b.cipher_suite >= 0 else None, list(b.alpn),
            list(b.signature_algorithms), list(b.supported_groups), None, list(b.certificates), {}, [],
            b.record_length, b""]


def quic_args(b):
    return [b.is_long_header, b.packet_type, b.version, b.dcid, b.scid, b.dcid_len, b.scid_len, b.token,
            b.token_len, b.spin_bit, b.sni or None, list(b.alpn), list(b.cipher_suites), b.version_str,
            b.packet_type_str, b""]


NATIVE_ROWS = {
    "eth": lambda b: [b.src, b.dst, b.type, b""],
    "tcp": lambda b: [b.sport, b.dport, b.seq, b.ack_num, b.flags, b.win, b.urgent, b.options, b""],
    "udp": lambda b: [b.sport, b.dport, b.len, b""],
    "dns": lambda b: [list(b.queries), [], b.response_code, b.question_count, b.answer_count,
                      b.authority_count, b.additional_count, b.flags, b""],
    "arp": lambda b: [b.hw_type, b.proto_type, b.opcode, b.sender_mac, b.sender_ip, b.target_mac,
                      b.target_ip, b""],
    "icmp": lambda b: [b.type, b.code, b.rest_data],
    "icmp6": lambda b: [b.type, b.code, b.checksum, b.rest_data],
    "tls": tls_args,
    "quic": quic_args,
}


def expected_hidden(block, name, number, data):
    """The blocks NativeParsedPacket does not show, from tshark or from the
    bytes the test built."""
    if block == "vlan":
        return [100, 5, 1, 0x0800, b""]
    if block == "gre":
        return [0x2000, 0x0800, None, 0xDEADBEEF, None, b""]
    if block == "mpls":
        return [1000, 3, 64, 1, True, b""]
    t = tshark(name, number)
    if block == "sll":
        return [num(t("sll.pkttype")), num(t("sll.hatype")), t("sll.src.eth"), num(t("sll.etype")), b""]
    if block == "sll2":
        return [num(t("sll.etype")), num(t("sll.ifindex")), num(t("sll.hatype")), num(t("sll.pkttype")),
                t("sll.src.eth"), b""]
    if block == "vxlan":
        return [num(t("vxlan.flags")) >> 8, num(t("vxlan.vni")), b""]
    if block == "dhcp":
        return [num(t("dhcp.type")), num(t("dhcp.hw.type")), num(t("dhcp.id")), t("dhcp.ip.client"),
                t("dhcp.ip.your"), t("dhcp.ip.server"), t("dhcp.ip.relay"), t("dhcp.hw.mac_addr"), b""]
    if block == "dhcpv6":
        return [num(t("dhcpv6.msgtype")), num(t("dhcpv6.xid")), b""]
    raise KeyError(block)


@pytest.fixture(scope="module")
def table():
    rows = [frame_row(source, number) for _, source, number, _ in FRAMES]
    return rows, recorded(rows)


@pytest.mark.parametrize("index", range(len(FRAMES)), ids=[f[0] for f in FRAMES])
def test_real_frames_field_by_field(parser, table, index):
    _, source, number, blocks = FRAMES[index]
    rows, recordings = table
    link_type, data, ts, caplen, wirelen = rows[index]
    pkt = parser.parse_packet_struct(data, link_type)
    got = parser.parse_to_dataclass(data, link_type, False, ts, caplen, wirelen)

    # What the classes received is what the stand-in holds, in field order.
    assert recordings[index] == host_plain(got)

    top = args(got)
    assert len(top) == 38
    assert top[:8] == [ts, data, link_type, caplen, wirelen, pkt.ip_len, pkt.trans_len, pkt.app_len]
    assert got.raw is data
    assert top[15] is None and top[19] == -1 and top[20:24] == [None] * 4
    assert top[17:19] == [pkt.is_client_to_server, -1]
    assert top[24] == pkt.payload

    for block in blocks:
        value = getattr(got, block)
        assert value is not None, block
        if block in NATIVE_ROWS:
            assert args(value) == NATIVE_ROWS[block](getattr(pkt, block)), block
        elif block in ("ip", "ip6"):
            b = getattr(pkt, block)
            head = ([b.version, b.src, b.dst, b.proto, b.ttl, b.len, b.id, b.flags, b.offset] if block == "ip" else
                    [b.version, b.src, b.dst, b.next_header, b.hop_limit, b.flow_label, b.len])
            assert args(value)[:-1] == head
            # Options or extension headers: the bytes after the fixed header
            # (these frames are untagged Ethernet).
            assert data[12:14] in (b"\x08\x00", b"\x86\xdd")
            fixed = 14 + (20 if block == "ip" else 40)
            tail = args(value)[-1]
            assert data[fixed:fixed + len(tail)] == tail
        else:
            want = expected_hidden(block, source, number, data)
            have = args(value)
            if block in ("dhcp", "dhcpv6"):  # the raw options: a stretch of the frame
                assert have[-2] and have[-2] in data
                have = have[:-2] + have[-1:]
            assert have == want, block
    if "tls" in blocks:
        assert got.tls._handshake_types == list(pkt.tls.handshake_types) != []
    if "quic" in blocks:
        assert got.quic.crypto_fragments == list(pkt.quic.crypto_fragments)


def test_every_frame_of_the_fixtures_exports(parser):
    """parse_to_dataclass agrees with parse_packet_struct on the blocks both
    show, for every frame of every test capture."""
    names = sorted(p.name for p in CAPTURES.iterdir() if p.suffix in (".pcap", ".pcapng"))
    blocks = ["eth", "tcp", "udp", "dns", "arp", "icmp", "icmp6", "tls", "quic"]
    for name in names:
        for ts, data, caplen, wirelen, link_type in records(name):
            pkt = parser.parse_packet_struct(data, link_type)
            got = parser.parse_to_dataclass(data, link_type, False, ts, caplen, wirelen)
            for block in blocks:
                native_block = getattr(pkt, block)
                assert (getattr(got, block) is None) == (native_block is None), (name, block)
                if native_block is not None:
                    assert args(getattr(got, block)) == NATIVE_ROWS[block](native_block), (name, block)
            assert (got.ip is None) == (pkt.ip is None) and (got.ip6 is None) == (pkt.ip6 is None)


# ---------------------------------------------------------------- packet-level rules

def test_empty_packet():
    assert "Convert a NativeParsedPacket to a Python ParsedPacket." in native.convert_to_parsed_packet.__doc__
    got = native.convert_to_parsed_packet(native.NativeParsedPacket())
    assert isinstance(got, host.ParsedPacket)
    top = args(got)
    assert top[:8] == [0.0, b"", 0, 0, 0, 0, 0, 0]
    blocks = [top[i] for i in (8, 9, 10, 11, 12, 13, 14, 16)] + top[27:38]
    assert blocks == [None] * 19
    assert top[18] == -1 and top[19] == -1
    assert top[24] == b"" and top[25] is None and top[26] is None
    with pytest.raises(TypeError):
        native.convert_to_parsed_packet(None)
    with pytest.raises(TypeError):
        native.convert_to_parsed_packet(object())


def test_convert_takes_the_packet_own_metadata(parser):
    ts, data, caplen, wirelen, link_type = records("tls12.pcap")[3]
    pkt = parser.parse_packet_struct(data, link_type, True)
    pkt.timestamp, pkt.caplen, pkt.wirelen = ts, caplen, wirelen
    got = native.convert_to_parsed_packet(native_pkt=pkt)
    assert got == parser.parse_to_dataclass(data, link_type, False, ts, caplen, wirelen)
    assert pkt.tls is not None and pkt.raw_data == data  # the native packet is unchanged
    # Lengths and link type: their low 32 bits, read as signed.
    pkt.link_layer_type, pkt.caplen, pkt.wirelen = 2**32 + 5, 2**31, -1
    got = native.convert_to_parsed_packet(pkt)
    assert (got.link_type, got.caplen, got.wirelen) == (5, -2**31, -1)


def test_one_link_type_from_every_export(parser, tmp_path):
    # A link type above 2^31 reaches the host packet as signed 32-bit from
    # each of the three callers; the native packet and the layer dictionary
    # keep it unsigned.
    link_type, signed = 0xF0000001, -268435455
    data = dns_query()
    capture = tmp_path / "high-link-type.pcap"
    capture.write_bytes(pcap([Record(1, 0, data)], link_type=link_type))
    pkt = parser.parse_packet_struct(data, link_type)
    with native.NativePipeline(str(capture), parser) as it:
        from_pipeline = list(it)
    got = {
        "parse_to_dataclass": parser.parse_to_dataclass(data, link_type).link_type,
        "NativePipeline": [p.link_type for p in from_pipeline],
        "convert_to_parsed_packet": native.convert_to_parsed_packet(pkt).link_type,
    }
    assert got == {"parse_to_dataclass": signed, "NativePipeline": [signed], "convert_to_parsed_packet": signed}
    assert pkt.link_layer_type == link_type
    assert parser.parse_packet(data, link_type)["_link_type"] == link_type


def test_parse_to_dataclass_arguments(parser):
    data = dns_query()
    got = parser.parse_to_dataclass(data, 1)
    assert (got.timestamp, got.caplen, got.wirelen, got.raw) == (0.0, 0, 0, data)
    got = parser.parse_to_dataclass(buf=data, link_type=1, save_raw_bytes=True, timestamp=2.5, caplen=7,
                                    wirelen=9, app_layer_mode=0)
    assert (got.timestamp, got.caplen, got.wirelen) == (2.5, 7, 9)
    assert got.raw is data
    for bad in ((bytearray(data), 1), (data, -1), (data, 1.0), ("text", 1)):
        with pytest.raises(TypeError):
            parser.parse_to_dataclass(*bad)


def ip_block(src, dst, proto):
    b = native.NativeIPInfo()
    b.src, b.dst, b.proto = src, dst, proto
    return b


def ip6_block(src, dst, next_header):
    b = native.NativeIP6Info()
    b.src, b.dst, b.next_header = src, dst, next_header
    return b


def ports(cls, sport, dport):
    b = cls()
    b.sport, b.dport = sport, dport
    return b


def make_packet(**blocks):
    pkt = native.NativeParsedPacket()
    for name, block in blocks.items():
        setattr(pkt, name, block)
    return pkt


TCP, UDP = native.NativeTCPInfo, native.NativeUDPInfo
# (case, blocks, flow tuple)
FLOW_CASES = [
    ("text order, not numeric", dict(ip=ip_block("10.0.0.9", "10.0.0.10", 6), tcp=ports(TCP, 80, 5000)),
     (("10.0.0.10", 5000, "10.0.0.9", 80, 6, 0), "10.0.0.9", "10.0.0.10", 80, 5000, 6, 0)),
    ("the other direction", dict(ip=ip_block("10.0.0.10", "10.0.0.9", 6), tcp=ports(TCP, 5000, 80)),
     (("10.0.0.10", 5000, "10.0.0.9", 80, 6, 0), "10.0.0.10", "10.0.0.9", 5000, 80, 6, 0)),
    ("equal addresses, smaller port first", dict(ip=ip_block("127.0.0.1", "127.0.0.1", 6), tcp=ports(TCP, 5000, 80)),
     (("127.0.0.1", 80, "127.0.0.1", 5000, 6, 0), "127.0.0.1", "127.0.0.1", 5000, 80, 6, 0)),
    ("equal addresses and ports", dict(ip=ip_block("127.0.0.1", "127.0.0.1", 17), udp=ports(UDP, 53, 53)),
     (("127.0.0.1", 53, "127.0.0.1", 53, 17, 0), "127.0.0.1", "127.0.0.1", 53, 53, 17, 0)),
    ("a prefix sorts first", dict(ip=ip_block("10.0.0.10", "10.0.0.1", 17), udp=ports(UDP, 1, 2)),
     (("10.0.0.1", 2, "10.0.0.10", 1, 17, 0), "10.0.0.10", "10.0.0.1", 1, 2, 17, 0)),
    ("UDP over IPv6", dict(ip6=ip6_block("2001:db8::2", "2001:db8::1", 17), udp=ports(UDP, 53, 40000)),
     (("2001:db8::1", 40000, "2001:db8::2", 53, 17, 0), "2001:db8::2", "2001:db8::1", 53, 40000, 17, 0)),
    ("no ports", dict(ip=ip_block("10.0.0.2", "10.0.0.1", 1)),
     (("10.0.0.1", 0, "10.0.0.2", 0, 1, 0), "10.0.0.2", "10.0.0.1", 0, 0, 1, 0)),
    ("TCP before UDP", dict(ip=ip_block("1.1.1.1", "2.2.2.2", 6), tcp=ports(TCP, 1, 2), udp=ports(UDP, 3, 4)),
     (("1.1.1.1", 1, "2.2.2.2", 2, 6, 0), "1.1.1.1", "2.2.2.2", 1, 2, 6, 0)),
    ("IPv4 before IPv6", dict(ip=ip_block("1.1.1.1", "2.2.2.2", 41), ip6=ip6_block("::2", "::1", 6)),
     (("1.1.1.1", 0, "2.2.2.2", 0, 41, 0), "1.1.1.1", "2.2.2.2", 0, 0, 41, 0)),
    ("ARP only", dict(arp=native.NativeARPInfo()), None),
]


@pytest.mark.parametrize("blocks,want", [c[1:] for c in FLOW_CASES], ids=[c[0] for c in FLOW_CASES])
def test_flow_tuple(blocks, want):
    assert native.convert_to_parsed_packet(make_packet(**blocks)).flow_tuple == want


def test_flow_tuple_of_a_tagged_frame(parser):
    frame = vlan_tagged()
    got = parser.parse_to_dataclass(frame, 1)
    assert got.flow_tuple == (("127.0.0.1", 53, "127.0.0.1", got.udp.sport, 17, 100),
                              "127.0.0.1", "127.0.0.1", got.udp.sport, 53, 17, 100)


def test_packet_index_and_direction():
    pkt = native.NativeParsedPacket()
    for index, want in ((-5, -1), (-1, -1), (0, 0), (7, 7)):
        pkt.packet_index = index
        assert native.convert_to_parsed_packet(pkt).packet_index == want
    pkt.flow_index = 9
    pkt.is_client_to_server = False
    got = native.convert_to_parsed_packet(pkt)
    assert got.flow_index == -1 and got.is_client_to_server is False


def tls_block(**values):
    b = native.NativeTLSInfo()
    for k, v in values.items():
        setattr(b, k, v)
    return b


TLS_CASES = [
    ("defaults", {}, [None, None, None, [], [], None, [], [], [], None, [], {}, [], 0, b""], None),
    ("client hello", dict(version="3.3", content_type=22, handshake_type=1, sni="demo.example",
                          cipher_suites=[4865, 4866], alpn=["h2"], signature_algorithms=[1027],
                          supported_groups=[29], handshake_types=[1, 2], record_length=512),
     ["3.3", 22, 1, ["demo.example"], [4865, 4866], None, ["h2"], [1027], [29], None, [], {}, [], 512, b""],
     [1, 2]),
    ("server certificates", dict(content_type=0, handshake_type=0, cipher_suite=0, certificates=[b"\x30\x82", b""]),
     [None, 0, 0, [], [], 0, [], [], [], None, [b"\x30\x82", b""], {}, [], 0, b""], None),
]


@pytest.mark.parametrize("values,want,handshake_types", [c[1:] for c in TLS_CASES], ids=[c[0] for c in TLS_CASES])
def test_tls_block(values, want, handshake_types):
    got = native.convert_to_parsed_packet(make_packet(tls=tls_block(**values))).tls
    assert args(got) == want
    if handshake_types is None:
        assert "_handshake_types" not in vars(got) or got._handshake_types == []
    else:
        assert got._handshake_types == handshake_types


def test_text_lists_convert_as_a_whole():
    """A list whose items are all UTF-8 gives str, else every item is bytes."""
    tls = tls_block(alpn=["h2", b"\xff\x01"])
    quic = native.NativeQUICInfo()
    quic.alpn = ["h3", "hq-29"]
    dns = native.NativeDNSInfo()
    dns.queries = ["ok.example", b"bad\xc3\x28.example"]
    got = native.convert_to_parsed_packet(make_packet(tls=tls, quic=quic, dns=dns))
    assert got.tls.alpn == [b"h2", b"\xff\x01"]
    assert got.quic.alpn == ["h3", "hq-29"]
    assert got.dns.queries == [b"ok.example", b"bad\xc3\x28.example"]


def test_quic_block():
    b = native.NativeQUICInfo()
    b.dcid, b.dcid_len, b.version = b"\x01\x02", 2, 1
    b.crypto_fragments = [(0, b"hello"), (2**63 + 1, b"")]
    got = native.convert_to_parsed_packet(make_packet(quic=b)).quic
    assert args(got) == [True, 0, 1, b"\x01\x02", b"", 2, 0, b"", 0, False, None, [], [], "", "", b""]
    assert got.crypto_fragments == [(0, b"hello"), (2**63 + 1, b"")]
    b.sni, b.alpn, b.crypto_fragments = "quic.demo.example", ["h3"], []
    got = native.convert_to_parsed_packet(make_packet(quic=b)).quic
    assert (got.sni, got.alpn, got.crypto_fragments) == ("quic.demo.example", ["h3"], [])


def test_exact_argument_counts_and_attributes():
    """Through the recorder: ICMPInfo takes three arguments, ICMP6Info four;
    no attribute is set when there is nothing to set."""
    out = run_isolated(RECORDER + """
    pkt = native.NativeParsedPacket()
    pkt.icmp, pkt.icmp6, pkt.tls, pkt.quic = (native.NativeICMPInfo(), native.NativeICMP6Info(),
                                              native.NativeTLSInfo(), native.NativeQUICInfo())
    got = native.convert_to_parsed_packet(pkt)
    # ParsedPacket positions (from 0): ICMP 13, TLS 14, ICMPv6 28, QUIC 37.
    blocks = {"icmp": got.args[13], "tls": got.args[14], "icmp6": got.args[28], "quic": got.args[37]}
    print(len(got.args), {k: (type(b).__name__, len(b.args)) for k, b in blocks.items()})
    print(sorted(k for b in blocks.values() for k in vars(b) if k != "args"))
    """).decode().split("\n")
    assert out[0] == ("38 {'icmp': ('ICMPInfo', 3), 'tls': ('TLSInfo', 15), 'icmp6': ('ICMP6Info', 4), "
                      "'quic': ('QUICInfo', 16)}")
    assert out[1] == "[]"


def test_extra_layers(parser):
    ts, data, caplen, wirelen, link_type = records("dns.pcap")[13]  # DNS over TCP: the dns_tcp layer
    got = parser.parse_to_dataclass(data, link_type)
    assert got.extra_layers == {"dns_tcp": parser.parse_packet(data, link_type)["dns_tcp"]}
    assert got.extra_layers["dns_tcp"]["length"] == len(got.payload) - 2


def write_defs(tmp_path, files):
    for name, text in files.items():
        (tmp_path / name).write_bytes(text)
    return native.NativeParser(str(tmp_path))


def test_extra_layers_in_byte_order_of_their_names(tmp_path):
    """Walked zeta, alpha, Beta: the dict is keyed in byte order of the
    names (upper case first), not in walk order; dict equality would not see it."""
    layer = b"name: %s\nfields:\n  - {name: v, type: fixed, size: 1}\nnext_protocol:\n  default: %s\n"
    parser = write_defs(tmp_path, {
        "link_types.yaml": b"link_types:\n  1: zeta\n",
        "zeta.yaml": layer % (b"zeta", b"alpha"),
        "alpha.yaml": layer % (b"alpha", b"Beta"),
        "Beta.yaml": b"name: Beta\nfields:\n  - {name: v, type: fixed, size: 1}\n",
    })
    assert list(parser.parse_packet(b"\x01\x02\x03", 1))[:3] == ["zeta", "alpha", "Beta"]
    got = parser.parse_to_dataclass(b"\x01\x02\x03", 1).extra_layers
    assert list(got.items()) == [("Beta", {"v": 3}), ("alpha", {"v": 2}), ("zeta", {"v": 1})]


@pytest.mark.parametrize("layer,field", [(b"bad\xc3\x28", b"f"), (b"good", b"f\xff")], ids=["layer", "field"])
def test_names_that_are_not_utf8(tmp_path, layer, field):
    parser = write_defs(tmp_path, {
        "link_types.yaml": b"link_types:\n  1: \"" + layer + b"\"\n",
        "x.yaml": b"name: \"" + layer + b"\"\nfields:\n  - {name: \"" + field + b"\", type: fixed, size: 1}\n",
    })
    with pytest.raises(UnicodeDecodeError):
        parser.parse_to_dataclass(b"\x01\x02", 1)


def test_text_that_is_not_utf8():
    eth = native.NativeEthernetInfo()
    eth.src = b"\xc3\x28"
    with pytest.raises(UnicodeDecodeError):
        native.convert_to_parsed_packet(make_packet(eth=eth))
    dns = native.NativeDNSInfo()
    dns.queries = ["ok.example"]
    assert native.convert_to_parsed_packet(make_packet(dns=dns)).dns.queries == ["ok.example"]


# ---------------------------------------------------------------- the host package

def test_host_package_missing_then_restored():
    out = run_isolated("""
        import sys, types
        import _corvilan_native as native
        import corvilan.core.packet as real
        sys.modules["corvilan.core.packet"] = None
        try:
            native.convert_to_parsed_packet(native.NativeParsedPacket())
        except ImportError as e:
            print(type(e).__name__)
        partial = types.ModuleType("corvilan.core.packet")
        for name in real.__all__:
            if name != "QUICInfo":
                setattr(partial, name, getattr(real, name))
        sys.modules["corvilan.core.packet"] = partial
        try:
            native.convert_to_parsed_packet(native.NativeParsedPacket())
        except AttributeError as e:
            print("AttributeError", "QUICInfo" in str(e))
        partial.QUICInfo = real.QUICInfo
        print(type(native.convert_to_parsed_packet(native.NativeParsedPacket())) is real.ParsedPacket)
        # Filled once: the module is not looked at again.
        sys.modules["corvilan.core.packet"] = None
        print(type(native.convert_to_parsed_packet(native.NativeParsedPacket())) is real.ParsedPacket)
    """)
    assert out.decode().split("\n")[:4] == ["ModuleNotFoundError", "AttributeError True", "True", "True"]


def test_host_class_errors_propagate():
    out = run_isolated("""
        import sys, types
        import _corvilan_native as native
        import corvilan.core.packet as real
        mod = types.ModuleType("corvilan.core.packet")
        for name in real.__all__:
            setattr(mod, name, getattr(real, name))

        class Refusing:
            def __init__(self, *args):
                raise ValueError("refused %d" % len(args))

        class Slotted:
            __slots__ = ("args",)
            def __init__(self, *args):
                self.args = args

        mod.ParsedPacket, mod.TLSInfo = Refusing, Slotted
        sys.modules["corvilan.core.packet"] = mod
        try:
            native.convert_to_parsed_packet(native.NativeParsedPacket())
        except ValueError as e:
            print(e)
        pkt = native.NativeParsedPacket()
        pkt.tls = native.NativeTLSInfo()
        pkt.tls.handshake_types = [1]
        try:
            native.convert_to_parsed_packet(pkt)
        except AttributeError as e:
            print("AttributeError")
        pkt.tls.handshake_types = []
        try:
            native.convert_to_parsed_packet(pkt)
        except ValueError as e:
            print(e)
    """)
    assert out.decode().split("\n")[:3] == ["refused 38", "AttributeError", "refused 38"]


def test_conversion_after_the_cache_is_given_back():
    """The cache is given back by an interpreter exit hook; an exit callback
    that runs after it (registered earlier) fills it again and converts."""
    out = run_isolated("""
        import atexit
        import _corvilan_native as native
        atexit.register(lambda: print(type(native.convert_to_parsed_packet(native.NativeParsedPacket())).__name__))
        kept = native.convert_to_parsed_packet(native.NativeParsedPacket())
        print("done")
    """)
    assert out.decode().split() == ["done", "ParsedPacket"]


def test_exit_callbacks_run_from_inside_a_conversion():
    """Python code inside a dataclass runs the exit callbacks by hand: the
    cache is given back only once the conversion is over, then filled again."""
    out = run_isolated("""
        import atexit, sys, types
        import _corvilan_native as native
        import corvilan.core.packet as real
        mod = types.ModuleType("corvilan.core.packet")
        for name in real.__all__:
            setattr(mod, name, getattr(real, name))
        calls = []

        class TLS(real.TLSInfo):
            def __init__(self, *args):
                calls.append(len(args))
                if len(calls) == 1:
                    atexit._run_exitfuncs()  # while the export still needs its slots
                super().__init__(*args)

        mod.TLSInfo = TLS
        sys.modules["corvilan.core.packet"] = mod
        pkt = native.NativeParsedPacket()
        pkt.tls, pkt.arp = native.NativeTLSInfo(), native.NativeARPInfo()
        pkt.tls.handshake_types = [1]
        first = native.convert_to_parsed_packet(pkt)
        second = native.convert_to_parsed_packet(pkt)
        print(calls, first == second, first.tls._handshake_types, type(second.arp).__name__)
    """)
    assert out.decode().split("\n")[0] == "[15, 15] True [1] ARPInfo"
