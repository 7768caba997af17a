"""process_file on the real captures, against tshark.

Conversations: tshark's "-z conv,tcp" and "-z conv,udp" with exact byte sums
(tests/data/flows/conversations.json, written by tests/tools/flow_fixtures.py).
With filter_retrans off no packet is dropped, so every TCP and UDP flow must
hold tshark's frames and bytes in each direction.

Retransmissions: the frames tshark flags with tcp.analysis.retransmission on
http-loss.pcap (tests/data/flows/retransmissions.json), against the flow's
retrans_count and the frames the default configuration drops.
"""

import json
import pathlib
import struct
from collections import defaultdict

import pytest

from conftest import DATA, ROOT

native = pytest.importorskip("_corvilan_native")

import corvilan  # noqa: E402

PROTOCOLS = pathlib.Path(corvilan.__file__).resolve().parent / "protocols"
SHARED = ROOT.parent / "shared" / "captures"
FLOWS = DATA / "flows"
CONVERSATIONS = json.loads((FLOWS / "conversations.json").read_text())["captures"]
RETRANS = json.loads((FLOWS / "retransmissions.json").read_text())["frames"]
PROTO = {"tcp": 6, "udp": 17}

# Where a flow's key is not tshark's conversation, from the packet model:
# (tshark's A, tshark's B, protocol) -> (the flow's A, B, protocol).
KEY_DIFFERENCES = {
    # The packet keeps one IPv4 block, the innermost's: an IPv4 ping carried
    # in VXLAN is keyed by the inner addresses and protocol (ICMP) with the
    # outer UDP ports, while tshark counts it under the outer UDP pair.
    "vxlan.pcap": {
        (("10.77.0.2", 42699), ("10.77.0.1", 4789), 17): (("10.78.0.2", 42699), ("10.78.0.1", 4789), 1),
        (("10.77.0.1", 42699), ("10.77.0.2", 4789), 17): (("10.78.0.1", 42699), ("10.78.0.2", 4789), 1),
    },
}

pytestmark = pytest.mark.skipif(not SHARED.is_dir(), reason="shared captures beside the repository")


@pytest.fixture(scope="module")
def parser():
    return native.NativeParser(str(PROTOCOLS))


def run(parser, path, **options):
    config = native.ProcessConfig()
    for k, v in options.items():
        setattr(config, k, v)
    manager = native.NativeFlowManager()
    stats = native.process_file(str(path), parser, None, config, flow_manager=manager)
    return stats, manager


def record_count(path):
    reader = native.NativePcapReader(str(path))
    with reader:
        return sum(1 for _ in reader)


def per_direction(manager):
    """(proto, endpoint, endpoint) -> {endpoint: [frames, bytes] it sent}."""
    out = defaultdict(lambda: defaultdict(lambda: [0, 0]))
    for t in manager.export_all_flow_data():
        src, dst, sport, dport, proto = (t[0], t[2]), (t[1], t[3]), t[2], t[3], t[4]
        key = (proto,) + tuple(sorted([src, dst]))
        # VLANs are flows of their own here; tshark's table merges them.
        out[key][src][0] += t[10]
        out[key][src][1] += t[11]
        out[key][dst][0] += t[12]
        out[key][dst][1] += t[13]
    return out


@pytest.mark.parametrize("name", sorted(CONVERSATIONS))
def test_flows_match_tshark_conversations(parser, name):
    path = SHARED / name
    stats, manager = run(parser, path, filter_retrans=False)
    assert stats.packets_processed == record_count(path)
    assert stats.packets_filtered == 0
    assert stats.flows_created == manager.total_flow_count()
    ours = per_direction(manager)
    expected = {}
    for c in CONVERSATIONS[name]:
        a, b = tuple(c["a"]), tuple(c["b"])
        key = (PROTO[c["proto"]],) + tuple(sorted([a, b]))
        if key in expected:
            # tshark splits a conversation whose ports are reused; the flow
            # table does not (it has no notion of a connection's end).
            for ep, f, n in ((a, c["frames_ab"], c["bytes_ab"]), (b, c["frames_ba"], c["bytes_ba"])):
                expected[key][ep][0] += f
                expected[key][ep][1] += n
            continue
        expected[key] = {a: [c["frames_ab"], c["bytes_ab"]], b: [c["frames_ba"], c["bytes_ba"]]}
    for (a, b, proto), (na, nb, nproto) in KEY_DIFFERENCES.get(name, {}).items():
        counts = expected.pop((proto,) + tuple(sorted([a, b])))
        expected[(nproto,) + tuple(sorted([na, nb]))] = {na: counts[a], nb: counts[b]}
    got = {k: {ep: v[ep] for ep in expected.get(k, v)} for k, v in ours.items()
           if k in expected or k[0] in PROTO.values()}
    assert got == expected


def _frame_ids(parser, path):
    """Frame number -> (timestamp, IP id, source port) of every TCP frame."""
    ids = {}
    with native.NativePcapReader(str(path)) as reader:
        for number, (ts, data, _, _, link) in enumerate(reader, start=1):
            p = parser.parse_packet_struct(data, link)
            if p.tcp is not None:
                ids[number] = (ts, p.ip.id, p.tcp.sport)
    return ids


def test_http_loss_retransmissions_against_tshark(parser):
    # The rule: a segment (data, SYN or FIN) that ends at or before the next
    # number expected in its direction is a retransmission, unless it is a
    # keep-alive. tshark splits such resends into "retransmission" and
    # "out-of-order" (a resend that follows the previous segment sooner than
    # its round-trip estimate, which on this loopback capture is most of
    # them); the rule makes no such distinction, so it counts the union of
    # the two, and nothing else: tshark flags no segment that reaches new data.
    path = SHARED / "http-loss.pcap"
    flagged = {f["frame"] for f in RETRANS}
    assert sum(f["retransmission"] for f in RETRANS) == 34
    assert sum(f["out_of_order"] for f in RETRANS) == 34

    _, keep_all = run(parser, path, filter_retrans=False)
    (flow,) = keep_all.get_all_flows()
    assert flow.metrics.retrans_count == len(flagged)
    assert flow.metrics.packet_count == len(_frame_ids(parser, path))

    # The default configuration drops exactly those frames.
    stats, manager = run(parser, path)
    (kept,) = manager.get_all_flows()
    assert stats.packets_filtered == len(flagged)
    assert kept.metrics.retrans_count == len(flagged)
    ids = _frame_ids(parser, path)
    kept_ids = sorted((p.timestamp, p.ip.id, p.tcp.sport) for p in kept.packets)
    assert kept_ids == sorted(v for number, v in ids.items() if number not in flagged)


def _receiver_side(src, dst):
    """A copy of the capture without the first copy of every data segment
    sent again, as if the network had lost it before the capture point."""
    data = src.read_bytes()
    header, pos = data[:24], 24
    records = []
    while pos + 16 <= len(data):
        incl = struct.unpack_from("<I", data, pos + 8)[0]
        records.append(data[pos:pos + 16 + incl])
        pos += 16 + incl
    parser = native.NativeParser(str(PROTOCOLS))
    seen, first_copy, resent = {}, {}, set()
    for i, rec in enumerate(records):
        p = parser.parse_packet_struct(rec[16:], 1)
        if p.tcp is None or p.app_len == 0:
            continue
        key = (p.tcp.sport, p.tcp.seq, p.app_len)
        if key in first_copy:
            resent.add(first_copy[key])
        else:
            first_copy[key] = i
    dst.write_bytes(header + b"".join(r for i, r in enumerate(records) if i not in resent))
    return len(resent)


def test_receiver_side_capture_keeps_every_data_byte(parser, tmp_path):
    lossy = tmp_path / "receiver.pcap"
    dropped = _receiver_side(SHARED / "http-loss.pcap", lossy)
    assert dropped > 10
    _, keep_all = run(parser, lossy, filter_retrans=False)
    stats, manager = run(parser, lossy)
    (flow,) = manager.get_all_flows()
    (full,) = keep_all.get_all_flows()

    def data_bytes(f):
        covered = defaultdict(set)
        for p in f.packets:
            if p.app_len:
                covered[p.tcp.sport].add((p.tcp.seq, p.app_len))
        return {sport: sum(n for _, n in segs) for sport, segs in covered.items()}

    # Every distinct segment of the file is still in the flow.
    assert data_bytes(flow) == data_bytes(full)
    # The resends still count as retransmissions; only true duplicates go.
    assert flow.metrics.retrans_count == full.metrics.retrans_count
    assert stats.packets_filtered == full.metrics.packet_count - flow.metrics.packet_count
    assert stats.packets_filtered < flow.metrics.retrans_count
