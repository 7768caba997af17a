"""A signal handler that raises (Ctrl-C) ends the long native loops: the
whole-file run, the loops over a manager's flows and an iterator whose filter
keeps nothing. The exception propagates, what was built stays consistent, and
the next call works."""

import contextlib
import os
import signal
import struct

import pytest

native = pytest.importorskip("_corvilan_native")

from capwriter import pcap_header  # noqa: E402
from test_flows import PROTOCOLS, tcp, udp  # noqa: E402

RECORDS = 200_000
FLOWS = 50_000


class Interrupted(Exception):
    pass


@pytest.fixture(scope="module")
def parser():
    return native.NativeParser(str(PROTOCOLS))


@pytest.fixture(scope="module")
def capture(tmp_path_factory):
    """RECORDS UDP frames over FLOWS conversations, then one TCP frame."""
    frames = [udp(f"10.{1 + n // 250}.{n % 250}.1", 1000 + n % 50, "10.255.0.2", 53, b"q") for n in range(FLOWS)]
    out = [pcap_header()]
    for i in range(RECORDS):
        frame = frames[i % FLOWS]
        out.append(struct.pack("<IIII", 1000 + i // 1000, i % 1000 * 1000, len(frame), len(frame)) + frame)
    last = tcp("10.0.0.1", 40000, "10.0.0.2", 80, data=b"x")
    out.append(struct.pack("<IIII", 2000, 0, len(last), len(last)) + last)
    path = tmp_path_factory.mktemp("interrupt") / "many.pcap"
    path.write_bytes(b"".join(out))
    return str(path)


@contextlib.contextmanager
def interrupting():
    """SIGALRM every millisecond; `call(f, *args)` runs f with a handler that
    raises the second time it runs during the call. Python runs a pending
    handler after a native call returns only once, however many signals came
    during it, so a second run means the call itself ran the handlers (its
    loop, or Python code it called: each test also checks where it stopped).
    A call that ends before that returns normally and fails the test."""
    state = {"active": False, "runs": 0}

    def handler(signum, frame):
        if state["active"]:
            state["runs"] += 1
            if state["runs"] >= 2:
                raise Interrupted

    def call(f, *args):
        state["runs"] = 0
        state["active"] = True
        try:
            f(*args)
        finally:
            state["active"] = False
        pytest.fail("the call ended without handling signals inside its loop")

    previous = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
    try:
        yield call
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def flow_packets(manager):
    """Total packets, after checking that every flow's counters match the
    packets it holds."""
    total = 0
    for f in manager.get_all_flows():
        lengths = f.seq_packet_lengths
        m = f.metrics
        assert m.packet_count == len(lengths) == len(f.packets) == len(f.seq_timestamps)
        assert m.byte_count == sum(abs(n) for n in lengths)
        assert m.up_packet_count == sum(1 for n in lengths if n > 0)
        assert m.down_byte_count == sum(-n for n in lengths if n < 0)
        total += m.packet_count
    return total


def test_process_file_stops_between_records_and_keeps_whole_packets(capture, parser):
    manager = native.NativeFlowManager()
    fds = open_fds()
    with interrupting() as call, pytest.raises(Interrupted):
        call(lambda: native.process_file(capture, parser, flow_manager=manager))
    assert open_fds() == fds  # the reader is released
    partial = flow_packets(manager)
    assert 0 < partial < RECORDS
    # The manager takes the next run: every record joins its flow.
    stats = native.process_file(capture, parser, flow_manager=manager)
    assert stats.packets_processed == RECORDS + 1
    assert flow_packets(manager) == partial + RECORDS + 1
    assert manager.flow_count() == FLOWS + 1


@pytest.fixture(scope="module")
def many_flows(capture, parser):
    manager = native.NativeFlowManager()
    native.process_file(capture, parser, flow_manager=manager)
    return manager


@pytest.mark.parametrize("loop", ["aggregate_all", "compute_all_features_dicts"])
def test_flow_loops_stop_between_flows(many_flows, parser, loop):
    run = {"aggregate_all": lambda: many_flows.aggregate_all(parser),
           "compute_all_features_dicts": many_flows.compute_all_features_dicts}[loop]
    with interrupting() as call, pytest.raises(Interrupted):
        call(run)
    assert flow_packets(many_flows) == RECORDS + 1
    assert len(run()) == FLOWS + 1


def test_iterator_stops_inside_a_filtered_walk(capture, parser):
    # Only the last record passes: one call walks the whole file.
    pipeline = native.NativePipeline(capture, parser, native.NativeFilter("tcp"))
    with pipeline:
        with interrupting() as call, pytest.raises(Interrupted):
            call(next, pipeline)
        # The walk goes on from where it stopped.
        packet = next(pipeline)
        assert packet.flow_tuple[1:5] == ("10.0.0.1", "10.0.0.2", 40000, 80)
        with pytest.raises(StopIteration):
            next(pipeline)
    with pipeline:
        assert len(list(pipeline)) == 1
