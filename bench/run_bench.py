"""The whole benchmark of `make bench`, one run over one generated capture.

    python bench/run_bench.py [--capture PATH | --packets N] [--cpu N]
                              [--native-dir DIR] [--peers-python PATH]

Every loop runs in a process of its own pinned to one core (taskset), so its
peak memory is its own; every figure is also given as a packet-rate ratio to
the plain libpcap loop of this same run (the floor). A piece whose API is not
built yet, or a peer that is not installed, is skipped with a message.

Sections: the native read loops (floor, our reader, dissection, the raw
filter test); the whole-file run (process_file, aggregate_all,
compute_all_features_dicts, memory per packet); side by side with tshark,
nfstream and dpkt building flows; the Python packet loops; QUIC Initial
decryption; loading the definitions.
"""

import argparse
import json
import os
import pathlib
import shutil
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


def rate(packets, seconds):
    return packets / seconds if seconds and seconds > 0 else 0.0


def mb(n):
    return f"{n / 1e6:8.0f}"


def verdict(ok):
    return "met" if ok else "NOT met"


class Bench:
    def __init__(self, args, capture):
        self.args = args
        self.capture = str(capture)
        self.cpu = args.cpu
        self.native_dir = pathlib.Path(args.native_dir)
        self.peers_python = args.peers_python
        self.floor = None  # (packets, seconds) of the libpcap loop
        self.native = {}
        self.flow = None
        self.flow_child = None
        self.built = {}  # tool -> what it built, a sanity check across the tools

    def ratio(self, packets, seconds):
        return rate(packets, seconds) / rate(*self.floor) if self.floor and seconds else 0.0

    def py(self, script, *extra):
        return run([sys.executable, str(BENCH / script), self.capture, *extra], self.cpu)

    # 1. native loops ------------------------------------------------------

    def native_loops(self):
        print("== native loops: packet rate against the plain libpcap loop (one byte per cache line)")
        child = run([str(self.native_dir / "read_bench"), self.capture, str(PROTOCOLS), "--tsv"], self.cpu,
                    json_result=False)
        if child.returncode != 0:
            sys.exit(f"read_bench failed: {child.stderr.strip()}")
        labels = {
            "libpcap": "libpcap pcap_next_ex (the floor)",
            "reader": "our reader next",
            "dissect": "our reader + parse_packet_struct",
            "raw_filter": f"our reader + raw test '{RAW_FILTER}'",
        }
        notes = []
        for line in child.stdout.splitlines():
            parts = line.split("\t")
            if parts[0] == "skip":
                notes.append(f"skipped: {parts[1]}")
            elif parts[0] == "raw_test_ns":
                notes.append(f"raw test '{RAW_FILTER}' alone: {float(parts[1]):.1f} ns per frame "
                             f"({parts[2]} of {parts[3]} frames kept)")
            elif len(parts) == 3:
                self.native[parts[0]] = (int(parts[1]), float(parts[2]))
        self.floor = self.native["libpcap"]
        print(f"{'loop':<48} {'packets':>9} {'seconds':>8} {'pkt/s':>11} {'x libpcap':>9}")
        for name, (n, s) in self.native.items():
            print(f"{labels.get(name, name):<48} {n:9d} {s:8.3f} {rate(n, s):11.0f} {self.ratio(n, s):9.3f}")
        if "raw_filter" in self.native:
            (n, with_test), (_, without) = self.native["raw_filter"], self.native["reader"]
            notes.append(f"raw test within the read loop: {(with_test - without) * 1e9 / n:.1f} ns per frame "
                         f"(loop with the test minus the reader's loop)")
        for note in notes:
            print(note)
        if child.stderr.strip():
            print(child.stderr.strip())

    # 2. whole-file run ----------------------------------------------------

    def whole_file_run(self):
        print()
        print("== whole-file run: process_file, aggregate_all, compute_all_features_dicts")
        self.flow_child = child = self.py("flow_bench.py")
        why = child.failure()
        if why:
            print(f"process_file: {why}")
            return
        self.flow = r = child.result
        n = r["packets"]
        print(f"{r['packets']} packets, {r['filtered']} filtered, {r['flows']} flows, "
              f"{r['packets_held']} packets held in flows")
        x = self.ratio(n, r["process_s"])
        print(f"{'process_file':<34} {r['process_s']:8.3f} s {rate(n, r['process_s']):11.0f} pkt/s "
              f"{x:7.3f} x libpcap   (target >= {TARGET_PROCESS_FILE}: {verdict(x >= TARGET_PROCESS_FILE)})")
        if "dissect" in self.native:
            dn, ds = self.native["dissect"]
            overhead = (r["process_s"] / n - ds / dn) * 1e9
            print(f"  run minus dissection: {overhead:.0f} ns per packet   (target <= {TARGET_OVERHEAD_NS}: "
                  f"{verdict(overhead <= TARGET_OVERHEAD_NS)})")
        held = r["packets_held"]
        if held:
            extra = r["rss_anon_delta"] - r["payload_bytes"] - r["frame_copy_bytes"]
            print(f"  memory: {r['rss_anon_delta'] / 1e6:.0f} MB anonymous resident after the run, of which "
                  f"{r['payload_bytes'] / 1e6:.0f} MB payload and {r['frame_copy_bytes'] / 1e6:.0f} MB UDP frame "
                  f"copies; the rest {extra / held:.0f} bytes per packet held   (target <= "
                  f"{TARGET_BYTES_PER_PACKET}: {verdict(extra / held <= TARGET_BYTES_PER_PACKET)})")
        for key, name in (("aggregate_s", "aggregate_all"), ("features_s", "compute_all_features_dicts")):
            s = r[key]
            if s is None:
                print(f"{name}: skipped: not built yet")
                continue
            print(f"{name:<34} {s:8.3f} s {rate(r['flows'], s):11.0f} flows/s "
                  f"{self.ratio(n, s):7.3f} x libpcap (as packets of the capture per second)")

    # 3. side by side ------------------------------------------------------

    def side_by_side(self):
        print()
        print("== side by side, each on one core: building flows and their statistics")
        n = self.floor[0]
        rows = []
        floor_child = run([str(self.native_dir / "read_bench"), self.capture, str(PROTOCOLS), "--libpcap-only"],
                          self.cpu, json_result=False)
        rows.append(("libpcap loop (the floor)", n, self.floor[1], floor_child.wall, floor_child.peak, None))
        ours = None
        r = self.flow
        if r is None:
            rows.append(("process_file", n, None, None, None, "skipped: process_file is not built yet"))
        else:
            whole = r["aggregate_s"] is not None and r["features_s"] is not None
            # The process's wall time and peak go with the whole row when there is one.
            wall, peak = (None, None) if whole else (self.flow_child.wall, self.flow_child.peak)
            rows.append(("process_file alone", n, r["process_s"], wall, peak, None))
            if not whole:
                rows.append(("ours (whole row)", n, None, None, None,
                             "skipped: aggregate_all or compute_all_features_dicts is not built yet"))
            else:
                ours = r["parser_s"] + r["process_s"] + r["aggregate_s"] + r["features_s"]
                rows.append(("ours: process_file + aggregate_all + features", n, ours, self.flow_child.wall,
                             self.flow_child.peak, None))
        peers = {}
        for name, fn in (("tshark -q -z conv,tcp -z conv,udp", self.tshark),
                         ("nfstream (statistics, 1 meter)", self.nfstream),
                         ("dpkt 5-tuple flows in Python", self.dpkt_flows)):
            row = fn(n)
            rows.append((name, *row))
            peers[name.split()[0]] = row
        print(f"{'tool':<48} {'packets':>9} {'run s':>8} {'wall s':>7} {'pkt/s':>10} {'x libpcap':>9} {'peak MB':>8}")
        for name, packets, seconds, wall, peak, note in rows:
            if note:
                print(f"{name:<48} {note}")
                continue
            wall_txt = f"{wall:7.2f}" if wall is not None else f"{'':7}"
            peak_txt = mb(peak) if peak is not None else f"{'':8}"
            print(f"{name:<48} {packets:9d} {seconds:8.3f} {wall_txt} {rate(packets, seconds):10.0f} "
                  f"{self.ratio(packets, seconds):9.3f} {peak_txt}")
        print("run s: the work in the process (interpreter start and imports excluded; tshark: its wall time "
              "minus its start-up on an empty capture); wall s and peak MB: the whole process")
        if r is not None:
            self.built = {"ours": f"{r['flows']} flows of {r['packets_held']} packets "
                                  f"({r['filtered']} retransmissions dropped)", **self.built}
        if self.built:
            print("built: " + "; ".join(f"{tool} {what}" for tool, what in self.built.items()))
        if r is not None:
            print(f"libpcap loop / process_file: {rate(*self.floor) / rate(n, r['process_s']):.2f}x")
        if ours is not None:
            targets = {"tshark": TARGET_VS_TSHARK, "nfstream": TARGET_VS_NFSTREAM}
            for peer, (packets, seconds, _, _, note) in peers.items():
                if note:
                    continue
                x = rate(n, ours) / rate(packets, seconds)
                target = targets.get(peer)
                tail = f"   (target >= {target:g}x: {verdict(x >= target)})" if target else ""
                print(f"ours / {peer}: {x:.2f}x the packet rate{tail}")
        if r is not None:
            print(f"memory: ours holds every packet in its flow ({r['packets_held']} packets); its mapped capture "
                  f"({os.path.getsize(self.capture) / 1e6:.0f} MB, file pages) counts in its peak too")

    def tshark(self, n):
        tshark = shutil.which("tshark")
        if not tshark:
            return n, None, None, None, "skipped: tshark is not installed (Debian package tshark)"
        argv = [tshark, "-q", "-z", "conv,tcp", "-z", "conv,udp", "-r"]
        with tempfile.NamedTemporaryFile(suffix=".pcap") as empty:
            with open(self.capture, "rb") as f:
                empty.write(f.read(24))  # the file header alone
            empty.flush()
            startup = run([*argv, empty.name], self.cpu, json_result=False)
        child = run([*argv, self.capture], self.cpu, json_result=False)
        if child.returncode != 0:
            return n, None, None, None, f"failed: {child.stderr.strip()[:200]}"
        conversations = sum("<->" in line for line in child.stdout.splitlines())
        self.built["tshark"] = f"{conversations} TCP and UDP conversations"
        return n, max(child.wall - startup.wall, 1e-9), child.wall, child.peak, None

    def peer_python(self, script, n):
        if not self.peers_python or not os.path.exists(self.peers_python):
            return n, None, None, None, "skipped: no environment for the Python peers (make bench creates .venv-peers)"
        child = run([self.peers_python, str(BENCH / "peers" / script), self.capture], self.cpu)
        why = child.failure()
        if why:
            return n, None, None, None, why
        r = child.result
        self.built[script.split("_")[0]] = f"{r['flows']} flows of {r['packets_in_flows']} packets"
        return n, r["seconds"], child.wall, child.peak, None

    def nfstream(self, n):
        return self.peer_python("nfstream_flows.py", n)

    def dpkt_flows(self, n):
        return self.peer_python("dpkt_flows.py", n)

    # 4. python loops ------------------------------------------------------

    def python_loops(self):
        print()
        print("== Python packet loops")
        rows = [("NativePipeline (host-package packets)", self.py("py_bench.py", "--loop", "pipeline")),
                ("NativePcapReader + parse_packet_struct", self.py("py_bench.py", "--loop", "native"))]
        if self.peers_python and os.path.exists(self.peers_python):
            rows.append(("dpkt pcap.Reader + Ethernet/IP/TCP/UDP",
                         run([self.peers_python, str(BENCH / "py_bench.py"), self.capture, "--loop", "dpkt"],
                             self.cpu)))
        else:
            print("dpkt: skipped: no environment for the Python peers")
        print(f"{'loop':<48} {'packets':>9} {'seconds':>8} {'pkt/s':>11} {'x libpcap':>9}")
        rates = {}
        for name, child in rows:
            why = child.failure()
            if why:
                print(f"{name:<48} {why}")
                continue
            n, s = child.result["packets"], child.result["seconds"]
            rates[name.split()[0]] = rate(n, s)
            print(f"{name:<48} {n:9d} {s:8.2f} {rate(n, s):11.0f} {self.ratio(n, s):9.3f}")
        pipe = rates.get("NativePipeline")
        for other in ("NativePcapReader", "dpkt"):
            if pipe and rates.get(other):
                print(f"NativePipeline / {other}: {pipe / rates[other]:.2f}x")

    # 5. the rest ----------------------------------------------------------

    def quic_and_definitions(self):
        print()
        print("== QUIC client Initial decryption")
        child = run([str(self.native_dir / "quic_decrypt_bench")], self.cpu, json_result=False)
        print(child.stdout.rstrip() or child.stderr.rstrip())
        print()
        print("== loading the shipped definitions")
        child = run([sys.executable, str(BENCH / "load_definitions_bench.py")], self.cpu, json_result=False)
        print(child.stdout.rstrip() or child.stderr.rstrip())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--capture", help="an existing capture (default: generate one)")
    ap.add_argument("--packets", type=int, default=1_000_000)
    ap.add_argument("--cpu", type=int, help="the core every loop runs on (default: the idlest one)")
    ap.add_argument("--native-dir", default=str(ROOT / "build" / "bench" / "bench"))
    ap.add_argument("--peers-python", default=str(ROOT / ".venv-peers" / "bin" / "python"))
    args = ap.parse_args()
    if args.cpu is None:
        args.cpu = idlest_core(os.sched_getaffinity(0))
    with tempfile.TemporaryDirectory() as tmp:
        capture = args.capture
        if not capture:
            capture = pathlib.Path(tmp) / "bench.pcap"
            subprocess.run([sys.executable, str(BENCH / "make_capture.py"), str(capture),
                            "--packets", str(args.packets)], check=True)
        print(f"capture: {capture} ({os.path.getsize(capture) / 1e6:.0f} MB), every loop on core {args.cpu}")
        bench = Bench(args, capture)
        bench.native_loops()
        bench.whole_file_run()
        bench.side_by_side()
        bench.python_loops()
        bench.quic_and_definitions()


if __name__ == "__main__":
    main()
