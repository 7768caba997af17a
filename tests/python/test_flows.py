"""The flow classes, the run's configuration classes and process_file from
Python: properties, references and views, and what keeps what alive."""

import gc
import os
import pathlib
import struct
import sys

import pytest

from conftest import DATA

native = pytest.importorskip("_corvilan_native")

import corvilan  # noqa: E402
from capwriter import Record, pcap  # noqa: E402

PROTOCOLS = pathlib.Path(corvilan.__file__).resolve().parent / "protocols"
CAPTURES = DATA / "captures"

METRICS = ["packet_count", "byte_count", "up_packet_count", "up_byte_count", "down_packet_count",
           "down_byte_count", "syn_count", "fin_count", "rst_count", "ack_count", "psh_count", "urg_count",
           "retrans_count", "out_of_order_count", "min_window", "max_window", "sum_window"]


@pytest.fixture(scope="module")
def parser():
    return native.NativeParser(str(PROTOCOLS))


# ---- frames

def _ipv4(src, dst, proto, payload):
    hdr = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), 1, 0, 64, proto, 0,
                      bytes(map(int, src.split("."))), bytes(map(int, dst.split("."))))
    return b"\x02\x00\x00\x00\x00\x01\x02\x00\x00\x00\x00\x02\x08\x00" + hdr + payload


def tcp(src, sport, dst, dport, seq=1, flags=0x18, data=b"", window=1000):
    seg = struct.pack(">HHIIBBHHH", sport, dport, seq, 0, 0x50, flags, window, 0, 0) + data
    return _ipv4(src, dst, 6, seg)


def udp(src, sport, dst, dport, data=b""):
    return _ipv4(src, dst, 17, struct.pack(">HHHH", sport, dport, 8 + len(data), 0) + data)


def write_capture(path, frames):
    path.write_bytes(pcap([Record(1000 + i, 0, f) for i, f in enumerate(frames)], link_type=1))
    return str(path)


# ---- configuration and counters

def test_process_config_defaults_and_flow_config_view():
    cfg = native.ProcessConfig()
    assert (cfg.filter_ack, cfg.filter_rst, cfg.filter_retrans) == (False, False, True)
    assert (cfg.app_layer_mode, cfg.save_raw_bytes) == (0, False)
    fc = cfg.flow_config
    assert (fc.udp_timeout, fc.tcp_cleanup_timeout, fc.max_flows) == (0.0, 300.0, 100000)
    fc.max_flows = 10
    assert cfg.flow_config.max_flows == 10  # a view
    other = native.NativeFlowManagerConfig()
    other.udp_timeout = 5.0
    cfg.flow_config = other
    other.udp_timeout = 9.0
    assert cfg.flow_config.udp_timeout == 5.0  # assignment copies
    view = cfg.flow_config
    del cfg
    gc.collect()
    view.max_flows = 3  # the view keeps its configuration alive
    assert view.max_flows == 3


@pytest.mark.parametrize("obj, name, value", [
    (native.ProcessConfig(), "app_layer_mode", 2147483648),
    (native.ProcessConfig(), "app_layer_mode", 1.0),
    (native.ProcessConfig(), "flow_config", None),
    (native.NativeFlowManagerConfig(), "max_flows", 9223372036854775808),
    (native.NativeFlowManagerConfig(), "udp_timeout", "1"),
    (native.NativeFlowKey(), "src_port", 65536),
    (native.NativeFlowKey(), "protocol", 256),
    (native.NativeFlowKey(), "vlan_id", -1),
])
def test_values_outside_a_member_raise_type_error(obj, name, value):
    before = getattr(obj, name)
    with pytest.raises(TypeError):
        setattr(obj, name, value)
    if name != "flow_config":
        assert getattr(obj, name) == before


def test_read_only_and_unknown_attributes():
    cfg = native.ProcessConfig()
    cfg.app_layer_mode = -1
    assert cfg.app_layer_mode == -1
    stats = native.ProcessStats()
    for name in ("packets_processed", "packets_filtered", "flows_created", "errors"):
        assert getattr(stats, name) == 0
        with pytest.raises(AttributeError):
            setattr(stats, name, 1)
    flow = native.NativeFlow()
    for name in ("is_quic", "quic_dcid_len", "packets", "packet_count", "duration", "seq_ip_lengths"):
        with pytest.raises(AttributeError):
            setattr(flow, name, 1)
    with pytest.raises(AttributeError):
        flow.colour = "red"


# ---- keys, metrics, flows

def test_key_and_metrics():
    key = native.NativeFlowKey()
    assert (key.src_ip, key.dst_ip, key.src_port, key.dst_port, key.protocol, key.vlan_id) == ("", "", 0, 0, 0, 0)
    key.src_ip, key.src_port = "10.0.0.1", 80
    assert key.direction("10.0.0.1", 80) == 1
    assert key.direction(pkt_src_ip="10.0.0.1", pkt_src_port=81) == -1
    with pytest.raises(TypeError):
        key.direction("10.0.0.1", 65536)
    m = native.NativeFlowMetrics()
    for i, name in enumerate(METRICS):
        assert getattr(m, name) == 0
        setattr(m, name, i + 1)
    assert [getattr(m, n) for n in METRICS] == list(range(1, 18))


def test_new_flow(parser):
    f = native.NativeFlow()
    assert (f.packet_count, f.duration, f.packets, f.is_quic, f.quic_dcid_len) == (0, 0.0, [], False, 0)
    assert f.is_tcp_closed()
    f.start_time, f.end_time = 10.0, 4.0
    assert f.duration == -6.0
    f.metrics.packet_count = 7
    assert f.packet_count == 7 and f.packets == []
    pkt = parser.parse_packet_struct(tcp("10.0.0.1", 5000, "10.0.0.2", 80, flags=0x02), 1)
    f.update_tcp_state(pkt, 5)  # any direction but 1 is the second byte
    assert not f.is_tcp_closed()
    with pytest.raises(TypeError):
        f.update_tcp_state(pkt, 2 ** 31)
    with pytest.raises(TypeError):
        f.add_packet(None)


def test_manager_flows_are_references(parser):
    m = native.NativeFlowManager()
    arp = parser.parse_packet_struct(bytes(12) + b"\x08\x06" + bytes(28), 1)
    assert m.get_or_create(arp) is None
    assert (m.flow_count(), m.total_flow_count()) == (0, 0)
    assert callable(m.flow_count)

    up = parser.parse_packet_struct(tcp("10.0.0.1", 5000, "10.0.0.2", 80, data=b"hello"), 1)
    down = parser.parse_packet_struct(tcp("10.0.0.2", 80, "10.0.0.1", 5000), 1)
    up.wirelen, down.wirelen = 60, 54
    f1 = m.get_or_create(up)
    f1.add_packet(up)
    f2 = m.get_or_create(pkt=down)
    f2.add_packet(down)
    assert f2 is f1
    assert up.packet_index == -1 and up.is_client_to_server  # the caller's copy is untouched
    (flow,) = m.get_all_flows()
    assert flow.packet_count == 2 and len(f1.packets) == 2
    assert [p.packet_index for p in flow.packets] == [0, 1]
    assert [p.is_client_to_server for p in flow.packets] == [True, False]
    assert flow.seq_app_lengths == [5, 0]
    lst = flow.seq_packet_lengths
    lst.append(1)
    assert len(flow.seq_packet_lengths) == 2
    (t,) = m.export_all_flow_data()
    assert len(t) == 27
    assert t[:6] == ("10.0.0.1", "10.0.0.2", 5000, 80, 6, 0)
    assert t[8:14] == (2, 114, 1, 60, 1, 54)
    assert t[25:] == (False, 0)
    assert [type(v) for v in t] == [str, str] + [int] * 4 + [float] * 2 + [int] * 17 + [bool, int]


def test_manager_config_is_copied():
    cfg = native.NativeFlowManagerConfig()
    cfg.max_flows = 1
    m = native.NativeFlowManager(cfg)
    cfg.max_flows = 5
    p = native.NativeParsedPacket()
    p.ip = native.NativeIPInfo()
    p.ip.src, p.ip.dst = "10.0.0.1", "10.0.0.2"
    assert m.get_or_create(p) is not None
    p.ip.dst = "10.0.0.3"
    assert m.get_or_create(p) is None
    assert native.NativeFlowManager(config=cfg) is not None


def test_empty_manager_exports_nothing():
    m = native.NativeFlowManager()
    assert m.get_all_flows() == [] and m.export_all_flow_data() == []
    m.clear()


def test_retired_flows_come_first(parser):
    cfg = native.NativeFlowManagerConfig()
    cfg.udp_timeout = 30.0
    m = native.NativeFlowManager(cfg)
    first = parser.parse_packet_struct(udp("10.0.0.1", 1000, "10.0.0.2", 53), 1)
    first.timestamp = 100.0
    other = parser.parse_packet_struct(udp("10.0.0.5", 1000, "10.0.0.2", 53), 1)
    other.timestamp = 101.0
    late = parser.parse_packet_struct(udp("10.0.0.2", 53, "10.0.0.1", 1000), 1)
    late.timestamp = 130.5
    a = m.get_or_create(first)
    b = m.get_or_create(other)
    c = m.get_or_create(late)
    assert (m.flow_count(), m.total_flow_count()) == (2, 3)
    flows = m.get_all_flows()
    assert [f.key.src_ip for f in flows] == ["10.0.0.1", "10.0.0.5", "10.0.0.2"]
    assert flows[0] is a and flows[1] is b and flows[2] is c
    assert [t[0] for t in m.export_all_flow_data()] == ["10.0.0.1", "10.0.0.5", "10.0.0.2"]


# ---- lifetimes

def test_flows_and_views_outlive_clear_and_the_manager(parser):
    m = native.NativeFlowManager()
    pkt = parser.parse_packet_struct(tcp("10.0.0.1", 5000, "10.0.0.2", 80, data=b"x" * 40), 1)
    flow = m.get_or_create(pkt)
    flow.add_packet(pkt)
    key, metrics, (stored,) = flow.key, flow.metrics, flow.packets
    tcp_view = stored.tcp
    m.clear()
    assert (m.flow_count(), m.total_flow_count()) == (0, 0)
    # A new flow of the same conversation is another object.
    fresh = m.get_or_create(pkt)
    assert fresh is not flow
    assert fresh.packet_count == 0
    assert flow.packet_count == 1 and key.src_ip == "10.0.0.1" and metrics.byte_count == pkt.wirelen
    assert stored.payload == b"x" * 40 and tcp_view.sport == 5000
    # The old flow is now a flow of its own: adding to it reaches no manager.
    flow.add_packet(pkt)
    assert fresh.packet_count == 0 and flow.packet_count == 2
    del m, fresh
    gc.collect()
    assert flow.packets[1].tcp.dport == 80


def test_flow_keeps_its_manager_alive(parser):
    m = native.NativeFlowManager()
    pkt = parser.parse_packet_struct(tcp("10.0.0.1", 5000, "10.0.0.2", 80), 1)
    m.get_or_create(pkt).add_packet(pkt)
    (flow,) = m.get_all_flows()
    del m
    gc.collect()
    assert flow.packet_count == 1
    assert flow.packets[0].tcp.sport == 5000


def test_fetching_a_held_flow_again_adds_no_reference(parser):
    m = native.NativeFlowManager()
    pkt = parser.parse_packet_struct(tcp("10.0.0.1", 5000, "10.0.0.2", 80), 1)
    flow = m.get_or_create(pkt)
    before = sys.getrefcount(m)
    for _ in range(1000):
        assert m.get_or_create(pkt) is flow
        assert m.get_all_flows()[0] is flow
    assert sys.getrefcount(m) == before
    del m
    gc.collect()
    flow.add_packet(pkt)
    assert flow.packet_count == 1


def test_packet_views_stay_valid_and_writable_as_packets_arrive(parser, tmp_path):
    frames = [tcp("10.0.0.1", 5000, "10.0.0.2", 80, seq=1 + 10 * i, data=b"d" * 10) for i in range(3)]
    path = write_capture(tmp_path / "a.pcap", frames)
    m = native.NativeFlowManager()
    native.process_file(path, parser, flow_manager=m)
    (flow,) = m.get_all_flows()
    first = flow.packets[0]
    first.packet_index = 99
    more = [tcp("10.0.0.1", 5000, "10.0.0.2", 80, seq=31 + 10 * i, data=b"e" * 10) for i in range(2000)]
    native.process_file(write_capture(tmp_path / "b.pcap", more), parser, flow_manager=m)
    for _ in range(100):
        flow.add_packet(first)
    assert flow.packet_count == 2103
    assert first.packet_index == 99 and first.payload == b"d" * 10
    assert flow.packets[0].packet_index == 99  # the write reached the stored packet
    first.tcp.sport = 1
    assert flow.packets[0].tcp.sport == 1
    assert flow.packets[2102].packet_index == 2102


# ---- process_file

def test_process_file_arguments(parser, tmp_path):
    path = write_capture(tmp_path / "a.pcap", [udp("10.0.0.1", 1, "10.0.0.2", 2, b"q")])
    m = native.NativeFlowManager()
    stats = native.process_file(path, parser, flow_manager=m)
    assert (stats.packets_processed, stats.packets_filtered, stats.flows_created, stats.errors) == (1, 0, 1, 0)
    stats = native.process_file(path, parser, None, native.ProcessConfig(), m)
    assert stats.flows_created == 1 and m.get_all_flows()[0].packet_count == 2
    with pytest.raises(TypeError):
        native.process_file(path, parser)
    with pytest.raises(TypeError):
        native.process_file(path, None, flow_manager=m)
    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type"):
        native.process_file(path, parser, "udp", flow_manager=m)
    stats = native.process_file(path, parser, native.NativeFilter("tcp"), flow_manager=m)
    assert (stats.packets_processed, stats.packets_filtered) == (1, 1)


def _open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def test_process_file_failures_release_the_reader(parser, tmp_path):
    good = write_capture(tmp_path / "good.pcap", [tcp("10.0.0.1", 5000, "10.0.0.2", 80)])
    text = tmp_path / "text.pcap"
    text.write_bytes(b"not a capture, just some words and more words")
    m = native.NativeFlowManager()
    native.process_file(good, parser, flow_manager=m)
    fds = _open_descriptors()
    missing = str(tmp_path / "missing.pcap")
    with pytest.raises(RuntimeError) as err:
        native.process_file(missing, parser, flow_manager=m)
    assert str(err.value) == "Cannot open file: " + missing
    for bad in (str(tmp_path), str(text)):
        for _ in range(20):
            with pytest.raises(RuntimeError):
                native.process_file(bad, parser, flow_manager=m)
    for _ in range(20):
        native.process_file(good, parser, flow_manager=m)
    assert _open_descriptors() == fds
    maps = pathlib.Path("/proc/self/maps").read_text()
    assert str(tmp_path) not in maps
    assert m.flow_count() == 1  # flows built before the errors stay


@pytest.mark.parametrize("expression", ["tls", "not tls", "dns", "udp and dns"])
def test_dictionary_filters_are_applied(parser, expression):
    # The run's dictionary test must agree with the filter on each frame's
    # layer dictionary.
    flt = native.NativeFilter(expression)
    path = CAPTURES / "sample.pcap"
    expected = 0
    with native.NativePcapReader(str(path)) as reader:
        for _, data, _, _, link in reader:
            expected += not flt.matches(parser.parse_packet(data, link))
    cfg = native.ProcessConfig()
    cfg.filter_retrans = False
    m = native.NativeFlowManager()
    stats = native.process_file(str(path), parser, flt, cfg, flow_manager=m)
    assert stats.packets_filtered == expected
    assert 0 < expected < stats.packets_processed
    kept = sum(f.packet_count for f in m.get_all_flows())
    assert kept <= stats.packets_processed - expected
