"""Regenerates tests/data/filter/tcpdump_verdicts.json: for every frame of the
real captures (../shared/captures beside the repository, public/ included),
whether tcpdump's BPF keeps it, for the filters whose meaning BPF shares with
the filter language.

    .venv/bin/python tests/tools/tcpdump_filter_fixtures.py

tcpdump writes the frames a filter keeps; each capture is first rewritten by
tcpdump without a filter, and the kept frames are found in it in order (a
filter decides on the bytes alone, so equal frames get equal verdicts).
Captures tcpdump cannot filter (NFLOG) are left out.
"""

import json
import pathlib
import struct
import subprocess
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
CAPTURES = ROOT.parent / "shared" / "captures"
OUT = ROOT / "tests" / "data" / "filter" / "tcpdump_verdicts.json"

# Filter language -> BPF. 'host' of BPF also reads ARP, so hosts are written
# with their IP family.
FILTERS = {
    "ip": "ip",
    "ipv6": "ip6",
    "tcp": "tcp",
    "udp": "udp",
    "icmp": "icmp",
    "icmpv6": "icmp6",
    "arp": "arp",
    "host 127.0.0.1": "ip host 127.0.0.1",
    "host 10.77.0.1": "ip host 10.77.0.1",
    "host ::1": "ip6 host ::1",
    "host fe80::a896:52ff:fec0:6646": "ip6 host fe80::a896:52ff:fec0:6646",
    "src 127.0.0.1": "ip src host 127.0.0.1",
    "dst ::1": "ip6 dst host ::1",
    "port 53": "port 53",
    "port 443": "port 443",
    "port 8080": "port 8080",
    "src port 443": "src port 443",
    "dst port 80": "dst port 80",
    "dst port 67": "dst port 67",
    "port 4789": "port 4789",
    "tcp and port 443": "tcp and port 443",
    "not tcp": "not tcp",
    "udp or arp": "udp or arp",
    "not (tcp or udp)": "not (tcp or udp)",
    "ip and not port 53": "ip and not port 53",
    "ipv6 and udp and not port 547": "ip6 and udp and not port 547",
}


def read_pcap(path: pathlib.Path) -> list:
    """Frame bytes of a classic pcap file, in order."""
    data = path.read_bytes()
    magic = data[:4]
    if magic in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1"):
        order = "<"
    elif magic in (b"\xa1\xb2\xc3\xd4", b"\xa1\xb2\x3c\x4d"):
        order = ">"
    else:
        raise ValueError(f"{path}: not a classic pcap file")
    frames, pos = [], 24
    while pos + 16 <= len(data):
        _, _, caplen, _ = struct.unpack(order + "IIII", data[pos:pos + 16])
        frames.append(data[pos + 16:pos + 16 + caplen])
        pos += 16 + caplen
    return frames


def tcpdump_write(src: pathlib.Path, dst: pathlib.Path, bpf: str = "") -> bool:
    """False when tcpdump finds that the filter can keep no frame of src."""
    args = ["tcpdump", "-r", str(src), "-w", str(dst)]
    if bpf:
        args.append(bpf)
    done = subprocess.run(args, capture_output=True, text=True)
    if done.returncode != 0 and "expression rejects all packets" in done.stderr:
        return False
    if done.returncode != 0:
        raise RuntimeError(f"tcpdump {bpf!r} on {src}: {done.stderr.strip()}")
    return True


def verdicts(frames: list, kept: list) -> str:
    out, k = [], 0
    for frame in frames:
        if k < len(kept) and kept[k] == frame:
            out.append("1")
            k += 1
        else:
            out.append("0")
    if k != len(kept):
        raise RuntimeError("a kept frame was not found in the capture")
    return "".join(out)


def link_type(path: pathlib.Path) -> int:
    header = path.read_bytes()[:24]
    order = "<" if header[:4] in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1") else ">"
    return struct.unpack(order + "I", header[20:24])[0]


def main() -> None:
    version = subprocess.run(["tcpdump", "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    paths = sorted(p for p in CAPTURES.rglob("*") if p.suffix in (".pcap", ".pcapng"))
    result = {"tool": version, "filters": FILTERS, "captures": {}}
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        for path in paths:
            name = str(path.relative_to(CAPTURES))
            whole = tmp / "whole.pcap"
            tcpdump_write(path, whole)
            if link_type(whole) == 239:
                continue  # "NFLOG link-layer type filtering not implemented"
            frames = read_pcap(whole)
            entry = {"frames": len(frames), "verdicts": {}}
            for text, bpf in FILTERS.items():
                kept = tmp / "kept.pcap"
                kept_frames = read_pcap(kept) if tcpdump_write(whole, kept, bpf) else []
                entry["verdicts"][text] = verdicts(frames, kept_frames)
            result["captures"][name] = entry
    OUT.parent.mkdir(parents=True, exist_ok=True)
    OUT.write_text(json.dumps(result, indent=1) + "\n")
    print(f"wrote {OUT} ({len(result['captures'])} captures)")


if __name__ == "__main__":
    main()
