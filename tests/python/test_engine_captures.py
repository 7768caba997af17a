"""parse_packet_struct on every frame of the real captures, against tshark.

The expected values are tshark's, kept per capture in tests/data/expected and
written by tests/tools/tshark_fixtures.py (TCP reassembly off, so both sides
see each frame's own bytes). For every frame each block the engine fills is
compared field by field: addresses, ports, lengths, flags, DNS questions and
the TLS handshake fields (handshake types, SNI, ALPN, cipher suites, groups,
signature algorithms, certificates). The blocks that NativeParsedPacket does
not show (VLAN, cooked capture, VXLAN, DHCP, DHCPv6) are read through
parse_to_dataclass.
"""

import gzip
import hashlib
import json
import pathlib

import pytest

from conftest import DATA, ROOT

native = pytest.importorskip("_corvilan_native")

import corvilan  # noqa: E402

PROTOCOLS = pathlib.Path(corvilan.__file__).resolve().parent / "protocols"
CAPTURES = DATA / "captures"
EXPECTED = DATA / "expected"
CAPTURE_NAMES = sorted(p.name for p in CAPTURES.iterdir() if p.suffix in (".pcap", ".pcapng"))

# tshark protocol names of layers that come after a protocol the engine
# dissects no further: the packet an ICMP error quotes, QUIC's payload.
STOPS = ("icmp", "icmpv6", "quic")
IP6_EXTENSIONS = ("ipv6.hopopts", "ipv6.routing", "ipv6.fraghdr", "ipv6.dstopts", "ah")
NEXT_HEADER = {"tcp": 6, "udp": 17, "icmpv6": 58, "icmp": 1, "gre": 47}


@pytest.fixture(scope="module")
def parser():
    if not hasattr(native, "NativeParser"):
        pytest.skip("NativeParser not built yet")
    if not PROTOCOLS.is_dir():
        pytest.skip("shipped definitions not there yet")
    return native.NativeParser(str(PROTOCOLS))


def load(name):
    doc = json.loads((EXPECTED / (name + ".json")).read_text())
    frames = [(lt, data) for _, data, _, _, lt in native.NativePcapReader(str(CAPTURES / name))]
    assert len(frames) == len(doc["frames"]), "fixture out of date: rerun tests/tools/tshark_fixtures.py"
    return doc, frames


def num(text):
    return int(text, 0)


class Frame:
    """tshark's values of one frame, each field taken from the layer the
    engine's block describes (the last of its kind before a stop)."""

    def __init__(self, fields):
        self.fields = fields
        chain = []
        for proto in fields["frame.protocols"]:
            chain.append(proto)
            if proto in STOPS:
                break
        self.chain = chain

    def has(self, proto):
        return proto in self.chain

    def get(self, field, proto=None):
        values = self.fields.get(field)
        if not values:
            return None
        proto = proto or field.split(".")[0]
        n = self.chain.count(proto)
        return values[max(n, 1) - 1] if n <= len(values) else values[-1]

    def all(self, field):
        return self.fields.get(field, [])


def compare(frame, pkt, host):
    """(block.field, tshark, engine) for every disagreement."""
    bad = []

    def eq(what, expected, actual):
        if expected != actual:
            bad.append((what, expected, actual))

    f = frame
    eq("eth present", f.has("eth"), pkt.eth is not None)
    if f.has("eth") and pkt.eth is not None:
        eq("eth.src", f.get("eth.src"), pkt.eth.src)
        eq("eth.dst", f.get("eth.dst"), pkt.eth.dst)
        eq("eth.type", num(f.get("eth.type")), pkt.eth.type)

    eq("ip present", f.has("ip"), pkt.ip is not None)
    if f.has("ip") and pkt.ip is not None:
        g = lambda k: f.get("ip." + k, "ip")  # noqa: E731
        eq("ip.src", g("src"), pkt.ip.src)
        eq("ip.dst", g("dst"), pkt.ip.dst)
        eq("ip.proto", num(g("proto")), pkt.ip.proto)
        eq("ip.ttl", num(g("ttl")), pkt.ip.ttl)
        # A total length of 0 (large segment offload) is kept as read; tshark
        # shows the captured IP length in its place.
        eq("ip.len", 0 if pkt.ip.len == 0 and num(g("len")) > 0xFFFF else num(g("len")), pkt.ip.len)
        eq("ip.id", num(g("id")), pkt.ip.id)
        eq("ip.flags", num(g("flags.df")) * 2 + num(g("flags.mf")), pkt.ip.flags)
        eq("ip.offset", num(g("frag_offset")), pkt.ip.offset * 8)  # tshark shows bytes

    eq("ip6 present", f.has("ipv6"), pkt.ip6 is not None)
    if f.has("ipv6") and pkt.ip6 is not None:
        g = lambda k: f.get("ipv6." + k, "ipv6")  # noqa: E731
        eq("ip6.src", g("src"), pkt.ip6.src)
        eq("ip6.dst", g("dst"), pkt.ip6.dst)
        eq("ip6.hop_limit", num(g("hlim")), pkt.ip6.hop_limit)
        eq("ip6.flow_label", num(g("flow")), pkt.ip6.flow_label)
        eq("ip6.len", num(g("plen")), pkt.ip6.len)
        eq("ip_len", num(g("plen")) + 40, pkt.ip_len)
        after = [p for p in f.chain[f.chain.index("ipv6") + 1:] if p not in IP6_EXTENSIONS]
        if after and after[0] in NEXT_HEADER:
            eq("ip6.next_header", NEXT_HEADER[after[0]], pkt.ip6.next_header)

    eq("tcp present", f.has("tcp"), pkt.tcp is not None)
    if f.has("tcp") and pkt.tcp is not None:
        g = lambda k: num(f.get("tcp." + k, "tcp"))  # noqa: E731
        eq("tcp.sport", g("srcport"), pkt.tcp.sport)
        eq("tcp.dport", g("dstport"), pkt.tcp.dport)
        eq("tcp.seq", g("seq_raw"), pkt.tcp.seq)
        eq("tcp.ack_num", g("ack_raw"), pkt.tcp.ack_num)
        eq("tcp.flags", g("flags") & 0xFF, pkt.tcp.flags)
        eq("tcp.win", g("window_size_value"), pkt.tcp.win)
        eq("tcp.urgent", g("urgent_pointer"), pkt.tcp.urgent)
        eq("tcp.options", g("hdr_len") - 20, len(pkt.tcp.options))
        eq("app_len", g("len"), pkt.app_len)
        eq("payload", g("len"), len(pkt.payload))
        eq("trans_len", g("hdr_len") + g("len"), pkt.trans_len)

    eq("udp present", f.has("udp"), pkt.udp is not None)
    if f.has("udp") and pkt.udp is not None:
        g = lambda k: num(f.get("udp." + k, "udp"))  # noqa: E731
        eq("udp.sport", g("srcport"), pkt.udp.sport)
        eq("udp.dport", g("dstport"), pkt.udp.dport)
        eq("udp.len", g("length"), pkt.udp.len)
        eq("app_len", g("length") - 8, pkt.app_len)

    for proto, block in (("icmp", pkt.icmp), ("icmpv6", pkt.icmp6)):
        eq(proto + " present", f.has(proto), block is not None)
        if f.has(proto) and block is not None:
            for k in ("type", "code", "checksum"):
                eq(f"{proto}.{k}", num(f.get(f"{proto}.{k}")), getattr(block, k))

    eq("arp present", f.has("arp"), pkt.arp is not None)
    if f.has("arp") and pkt.arp is not None:
        for k, attr in (("hw.type", "hw_type"), ("proto.type", "proto_type"), ("opcode", "opcode")):
            eq("arp." + attr, num(f.get("arp." + k)), getattr(pkt.arp, attr))
        for k, attr in (("src.hw_mac", "sender_mac"), ("src.proto_ipv4", "sender_ip"),
                        ("dst.hw_mac", "target_mac"), ("dst.proto_ipv4", "target_ip")):
            eq("arp." + attr, f.get("arp." + k), getattr(pkt.arp, attr))

    # tshark also finds DNS on other ports by heuristics; the engine routes
    # port 53 only (over TCP through the definitions' length prefix).
    ports = (f.get("udp.srcport"), f.get("udp.dstport"), f.get("tcp.srcport"), f.get("tcp.dstport"))
    dns_on_53 = f.has("dns") and "53" in ports
    eq("dns present", dns_on_53, pkt.dns is not None)
    if dns_on_53 and pkt.dns is not None:
        eq("dns.flags", num(f.get("dns.flags")), pkt.dns.flags)
        eq("dns.response_code", num(f.get("dns.flags")) & 0xF, pkt.dns.response_code)
        for k, attr in (("queries", "question_count"), ("answers", "answer_count"),
                        ("auth_rr", "authority_count"), ("add_rr", "additional_count")):
            eq("dns." + attr, num(f.get("dns.count." + k)), getattr(pkt.dns, attr))
        eq("dns.queries", [q for q in f.all("dns.qry.name") if q != "<Root>"], list(pkt.dns.queries))

    compare_tls(f, pkt, eq)

    if f.has("quic") and f.get("quic.header_form") == "1":
        eq("quic present", True, pkt.quic is not None)
        if pkt.quic is not None:
            eq("quic.version", num(f.get("quic.version")), pkt.quic.version)
            eq("quic.dcid", f.get("quic.dcid"), pkt.quic.dcid.hex())
            eq("quic.scid", f.get("quic.scid"), pkt.quic.scid.hex() if f.get("quic.scid") else None)

    if host is not None:
        compare_hidden_blocks(f, host, eq)
    return bad


def compare_tls(f, pkt, eq):
    # TLS 1.3 encrypted records show their outer type as opaque_type.
    records = f.all("tls.record.content_type") or f.all("tls.record.opaque_type")
    eq("tls present", bool(records), pkt.tls is not None)
    if not records or pkt.tls is None:
        return
    tls = pkt.tls
    eq("tls.content_type", num(records[0]), tls.content_type)
    major_minor = num(f.all("tls.record.version")[0])
    eq("tls.version", f"{major_minor >> 8}.{major_minor & 0xFF}", tls.version)
    eq("tls.record_length", num(f.all("tls.record.length")[0]), tls.record_length)
    types = [num(t) for t in f.all("tls.handshake.type")]
    eq("tls.handshake_types", types, list(tls.handshake_types))
    eq("tls.handshake_type", types[-1] if types else -1, tls.handshake_type)
    names = f.all("tls.handshake.extensions_server_name")
    eq("tls.sni", names[0] if names else "", tls.sni)
    eq("tls.alpn", f.all("tls.handshake.extensions_alpn_str"), list(tls.alpn))
    suites = [num(s) for s in f.all("tls.handshake.ciphersuite")]
    if 1 in types:  # a ClientHello lists its suites, groups and signature algorithms
        eq("tls.cipher_suites", suites, list(tls.cipher_suites))
        eq("tls.supported_groups", [num(g) for g in f.all("tls.handshake.extensions_supported_group")],
           list(tls.supported_groups))
        eq("tls.signature_algorithms", [num(a) for a in f.all("tls.handshake.sig_hash_alg")],
           list(tls.signature_algorithms))
    elif 2 in types:  # a ServerHello names the chosen suite
        eq("tls.cipher_suite", suites[0], tls.cipher_suite)
    eq("tls.certificates", f.all("tls.handshake.certificate"), [c.hex() for c in tls.certificates])


def compare_hidden_blocks(f, host, eq):
    if f.has("ip") and host.ip is not None:
        eq("ip.options", num(f.get("ip.hdr_len")) - 20, len(host.ip.options))
    eq("vlan present", f.has("vlan"), host.vlan is not None)
    if f.has("vlan") and host.vlan is not None:
        for k, attr in (("id", "vlan_id"), ("priority", "priority"), ("dei", "dei"), ("etype", "ether_type")):
            eq("vlan." + attr, num(f.get("vlan." + k)), getattr(host.vlan, attr))
    sll = host.sll if host.sll is not None else host.sll2
    eq("sll present", f.has("sll"), sll is not None)
    if f.has("sll") and sll is not None:
        eq("sll.packet_type", num(f.get("sll.pkttype")), sll.packet_type)
        eq("sll.arphrd_type", num(f.get("sll.hatype")), sll.arphrd_type)
        eq("sll.addr", f.get("sll.src.eth") or f.get("sll.src.other") or "", sll.addr)
        proto = sll.protocol if host.sll is not None else sll.protocol_type
        eq("sll.protocol", num(f.get("sll.etype") or f.get("sll.ltype")), proto)
        if host.sll2 is not None:
            eq("sll2.interface_index", num(f.get("sll.ifindex")), host.sll2.interface_index)
    eq("vxlan present", f.has("vxlan"), host.vxlan is not None)
    if f.has("vxlan") and host.vxlan is not None:
        eq("vxlan.vni", num(f.get("vxlan.vni")), host.vxlan.vni)
        eq("vxlan.flags", num(f.get("vxlan.flags")) >> 8, host.vxlan.flags)
    eq("dhcp present", f.has("dhcp"), host.dhcp is not None)
    if f.has("dhcp") and host.dhcp is not None:
        d = host.dhcp
        eq("dhcp.op", num(f.get("dhcp.type")), d.op)
        eq("dhcp.htype", num(f.get("dhcp.hw.type")), d.htype)
        eq("dhcp.xid", num(f.get("dhcp.id")), d.xid)
        for k, attr in (("client", "ciaddr"), ("your", "yiaddr"), ("server", "siaddr"), ("relay", "giaddr")):
            eq("dhcp." + attr, f.get("dhcp.ip." + k), getattr(d, attr))
        eq("dhcp.chaddr", f.get("dhcp.hw.mac_addr"), d.chaddr)
    eq("dhcpv6 present", f.has("dhcpv6"), host.dhcpv6 is not None)
    if f.has("dhcpv6") and host.dhcpv6 is not None:
        eq("dhcpv6.msg_type", num(f.get("dhcpv6.msgtype")), host.dhcpv6.msg_type)
        eq("dhcpv6.transaction_id", num(f.get("dhcpv6.xid")), host.dhcpv6.transaction_id)


@pytest.mark.parametrize("name", CAPTURE_NAMES)
def test_every_frame_agrees_with_tshark(parser, name):
    doc, frames = load(name)
    to_host = parser.parse_to_dataclass
    failures = []
    for i, ((link_type, data), fields) in enumerate(zip(frames, doc["frames"]), start=1):
        assert link_type == doc["link_type"]
        pkt = parser.parse_packet_struct(data, link_type)
        assert pkt.link_layer_type == link_type
        host = to_host(data, link_type)
        for what, expected, actual in compare(Frame(fields), pkt, host):
            failures.append(f"frame {i}: {what}: tshark {expected!r}, engine {actual!r}")
    assert not failures, "\n".join(failures[:40])


def test_fixtures_cover_the_blocks():
    """The captures exercise what the comparison claims to check."""
    seen = set()
    for name in CAPTURE_NAMES:
        doc = json.loads((EXPECTED / (name + ".json")).read_text())
        for fields in doc["frames"]:
            seen.update(fields["frame.protocols"])
            if "tls.handshake.certificate" in fields:
                seen.add("certificate")
            if "tls.handshake.extensions_server_name" in fields:
                seen.add("sni")
    for proto in ("eth", "sll", "ip", "ipv6", "arp", "tcp", "udp", "icmp", "icmpv6", "dns", "tls",
                  "dhcp", "dhcpv6", "vxlan", "nflog", "quic", "certificate", "sni"):
        assert proto in seen, proto


SHARED = ROOT / ".." / "shared" / "captures"
EXPECTED_SHARED = ROOT / "tests" / "data" / "expected_shared"


def test_whole_lossy_download_agrees_with_tshark(parser):
    """The full capture the test data holds only the head of, against tshark's
    values recorded by tests/tools/shared_capture_fixtures.py (the capture is
    too large to keep beside them)."""
    doc = json.loads(gzip.decompress((EXPECTED_SHARED / "http-loss.pcap.json.gz").read_bytes()))
    path = SHARED / "http-loss.pcap"
    data = path.read_bytes()
    assert (len(data), hashlib.sha256(data).hexdigest()) == (doc["size"], doc["sha256"]), \
        "fixture out of date: rerun tests/tools/shared_capture_fixtures.py"
    frames = [(lt, data) for _, data, _, _, lt in native.NativePcapReader(str(path))]
    assert len(frames) == len(doc["frames"]) == 2878
    failures = []
    for i, ((link_type, data), fields) in enumerate(zip(frames, doc["frames"]), start=1):
        assert link_type == doc["link_type"]
        for what, want, got in compare(Frame(fields), parser.parse_packet_struct(data, link_type), None):
            failures.append(f"frame {i}: {what}: tshark {want!r}, engine {got!r}")
    assert not failures, "\n".join(failures[:40])
