"""A signal handler that raises (Ctrl-C) ends the long native loops: the
whole-file run, the loops over a manager's flows and an iterator whose filter
keeps nothing. The exception propagates, what was built stays consistent, and
the next call works. A Ctrl-C while the iterator builds a host packet loses
no record: the next step yields it."""

import contextlib
import dataclasses
import os
import signal
import struct
import subprocess
import sys

import pytest

from conftest import ROOT
from isolated import run_isolated

native = pytest.importorskip("_corvilan_native")

from capwriter import pcap_header  # noqa: E402
from test_flows import PROTOCOLS, tcp, udp  # noqa: E402

RECORDS = 200_000
FLOWS = 50_000


class Interrupted(Exception):
    pass


@pytest.fixture(scope="module", autouse=True)
def sigint_raises():
    """Ctrl-C raises KeyboardInterrupt here whatever this process inherited:
    a background job of a shell without job control starts with SIGINT
    ignored, and Python then installs no handler of its own. The children
    these tests start begin with the default disposition."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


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


# ---- Ctrl-C while the iterator builds a host packet

SAMPLE = ROOT / "data" / "sample.pcap"  # 152 records


def identity(p):
    return p.timestamp, p.raw


def sample_filter(text):
    return None if text is None else native.NativeFilter(text)


def sample_walk(parser, text):
    with native.NativePipeline(str(SAMPLE), parser, sample_filter(text)) as it:
        return [identity(p) for p in it]


class ConstructorSignals:
    """A profile hook that raises `signum` inside the chosen calls (counted
    from 1 over the hook's life) of the host dataclasses' constructors, the
    Python code the iterator runs while it builds a packet."""

    def __init__(self, chosen, signum=signal.SIGINT):
        from corvilan.core import packet as host
        self.codes = {c.__init__.__code__ for c in vars(host).values()
                      if isinstance(c, type) and dataclasses.is_dataclass(c)}
        assert len(self.codes) == 20
        self.chosen, self.signum, self.calls = chosen, signum, 0

    def hook(self, frame, event, arg):
        if event == "call" and frame.f_code in self.codes:
            self.calls += 1
            if self.chosen(self.calls):
                signal.raise_signal(self.signum)

    def step(self, it):
        # A profile function that raises is unset: set again for every step.
        sys.setprofile(self.hook)
        try:
            return next(it)
        finally:
            sys.setprofile(None)


def collect(it, signals, caught=KeyboardInterrupt, stop_after=None):
    """Steps `it`, catching `caught` and going on, as an interactive loop
    would; with `stop_after`, stops at the first interruption once that many
    records are in. Returns the identities collected and the interruptions,
    each as the number of records collected before it."""
    got, interruptions = [], []
    while True:
        try:
            p = signals.step(it)
        except StopIteration:
            break
        except caught:
            interruptions.append(len(got))
            if stop_after is not None and len(got) >= stop_after:
                break
            continue
        got.append(identity(p))
    return got, interruptions


def first_fifth_then_every_seventh(n):
    # The 2nd too: the first record's rebuild is interrupted again.
    return n in (1, 2, 5) or (n > 5 and (n - 5) % 7 == 0)


@pytest.mark.parametrize("text, raw", [(None, None), ("tcp", True), ("dns", False)])
def test_interrupted_builds_lose_no_record(parser, text, raw):
    if text is not None:
        assert native.NativeFilter(text).can_match_raw() is raw
    want = sample_walk(parser, text)
    if text is None:
        assert len(want) == 152
    signals = ConstructorSignals(first_fifth_then_every_seventh)
    with native.NativePipeline(str(SAMPLE), parser, sample_filter(text)) as it:
        got, interruptions = collect(it, signals)
    assert got == want  # in order, none lost, none twice
    assert len(interruptions) > len(want) // 2
    assert interruptions[:2] == [0, 0]  # the held record's rebuild interrupted too


def test_exit_forgets_a_held_record(parser):
    want = sample_walk(parser, None)
    signals = ConstructorSignals(first_fifth_then_every_seventh)
    it = native.NativePipeline(str(SAMPLE), parser)
    with it:
        # Stop at an interruption: the record it hit is held.
        got, interruptions = collect(it, signals, stop_after=10)
        assert interruptions[-1] == len(got) >= 10
        assert got == want[:len(got)]
    with it:  # from the first record again, the held one not first
        assert [identity(p) for p in it] == want


def test_pipeline_closed_by_the_interrupted_build_holds_nothing(parser):
    # Python code run by the build closes the pipeline, then Ctrl-C: the
    # record belonged to that opening and is not held over to the next.
    want = sample_walk(parser, None)
    it = native.NativePipeline(str(SAMPLE), parser)
    signals = ConstructorSignals(lambda n: n == 5 and it.__exit__(None, None, None) is None)
    with it:
        assert identity(signals.step(it)) == want[0]
        with pytest.raises(KeyboardInterrupt):
            signals.step(it)
        with pytest.raises(RuntimeError, match="^Reader not opened$"):
            next(it)
    with it:
        assert [identity(p) for p in it] == want


def test_interruption_that_is_an_exception_loses_its_record(parser):
    # A handler raising an Exception subclass is an export error like any
    # other: the record it hit is dropped, never retried.
    def alarm(signum, frame):
        raise TimeoutError

    want = sample_walk(parser, None)
    previous = signal.signal(signal.SIGALRM, alarm)
    try:
        signals = ConstructorSignals(lambda n: n == 5, signal.SIGALRM)
        with native.NativePipeline(str(SAMPLE), parser) as it:
            got, interruptions = collect(it, signals, caught=TimeoutError)
    finally:
        signal.signal(signal.SIGALRM, previous)
    assert interruptions == [1]  # inside the second record's build
    assert got == want[:1] + want[2:]


@pytest.mark.parametrize("where", [
    "<module>",  # the host module's body
    "TLSInfo",  # a class body halfway
    "dataclasses ParsedPacket",  # the decorator of the last class
])
def test_interrupted_first_import_holds_the_record(where):
    # The class cache is filled once per process: a fresh one each time.
    out = run_isolated("""
        import sys, signal
        import _corvilan_native as native
        where = %r
        parser = native.NativeParser(%r)
        assert "corvilan.core.packet" not in sys.modules
        seen = []

        def hook(frame, event, arg):
            if event != "call" or seen:
                return
            code = frame.f_code
            if where.startswith("dataclasses "):
                # Inside the decorator's processing of that class.
                cls = frame.f_locals.get("cls")
                hit = code.co_filename.endswith("dataclasses.py") and \\
                    getattr(cls, "__name__", None) == where.split()[1]
            else:
                hit = frame.f_globals.get("__name__") == "corvilan.core.packet" and code.co_name == where
            if hit:
                seen.append(code.co_name)
                signal.raise_signal(signal.SIGINT)

        got, interrupted = [], 0
        with native.NativePipeline(%r, parser) as it:
            while True:
                sys.setprofile(hook)
                try:
                    p = next(it)
                except StopIteration:
                    break
                except KeyboardInterrupt:
                    interrupted += 1
                    continue
                finally:
                    sys.setprofile(None)
                got.append((p.timestamp, p.raw))
        with native.NativePipeline(%r, parser) as it:
            want = [(p.timestamp, p.raw) for p in it]
        print(interrupted, len(got), got == want)
    """ % (where, str(PROTOCOLS), str(SAMPLE), str(SAMPLE)))
    assert out.decode().split() == ["1", "152", "True"]


class NestedInterruptions:
    """Wraps the host IPInfo constructor: inside the `at`-th step's build it
    steps the same pipeline once, and that nested build raises
    KeyboardInterrupt, which then leaves the outer build too."""

    def __init__(self, monkeypatch, at=4):
        from corvilan.core import packet as host
        original = host.IPInfo.__init__
        self.it, self.steps, self.at, self.done, self.nested = None, 0, at, False, False

        def init(obj, *args, **kwargs):
            if self.nested:
                raise KeyboardInterrupt
            if self.steps == self.at and not self.done:
                self.done = self.nested = True
                try:
                    next(self.it)
                finally:
                    self.nested = False
            original(obj, *args, **kwargs)

        monkeypatch.setattr(host.IPInfo, "__init__", init)

    def step(self, it):
        self.it = it
        self.steps += 1
        return next(it)


def test_nested_interrupted_step_loses_no_record(parser, monkeypatch):
    want = sample_walk(parser, None)
    signals = NestedInterruptions(monkeypatch)
    with native.NativePipeline(str(SAMPLE), parser) as it:
        got, interruptions = collect(it, signals)
    assert signals.done and interruptions == [3]
    assert got == want  # both held records, the outer one first


def test_exit_forgets_every_held_record(parser, monkeypatch):
    want = sample_walk(parser, None)
    signals = NestedInterruptions(monkeypatch)
    it = native.NativePipeline(str(SAMPLE), parser)
    with it:
        got, interruptions = collect(it, signals, stop_after=3)
        assert signals.done and interruptions == [3] and got == want[:3]
    with it:  # two records were held: neither comes first now
        assert [identity(p) for p in it] == want


def test_suite_passes_with_sigint_ignored():
    # As a background job of a script: SIGINT ignored from the start.
    here = os.path.relpath(__file__, ROOT)
    me = f"{here}::test_suite_passes_with_sigint_ignored"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", here, "--deselect", me],
        cwd=ROOT, env=env, capture_output=True, timeout=600,
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
    assert done.returncode == 0, done.stdout.decode(errors="replace")[-4000:]
