"""Python code that runs inside the loops over a manager's flows (a signal
handler, a collection's gc.callbacks) and walks every object the collector
knows must never meet a result list with unset slots: iterating one ends the
interpreter. Each case runs in a child process, so a crash is a test failure
with its exit code."""

import json
import struct

import pytest

native = pytest.importorskip("_corvilan_native")

from capwriter import LINKTYPE_ETHERNET, pcap  # noqa: E402
from flowcap import Conversation  # noqa: E402
from isolated import run_isolated  # noqa: E402
from test_flows import PROTOCOLS  # noqa: E402

FLOWS = 5_000

# Shared start of every child: the manager over the capture, a reference
# result taken with nothing installed, and the walk the hooks run.
PRELUDE = """
import gc, json, signal, sys
import _corvilan_native as native

path, protocols, flows, loop = sys.argv[1:]
flows = int(flows)
parser = native.NativeParser(protocols)
manager = native.NativeFlowManager()
native.process_file(path, parser, flow_manager=manager)
call = {"aggregate_all": lambda: manager.aggregate_all(parser),
        "compute_all_features_dicts": manager.compute_all_features_dicts}[loop]

def summary(result):
    assert len(result) == flows
    if loop == "aggregate_all":
        return [(r.ip_version, list(r.ext_protocol), r.has_dns, list(r.dns.queries)) for r in result]
    return repr(result)  # as text, so NaN statistics compare equal

reference = summary(call())

def walk():
    for o in gc.get_objects():
        if isinstance(o, list) and len(o) == flows:
            for item in o:
                pass
"""


def dns_query(ident, name):
    # RFC 1035 section 4.1: header, one question of type A, class IN.
    qname = b"".join(bytes([len(label)]) + label.encode() for label in name.split(".")) + b"\0"
    return struct.pack(">HHHHHH", ident, 0x0100, 1, 0, 0, 0) + qname + struct.pack(">HH", 1, 1)


@pytest.fixture(scope="module")
def capture(tmp_path_factory):
    """FLOWS one-packet UDP flows: distinct sources, one destination. Each
    carries a DNS query of its own name and length, so every flow's record
    and features differ and a result out of order shows."""
    records = []
    for n in range(FLOWS):
        conv = Conversation(f"10.{1 + n // 250}.{n % 250}.1", 40000, "10.255.0.2", 53)
        conv.udp(True, dns_query(n, "a" * (1 + n % 40) + f"{n}.example"))
        records += conv.records
    path = tmp_path_factory.mktemp("half_built") / "flows.pcap"
    path.write_bytes(pcap(records, LINKTYPE_ETHERNET))
    return str(path)


def run_child(body, capture, loop):
    code = PRELUDE + body
    return json.loads(run_isolated(f"import sys; sys.argv[1:] = {[capture, str(PROTOCOLS), str(FLOWS), loop]!r}\n"
                                   + code))


def test_collection_callbacks_during_feature_dicts(capture):
    # A low threshold schedules a collection while the dictionaries are made;
    # the loop's signal check runs it, with its callbacks.
    out = run_child("""
state = {"active": False, "runs": 0}
def callback(phase, info):
    if state["active"] and phase == "start":
        state["runs"] += 1
        walk()
old = gc.get_threshold()
gc.callbacks.append(callback)
gc.set_threshold(50)
try:
    state["active"] = True
    result = call()
    state["active"] = False
finally:
    gc.set_threshold(*old)
    gc.callbacks.remove(callback)
print(json.dumps({"runs": state["runs"], "same": summary(result) == reference}))
""", capture, "compute_all_features_dicts")
    assert out["same"]
    # One collection may run after the call returns; more ran inside it.
    assert out["runs"] >= 2


@pytest.mark.parametrize("loop", ["aggregate_all", "compute_all_features_dicts"])
def test_signal_handler_during_flow_loops(capture, loop):
    # Python runs a pending handler after a native call returns only once,
    # however many signals came during it: a call that saw two or more runs
    # ran the handler inside its loop. A loaded machine may be slow to send
    # the first signal, so the call is tried until one does.
    out = run_child("""
state = {"active": False, "runs": 0, "busy": False}
def handler(signum, frame):
    # A signal that lands during a walk is not answered by another one.
    if state["active"] and not state["busy"]:
        state["busy"] = True
        state["runs"] += 1
        try:
            walk()
        finally:
            state["busy"] = False
previous = signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.0005, 0.0005)
inside, same = 0, True
try:
    for attempt in range(50):
        state["runs"] = 0
        state["active"] = True
        result = call()
        state["active"] = False
        same = same and summary(result) == reference
        if state["runs"] >= 2:
            inside += 1
            if inside == 3:
                break
finally:
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, previous)
print(json.dumps({"inside": inside, "same": same}))
""", capture, loop)
    assert out["same"]
    assert out["inside"] > 0, "the handler never ran inside the call"
