"""What tshark reports for every frame of the shared captures, for the packet
iterator's tests (tests/python/test_pipeline.py).

    python tests/tools/export_fixtures.py

Writes tests/data/export/shared_captures.json.gz: for every capture under
../shared/captures (the public/ ones included), keyed by its path below that
directory, the capture's size and SHA-256 (so a test can tell that the entry
belongs to the file it reads) and one dict per frame in the format of
tshark_fixtures.py, with a short field list: the record's time and lengths,
and the addresses and ports a flow tuple is made of. Needs tshark (made
with 4.0).
"""

import gzip
import hashlib
import json
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import tshark_fixtures  # noqa: E402

ROOT = tshark_fixtures.ROOT
SHARED = ROOT / ".." / "shared" / "captures"
OUT = ROOT / "tests" / "data" / "export" / "shared_captures.json.gz"

FIELDS = [
    "frame.number", "frame.time_epoch", "frame.len", "frame.cap_len", "frame.protocols",
    "vlan.id", "ip.src", "ip.dst", "ipv6.src", "ipv6.dst",
    "tcp.srcport", "tcp.dstport", "udp.srcport", "udp.dstport",
]


def main():
    doc = {"tshark": tshark_fixtures.tshark_version(), "options": tshark_fixtures.OPTIONS, "captures": {}}
    for capture in sorted(p for p in SHARED.rglob("*") if p.suffix in (".pcap", ".pcapng")):
        data = capture.read_bytes()
        frames = tshark_fixtures.tshark_frames(capture, FIELDS)
        doc["captures"][str(capture.relative_to(SHARED))] = {
            "size": len(data), "sha256": hashlib.sha256(data).hexdigest(), "frames": frames}
        print(f"{capture.name}: {len(frames)} frames", file=sys.stderr)
    OUT.parent.mkdir(parents=True, exist_ok=True)
    # mtime 0: the same captures and tshark give the same bytes.
    OUT.write_bytes(gzip.compress(json.dumps(doc, sort_keys=True).encode(), compresslevel=9, mtime=0))


if __name__ == "__main__":
    main()
