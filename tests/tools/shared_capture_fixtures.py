"""tshark's values of the whole shared captures that are too large to copy
into tests/data/captures, for tests/python/test_engine_captures.py.

    python tests/tools/shared_capture_fixtures.py [capture ...]

Writes tests/data/expected_shared/<capture file name>.json.gz for each shared
capture named (default: http-loss.pcap from ../shared/captures beside the
clone): the document of tshark_fixtures.py (same fields and options), plus
the capture's size and SHA-256 so a test can tell that the fixture belongs to
the file it reads. Needs tshark (made with 4.0).
"""

import gzip
import hashlib
import json
import pathlib
import sys

import tshark_fixtures

ROOT = pathlib.Path(__file__).resolve().parents[2]
SHARED = ROOT / ".." / "shared" / "captures"
OUT = ROOT / "tests" / "data" / "expected_shared"
DEFAULT = ["http-loss.pcap"]


def write(capture):
    data = capture.read_bytes()
    doc = {
        "capture": capture.name,
        "size": len(data),
        "sha256": hashlib.sha256(data).hexdigest(),
        "link_type": tshark_fixtures.capture_link_type(capture),
        "tshark": tshark_fixtures.tshark_version(),
        "options": tshark_fixtures.OPTIONS,
        "frames": tshark_fixtures.tshark_frames(capture),
    }
    OUT.mkdir(parents=True, exist_ok=True)
    text = json.dumps(doc, sort_keys=True).encode()
    # mtime 0: the same capture and tshark give the same bytes.
    (OUT / (capture.name + ".json.gz")).write_bytes(gzip.compress(text, compresslevel=9, mtime=0))
    return len(doc["frames"])


def main(argv=None):
    names = (argv if argv is not None else sys.argv[1:]) or DEFAULT
    for name in names:
        capture = pathlib.Path(name) if "/" in name else SHARED / name
        print(f"{capture.name}: {write(capture)} frames", file=sys.stderr)


if __name__ == "__main__":
    main()
