"""The shipped protocol definitions (python/corvilan/protocols) on real traffic.

Every frame of every capture in tests/data/captures goes through the
definition-only walk (`parse_packet`) and the per-packet walk
(`parse_packet_struct`). The reference is tshark: its protocol chain and field
values for each frame are kept in tests/data/expected_layers, written by
tests/tools/tshark_layer_fixtures.py.
"""

import ipaddress
import json
import pathlib

import pytest

from conftest import DATA, ROOT

native = pytest.importorskip("_corvilan_native")

import corvilan  # noqa: E402

# Where the package keeps its definitions (the installed package's own copy
# when it is installed).
PROTOCOLS = pathlib.Path(corvilan.__file__).resolve().parent / "protocols"
CAPTURES = DATA / "captures"
EXPECTED = DATA / "expected_layers"
CAPTURE_NAMES = sorted(p.name for p in CAPTURES.iterdir() if p.suffix in (".pcap", ".pcapng"))


def read_frames(path):
    """(link type, frame bytes) of every record, through the module's reader."""
    return [(link_type, data) for _, data, _, _, link_type in native.NativePcapReader(str(path))]


@pytest.fixture(scope="module")
def parser():
    return native.NativeParser(str(PROTOCOLS))


@pytest.fixture(scope="module")
def capture_cache():
    cache = {}

    def get(name):
        if name not in cache:
            frames = read_frames(CAPTURES / name)
            expected = json.loads((EXPECTED / (name + ".json")).read_text())
            assert len(frames) == len(expected), "fixture out of date: rerun tests/tools/tshark_layer_fixtures.py"
            cache[name] = list(zip(frames, expected))
        return cache[name]

    return get


# ---------------------------------------------------------------- tshark side

def tshark_chain(frame):
    """tshark's protocol chain, up to what the engine dissects: nothing is
    followed into the packet an ICMP error quotes, nor into QUIC's payload."""
    chain = []
    for proto in frame["protocols"]:
        chain.append(proto)
        if proto in ("icmp", "icmpv6", "quic"):
            break
    return chain


def first(frame, field):
    values = frame["fields"].get(field)
    return values[0] if values else None


def occurrence(frame, chain, proto, field):
    """The value of `field` in the last `proto` layer of the chain, the one a
    layer dictionary keeps (a later layer of the same name replaces the earlier)."""
    values = frame["fields"].get(field)
    n = chain.count(proto)
    if not values or n == 0:
        return None
    return values[min(n, len(values)) - 1]


def num(text):
    return int(text, 0)


def ip4_int(text):
    return int(ipaddress.IPv4Address(text))


def hexbytes(text):
    return bytes.fromhex(text.replace(":", ""))


def expected_layers(frame, link_type):
    """The layer keys the dictionary of this frame must hold."""
    chain = tshark_chain(frame)
    keys = set()
    for proto in chain:
        if proto == "eth":
            keys.add("ethernet")
        elif proto == "sll":
            keys.add("linux_sll2" if link_type == 276 else "linux_sll")
        elif proto == "nflog":
            keys |= {"nflog", "nflog_attribute"}
        elif proto == "ip":
            keys.add("ipv4")
        elif proto in ("vlan", "ieee8021ad"):  # 802.1Q and 802.1ad tags alike
            keys.add("vlan")
        elif proto == "ipv6.hopopts":
            keys.add("ipv6_hop_by_hop")
        elif proto in ("ipv6", "arp", "icmp", "icmpv6", "tcp", "udp", "vxlan", "dhcp", "dhcpv6"):
            keys.add(proto)
        elif proto == "dns":
            # DNS is routed by port 53 only (tshark also finds it elsewhere).
            transport = "tcp" if "tcp" in chain else "udp"
            if "53" in (occurrence(frame, chain, transport, transport + ".srcport"),
                        occurrence(frame, chain, transport, transport + ".dstport")):
                keys.add("dns")
                if transport == "tcp":
                    keys.add("dns_tcp")
        elif proto == "quic":
            # The UDP routing finds QUIC by its long header only.
            if first(frame, "quic.header_form") == "1":
                keys.add("quic")
        elif proto == "tls":
            keys.add("tls_record")
            if first(frame, "tls.record.content_type") == "22":
                keys.add("tls_handshake")
                keys.add({"1": "tls_client_hello", "2": "tls_server_hello",
                          "11": "tls_certificate"}.get(first(frame, "tls.handshake.type"), "tls_handshake"))
    # HTTP: the segments that begin a request or response.
    if frame["http_start"]:
        keys.add("http")
    return keys


def dict_layers(d):
    return {k for k in d if not k.startswith("_") and k != "app_len"}


# Layer, field, tshark protocol, tshark field, conversion of tshark's text.
FIELD_TABLE = [
    ("ethernet", "dst", "eth", "eth.dst", str),
    ("ethernet", "src", "eth", "eth.src", str),
    ("ethernet", "ether_type", "eth", "eth.type", num),
    ("linux_sll", "packet_type", "sll", "sll.pkttype", num),
    ("linux_sll", "arphrd_type", "sll", "sll.hatype", num),
    ("linux_sll", "addr_len", "sll", "sll.halen", num),
    ("linux_sll", "addr", "sll", "sll.src.eth", str),
    ("linux_sll", "protocol", "sll", "sll.etype", num),
    ("linux_sll2", "protocol_type", "sll", "sll.etype", num),
    ("linux_sll2", "interface_index", "sll", "sll.ifindex", num),
    ("linux_sll2", "arphrd_type", "sll", "sll.hatype", num),
    ("linux_sll2", "packet_type", "sll", "sll.pkttype", num),
    ("linux_sll2", "addr_len", "sll", "sll.halen", num),
    ("linux_sll2", "addr", "sll", "sll.src.eth", str),
    ("nflog", "version", "nflog", "nflog.version", num),
    ("nflog", "resource_id", "nflog", "nflog.res_id", num),
    ("ipv4", "version", "ip", "ip.version", num),
    ("ipv4", "header_length", "ip", "ip.hdr_len", num),
    ("ipv4", "dscp", "ip", "ip.dsfield.dscp", num),
    ("ipv4", "ecn", "ip", "ip.dsfield.ecn", num),
    ("ipv4", "total_length", "ip", "ip.len", num),
    ("ipv4", "identification", "ip", "ip.id", num),
    ("ipv4", "df", "ip", "ip.flags.df", num),
    ("ipv4", "mf", "ip", "ip.flags.mf", num),
    ("ipv4", "fragment_offset", "ip", "ip.frag_offset", num),
    ("ipv4", "ttl", "ip", "ip.ttl", num),
    ("ipv4", "protocol", "ip", "ip.proto", num),
    ("ipv4", "checksum", "ip", "ip.checksum", num),
    ("ipv4", "src", "ip", "ip.src", str),
    ("ipv4", "dst", "ip", "ip.dst", str),
    ("ipv6", "version", "ipv6", "ipv6.version", num),
    ("ipv6", "traffic_class", "ipv6", "ipv6.tclass", num),
    ("ipv6", "flow_label", "ipv6", "ipv6.flow", num),
    ("ipv6", "payload_length", "ipv6", "ipv6.plen", num),
    ("ipv6", "next_header", "ipv6", "ipv6.nxt", num),
    ("ipv6", "hop_limit", "ipv6", "ipv6.hlim", num),
    ("ipv6", "src", "ipv6", "ipv6.src", str),
    ("ipv6", "dst", "ipv6", "ipv6.dst", str),
    ("ipv6_hop_by_hop", "next_header", "ipv6.hopopts", "ipv6.hopopts.nxt", num),
    ("ipv6_hop_by_hop", "header_ext_length", "ipv6.hopopts", "ipv6.hopopts.len", num),
    ("arp", "hw_type", "arp", "arp.hw.type", num),
    ("arp", "proto_type", "arp", "arp.proto.type", num),
    ("arp", "hw_size", "arp", "arp.hw.size", num),
    ("arp", "proto_size", "arp", "arp.proto.size", num),
    ("arp", "opcode", "arp", "arp.opcode", num),
    ("arp", "sender_mac", "arp", "arp.src.hw_mac", str),
    ("arp", "sender_ip", "arp", "arp.src.proto_ipv4", str),
    ("arp", "target_mac", "arp", "arp.dst.hw_mac", str),
    ("arp", "target_ip", "arp", "arp.dst.proto_ipv4", str),
    ("icmp", "type", "icmp", "icmp.type", num),
    ("icmp", "code", "icmp", "icmp.code", num),
    ("icmp", "checksum", "icmp", "icmp.checksum", num),
    ("icmpv6", "type", "icmpv6", "icmpv6.type", num),
    ("icmpv6", "code", "icmpv6", "icmpv6.code", num),
    ("icmpv6", "checksum", "icmpv6", "icmpv6.checksum", num),
    ("tcp", "src_port", "tcp", "tcp.srcport", num),
    ("tcp", "dst_port", "tcp", "tcp.dstport", num),
    ("tcp", "seq", "tcp", "tcp.seq_raw", num),
    ("tcp", "ack_num", "tcp", "tcp.ack_raw", num),
    ("tcp", "header_length", "tcp", "tcp.hdr_len", num),
    # tshark's flags word has 12 bits; the layer's flags are the low 8.
    ("tcp", "flags", "tcp", "tcp.flags", lambda t: num(t) & 0xFF),
    ("tcp", "window", "tcp", "tcp.window_size_value", num),
    ("tcp", "checksum", "tcp", "tcp.checksum", num),
    ("tcp", "urgent_pointer", "tcp", "tcp.urgent_pointer", num),
    ("udp", "src_port", "udp", "udp.srcport", num),
    ("udp", "dst_port", "udp", "udp.dstport", num),
    ("udp", "length", "udp", "udp.length", num),
    ("udp", "checksum", "udp", "udp.checksum", num),
    # tshark shows the 16-bit flags word; the layer keeps its first byte.
    ("vxlan", "flags", "vxlan", "vxlan.flags", lambda t: num(t) >> 8),
    ("vxlan", "vni", "vxlan", "vxlan.vni", num),
    ("dns_tcp", "length", "dns", "dns.length", num),
    ("dns", "transaction_id", "dns", "dns.id", num),
    ("dns", "flags", "dns", "dns.flags", num),
    ("dns", "is_response", "dns", "dns.flags.response", num),
    ("dns", "opcode", "dns", "dns.flags.opcode", num),
    ("dns", "response_code", "dns", "dns.flags.rcode", num),
    ("dns", "question_count", "dns", "dns.count.queries", num),
    ("dns", "answer_count", "dns", "dns.count.answers", num),
    ("dns", "authority_count", "dns", "dns.count.auth_rr", num),
    ("dns", "additional_count", "dns", "dns.count.add_rr", num),
    ("dns", "query_name", "dns", "dns.qry.name", str),
    ("dns", "query_type", "dns", "dns.qry.type", num),
    ("dns", "query_class", "dns", "dns.qry.class", num),
    ("dhcp", "op", "dhcp", "dhcp.type", num),
    ("dhcp", "htype", "dhcp", "dhcp.hw.type", num),
    ("dhcp", "hlen", "dhcp", "dhcp.hw.len", num),
    ("dhcp", "hops", "dhcp", "dhcp.hops", num),
    ("dhcp", "xid", "dhcp", "dhcp.id", num),
    ("dhcp", "secs", "dhcp", "dhcp.secs", num),
    ("dhcp", "flags", "dhcp", "dhcp.flags", num),
    ("dhcp", "ciaddr", "dhcp", "dhcp.ip.client", str),
    ("dhcp", "yiaddr", "dhcp", "dhcp.ip.your", str),
    ("dhcp", "siaddr", "dhcp", "dhcp.ip.server", str),
    ("dhcp", "giaddr", "dhcp", "dhcp.ip.relay", str),
    ("dhcp", "chaddr", "dhcp", "dhcp.hw.mac_addr", str),
    ("dhcp", "magic_cookie", "dhcp", "dhcp.cookie", ip4_int),
    ("dhcp", "message_type", "dhcp", "dhcp.option.dhcp", num),
    ("dhcpv6", "msg_type", "dhcpv6", "dhcpv6.msgtype", num),
    ("dhcpv6", "transaction_id", "dhcpv6", "dhcpv6.xid", num),
    ("quic", "is_long_header", "quic", "quic.header_form", num),
    ("quic", "fixed_bit", "quic", "quic.fixed_bit", num),
    ("quic", "packet_type", "quic", "quic.long.packet_type", num),
    ("quic", "version", "quic", "quic.version", num),
    ("quic", "dcid_len", "quic", "quic.dcil", num),
    ("quic", "dcid", "quic", "quic.dcid", lambda t: list(hexbytes(t))),
    ("quic", "scid_len", "quic", "quic.scil", num),
    ("quic", "scid", "quic", "quic.scid", lambda t: list(hexbytes(t))),
]

# The first TLS record of a payload: tshark lists every record of the frame,
# the layer dictionary holds the first.
TLS_FIELD_TABLE = [
    ("tls_record", "content_type", "tls.record.content_type", num),
    ("tls_record", "version_major", "tls.record.version", lambda t: num(t) >> 8),
    ("tls_record", "version_minor", "tls.record.version", lambda t: num(t) & 0xFF),
    ("tls_record", "record_length", "tls.record.length", num),
    ("tls_handshake", "handshake_type", "tls.handshake.type", num),
    ("tls_handshake", "handshake_length", "tls.handshake.length", num),
    ("tls_client_hello", "client_version", "tls.handshake.version", num),
    ("tls_client_hello", "tls_ext_sni.server_name", "tls.handshake.extensions_server_name", str),
    ("tls_server_hello", "server_version", "tls.handshake.version", num),
    ("tls_server_hello", "cipher_suite", "tls.handshake.ciphersuite", num),
]
# Lists: every occurrence of the tshark field, in order.
TLS_LIST_TABLE = [
    ("tls_client_hello", "cipher_suites", "tls.handshake.ciphersuite", num),
    ("tls_client_hello", "tls_ext_alpn.protocols", "tls.handshake.extensions_alpn_str", str),
    ("tls_client_hello", "tls_ext_supported_groups.groups", "tls.handshake.extensions_supported_group", num),
    ("tls_client_hello", "tls_ext_signature_algorithms.algorithms", "tls.handshake.sig_hash_alg", num),
    ("tls_certificate", "certificates", "tls.handshake.certificate", hexbytes),
]


def field_expectations(frame, link_type):
    """(layer, field, value) triples the dictionary of this frame must hold."""
    chain = tshark_chain(frame)
    layers = expected_layers(frame, link_type)
    out = []
    for layer, field, proto, tfield, conv in FIELD_TABLE:
        if layer not in layers:
            continue
        text = occurrence(frame, chain, proto, tfield)
        if text is not None:
            out.append((layer, field, conv(text)))
    for layer, field, tfield, conv in TLS_FIELD_TABLE:
        if layer in layers and first(frame, tfield) is not None:
            out.append((layer, field, conv(first(frame, tfield))))
    for layer, field, tfield, conv in TLS_LIST_TABLE:
        if layer in layers and tfield in frame["fields"]:
            out.append((layer, field, [conv(t) for t in frame["fields"][tfield]]))
    return out


# ---------------------------------------------------------------- tests

def test_shipped_directory_loads(parser):
    d = parser.parse_packet(b"\x00" * 14, 1)
    assert list(d) == ["ethernet", "_link_type"]


@pytest.mark.parametrize("name", CAPTURE_NAMES)
def test_layer_dictionary_matches_tshark(parser, capture_cache, name):
    """Each frame's layer dictionary holds the layers tshark sees, with tshark's values."""
    failures = []
    for index, ((link_type, data), frame) in enumerate(capture_cache(name), 1):
        d = parser.parse_packet(data, link_type)
        assert d["_link_type"] == link_type
        want = expected_layers(frame, link_type)
        got = dict_layers(d) - {"raw_ip"}
        if got != want:
            failures.append(f"frame {index}: layers {sorted(got)}, tshark {sorted(want)}")
            continue
        for layer, field, value in field_expectations(frame, link_type):
            if (layer, field) == ("ipv4", "total_length") and d[layer].get(field) == 0 and value > 0xFFFF:
                continue  # a total length of 0 (segment offload) is kept; tshark shows the IP length
            if d[layer].get(field) != value:
                failures.append(f"frame {index}: {layer}.{field} = {d[layer].get(field)!r}, tshark {value!r}")
    assert not failures, "\n".join(failures[:40])


# Blocks of NativeParsedPacket and the tshark protocols that call for them.
STRUCT_BLOCKS = {"eth": "eth", "ip": "ip", "ipv6": "ip6", "tcp": "tcp", "udp": "udp", "arp": "arp",
                 "icmp": "icmp", "icmpv6": "icmp6"}


def expected_blocks(frame, link_type):
    chain = tshark_chain(frame)
    layers = expected_layers(frame, link_type)
    blocks = {STRUCT_BLOCKS[p] for p in chain if p in STRUCT_BLOCKS}
    if "dns" in layers:
        blocks.add("dns")
    if "tls_record" in layers:
        blocks.add("tls")
    if "quic" in layers:
        blocks.add("quic")
    return blocks


def transport_next_header(d):
    """The header type after IPv6's extension headers: what the IPv6 fast
    parser keeps as next_header."""
    nh = d["ipv6"]["next_header"]
    for key in d:
        if key.startswith("ipv6_"):
            nh = d[key]["next_header"]
    return nh


@pytest.mark.parametrize("name", CAPTURE_NAMES)
def test_per_packet_walk_agrees_with_definition_walk(parser, capture_cache, name):
    """parse_packet_struct fills the blocks tshark sees, and its addresses, ports
    and protocol numbers are those of the layer dictionary."""
    failures = []
    for index, ((link_type, data), frame) in enumerate(capture_cache(name), 1):
        pkt = parser.parse_packet_struct(data, link_type)
        d = parser.parse_packet(data, link_type)
        present = {b for b in set(STRUCT_BLOCKS.values()) | {"dns", "tls", "quic"} if getattr(pkt, b) is not None}
        want = expected_blocks(frame, link_type)
        if present != want:
            failures.append(f"frame {index}: blocks {sorted(present)}, tshark {sorted(want)}")
            continue
        pairs = []
        if pkt.ip is not None:
            pairs.append(((pkt.ip.src, pkt.ip.dst, pkt.ip.proto),
                          (d["ipv4"]["src"], d["ipv4"]["dst"], d["ipv4"]["protocol"])))
        if pkt.ip6 is not None:
            pairs.append(((pkt.ip6.src, pkt.ip6.dst, pkt.ip6.next_header),
                          (d["ipv6"]["src"], d["ipv6"]["dst"], transport_next_header(d))))
        for block in ("tcp", "udp"):
            if getattr(pkt, block) is not None:
                b = getattr(pkt, block)
                pairs.append(((b.sport, b.dport), (d[block]["src_port"], d[block]["dst_port"])))
        for struct_side, dict_side in pairs:
            if struct_side != dict_side:
                failures.append(f"frame {index}: struct {struct_side}, dict {dict_side}")
    assert not failures, "\n".join(failures[:40])


# ---------------------------------------------------------------- TLS

def tcp_payload(parser, capture_cache, name, number):
    (link_type, data), _ = capture_cache(name)[number - 1]
    return parser.parse_packet(data, link_type)["_raw_tcp_payload"]


def split_records(payload):
    records, pos = [], 0
    while pos + 5 <= len(payload):
        end = pos + 5 + int.from_bytes(payload[pos + 3:pos + 5], "big")
        records.append(payload[pos:end])
        pos = end
    return records


def tshark_ints(frame, field):
    return [int(t, 0) for t in frame["fields"].get(field, [])]


# (capture, frame number of the ClientHello, ALPN offered)
CLIENT_HELLOS = [("tls12.pcap", 4, ["http/1.1"]), ("tls13.pcap", 4, ["h2", "http/1.1"])]


@pytest.mark.parametrize("name,number,alpn", CLIENT_HELLOS, ids=["tls12", "tls13"])
def test_client_hello_layers(parser, capture_cache, name, number, alpn):
    (link_type, data), frame = capture_cache(name)[number - 1]
    d = parser.parse_packet(data, link_type)
    assert list(d)[-4:] == ["tls_record", "tls_handshake", "tls_client_hello", "_link_type"]
    assert d["tls_record"]["content_type"] == 22
    assert d["tls_handshake"]["handshake_type"] == 1
    hello = d["tls_client_hello"]
    assert hello["tls_ext_sni.server_name"] == "demo.example"
    assert hello["tls_ext_alpn.protocols"] == alpn
    assert hello["cipher_suites"] == tshark_ints(frame, "tls.handshake.ciphersuite")
    assert hello["tls_ext_supported_groups.groups"] == tshark_ints(frame, "tls.handshake.extensions_supported_group")
    assert hello["tls_ext_signature_algorithms.algorithms"] == tshark_ints(frame, "tls.handshake.sig_hash_alg")


def test_certificate_record_gives_der_certificates(parser, capture_cache):
    """The server's Certificate record, as the flow buffer dissects it (link type 65535)."""
    from cryptography import x509

    payload = tcp_payload(parser, capture_cache, "tls12.pcap", 6)
    record = [r for r in split_records(payload) if r[0] == 22 and r[5] == 11]
    assert len(record) == 1
    d = parser.parse_packet(record[0], 65535)
    assert list(d) == ["tls_record", "tls_handshake", "tls_certificate", "_link_type"]
    certs = d["tls_certificate"]["certificates"]
    _, frame = capture_cache("tls12.pcap")[5]
    assert certs == [bytes.fromhex(t) for t in frame["fields"]["tls.handshake.certificate"]]
    assert all(isinstance(c, bytes) for c in certs)
    leaf, ca = (x509.load_der_x509_certificate(c) for c in certs)
    assert leaf.issuer == ca.subject


def test_server_flight_merges_into_one_tls_block(parser, capture_cache):
    """ServerHello, Certificate, ServerKeyExchange and ServerHelloDone records of
    one payload give one TLS block."""
    payload = tcp_payload(parser, capture_cache, "tls12.pcap", 6)
    _, frame = capture_cache("tls12.pcap")[5]
    tls = parser.parse_tls_record(payload).tls
    assert tls is not None
    assert tls.handshake_types == tshark_ints(frame, "tls.handshake.type") == [2, 11, 12, 14]
    assert tls.handshake_type == 14
    assert tls.version == "3.3"
    assert tls.content_type == 22
    assert tls.cipher_suite == tshark_ints(frame, "tls.handshake.ciphersuite")[0] == 0xC02F
    assert tls.alpn == ["http/1.1"]
    assert tls.record_length == tshark_ints(frame, "tls.record.length")[0]
    assert tls.certificates == [bytes.fromhex(t) for t in frame["fields"]["tls.handshake.certificate"]]


def test_client_flight_merges_into_one_tls_block(parser, capture_cache):
    """The TLS 1.3 client's records (ClientHello, then ChangeCipherSpec and the
    encrypted Finished) joined: the ClientHello's fields survive the merge."""
    flight = tcp_payload(parser, capture_cache, "tls13.pcap", 4) + tcp_payload(parser, capture_cache, "tls13.pcap", 8)
    assert [r[0] for r in split_records(flight)] == [22, 20, 23]
    _, hello = capture_cache("tls13.pcap")[3]
    tls = parser.parse_tls_record(flight).tls
    assert tls is not None
    assert tls.handshake_types == [1]
    assert tls.version == "3.1"  # the ClientHello record's legacy version
    assert tls.sni == "demo.example"
    assert tls.alpn == ["h2", "http/1.1"]
    assert tls.cipher_suites == tshark_ints(hello, "tls.handshake.ciphersuite")
    assert tls.supported_groups == tshark_ints(hello, "tls.handshake.extensions_supported_group")
    assert tls.signature_algorithms == tshark_ints(hello, "tls.handshake.sig_hash_alg")


def test_handshake_message_as_quic_crypto_stream(parser, capture_cache):
    """A ClientHello handshake message on its own, followed by the zeros a
    reassembled CRYPTO stream may hold: the start protocol of QUIC CRYPTO
    reassembly reads it without running into the zeros."""
    record = tcp_payload(parser, capture_cache, "tls13.pcap", 4)
    tls = parser.parse_from_protocol(record[5:] + bytes(300), "tls_handshake").tls
    assert tls is not None
    assert tls.handshake_type == 1
    assert tls.sni == "demo.example"
    assert tls.alpn == ["h2", "http/1.1"]


def test_flow_buffer_consumes_one_record_at_a_time(parser, capture_cache):
    payload = tcp_payload(parser, capture_cache, "tls12.pcap", 6)
    records = split_records(payload)
    buf = native.FlowBuffer()
    buf.append(payload)
    seen = []
    for record in records:
        d = buf.try_parse_app(parser, "tls_record")
        seen.append(d["tls_handshake"]["handshake_type"])
        assert d["tls_record"]["record_length"] == len(record) - 5
    assert seen == [2, 11, 12, 14]
    assert buf.available() == 0


# ---------------------------------------------------------------- definition fallback

MAC_A = bytes.fromhex("021a2b3c4d5e")
MAC_B = bytes.fromhex("02ffeeddccbb")


def eth(ether_type, payload):
    return MAC_A + MAC_B + ether_type.to_bytes(2, "big") + payload


def ipv4(proto, payload):
    total = 20 + len(payload)
    return (bytes([0x45, 0, total >> 8, total & 0xFF, 0x12, 0x34, 0x40, 0, 63, proto, 0, 0])
            + bytes([10, 0, 0, 1, 10, 0, 0, 2]) + payload)


def ipv6(next_header, payload):
    return (bytes([0x60, 0x01, 0x23, 0x45]) + len(payload).to_bytes(2, "big") + bytes([next_header, 7])
            + bytes.fromhex("20010db8000000000000000000000001") + bytes.fromhex("20010db8000000000000000000000002")
            + payload)


def udp(sport, dport, payload):
    return sport.to_bytes(2, "big") + dport.to_bytes(2, "big") + (8 + len(payload)).to_bytes(2, "big") + b"\0\0" + payload


# Each frame cuts the layer under test one byte short of what its fast parser
# needs; the fields that still fit must reach the block. (id, link type,
# frame, block: (attribute, value) pairs). Blocks that NativeParsedPacket does
# not show are read from the host-package packet, by position.
FALLBACK_CASES = [
    ("ethernet", 1, MAC_A + MAC_B + b"\x08",
     "eth", [("dst", "02:1a:2b:3c:4d:5e"), ("src", "02:ff:ee:dd:cc:bb")]),
    ("ipv4", 228, ipv4(6, b"")[:19],
     "ip", [("version", 4), ("proto", 6), ("ttl", 63), ("len", 20), ("id", 0x1234), ("flags", 2), ("src", "10.0.0.1")]),
    ("ipv6", 229, ipv6(17, b"")[:39],
     "ip6", [("version", 6), ("flow_label", 0x12345), ("next_header", 17), ("hop_limit", 7), ("len", 0),
             ("src", "2001:db8::1")]),
    ("tcp", 228, ipv4(6, bytes.fromhex("c350 01bb 00000064 000000c8 5018 0100 0000 00")),
     "tcp", [("sport", 50000), ("dport", 443), ("seq", 100), ("ack_num", 200), ("flags", 0x18), ("win", 256)]),
    ("udp", 228, ipv4(17, bytes.fromhex("0035 c350 0010 00")),
     "udp", [("sport", 53), ("dport", 50000), ("len", 16)]),
    ("arp", 1, eth(0x0806, bytes.fromhex("0001 0800 06 04 0002") + MAC_A + bytes([10, 0, 0, 1]) + MAC_B + b"\x0a\x00\x00"),
     "arp", [("hw_type", 1), ("proto_type", 0x0800), ("opcode", 2), ("sender_mac", "02:1a:2b:3c:4d:5e"),
             ("sender_ip", "10.0.0.1"), ("target_mac", "02:ff:ee:dd:cc:bb")]),
    ("icmp", 228, ipv4(1, b"\x08\x00\x12"), "icmp", [("type", 8), ("code", 0)]),
    ("icmpv6", 229, ipv6(58, b"\x80\x00\x12"), "icmp6", [("type", 128), ("code", 0)]),
    ("dns", 228, ipv4(17, udp(50000, 53, bytes.fromhex("abcd 8183 0001 0000 0000 00"))),
     "dns", [("flags", 0x8183), ("response_code", 3), ("question_count", 1), ("answer_count", 0), ("authority_count", 0)]),
    # 5 bytes of a QUIC version 1 long header: UDP routes it to QUIC, the
    # QUIC parser needs 7.
    ("quic", 228, ipv4(17, udp(50000, 443, bytes.fromhex("c000000001"))),
     "quic", [("is_long_header", True), ("packet_type", 0), ("version", 1)]),
    # Host-package blocks, by position: VLANInfo(vlan_id, priority, dei, ...),
    # SLLInfo(packet_type, arphrd_type, addr, ...), SLL2Info(protocol_type,
    # interface_index, arphrd_type, packet_type, addr, ...), GREInfo(flags, ...),
    # VXLANInfo(flags, vni, ...), MPLSInfo(...).
    ("vlan", 1, eth(0x8100, b"\xa0\x64\x08"), "vlan", [(0, 100), (1, 5), (2, 0)]),
    ("linux_sll", 113, bytes.fromhex("0004 0001 0006") + MAC_A + b"\0\0\x08",
     "sll", [(0, 4), (1, 1), (2, "02:1a:2b:3c:4d:5e")]),
    ("linux_sll2", 276, bytes.fromhex("0800 0000 00000003 0001 04 06") + MAC_A + b"\0",
     "sll2", [(0, 0x0800), (1, 3), (2, 1), (3, 4), (4, "02:1a:2b:3c:4d:5e")]),
    ("gre", 228, ipv4(47, b"\x20\x00\x08"), "gre", [(0, 0x2000)]),
    ("vxlan", 228, ipv4(17, udp(50000, 4789, bytes.fromhex("08000000 001092"))), "vxlan", [(0, 8), (1, 4242)]),
    # An MPLS entry is 4 bytes, the fast parser's minimum: nothing fits, and the
    # block is still marked present.
    ("mpls", 1, eth(0x8847, b"\x00\x01\x41"), "mpls", []),
]

HOST_BLOCK_POSITION = {"vlan": 29, "sll": 30, "sll2": 31, "gre": 32, "vxlan": 33, "mpls": 34}


@pytest.mark.parametrize("link_type,frame,block,expect", [c[1:] for c in FALLBACK_CASES],
                         ids=[c[0] for c in FALLBACK_CASES])
def test_definition_fallback_fills_block(parser, link_type, frame, block, expect):
    if block in HOST_BLOCK_POSITION:
        import dataclasses

        host = parser.parse_to_dataclass(frame, link_type)
        value = getattr(host, dataclasses.fields(host)[HOST_BLOCK_POSITION[block]].name)
        assert value is not None, f"no {block} block"
        got = [getattr(value, f.name) for f in dataclasses.fields(value)]
        for position, want in expect:
            assert got[position] == want, (position, got)
        return
    pkt = parser.parse_packet_struct(frame, link_type)
    value = getattr(pkt, block)
    assert value is not None, f"no {block} block"
    for attribute, want in expect:
        assert getattr(value, attribute) == want, attribute


# ---------------------------------------------------------------- filter

# Filters decided on raw frames, whose dictionary test reads the layer
# dictionary instead: both must agree on every frame. (Not on VXLAN, where the
# dictionary keeps the inner packet's IP layer and the raw summary the outer.)
RAW_FILTERS = ["tcp", "udp", "icmp", "icmpv6", "ip", "ipv6", "arp", "port 53", "dst port 53",
               "src port 443", "host 127.0.0.1", "host ::1", "dhcp", "dhcpv6", "vxlan",
               "not udp and not tcp"]
# Filters that need the dictionary, and the tshark view they stand for.
DICT_FILTERS = {
    "tls": lambda keys: "tls_record" in keys,
    "dns": lambda keys: "dns" in keys,
    "http": lambda keys: "http" in keys,
}


@pytest.mark.parametrize("name", ["sample.pcap", "nflog.pcap", "mixed-sll.pcap"])
def test_filters_read_the_dictionary_like_the_raw_frame(parser, capture_cache, name):
    raw_filters = [native.NativeFilter(f) for f in RAW_FILTERS]
    dict_filters = {f: native.NativeFilter(f) for f in DICT_FILTERS}
    failures = []
    for index, ((link_type, data), frame) in enumerate(capture_cache(name), 1):
        d = parser.parse_packet(data, link_type)
        for text, f in zip(RAW_FILTERS, raw_filters):
            if f.matches(d) != f.matches_raw(data, link_type):
                failures.append(f"frame {index}: {text!r} dict {f.matches(d)}, raw {f.matches_raw(data, link_type)}")
        keys = expected_layers(frame, link_type)
        for text, f in dict_filters.items():
            if f.matches(d) != DICT_FILTERS[text](keys):
                failures.append(f"frame {index}: {text!r} dict {f.matches(d)}, tshark {DICT_FILTERS[text](keys)}")
    assert not failures, "\n".join(failures[:40])


def test_package_carries_every_definition_file():
    """The definitions Python finds through the package are the repository's."""
    source = ROOT / "python" / "corvilan" / "protocols"
    names = sorted(p.name for p in source.glob("*.yaml"))
    assert "link_types.yaml" in names
    assert sorted(p.name for p in PROTOCOLS.glob("*.yaml")) == names
    for name in names:
        assert (PROTOCOLS / name).read_bytes() == (source / name).read_bytes(), name
