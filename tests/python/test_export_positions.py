"""What the bindings hand to Python in a fixed order, checked position by
position against literal values worked out by hand from a small capture in
which every value differs from the others: a swap of two positions or two
keys changes the result."""

import pathlib
import struct

import pytest

from conftest import DATA

native = pytest.importorskip("_corvilan_native")

import corvilan  # noqa: E402
from capwriter import LINKTYPE_ETHERNET, Record, pcap  # noqa: E402
from flowcap import ETH_IPV4, ipv4  # noqa: E402

PROTOCOLS = pathlib.Path(corvilan.__file__).resolve().parent / "protocols"

CLIENT, SERVER = ("10.1.2.3", 51515), ("10.9.8.7", 8080)
VLAN = 291
SYN, FIN, RST, PSH, ACK, URG = 0x02, 0x01, 0x04, 0x08, 0x10, 0x20


@pytest.fixture(scope="module")
def parser():
    return native.NativeParser(str(PROTOCOLS))


def vlan_tcp(src, dst, seq, flags, window, payload):
    """Ethernet, one 802.1Q tag, IPv4, TCP: 58 bytes plus the payload."""
    seg = struct.pack(">HHIIBBHHH", src[1], dst[1], seq, 0, 5 << 4, flags, window, 0, 0) + payload
    return ETH_IPV4[:12] + struct.pack(">HHH", 0x8100, VLAN, 0x0800) + ipv4(src[0], dst[0], 6, seg)


def eth_ipv4_udp(payload, ether_type=b"\x08\x00", link=b""):
    """Ethernet (the given ether type and link headers), IPv4, UDP 50123 to 443."""
    udp = struct.pack(">HHHH", 50123, 443, 8 + len(payload), 0) + payload
    return ETH_IPV4[:12] + ether_type + link + ipv4("10.0.0.1", "10.0.0.2", 17, udp)


def rfc9001_initial():
    """RFC 9001 appendix A.2: a client Initial with an 8-byte destination ID."""
    hexdump = (DATA / "quic" / "rfc9001_a2_client_initial.txt").read_text().splitlines()
    return bytes.fromhex("".join(line for line in hexdump if not line.startswith("#")))


# (from client?, sequence number, flags, window, payload length). Client
# sequence numbers start at 1000, the server's at 5000.
SEGMENTS = [
    (True, 1000, SYN, 1001, 0),                      # 1  new
    (True, 1000, SYN, 1002, 0),                      # 2  the SYN again: retransmission
    (False, 5000, SYN | ACK, 2001, 0),               # 3  new
    (True, 1001, ACK, 1003, 0),                      # 4  bare ACK: not checked
    (True, 1001, PSH | ACK, 1004, 100),              # 5  new, next 1101
    (True, 1001, PSH | ACK, 1005, 100),              # 6  retransmission
    (True, 1001, PSH | ACK, 1006, 100),              # 7  retransmission
    (False, 5001, URG | PSH | ACK, 2002, 50),        # 8  new, next 5051
    (False, 5051, URG | ACK, 2003, 30),              # 9  new, next 5081
    (False, 5051, URG | ACK, 2004, 30),              # 10 retransmission
    (True, 1041, PSH | ACK, 1007, 40),               # 11 ends at 1081 < 1101: retransmission
    (True, 1101, FIN | ACK, 1008, 0),                # 12 new
    (False, 5081, FIN | URG | PSH | ACK, 2005, 10),  # 13 new
    (True, 1102, RST | ACK, 1009, 0),                # 14 no length: not checked
    (False, 5092, PSH | ACK, 2006, 5),               # 15 new
    (False, 5097, ACK, 2007, 0),                     # 16 bare ACK
    (False, 5097, ACK, 2008, 0),                     # 17 bare ACK
]
T0 = 1_700_000_100
# Packet i (from 0) at T0 + i/4 s: the last at T0 + 4.


def counters_capture():
    records = []
    for i, (from_client, seq, flags, window, n) in enumerate(SEGMENTS):
        src, dst = (CLIENT, SERVER) if from_client else (SERVER, CLIENT)
        records.append(Record(T0 + i // 4, (i % 4) * 250_000, vlan_tcp(src, dst, seq, flags, window, b"x" * n)))
    return pcap(records, LINKTYPE_ETHERNET)


# By hand from SEGMENTS. Client: packets 1 2 4 5 6 7 11 12 14 (9), payload
# 340, so 9 * 58 + 340 = 862 bytes; server: 3 8 9 10 13 15 16 17 (8), payload
# 125, 8 * 58 + 125 = 589 bytes. SYN: 1 2 3; FIN: 12 13; RST: 14; ACK: all but
# 1 and 2; PSH: 5 6 7 8 11 13 15; URG: 8 9 10 13; retransmissions: 2 6 7 10
# 11. Windows: 1001..1009 and 2001..2008, sum 9045 + 16036.
EXPECTED_EXPORT = (
    "10.1.2.3", "10.9.8.7", 51515, 8080, 6, 291,
    1_700_000_100.0, 1_700_000_104.0,
    17, 1451, 9, 862, 8, 589,
    3, 2, 1, 15, 7, 4,
    5, 0,
    1001, 2008, 25081,
    False, 0,
)


def run(parser, path, **options):
    config = native.ProcessConfig()
    for name, value in options.items():
        setattr(config, name, value)
    manager = native.NativeFlowManager()
    native.process_file(str(path), parser, None, config, flow_manager=manager)
    return manager


def same_values_and_types(got, expected):
    assert [type(v) for v in got] == [type(v) for v in expected]
    for i, (g, e) in enumerate(zip(got, expected)):
        if isinstance(e, float):
            assert g == pytest.approx(e, abs=1e-6), i
        else:
            assert g == e, i


def test_export_tuple_position_by_position(parser, tmp_path):
    path = tmp_path / "counters.pcap"
    path.write_bytes(counters_capture())
    manager = run(parser, path, filter_retrans=False)
    (got,) = manager.export_all_flow_data()
    assert len(got) == 27
    same_values_and_types(got, EXPECTED_EXPORT)
    # The counters are pairwise different, so any two positions exchanged
    # show; the zero counter against the trailing False shows by type, and
    # against the trailing 0 in the QUIC flow below.
    ints = [v for v in EXPECTED_EXPORT[2:25] if not isinstance(v, float)]
    assert len(set(ints)) == len(ints)


KEY_FIELDS = ["src_ip", "dst_ip", "src_port", "dst_port", "protocol", "vlan_id"]
METRICS = ["packet_count", "byte_count", "up_packet_count", "up_byte_count", "down_packet_count",
           "down_byte_count", "syn_count", "fin_count", "rst_count", "ack_count", "psh_count", "urg_count",
           "retrans_count", "out_of_order_count", "min_window", "max_window", "sum_window"]


def test_flow_properties_by_name(parser, tmp_path):
    # The same values read through the flow's properties, named in the
    # member order of the key and the counters.
    path = tmp_path / "counters.pcap"
    path.write_bytes(counters_capture())
    (flow,) = run(parser, path, filter_retrans=False).get_all_flows()
    got = ([getattr(flow.key, n) for n in KEY_FIELDS] + [flow.start_time, flow.end_time]
           + [getattr(flow.metrics, n) for n in METRICS] + [flow.is_quic, flow.quic_dcid_len])
    same_values_and_types(got, list(EXPECTED_EXPORT))
    assert flow.packet_count == 17 and flow.duration == pytest.approx(4.0)


@pytest.mark.parametrize("option, filtered", [("filter_ack", 3), ("filter_rst", 1)])
def test_drop_rules_by_name(parser, tmp_path, option, filtered):
    # Packets 4, 16 and 17 are bare ACKs; packet 14 alone carries RST.
    path = tmp_path / "counters.pcap"
    path.write_bytes(counters_capture())
    config = native.ProcessConfig()
    config.filter_retrans = False
    setattr(config, option, True)
    manager = native.NativeFlowManager()
    stats = native.process_file(str(path), parser, None, config, flow_manager=manager)
    assert (stats.packets_processed, stats.packets_filtered) == (17, filtered)
    assert manager.export_all_flow_data()[0][8] == 17 - filtered


def test_pipeline_packet_metadata_by_name(parser, tmp_path):
    # A record cut by the snapshot length: 70 bytes captured of 1500.
    frame = vlan_tcp(CLIENT, SERVER, 1000, PSH | ACK, 1001, b"y" * 12)
    path = tmp_path / "cut.pcap"
    path.write_bytes(pcap([Record(T0, 250_000, frame, wirelen=1500)], LINKTYPE_ETHERNET))
    with native.NativePipeline(str(path), parser) as packets:
        (pkt,) = list(packets)
    got = (pkt.timestamp, pkt.link_type, pkt.caplen, pkt.wirelen, len(pkt.raw))
    same_values_and_types(got, (T0 + 0.25, 1, 70, 1500, 70))


def test_export_tuple_quic_mark(parser, tmp_path):
    frame = eth_ipv4_udp(rfc9001_initial())
    assert len(frame) == 14 + 20 + 8 + 1200  # the Initial is padded to 1200 bytes
    path = tmp_path / "quic.pcap"
    path.write_bytes(pcap([Record(T0, 0, frame)], LINKTYPE_ETHERNET))
    (got,) = run(parser, path).export_all_flow_data()
    expected = ("10.0.0.1", "10.0.0.2", 50123, 443, 17, 0, float(T0), float(T0),
                1, 1242, 1, 1242, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, True, 8)
    same_values_and_types(got, expected)


# ---- host-package blocks whose neighbouring arguments met equal values
# elsewhere (1 and True, 0 and False): here they differ in value and type.

def quic_initial_with_token():
    initial = rfc9001_initial()
    # RFC 9000 section 17.2.2: the token length (a one-byte varint here)
    # follows the 8-byte destination ID and the empty source ID, at offset 15.
    return initial[:15] + b"\x04tokn" + initial[16:]


def two_mpls_labels():
    # RFC 3032 section 2.1: label 2000 TC 1 TTL 200, then label 1000 TC 3
    # bottom of stack TTL 64; the block keeps the last entry and the depth.
    stack = struct.pack(">II", 2000 << 12 | 1 << 9 | 200, 1000 << 12 | 3 << 9 | 1 << 8 | 64)
    return eth_ipv4_udp(b"\x00" * 8, b"\x88\x47", stack)


@pytest.mark.parametrize("frame, block, expected", [
    (two_mpls_labels(), "mpls", {"label": 1000, "tc": 3, "ttl": 64, "stack_depth": 2, "bottom_of_stack": True}),
    (eth_ipv4_udp(quic_initial_with_token()), "quic",
     {"is_long_header": True, "packet_type": 0, "version": 1, "dcid_len": 8, "scid_len": 0, "token": b"tokn",
      "token_len": 4, "spin_bit": False, "version_str": "QUICv1", "packet_type_str": "Initial"}),
], ids=["mpls-two-labels", "quic-initial-with-token"])
def test_block_arguments_by_value_and_type(parser, frame, block, expected):
    got = getattr(parser.parse_to_dataclass(frame, 1), block)
    assert {k: (type(getattr(got, k)), getattr(got, k)) for k in expected} == \
        {k: (type(v), v) for k, v in expected.items()}
