"""tshark's TCP and UDP conversations of the real captures, and the frames it
marks as retransmissions, for the whole-file run's tests.

    python tests/tools/flow_fixtures.py [--captures DIR] [--out DIR]

Reads every .pcap/.pcapng under DIR (default ../shared/captures beside the
repository, public/ included) and writes OUT/conversations.json (default
tests/data/flows):

    {"tshark": version line,
     "captures": {relative path: [{"proto": "tcp"|"udp",
                                   "a": [address, port], "b": [address, port],
                                   "frames_ab": N, "bytes_ab": N,
                                   "frames_ba": N, "bytes_ba": N}, ...]}}

Frames per direction come from "-z conv,tcp" and "-z conv,udp" (A is the
left endpoint of tshark's table). Their byte columns are printed rounded
("3242 kB"), so exact bytes are the sum of frame.len over the frames of the
conversation's tcp.stream / udp.stream, checked here against the rounded
figures and against the conversation's frame counts.

Also writes OUT/retransmissions.json: for http-loss.pcap, the frames tshark
flags with tcp.analysis.retransmission (fast and spurious ones included) or
tcp.analysis.out_of_order (its name for a resend that follows the previous
segment sooner than its round-trip estimate), with each frame's stream,
source port, raw sequence number, segment length and flags.

Needs tshark (made with 4.0).
"""

import argparse
import json
import pathlib
import re
import subprocess
from collections import defaultdict

ROOT = pathlib.Path(__file__).resolve().parents[2]
CAPTURES = ROOT.parent / "shared" / "captures"
OUT = ROOT / "tests" / "data" / "flows"

CONV_LINE = re.compile(
    r"^(?P<a>\S+)\s+<->\s+(?P<b>\S+)\s+"
    r"(?P<f_ba>\d+)\s+(?P<b_ba>\d+)\s+(?P<u_ba>bytes|kB|MB)\s+"
    r"(?P<f_ab>\d+)\s+(?P<b_ab>\d+)\s+(?P<u_ab>bytes|kB|MB)\s+"
    r"(?P<f_t>\d+)\s+"
)
UNIT = {"bytes": 1, "kB": 1000, "MB": 1000 * 1000}


def tshark(*args):
    return subprocess.run(["tshark", *args], capture_output=True, text=True, check=True).stdout


def split_endpoint(text):
    # IPv6 addresses carry colons themselves: the port follows the last one.
    addr, _, port = text.rpartition(":")
    return addr, int(port)


def conversations(capture, proto):
    out = []
    for line in tshark("-r", str(capture), "-q", "-z", f"conv,{proto}").splitlines():
        m = CONV_LINE.match(line)
        if not m:
            continue
        out.append({
            "proto": proto,
            "a": list(split_endpoint(m["a"])),
            "b": list(split_endpoint(m["b"])),
            "frames_ab": int(m["f_ab"]),
            "frames_ba": int(m["f_ba"]),
            "_rounded_ab": (int(m["b_ab"]), m["u_ab"]),
            "_rounded_ba": (int(m["b_ba"]), m["u_ba"]),
        })
    return out


def stream_bytes(capture, proto):
    """(stream-less key of addresses and ports) -> [frames_ab, bytes_ab, ...]."""
    fields = ["ip.src", "ipv6.src", f"{proto}.srcport", "ip.dst", "ipv6.dst", f"{proto}.dstport", "frame.len"]
    # The conversation table counts a frame under its outer header and not
    # under the copy of a header quoted inside an ICMP error.
    shown = f"{proto} && !(icmp.type in {{3,4,5,11,12}}) && !(icmpv6.type < 128)"
    args = ["-r", str(capture), "-Y", shown, "-T", "fields", "-E", "occurrence=f"]
    for f in fields:
        args += ["-e", f]
    sums = defaultdict(lambda: [0, 0])
    for line in tshark(*args).splitlines():
        v = line.split("\t")
        if len(v) != len(fields) or not v[2]:
            continue
        src = (v[0] or v[1], int(v[2]))
        dst = (v[3] or v[4], int(v[5]))
        s = sums[(src, dst)]
        s[0] += 1
        s[1] += int(v[6])
    return sums


def rounded_ok(exact, rounded):
    value, unit = rounded
    return abs(exact / UNIT[unit] - value) <= 1


def conversation_fixture(capture):
    result = []
    for proto in ("tcp", "udp"):
        sums = stream_bytes(capture, proto)
        for c in conversations(capture, proto):
            a, b = tuple(c["a"]), tuple(c["b"])
            ab, ba = sums.get((a, b), [0, 0]), sums.get((b, a), [0, 0])
            if (ab[0], ba[0]) != (c["frames_ab"], c["frames_ba"]):
                raise SystemExit(f"{capture}: frame sums disagree with conv,{proto} for {a} <-> {b}")
            if not (rounded_ok(ab[1], c.pop("_rounded_ab")) and rounded_ok(ba[1], c.pop("_rounded_ba"))):
                raise SystemExit(f"{capture}: byte sums disagree with conv,{proto} for {a} <-> {b}")
            c["bytes_ab"], c["bytes_ba"] = ab[1], ba[1]
            result.append(c)
    return result


def retransmissions(capture):
    fields = ["frame.number", "tcp.stream", "tcp.srcport", "tcp.seq_raw", "tcp.len",
              "tcp.analysis.retransmission", "tcp.analysis.fast_retransmission",
              "tcp.analysis.spurious_retransmission", "tcp.analysis.out_of_order"]
    args = ["-r", str(capture), "-Y", "tcp.analysis.retransmission || tcp.analysis.out_of_order", "-T", "fields"]
    for f in fields:
        args += ["-e", f]
    out = []
    for line in tshark(*args).splitlines():
        v = line.split("\t")
        out.append({"frame": int(v[0]), "stream": int(v[1]), "sport": int(v[2]), "seq": int(v[3]),
                    "len": int(v[4]), "retransmission": bool(v[5]), "fast": bool(v[6]),
                    "spurious": bool(v[7]), "out_of_order": bool(v[8])})
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--captures", type=pathlib.Path, default=CAPTURES)
    ap.add_argument("--out", type=pathlib.Path, default=OUT)
    args = ap.parse_args()
    version = tshark("-v").splitlines()[0]
    captures = sorted(p for p in args.captures.rglob("*") if p.suffix in (".pcap", ".pcapng"))
    conv = {"tshark": version, "captures": {}}
    for cap in captures:
        conv["captures"][str(cap.relative_to(args.captures))] = conversation_fixture(cap)
    args.out.mkdir(parents=True, exist_ok=True)
    (args.out / "conversations.json").write_text(json.dumps(conv, indent=1) + "\n")
    retrans = {"tshark": version, "capture": "http-loss.pcap",
               "frames": retransmissions(args.captures / "http-loss.pcap")}
    (args.out / "retransmissions.json").write_text(json.dumps(retrans, indent=1) + "\n")


if __name__ == "__main__":
    main()
