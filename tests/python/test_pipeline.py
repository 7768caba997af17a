"""NativePipeline: a capture walked into host-package packets.

Every capture in ../shared/captures is iterated; what tshark reports for each
frame (time, lengths, the addresses and ports of the flow tuple) is kept in
tests/data/export/shared_captures.json.gz, written by
tests/tools/export_fixtures.py. The kept packets
of a filter are those the filter's own tests keep, and each yielded packet is
what parse_to_dataclass gives for the record.
"""

import gc
import gzip
import hashlib
import json
import pathlib
import weakref

import pytest

from conftest import DATA, ROOT
from isolated import run_isolated

native = pytest.importorskip("_corvilan_native")

import corvilan  # noqa: E402
from corvilan.core import packet as host  # noqa: E402

PROTOCOLS = str(pathlib.Path(corvilan.__file__).resolve().parent / "protocols")
SHARED = ROOT / ".." / "shared" / "captures"
FIXTURE = DATA / "export" / "shared_captures.json.gz"
SHARED_CAPTURES = sorted(p for p in SHARED.rglob("*") if p.suffix in (".pcap", ".pcapng"))
CAPTURE_IDS = [str(p.relative_to(SHARED)) for p in SHARED_CAPTURES]


@pytest.fixture(scope="module")
def parser():
    return native.NativeParser(PROTOCOLS)


def records(path):
    return list(native.NativePcapReader(str(path)))


def walk(path, parser, filter=None, **kw):
    with native.NativePipeline(str(path), parser, filter, **kw) as it:
        return list(it)


@pytest.fixture(scope="module")
def fixture():
    return json.loads(gzip.decompress(FIXTURE.read_bytes()))["captures"]


def test_shared_captures_are_there(fixture):
    # Every capture of the shared set has its entry, and the other way round.
    assert SHARED_CAPTURES, f"no captures under {SHARED}"
    assert CAPTURE_IDS == sorted(fixture)


def flow_view(fields):
    """(src, dst, sport, dport) as tshark sees a frame with one IP layer and at
    most one transport layer, else None (tunnels, ICMP errors quoting a
    packet, frames without IP)."""
    chain = fields["frame.protocols"]
    if chain.count("ip") + chain.count("ipv6") != 1 or chain.count("tcp") + chain.count("udp") > 1:
        return None
    ip = "ip" if "ip" in chain else "ipv6"
    transport = "tcp" if "tcp" in chain else "udp" if "udp" in chain else None
    sport = int(fields[transport + ".srcport"][0]) if transport else 0
    dport = int(fields[transport + ".dstport"][0]) if transport else 0
    return (fields[ip + ".src"][0], fields[ip + ".dst"][0], sport, dport)


@pytest.mark.parametrize("path", SHARED_CAPTURES, ids=CAPTURE_IDS)
def test_every_record_against_tshark(parser, fixture, path):
    doc = fixture[str(path.relative_to(SHARED))]
    data = path.read_bytes()
    assert (len(data), hashlib.sha256(data).hexdigest()) == (doc["size"], doc["sha256"]), \
        "fixture out of date: rerun tests/tools/export_fixtures.py"
    got = walk(path, parser)
    recs = records(path)
    assert len(got) == len(recs) == len(doc["frames"])
    failures = []
    for i, (pkt, (ts, data, caplen, wirelen, link_type), fields) in enumerate(zip(got, recs, doc["frames"]), 1):
        assert isinstance(pkt, host.ParsedPacket)
        # The record's own values, and exactly what the parser makes of it.
        assert pkt == parser.parse_to_dataclass(data, link_type, False, ts, caplen, wirelen), i
        assert (pkt.link_type, pkt.raw) == (link_type, data)
        assert abs(pkt.timestamp - float(fields["frame.time_epoch"][0])) < 1e-6, i
        assert (pkt.caplen, pkt.wirelen) == (int(fields["frame.cap_len"][0]), int(fields["frame.len"][0])), i
        want = flow_view(fields)
        if want is not None:
            have = pkt.flow_tuple[1:5] if pkt.flow_tuple else None
            if have != want:
                failures.append(f"frame {i}: tshark {want}, flow tuple {have}")
        if "vlan.id" in fields and pkt.flow_tuple:
            if pkt.flow_tuple[6] != int(fields["vlan.id"][-1]):
                failures.append(f"frame {i}: vlan {fields['vlan.id']}, flow tuple {pkt.flow_tuple[6]}")
    assert not failures, "\n".join(failures[:20])


RAW_FILTERS = ["tcp", "udp", "port 53", "host 127.0.0.1", "not tcp", "ipv6 or arp", "icmp or icmpv6"]
DICT_FILTERS = ["tls", "dns", "tls or dns", "not dns"]


@pytest.mark.parametrize("path", SHARED_CAPTURES, ids=CAPTURE_IDS)
def test_filters_keep_what_the_filter_keeps(parser, path):
    recs = records(path)
    layers = [parser.parse_packet(data, link_type) for _, data, _, _, link_type in recs]
    for text in RAW_FILTERS + DICT_FILTERS + ["", "   "]:
        f = native.NativeFilter(text)
        if text in RAW_FILTERS or not text.strip():
            assert f.can_match_raw(), text
            want = [r for r in recs if f.matches_raw(r[1], r[4])]
        else:
            assert not f.can_match_raw(), text
            want = [r for r, d in zip(recs, layers) if f.matches(d)]
        got = walk(path, parser, f)
        assert [(p.timestamp, p.raw) for p in got] == [(r[0], r[1]) for r in want], text


def test_dictionary_filter_keeps_only_the_protocol(parser):
    got = walk(SHARED / "sample.pcap", parser, native.NativeFilter("dns"))
    assert got and all(p.dns is not None for p in got)
    got = walk(SHARED / "sample.pcap", parser, native.NativeFilter("tls"))
    assert got and all(p.tls is not None for p in got)


def test_raw_filter_rejects_before_dissection(parser):
    udp_only = SHARED / "quic.pcap"
    assert all(p.tcp is None for p in walk(udp_only, parser))
    native.profiling_enable()
    try:
        assert walk(udp_only, parser, native.NativeFilter("tcp")) == []
        assert native.profiling_get_stats()["total_packets"] == 0
        assert len(walk(udp_only, parser, native.NativeFilter("udp"))) == len(records(udp_only))
        assert native.profiling_get_stats()["total_packets"] == len(records(udp_only))
    finally:
        native.profiling_disable()


def test_save_raw_bytes_and_app_layer_mode_reach_the_dissection(parser):
    path = SHARED / "tls12.pcap"
    for save, mode in ((True, 0), (False, 1), (True, 2)):
        got = walk(path, parser, save_raw_bytes=save, app_layer_mode=mode)
        want = [parser.parse_to_dataclass(d, lt, save, ts, cl, wl, mode) for ts, d, cl, wl, lt in records(path)]
        assert got == want
        assert all(p.raw for p in got)


def test_iteration_without_the_context(parser):
    it = native.NativePipeline(str(SHARED / "dns.pcap"), parser)
    assert iter(it) is it
    with pytest.raises(RuntimeError, match="^Reader not opened$"):
        next(it)
    with pytest.raises(RuntimeError, match="^Reader not opened$"):
        for _ in native.NativePipeline(str(SHARED / "dns.pcap"), parser):
            pass


def test_end_enter_again_and_exit(parser):
    path = SHARED / "dns.pcap"
    n = len(records(path))
    it = native.NativePipeline(str(path), parser)
    with it as entered:
        assert entered is it
        first = next(it)
        assert len(list(it)) == n - 1
        for _ in range(3):
            with pytest.raises(StopIteration):
                next(it)
    with pytest.raises(RuntimeError, match="Reader not opened"):
        next(it)
    with it:
        assert next(it) == first  # from the first record again
        with it:  # entering an open pipeline keeps its place
            assert len(list(it)) == n - 1
        with pytest.raises(RuntimeError, match="Reader not opened"):
            next(it)
    # An exception inside the block propagates; the reader is closed.
    with pytest.raises(KeyError):
        with it:
            next(it)
            raise KeyError("inside")
    with pytest.raises(RuntimeError, match="Reader not opened"):
        next(it)


def test_open_errors(parser, tmp_path):
    missing = tmp_path / "missing.pcap"
    it = native.NativePipeline(str(missing), parser)  # opens nothing yet
    with pytest.raises(RuntimeError, match="^Cannot open file: " + str(missing)):
        it.__enter__()
    not_capture = tmp_path / "text.pcap"
    not_capture.write_bytes(b"this is not a capture file at all")
    with pytest.raises(RuntimeError):
        with native.NativePipeline(str(not_capture), parser):
            pass


def test_cut_capture_ends_cleanly(parser, tmp_path):
    data = (SHARED / "tls12.pcap").read_bytes()
    recs = records(SHARED / "tls12.pcap")
    cut = tmp_path / "cut.pcap"
    # Into the middle of the last record: the whole ones before it are yielded.
    cut.write_bytes(data[:len(data) - len(recs[-1][1]) // 2])
    got = walk(cut, parser)
    assert [p.raw for p in got] == [r[1] for r in recs[:-1]]
    with native.NativePipeline(str(cut), parser) as it:
        assert len(list(it)) == len(recs) - 1
        with pytest.raises(StopIteration):
            next(it)


def test_constructor_arguments(parser):
    path = str(SHARED / "dns.pcap")
    with pytest.raises(TypeError):
        native.NativePipeline(path, None)
    with pytest.raises(TypeError):
        native.NativePipeline(path)
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type"):
        native.NativePipeline(path, parser, "tcp")
    it = native.NativePipeline(path=path, parser=parser, filter=None, save_raw_bytes=False, app_layer_mode=0)
    with pytest.raises(AttributeError):
        it.extra = 1


def test_parser_and_filter_dropped_while_iterating():
    path = SHARED / "sample.pcap"
    parser = native.NativeParser(PROTOCOLS)
    dns = native.NativeFilter("dns")
    want = walk(path, parser, dns)
    refs = weakref.ref(parser), weakref.ref(dns)
    it = native.NativePipeline(str(path), parser, dns)
    it.__enter__()
    first = next(it)
    del parser, dns
    gc.collect()
    assert all(r() is not None for r in refs)  # held by the pipeline
    assert [first] + list(it) == want
    it.__exit__(None, None, None)
    del it
    gc.collect()
    assert all(r() is None for r in refs)


def test_packets_outlive_the_pipeline(parser):
    it = native.NativePipeline(str(SHARED / "tls12.pcap"), parser)
    with it:
        got = list(it)
    del it
    gc.collect()
    assert [p.raw for p in got] == [r[1] for r in records(SHARED / "tls12.pcap")]


def test_export_error_mid_iteration_leaves_the_pipeline_usable():
    out = run_isolated("""
        import sys
        import _corvilan_native as native
        import corvilan.core.packet as real
        parser = native.NativeParser(%r)
        it = native.NativePipeline(%r, parser)
        with it:
            sys.modules["corvilan.core.packet"] = None
            try:
                next(it)
            except ImportError as e:
                print(type(e).__name__)
            sys.modules["corvilan.core.packet"] = real
            print(len(list(it)))
    """ % (PROTOCOLS, str(SHARED / "dns.pcap")))
    # The failing record was read: the rest follows it.
    assert out.decode().split() == ["ModuleNotFoundError", str(len(records(SHARED / "dns.pcap")) - 1)]
