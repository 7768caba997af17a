"""The whole benchmark of `make bench`: rounds over one generated capture.

    python bench/run_bench.py [--capture PATH | --packets N] [--rounds N] [--cpu N]
                              [--native-dir DIR] [--peers-python PATH]

The capture is written out to disk (fsync) and read once, untimed, before
anything is timed: write-back of a fresh capture slowed the loops that
followed it. A round is the plain libpcap loop (the floor), then every timed
loop in turn, the peers included, each in a process of its own pinned to the
same core (taskset), so its peak memory is its own. Every ratio is taken
within its round (a loop against that round's floor); every figure and ratio
is printed as its median over the rounds with the spread, "median (min–max)".
A piece whose API is not built yet, or a peer that is not installed, is
skipped with a message.

Sections: the native read loops (floor, our reader, dissection, the raw
filter test); the whole-file run (process_file, aggregate_all,
compute_all_features_dicts, memory per packet, counted apart into the packet
record and the heap its blocks hold by held_memory_bench); side by side with
tshark, nfstream and dpkt building flows; the Python packet loops; QUIC
Initial decryption; loading the definitions.
"""

import argparse
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
BENCH = ROOT / "bench"
PROTOCOLS = ROOT / "python" / "corvilan" / "protocols"
RAW_FILTER = "tcp and port 443"
PAGE = os.sysconf("SC_PAGE_SIZE")

# Targets of the issues, as packet-rate ratios to the floor and the peers.
TARGET_PROCESS_FILE = 0.15
TARGET_OVERHEAD_NS = 300
TARGET_BYTES_PER_PACKET = 2500
TARGET_VS_NFSTREAM = 5.0
TARGET_VS_TSHARK = 10.0
TARGET_INTERRUPT_MS = 200

NATIVE_LOOPS = {
    "libpcap": "libpcap pcap_next_ex (the floor)",
    "reader": "our reader next",
    "dissect": "our reader + parse_packet_struct",
    "raw_filter": f"our reader + raw test '{RAW_FILTER}'",
}
PEERS = (("tshark", "tshark -q -z conv,tcp -z conv,udp"),
         ("nfstream", "nfstream (statistics, 1 meter)"),
         ("dpkt", "dpkt 5-tuple flows in Python"))
PY_LOOPS = (("pipeline", "NativePipeline (host-package packets)"),
            ("native", "NativePcapReader + parse_packet_struct"),
            ("dpkt", "dpkt pcap.Reader + Ethernet/IP/TCP/UDP"))


class Child:
    """One finished child process: its JSON result, wall time and peak memory."""

    def __init__(self, result, wall, peak, returncode, stdout, stderr):
        self.result = result
        self.wall = wall
        self.peak = peak
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr

    @property
    def skipped(self):
        return self.result is not None and "skip" in self.result

    def failure(self):
        """Why this child gave no result, or None."""
        if self.returncode != 0:
            tail = self.stderr.strip().splitlines()[-1:] or [f"exit status {self.returncode}"]
            return f"failed: {tail[0]}"
        if self.result is None:
            return "failed: no result printed"
        if self.skipped:
            return f"skipped: {self.result['skip']}"
        return None


class Skipped:
    """A step not run at all (its tool is missing): the same reason every round."""

    def __init__(self, reason):
        self.reason = reason

    def failure(self):
        return self.reason


def tree_rss(pid):
    """Resident bytes of a process and all its descendants (a meter process too)."""
    total, todo = 0, [pid]
    while todo:
        p = todo.pop()
        try:
            with open(f"/proc/{p}/statm") as f:
                total += int(f.read().split()[1]) * PAGE
            for task in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{task}/children") as f:
                    todo.extend(int(c) for c in f.read().split())
        except (OSError, ValueError):
            pass
    return total


def run(argv, cpu, env=None, json_result=True):
    """Runs argv on one core; waits for it and returns a Child."""
    out = tempfile.TemporaryFile(mode="w+")
    err = tempfile.TemporaryFile(mode="w+")
    start = time.perf_counter()
    proc = subprocess.Popen(["taskset", "-c", str(cpu), *argv], stdout=out, stderr=err, env=env)
    peak = [0]
    done = threading.Event()

    def sample():
        while not done.wait(0.02):
            peak[0] = max(peak[0], tree_rss(proc.pid))

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    done.set()
    sampler.join()
    proc.returncode = os.waitstatus_to_exitcode(status)
    out.seek(0)
    err.seek(0)
    stdout, stderr = out.read(), err.read()
    result = None
    if json_result:
        lines = stdout.strip().splitlines()
        try:
            result = json.loads(lines[-1]) if lines else None
        except ValueError:
            result = None
    # ru_maxrss covers the process and the children it waited for (as a
    # maximum, not a sum); the sampled tree adds up processes running at once.
    return Child(result, wall, max(usage.ru_maxrss * 1024, peak[0]), proc.returncode, stdout, stderr)


def idlest_core(allowed, seconds=0.5):
    """The core of `allowed` that idled most over a short look at /proc/stat:
    on a shared machine the one least likely to be disturbed."""
    def idle():
        with open("/proc/stat") as f:
            rows = (line.split() for line in f if line.startswith("cpu") and line[3].isdigit())
            return {int(r[0][3:]): int(r[4]) + int(r[5]) for r in rows}
    before = idle()
    time.sleep(seconds)
    after = idle()
    return max(sorted(allowed), key=lambda c: after.get(c, 0) - before.get(c, 0))


def settle(path):
    """Writes the capture's dirty pages to disk and reads it once, so that no
    timed loop shares the machine with its write-back or meets a cold cache."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        buf = bytearray(1 << 22)
        with os.fdopen(os.dup(fd), "rb", buffering=0) as f:
            while f.readinto(buf):
                pass
    finally:
        os.close(fd)


def rate(packets, seconds):
    return packets / seconds if seconds and seconds > 0 else 0.0


def verdict(ok):
    return "met" if ok else "NOT met"


class Spread:
    """One figure over the rounds: its median and its range; rounds that gave
    no value (None) are left out."""

    def __init__(self, values):
        self.values = [v for v in values if v is not None]

    def __bool__(self):
        return bool(self.values)

    @property
    def median(self):
        return statistics.median(self.values)

    def fmt(self, form):
        """"median (min–max)"; the median alone from a single round; empty
        when no round gave a value."""
        if not self.values:
            return ""
        med = format(self.median, form).strip()
        if len(self.values) == 1:
            return med
        return f"{med} ({format(min(self.values), form).strip()}–{format(max(self.values), form).strip()})"


def table(header, rows):
    """Rows of cells under a header: the first column to the left, the rest to
    the right; a row of two cells is a name and a note."""
    widths = [max(len(r[i]) for r in [header, *rows] if len(r) == len(header) or i == 0)
              for i in range(len(header))]
    for r in [header, *rows]:
        if len(r) != len(header):
            print(f"{r[0]:<{widths[0]}} {r[1]}")
            continue
        print(" ".join([f"{r[0]:<{widths[0]}}", *(f"{c:>{w}}" for c, w in zip(r[1:], widths[1:]))]).rstrip())


class Bench:
    def __init__(self, args, capture, tmp):
        self.args = args
        self.capture = str(capture)
        self.cpu = args.cpu
        self.native_dir = pathlib.Path(args.native_dir)
        self.peers_python = args.peers_python
        self.tshark_path = shutil.which("tshark")
        self.empty = None  # the capture's file header alone, for tshark's start-up
        if self.tshark_path:
            self.empty = pathlib.Path(tmp) / "empty.pcap"
            with open(self.capture, "rb") as f:
                self.empty.write_bytes(f.read(24))
        self.rounds = []  # per round: step name -> Child (or Skipped)
        self.held = None  # held_memory_bench's Child
        self.built = {}  # tool -> what it built, a sanity check across the tools

    def have_peers(self):
        return bool(self.peers_python) and os.path.exists(self.peers_python)

    # the rounds -----------------------------------------------------------

    def native(self, loop):
        child = run([str(self.native_dir / "read_bench"), self.capture, str(PROTOCOLS), "--loop", loop], self.cpu,
                    json_result=False)
        child.loops, child.notes = {}, []
        for line in child.stdout.splitlines():
            parts = line.split("\t")
            if parts[0] == "skip":
                child.notes.append(f"skipped: {parts[1]}")
            elif parts[0] == "raw_test_ns":
                child.raw_test = (float(parts[1]), int(parts[2]), int(parts[3]))
            elif len(parts) == 4:
                child.loops[parts[0]] = (int(parts[1]), float(parts[2]), int(parts[3]))
        if child.returncode == 0 and child.loops:
            child.result = child.loops[loop]
        elif child.returncode == 0 and child.notes:
            child.result = {"skip": child.notes[0][len("skipped: "):]}
        return child

    def py(self, script, *extra, python=sys.executable):
        return run([python, str(BENCH / script), self.capture, *extra], self.cpu)

    def one_round(self):
        """The floor, then every timed loop in turn, each in its own process."""
        steps = {"libpcap": self.native("libpcap")}
        if steps["libpcap"].result is None:
            sys.exit(f"read_bench failed: {steps['libpcap'].stderr.strip()}")
        for loop in ("reader", "dissect", "raw_filter"):
            steps[loop] = self.native(loop)
        steps["flow"] = self.py("flow_bench.py")
        if self.tshark_path:
            argv = [self.tshark_path, "-q", "-z", "conv,tcp", "-z", "conv,udp", "-r"]
            steps["tshark_startup"] = run([*argv, str(self.empty)], self.cpu, json_result=False)
            steps["tshark"] = run([*argv, self.capture], self.cpu, json_result=False)
            if steps["tshark"].returncode == 0:
                steps["tshark"].result = {}  # its figures are its wall time and output
        else:
            steps["tshark"] = Skipped("skipped: tshark is not installed (Debian package tshark)")
        no_peers = Skipped("skipped: no environment for the Python peers (make bench creates .venv-peers)")
        for peer, script in (("nfstream", "nfstream_flows.py"), ("dpkt", "dpkt_flows.py")):
            steps[peer] = self.py(f"peers/{script}", python=self.peers_python) if self.have_peers() else no_peers
        steps["py_pipeline"] = self.py("py_bench.py", "--loop", "pipeline")
        steps["py_native"] = self.py("py_bench.py", "--loop", "native")
        steps["py_dpkt"] = (self.py("py_bench.py", "--loop", "dpkt", python=self.peers_python)
                            if self.have_peers() else Skipped("skipped: no environment for the Python peers"))
        steps["quic"] = run([str(self.native_dir / "quic_decrypt_bench"), "--tsv"], self.cpu, json_result=False)
        steps["definitions"] = run([sys.executable, str(BENCH / "load_definitions_bench.py"), "--json"], self.cpu)
        steps["interrupt"] = self.py("interrupt_bench.py")
        self.rounds.append(steps)

    def held_memory(self):
        """The held packets' records and block heap, counted once: the same
        capture gives the same counts every round."""
        exe = self.native_dir / "held_memory_bench"
        if not exe.exists():
            self.held = Skipped(f"skipped: {exe} is not built")
            return
        self.held = run([str(exe), self.capture, str(PROTOCOLS)], self.cpu)

    # figures over the rounds ----------------------------------------------

    def each(self, fn):
        """fn(round) over the rounds, as a Spread; fn gives None where a
        round has no value."""
        return Spread([fn(steps) for steps in self.rounds])

    def result(self, steps, name):
        child = steps.get(name)
        return child.result if child is not None and child.failure() is None else None

    def why_missing(self, name):
        """None when every round has `name`; else why not, with how many
        rounds lacked it when only some did."""
        reasons = [steps[name].failure() for steps in self.rounds if name in steps]
        bad = [r for r in reasons if r]
        if not bad:
            return None
        if len(bad) == len(reasons):
            return bad[0]
        return f"{bad[0]} (in {len(bad)} of {len(reasons)} rounds)"

    def first(self, name):
        """The first round's result of `name` that there is."""
        for steps in self.rounds:
            r = self.result(steps, name)
            if r is not None:
                return r
        return None

    def floor_rate(self, steps):
        n, s, _ = steps["libpcap"].result
        return rate(n, s)

    def ratio(self, steps, packets, seconds):
        """Packet rate against this round's floor."""
        return rate(packets, seconds) / self.floor_rate(steps) if seconds else None

    def loop_figures(self, packets_seconds):
        """(seconds, pkt/s, x libpcap) spreads of a loop, packets_seconds(round)
        giving its (packets, seconds) or None."""
        def pick(f):
            def g(steps):
                ps = packets_seconds(steps)
                return f(steps, *ps) if ps and ps[1] else None
            return self.each(g)
        return (pick(lambda _, n, s: s), pick(lambda _, n, s: rate(n, s)),
                pick(lambda steps, n, s: self.ratio(steps, n, s)))

    # 1. native loops ------------------------------------------------------

    def native_loops(self):
        print("== native loops: packet rate against the plain libpcap loop (one byte per cache line)")
        rows, notes = [], []
        for name, label in NATIVE_LOOPS.items():
            why = self.why_missing(name)
            if why and not self.first(name):
                rows.append((label, why))
                continue
            n = self.first(name)[0]
            seconds, pps, x = self.loop_figures(lambda st, name=name: (self.result(st, name) or (None, None))[:2])
            rows.append((label, f"{n}", seconds.fmt(".3f"), pps.fmt(".0f"), x.fmt(".3f")))
            if why:
                notes.append(f"{label}: {why}")
        table(("loop", "packets", "seconds", "pkt/s", "x libpcap"), rows)
        raw = [getattr(steps["raw_filter"], "raw_test", None) for steps in self.rounds]
        if any(raw):
            kept = next(r for r in raw if r)
            ns = Spread([r[0] if r else None for r in raw])
            notes.append(f"raw test '{RAW_FILTER}' alone: {ns.fmt('.1f')} ns per frame ({kept[1]} of {kept[2]} "
                         f"frames kept)")

            def within(steps):
                a, b = self.result(steps, "raw_filter"), self.result(steps, "reader")
                return (a[1] - b[1]) * 1e9 / a[0] if a and b and a[0] else None
            notes.append(f"raw test within the read loop: {self.each(within).fmt('.1f')} ns per frame "
                         f"(loop with the test minus the reader's loop)")
        for steps in self.rounds:
            floor, reader = self.result(steps, "libpcap"), self.result(steps, "reader")
            if floor and reader and floor[2] != reader[2]:
                notes.append("warning: byte sums differ between libpcap and the reader")
                break
        for note in notes:
            print(note)
        stderr = {line for steps in self.rounds for name in NATIVE_LOOPS
                  for line in steps[name].stderr.strip().splitlines()}
        for line in sorted(stderr):
            print(line)

    # 2. whole-file run ----------------------------------------------------

    def whole_file_run(self):
        print()
        print("== whole-file run: process_file, aggregate_all, compute_all_features_dicts")
        r = self.first("flow")
        if r is None:
            print(f"process_file: {self.why_missing('flow')}")
            return
        why = self.why_missing("flow")
        if why:
            print(f"process_file: {why}")
        n = r["packets"]
        print(f"{r['packets']} packets, {r['filtered']} filtered, {r['flows']} flows, "
              f"{r['packets_held']} packets held in flows")

        def flow(key, f=lambda v, steps, r: v):
            def g(steps):
                res = self.result(steps, "flow")
                return f(res[key], steps, res) if res and res[key] is not None else None
            return self.each(g)
        process_s = flow("process_s")
        x = flow("process_s", lambda s, steps, res: self.ratio(steps, res["packets"], s))
        print(f"{'process_file':<26} {process_s.fmt('.3f')} s   "
              f"{flow('process_s', lambda s, steps, res: rate(res['packets'], s)).fmt('.0f')} pkt/s   "
              f"{x.fmt('.3f')} x libpcap   (target >= {TARGET_PROCESS_FILE}: "
              f"{verdict(x.median >= TARGET_PROCESS_FILE)})")

        def overhead(s, steps, res):
            d = self.result(steps, "dissect")
            return (s / res["packets"] - d[1] / d[0]) * 1e9 if d else None
        over = flow("process_s", overhead)
        if over:
            print(f"  run minus dissection: {over.fmt('.0f')} ns per packet   (target <= {TARGET_OVERHEAD_NS}: "
                  f"{verdict(over.median <= TARGET_OVERHEAD_NS)})")
        held = r["packets_held"]
        if held:
            def extra(res):
                return (res["rss_anon_delta"] - res["payload_bytes"] - res["frame_copy_bytes"]) / held
            rest = flow("rss_anon_delta", lambda _, steps, res: extra(res))
            print(f"  memory: {flow('rss_anon_delta', lambda v, *_: v / 1e6).fmt('.0f')} MB anonymous resident "
                  f"after the run, of which {r['payload_bytes'] / 1e6:.0f} MB payload and "
                  f"{r['frame_copy_bytes'] / 1e6:.0f} MB UDP frame copies; the rest {rest.fmt('.0f')} bytes per "
                  f"packet held   (target <= {TARGET_BYTES_PER_PACKET}: "
                  f"{verdict(rest.median <= TARGET_BYTES_PER_PACKET)})")
            self.held_split(rest, held)
        for key, name in (("aggregate_s", "aggregate_all"), ("features_s", "compute_all_features_dicts")):
            if r[key] is None:
                print(f"{name}: skipped: not built yet")
                continue
            s = flow(key)
            print(f"{name:<26} {s.fmt('.3f')} s   {flow(key, lambda v, _, res: rate(res['flows'], v)).fmt('.0f')} "
                  f"flows/s   {flow(key, lambda v, steps, res: self.ratio(steps, res['packets'], v)).fmt('.3f')} "
                  f"x libpcap (as packets of the capture per second)")

    def held_split(self, rest, held):
        """The rest per held packet, apart: the packet record, the heap its
        blocks hold, the flows' own records; what is left is the allocator's."""
        why = self.held.failure()
        if why:
            print(f"    its parts (held_memory_bench): {why}")
            return
        h = self.held.result
        if h["packets_held"] != held:
            print(f"    warning: held_memory_bench held {h['packets_held']} packets, the Python run {held}")
        per = {k: h[k] / h["packets_held"] for k in h if h["packets_held"]}
        blocks = {"certificates": "certificates", "quic_fragments": "QUIC fragments", "texts": "texts",
                  "lists": "lists", "layers": "other layers' fields"}
        heap = sum(per[k] for k in blocks)
        slack = per["payload_heap"] - per["payload_size"] + per["frame_copy_heap"] - per["frame_copy_size"]
        left = Spread([v - per["record"] - heap - per["flow_records"] - slack for v in rest.values])
        print("    of which, counted in each held packet (held_memory_bench, the same every round):")
        parts = (("packet record", f"{per['record']:.0f}", "sizeof NativeParsedPacket"),
                 ("heap of its blocks", f"{heap:.0f}", ", ".join(f"{label} {per[k]:.0f}" for k, label in blocks.items())),
                 ("its flow's share", f"{per['flow_records']:.0f}", "the flow, its sequences and packet slots"),
                 ("spare capacity", f"{slack:.0f}", "of payload and UDP frame copies beyond their length"),
                 ("left", left.fmt(".0f"), "allocator headers and rounding, the flow table, the rest of the process"))
        width = max(len(p[1]) for p in parts)
        for label, value, what in parts:
            print(f"      {label:<18} {value:>{width}} B ({what})")

    # 3. side by side ------------------------------------------------------

    def side_by_side(self):
        print()
        print("== side by side, each on one core: building flows and their statistics")
        n = self.first("libpcap")[0]
        rows = []

        def row(label, packets, seconds, wall, peak):
            """seconds, wall, peak: fn(round) -> value or None."""
            s = self.each(seconds)
            rows.append((label, f"{packets}", s.fmt(".3f"), self.each(wall).fmt(".2f"),
                         self.each(lambda st: rate(packets, seconds(st)) if seconds(st) else None).fmt(".0f"),
                         self.each(lambda st: self.ratio(st, packets, seconds(st)) if seconds(st) else None)
                         .fmt(".3f"),
                         self.each(lambda st: peak(st) / 1e6 if peak(st) is not None else None).fmt(".0f")))
            return s

        row("libpcap loop (the floor)", n, lambda st: st["libpcap"].result[1], lambda st: st["libpcap"].wall,
            lambda st: st["libpcap"].peak)
        r = self.first("flow")

        def flow(st):
            return self.result(st, "flow")

        def ok(st, name):
            return self.result(st, name) is not None

        ours = None
        if r is None:
            rows.append(("process_file", "skipped: process_file is not built yet"))
        else:
            whole = r["aggregate_s"] is not None and r["features_s"] is not None
            # The process's wall time and peak go with the whole row when there is one.
            row("process_file alone", n, lambda st: flow(st) and flow(st)["process_s"],
                lambda st: None if whole or not ok(st, "flow") else st["flow"].wall,
                lambda st: None if whole or not ok(st, "flow") else st["flow"].peak)
            if not whole:
                rows.append(("ours (whole row)",
                             "skipped: aggregate_all or compute_all_features_dicts is not built yet"))
            else:
                def whole_s(st):
                    f = flow(st)
                    return f and f["parser_s"] + f["process_s"] + f["aggregate_s"] + f["features_s"]
                ours = whole_s
                row("ours: process_file + aggregate_all + features", n, whole_s,
                    lambda st: st["flow"].wall if ok(st, "flow") else None,
                    lambda st: st["flow"].peak if ok(st, "flow") else None)
        peers, partial = {}, []
        for name, label in PEERS:
            why = self.why_missing(name)
            seconds = self.peer_seconds(name)
            if not any(seconds(st) for st in self.rounds):
                rows.append((label, why))
                continue
            # A peer that failed in some rounds only: the figures of the others.
            row(label, n, seconds, lambda st, name=name: st[name].wall if ok(st, name) else None,
                lambda st, name=name: st[name].peak if ok(st, name) else None)
            if why:
                partial.append(f"{label}: {why}")
            peers[name] = seconds
        table(("tool", "packets", "run s", "wall s", "pkt/s", "x libpcap", "peak MB"), rows)
        print("run s: the work in the process (interpreter start and imports excluded; tshark: its wall time "
              "minus its start-up on an empty capture); wall s and peak MB: the whole process")
        for note in partial:
            print(note)
        if r is not None:
            self.built = {"ours": f"{r['flows']} flows of {r['packets_held']} packets "
                                  f"({r['filtered']} retransmissions dropped)", **self.built}
        if self.built:
            print("built: " + "; ".join(f"{tool} {what}" for tool, what in self.built.items()))
        if r is not None:
            ratio = self.each(lambda st: self.floor_rate(st) / rate(n, flow(st)["process_s"]) if flow(st) else None)
            print(f"libpcap loop / process_file: {ratio.fmt('.2f')}x")
        if ours is not None:
            targets = {"tshark": TARGET_VS_TSHARK, "nfstream": TARGET_VS_NFSTREAM}
            for peer, seconds in peers.items():
                x = self.each(lambda st: rate(n, ours(st)) / rate(n, seconds(st))
                              if ours(st) and seconds(st) else None)
                target = targets.get(peer)
                tail = f"   (target >= {target:g}x: {verdict(x.median >= target)})" if target else ""
                print(f"ours / {peer}: {x.fmt('.2f')}x the packet rate{tail}")
        if r is not None:
            print(f"memory: ours holds every packet in its flow ({r['packets_held']} packets); its mapped capture "
                  f"({os.path.getsize(self.capture) / 1e6:.0f} MB, file pages) counts in its peak too")

    def peer_seconds(self, name):
        """fn(round) -> the peer's run seconds, or None; notes what it built."""
        def seconds(st):
            child = st[name]
            if child.failure():
                return None
            if name == "tshark":
                conversations = sum("<->" in line for line in child.stdout.splitlines())
                self.built["tshark"] = f"{conversations} TCP and UDP conversations"
                return max(child.wall - st["tshark_startup"].wall, 1e-9)
            r = child.result
            self.built[name] = f"{r['flows']} flows of {r['packets_in_flows']} packets"
            return r["seconds"]
        return seconds

    # 4. python loops ------------------------------------------------------

    def python_loops(self):
        print()
        print("== Python packet loops")
        rows, rates = [], {}
        for loop, label in PY_LOOPS:
            name = f"py_{loop}"
            r = self.first(name)
            if r is None:
                rows.append((label, self.why_missing(name)))
                continue

            def packets_seconds(st, name=name):
                res = self.result(st, name)
                return res and (res["packets"], res["seconds"])
            seconds, pps, x = self.loop_figures(packets_seconds)
            rows.append((label, f"{r['packets']}", seconds.fmt(".2f"), pps.fmt(".0f"), x.fmt(".3f")))
            rates[loop] = packets_seconds
        table(("loop", "packets", "seconds", "pkt/s", "x libpcap"), rows)
        for loop, _ in PY_LOOPS:
            why = self.why_missing(f"py_{loop}")
            if why and loop in rates:
                print(f"{loop}: {why}")
        pipe = rates.get("pipeline")
        for other, label in (("native", "NativePcapReader"), ("dpkt", "dpkt")):
            if pipe and other in rates:
                def x(st, other=other):
                    a, b = pipe(st), rates[other](st)
                    return rate(*a) / rate(*b) if a and b else None
                print(f"NativePipeline / {label}: {self.each(x).fmt('.2f')}x")

    # 5. the rest ----------------------------------------------------------

    def quic_and_definitions(self):
        print()
        print("== QUIC client Initial decryption: RFC 9001 A.2 client Initial, 1200 bytes")
        loops = {}
        for st in self.rounds:
            child = st["quic"]
            if child.returncode != 0:
                continue
            for line in child.stdout.splitlines():
                parts = line.split("\t")
                if len(parts) == 3:
                    loops.setdefault(parts[0], []).append((float(parts[1]), float(parts[2])))
        if not loops:
            failed = self.rounds[0]["quic"]
            print(failed.stdout.rstrip() or failed.stderr.rstrip())
        for name, values in loops.items():
            us, allocs = Spread([v[0] for v in values]), Spread([v[1] for v in values])
            print(f"{name:<28} {us.fmt('.2f')} us/packet   {allocs.fmt('.2f')} allocations/packet")
        print()
        print("== loading the shipped definitions")
        r = self.first("definitions")
        if r is None:
            child = self.rounds[0]["definitions"]
            print(child.stdout.rstrip() or child.stderr.rstrip())
            return
        med = self.each(lambda st: (self.result(st, "definitions") or {}).get("median_ms"))
        fast = self.each(lambda st: (self.result(st, "definitions") or {}).get("fastest_ms"))
        print(f"{r['files']} definition files, {r['loads']} loads a round: median {med.fmt('.2f')} ms, "
              f"fastest {fast.fmt('.2f')} ms")

    def interruption(self):
        print()
        print("== Ctrl-C: a timer signal whose handler raises KeyboardInterrupt, fired partway through each call;")
        print("   the time from the signal being due to the exception reaching the caller")
        why = self.why_missing("interrupt")
        if why and self.first("interrupt") is None:
            print(why)
            return
        for name, label in (("process_file", "process_file"), ("aggregate_all", "aggregate_all"),
                            ("compute_all_features_dicts", "compute_all_features_dicts"),
                            ("pipeline", "NativePipeline, a filter that keeps nothing")):
            ms = self.each(lambda st, name=name: None if (self.result(st, "interrupt") or {}).get(name) is None
                           else 1000 * self.result(st, "interrupt")[name])
            if not ms:
                print(f"{label:<44} the call ended before its signal")
                continue
            print(f"{label:<44} {ms.fmt('.0f')} ms   (target <= {TARGET_INTERRUPT_MS} ms: "
                  f"{verdict(ms.median <= TARGET_INTERRUPT_MS)})")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--capture", help="an existing capture (default: generate one)")
    ap.add_argument("--packets", type=int, default=1_000_000)
    ap.add_argument("--rounds", type=int, default=3, help="rounds of every loop (default 3)")
    ap.add_argument("--cpu", type=int, help="the core every loop runs on (default: the idlest one)")
    ap.add_argument("--native-dir", default=str(ROOT / "build" / "bench" / "bench"))
    ap.add_argument("--peers-python", default=str(ROOT / ".venv-peers" / "bin" / "python"))
    args = ap.parse_args()
    if args.rounds < 1:
        ap.error("--rounds must be at least 1")
    if args.cpu is None:
        args.cpu = idlest_core(os.sched_getaffinity(0))
    with tempfile.TemporaryDirectory() as tmp:
        capture = args.capture
        if not capture:
            capture = pathlib.Path(tmp) / "bench.pcap"
            subprocess.run([sys.executable, str(BENCH / "make_capture.py"), str(capture),
                            "--packets", str(args.packets)], check=True)
        t = time.perf_counter()
        settle(capture)
        print(f"capture: {capture} ({os.path.getsize(capture) / 1e6:.0f} MB; written out and read once in "
              f"{time.perf_counter() - t:.1f} s), every loop on core {args.cpu}; {args.rounds} "
              f"round{'s' if args.rounds != 1 else ''}, "
              f"figures as median (min–max) over the rounds", flush=True)
        bench = Bench(args, capture, tmp)
        for i in range(args.rounds):
            t = time.perf_counter()
            bench.one_round()
            print(f"round {i + 1} of {args.rounds}: {time.perf_counter() - t:.0f} s", flush=True)
        bench.held_memory()
        print()
        bench.native_loops()
        bench.whole_file_run()
        bench.side_by_side()
        bench.python_loops()
        bench.quic_and_definitions()
        bench.interruption()


if __name__ == "__main__":
    main()
