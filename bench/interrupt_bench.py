"""How soon Ctrl-C ends each long call; run by bench/run_bench.py.

    python bench/interrupt_bench.py CAPTURE

A timer signal whose handler raises KeyboardInterrupt fires partway through
process_file, aggregate_all, compute_all_features_dicts and a NativePipeline
step whose filter keeps nothing; the figure is the time from the signal being
due to the exception reaching the caller. A call that ends before its signal
gives no figure. Prints one JSON line.
"""

import signal
import sys
import time

from benchlib import PROTOCOLS, import_native, missing, report, skip


def latency(call, delay):
    """Seconds from the signal being due to KeyboardInterrupt here; None when
    the call returned first."""
    due = [0.0]

    def handler(signum, frame):
        raise KeyboardInterrupt

    old = signal.signal(signal.SIGALRM, handler)
    try:
        due[0] = time.perf_counter() + delay
        signal.setitimer(signal.ITIMER_REAL, delay)
        try:
            call()
        except KeyboardInterrupt:
            return time.perf_counter() - due[0]
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
        return None
    finally:
        signal.signal(signal.SIGALRM, old)


def main():
    path = sys.argv[1]
    native = import_native()
    absent = missing(native, "process_file", "NativeFlowManager", "NativePipeline", "NativeFilter")
    if absent:
        skip(f"{absent} is not built yet")
    parser = native.NativeParser(str(PROTOCOLS))

    # Each delay is a fraction of what the call takes on the default capture.
    result = {}
    # The manager outlives the measurement: freeing its flows is not the call's.
    manager = native.NativeFlowManager()
    result["process_file"] = latency(lambda: native.process_file(path, parser, flow_manager=manager), 0.3)
    manager.clear()
    native.process_file(path, parser, flow_manager=manager)
    result["aggregate_all"] = latency(lambda: manager.aggregate_all(parser), 0.1)
    result["compute_all_features_dicts"] = latency(manager.compute_all_features_dicts, 0.1)
    del manager

    def walk():
        # The dictionary test decides this filter, so every record is dissected.
        with native.NativePipeline(path, parser, native.NativeFilter("tls and port 9")) as pipeline:
            for _ in pipeline:
                pass

    result["pipeline"] = latency(walk, 0.1)
    report(**result)


if __name__ == "__main__":
    main()
