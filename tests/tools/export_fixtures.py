"""What tshark reports for every frame of the shared captures, for the packet
iterator's tests.

    python tests/tools/export_fixtures.py [capture ...] [--out DIR]

Writes DIR/<capture file name>.json (DIR defaults to tests/data/export) for
each capture given, or for every capture under ../shared/captures (the
public/ ones included), in the format of tshark_fixtures.py with a short field
list: the record's time and lengths, and the addresses and ports a flow tuple
is made of. Needs tshark (made with 4.0).
"""

import argparse
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import tshark_fixtures  # noqa: E402

ROOT = tshark_fixtures.ROOT
SHARED = ROOT / ".." / "shared" / "captures"
OUT = ROOT / "tests" / "data" / "export"

FIELDS = [
    "frame.number", "frame.time_epoch", "frame.len", "frame.cap_len", "frame.protocols",
    "vlan.id", "ip.src", "ip.dst", "ipv6.src", "ipv6.dst",
    "tcp.srcport", "tcp.dstport", "udp.srcport", "udp.dstport",
]


def shared_captures():
    return sorted(p for p in SHARED.rglob("*") if p.suffix in (".pcap", ".pcapng"))


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("captures", nargs="*", type=pathlib.Path)
    ap.add_argument("--out", type=pathlib.Path, default=OUT)
    args = ap.parse_args(argv)
    for capture in args.captures or shared_captures():
        n = tshark_fixtures.write_fixture(capture, args.out, FIELDS)
        print(f"{capture.name}: {n} frames", file=sys.stderr)


if __name__ == "__main__":
    main()
