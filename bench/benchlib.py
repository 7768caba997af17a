"""What the benchmark children share: finding the module, reporting a result.

Each child of bench/run_bench.py prints one JSON object as its last line of
standard output: its measurements, or {"skip": reason} when what it measures
is not there (an API not built yet, a peer not installed).
"""

import json
import os
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
PROTOCOLS = ROOT / "python" / "corvilan" / "protocols"


def import_native():
    """The module, from CORVILAN_MODULE_DIR (a development build) or installed."""
    if os.environ.get("CORVILAN_MODULE_DIR"):
        sys.path.insert(0, os.environ["CORVILAN_MODULE_DIR"])
    import _corvilan_native

    return _corvilan_native


def missing(native, *names):
    """The first of `names` (attributes of the module) that is not there."""
    for name in names:
        owner = native
        for part in name.split("."):
            owner = getattr(owner, part, None)
            if owner is None:
                return name
    return None


def report(**fields):
    print(json.dumps(fields), flush=True)


def skip(reason):
    report(skip=reason)
    sys.exit(0)


def rss_anon_bytes():
    """Anonymous resident memory of this process (RssAnon of /proc/self/status)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1]) * 1024
    return 0
