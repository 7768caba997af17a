"""Flow features and feature dictionaries, against numpy over each flow's own
sequences, on the real captures and on flows built by hand."""
import math
import pathlib

import numpy as np
import pytest

import _corvilan_native as native
from conftest import DATA, ROOT
from test_stats import KEYS, assert_matches_numpy

import corvilan

PROTOCOLS = pathlib.Path(corvilan.__file__).resolve().parent / "protocols"
CAPTURES = DATA / "captures"
CAPTURE_NAMES = sorted(p.name for p in CAPTURES.iterdir() if p.suffix in (".pcap", ".pcapng"))
# Larger captures kept beside the clone: long flows, loss and retransmissions.
SHARED = ROOT / ".." / "shared" / "captures"
SHARED_NAMES = ["http-loss.pcap", "public/bigtcp-ipv4.pcap", "public/pop3-starttls.pcap",
                "public/quic-multiple-initial-fragmented-crypto.pcap"]

# Captures that hold no IP traffic, hence no flows.
ARP_ONLY = {"qinq-802.1ad.pcap"}

# Feature-dictionary block keys, each with the flow sequence it summarises.
BLOCKS = [
    ("packet_lengths", "seq_packet_lengths"), ("ip_lengths", "seq_ip_lengths"),
    ("trans_lengths", "seq_trans_lengths"), ("app_lengths", "seq_app_lengths"),
    ("iats", None), ("payload_bytes", "seq_payload_bytes"), ("tcp_flags", "seq_tcp_flags"),
    ("tcp_window", "seq_tcp_windows"),
]
TAIL = ["packet_count", "total_bytes", "up_down_pkt_ratio", "up_down_byte_ratio", "duration"]
STATS_PROPERTIES = [
    "mean", "std_val", "var", "lo", "hi", "median", "total", "up_mean", "up_std", "up_lo", "up_hi",
    "up_total", "dn_mean", "dn_std", "dn_lo", "dn_hi", "dn_total", "n", "n_up", "n_dn",
]
# Dictionary key of each NativeArrayStats property.
PROPERTY_KEYS = dict(zip(STATS_PROPERTIES, [
    "mean", "std", "var", "min", "max", "median", "sum", "up_mean", "up_std", "up_min", "up_max",
    "up_sum", "down_mean", "down_std", "down_min", "down_max", "down_sum", "count", "up_count",
    "down_count",
]))


@pytest.fixture(scope="module")
def parser():
    return native.NativeParser(str(PROTOCOLS))


def run(parser, name, folder=CAPTURES):
    manager = native.NativeFlowManager()
    native.process_file(str(folder / name), parser, flow_manager=manager)
    return manager


def sequences(flow):
    seqs = {block: getattr(flow, attr) for block, attr in BLOCKS if attr}
    seqs["iats"] = np.diff(np.array(flow.seq_timestamps, dtype=np.float64)).tolist()
    return seqs


def check_features_dict(flow, d):
    seqs = sequences(flow)
    present = [block for block, _ in BLOCKS if len(seqs[block]) > 0]
    assert list(d) == present + TAIL
    for block in present:
        assert_matches_numpy(d[block], seqs[block])
    lengths = np.array(seqs["packet_lengths"], dtype=np.float64)
    if lengths.size:
        up, down = lengths[lengths > 0], -lengths[lengths < 0]
        assert d["packet_count"] == lengths.size
        assert d["total_bytes"] == int(np.abs(lengths).sum())
        assert d["up_down_pkt_ratio"] == (up.size / down.size if down.size else 0.0)
        expected = up.sum() / down.sum() if down.sum() > 0 else 0.0
        assert d["up_down_byte_ratio"] == pytest.approx(expected, rel=1e-12)
    else:
        assert d["packet_count"] == flow.metrics.packet_count
        assert d["total_bytes"] == flow.metrics.byte_count
        assert d["up_down_pkt_ratio"] == d["up_down_byte_ratio"] == 0.0
    assert type(d["packet_count"]) is int and type(d["total_bytes"]) is int
    if len(seqs["iats"]):
        assert d["duration"] == pytest.approx(float(np.abs(seqs["iats"]).sum()), rel=1e-12)
    else:
        assert d["duration"] == max(flow.end_time - flow.start_time, 0.0)


@pytest.mark.parametrize("folder,name", [(CAPTURES, n) for n in CAPTURE_NAMES]
                         + [(SHARED, n) for n in SHARED_NAMES], ids=CAPTURE_NAMES + SHARED_NAMES)
def test_capture_feature_dicts_agree_with_numpy(parser, folder, name):
    if not (folder / name).exists():
        pytest.skip(f"{folder / name} not there")
    manager = run(parser, name, folder)
    flows = manager.get_all_flows()
    if name in ARP_ONLY:
        assert flows == [] and manager.compute_all_features_dicts() == []
        return
    assert flows, "no flows"
    dicts = manager.compute_all_features_dicts()
    assert len(dicts) == len(flows)
    for flow, d in zip(flows, dicts):
        check_features_dict(flow, d)
        assert flow.compute_features_dict() == d


def test_key_presence_by_kind_of_flow(parser):
    seen = set()
    for name in CAPTURE_NAMES:
        for flow in run(parser, name).get_all_flows():
            d = flow.compute_features_dict()
            if flow.key.protocol == 17:
                assert "tcp_flags" not in d and "tcp_window" not in d
                assert not flow.compute_features().has_tcp_flags
                seen.add("udp")
            if flow.key.protocol == 6:
                assert "tcp_flags" in d and "tcp_window" in d
                seen.add("tcp")
            if flow.packet_count == 1:
                assert "iats" not in d and d["duration"] == 0.0
                seen.add("one packet")
            if flow.metrics.down_packet_count == 0:
                assert d["up_down_pkt_ratio"] == 0.0 and d["up_down_byte_ratio"] == 0.0
                seen.add("one way")
            elif flow.metrics.up_packet_count:
                assert d["up_down_pkt_ratio"] > 0.0
                seen.add("two way")
    assert seen == {"udp", "tcp", "one packet", "one way", "two way"}


def test_features_object_matches_its_dict(parser):
    manager = run(parser, "tls12.pcap")
    for flow in manager.get_all_flows():
        f = flow.compute_features()
        d = flow.compute_features_dict()
        for block, _ in BLOCKS:
            assert getattr(f, "has_" + block) == (block in d)
            stats = getattr(f, block)
            assert isinstance(stats, native.NativeArrayStats)
            for prop, key in PROPERTY_KEYS.items():
                expected = d[block][key] if block in d else 0
                assert getattr(stats, prop) == expected, (block, prop)
        assert f.iat_values == np.diff(flow.seq_timestamps).tolist()
        assert f.packet_count == flow.metrics.packet_count
        assert f.total_bytes == flow.metrics.byte_count
        assert f.duration == max(flow.end_time - flow.start_time, 0.0)


# Hand-built flows: addresses, ports and lengths set directly on packets.
def packet(ts, src, dst, wirelen, proto=17, sport=1000, dport=53, flags=None, win=0):
    p = native.NativeParsedPacket()
    ip = native.NativeIPInfo()
    ip.src, ip.dst, ip.proto = src, dst, proto
    p.ip = ip
    if proto == 6:
        tcp = native.NativeTCPInfo()
        tcp.sport, tcp.dport, tcp.flags, tcp.win = sport, dport, flags or 0, win
        p.tcp = tcp
    else:
        udp = native.NativeUDPInfo()
        udp.sport, udp.dport = sport, dport
        p.udp = udp
    p.timestamp, p.wirelen, p.ip_len = ts, wirelen, wirelen - 14
    return p


def flow_of(packets):
    manager = native.NativeFlowManager()
    for p in packets:
        manager.get_or_create(p).add_packet(p)
    (flow,) = manager.get_all_flows()
    return manager, flow


def test_backward_clock_and_one_way_flow():
    a, b = "10.0.0.1", "10.0.0.2"
    _, flow = flow_of([packet(1.0, a, b, 100), packet(3.0, a, b, 60), packet(2.0, a, b, 80)])
    f = flow.compute_features()
    assert f.iat_values == [2.0, -1.0]
    assert (f.iats.n_up, f.iats.n_dn) == (1, 1)
    assert f.duration == 2.0
    d = flow.compute_features_dict()
    assert d["duration"] == 3.0
    assert d["up_down_pkt_ratio"] == 0.0 and d["up_down_byte_ratio"] == 0.0
    assert d["total_bytes"] == 240 and d["packet_count"] == 3

    _, flow = flow_of([packet(1.0, a, b, 100), packet(1.5, b, a, 50, sport=53, dport=1000),
                       packet(2.0, a, b, 60), packet(2.5, b, a, 30, sport=53, dport=1000)])
    d = flow.compute_features_dict()
    assert d["up_down_pkt_ratio"] == 1.0
    assert d["up_down_byte_ratio"] == 2.0
    assert d["packet_lengths"]["down_count"] == 2 and d["packet_lengths"]["down_sum"] == 80.0


def test_tcp_blocks_carry_no_direction():
    a, b = "10.0.0.1", "10.0.0.2"
    _, flow = flow_of([
        packet(0.0, a, b, 74, proto=6, sport=40000, dport=80, flags=0x02, win=0),
        packet(0.1, b, a, 74, proto=6, sport=80, dport=40000, flags=0x12, win=500),
        packet(0.2, a, b, 66, proto=6, sport=40000, dport=80, flags=0x10, win=200),
    ])
    d = flow.compute_features_dict()
    assert d["packet_lengths"]["down_count"] == 1
    assert d["tcp_flags"]["up_count"] == 3 and d["tcp_flags"]["down_count"] == 0
    assert d["tcp_window"]["up_count"] == 2 and d["tcp_window"]["count"] == 3
    assert d["tcp_window"]["min"] == 0.0 and d["tcp_window"]["median"] == 200.0


def test_empty_and_flowless_cases():
    assert native.NativeFlowManager().compute_all_features_dicts() == []
    empty = native.NativeFlow()
    empty.start_time, empty.end_time = 10.0, 4.0
    assert empty.compute_features_dict() == {
        "packet_count": 0, "total_bytes": 0, "up_down_pkt_ratio": 0.0, "up_down_byte_ratio": 0.0,
        "duration": 0.0,
    }
    f = empty.compute_features()
    assert f.duration == 0.0 and not f.has_packet_lengths and f.iat_values == []
    # Counters alone, without sequences, give the count and byte keys.
    empty.metrics.packet_count, empty.metrics.byte_count = 7, 700
    d = empty.compute_features_dict()
    assert (d["packet_count"], d["total_bytes"]) == (7, 700)


def test_record_classes():
    s = native.NativeArrayStats()
    assert [getattr(s, p) for p in STATS_PROPERTIES] == [0] * 20
    assert all(type(getattr(s, p)) is (int if p in ("n", "n_up", "n_dn") else float)
               for p in STATS_PROPERTIES)
    f = native.NativeFlowFeatures()
    assert f.duration == 0.0 and f.packet_count == 0 and f.total_bytes == 0 and f.iat_values == []
    for block, _ in BLOCKS:
        assert getattr(f, "has_" + block) is False
        assert getattr(getattr(f, block), "n") == 0
    for obj, name, value in ((s, "mean", 1.0), (s, "n", 1), (f, "duration", 1.0),
                             (f, "packet_lengths", native.NativeArrayStats()),
                             (f, "has_iats", True), (f, "iat_values", [1.0]),
                             (f.iats, "total", 1.0)):
        with pytest.raises(AttributeError):
            setattr(obj, name, value)
    with pytest.raises(AttributeError):
        s.other = 1


def test_features_are_a_copy_and_views_keep_them_alive():
    a, b = "10.0.0.1", "10.0.0.2"
    manager, flow = flow_of([packet(1.0, a, b, 100), packet(2.0, b, a, 50, sport=53, dport=1000)])
    f = flow.compute_features()
    lengths = f.packet_lengths
    iats = f.iat_values
    iats.append(99.0)
    assert f.iat_values == [1.0]
    p = packet(5.0, a, b, 1000)
    flow.add_packet(p)
    assert f.packet_lengths.n == 2 and f.packet_count == 2
    del f
    manager.clear()
    del manager, flow
    # The view outlives every other reference to its features object.
    assert lengths.n == 2 and lengths.total == 150.0 and lengths is not None
    assert math.isclose(lengths.up_mean, 100.0)


def test_dict_shares_keys_in_order():
    a, b = "10.0.0.1", "10.0.0.2"
    _, flow = flow_of([packet(1.0, a, b, 100), packet(2.0, b, a, 50, sport=53, dport=1000)])
    d = flow.compute_features_dict()
    assert list(d["packet_lengths"]) == KEYS
    assert list(d) == ["packet_lengths", "ip_lengths", "trans_lengths", "app_lengths", "iats",
                       "payload_bytes"] + TAIL


@pytest.mark.parametrize("cls,use", [
    (native.NativeArrayStats, lambda o: o.mean),
    (native.NativeFlowFeatures, lambda o: o.packet_lengths),
    (native.NativeFlowFeatures, lambda o: o.iat_values),
])
def test_record_made_without_init_is_refused(cls, use):
    obj = cls.__new__(cls)
    with pytest.raises(TypeError, match=r"__init__\(\) was not called"):
        use(obj)
    del obj
