"""Time to load the shipped protocol directory into a NativeParser.

    CORVILAN_MODULE_DIR=build/dev python bench/load_definitions_bench.py [LOADS] [--json]

Each load constructs a parser on python/corvilan/protocols (the YAML files
read, parsed and their expressions compiled); prints the median and the
fastest load (--json: as one JSON line, for bench/run_bench.py). A few
milliseconds are expected.
"""

import json
import os
import pathlib
import statistics
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
if os.environ.get("CORVILAN_MODULE_DIR"):
    sys.path.insert(0, os.environ["CORVILAN_MODULE_DIR"])

import _corvilan_native as native  # noqa: E402

PROTOCOLS = ROOT / "python" / "corvilan" / "protocols"


def main():
    args = [a for a in sys.argv[1:] if a != "--json"]
    rounds = int(args[0]) if args else 50
    files = sorted(p.name for p in PROTOCOLS.iterdir() if p.suffix in (".yaml", ".yml"))
    native.NativeParser(str(PROTOCOLS))  # warm the file cache
    times = []
    for _ in range(rounds):
        start = time.perf_counter_ns()
        native.NativeParser(str(PROTOCOLS))
        times.append(time.perf_counter_ns() - start)
    if "--json" in sys.argv[1:]:
        print(json.dumps({"files": len(files), "loads": rounds, "median_ms": statistics.median(times) / 1e6,
                          "fastest_ms": min(times) / 1e6}))
        return
    print(f"{len(files)} definition files, {rounds} loads: median {statistics.median(times) / 1e6:.2f} ms, "
          f"fastest {min(times) / 1e6:.2f} ms")


if __name__ == "__main__":
    main()
