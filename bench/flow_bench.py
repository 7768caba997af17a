"""Our whole-file row: process_file, then aggregate_all, then
compute_all_features_dicts over the flows it built; run by bench/run_bench.py.

    python bench/flow_bench.py CAPTURE

Prints one JSON line: the time of each phase, the run's counters, and the
memory the run kept: anonymous resident memory after process_file minus
before it, with the payload and frame-copy bytes its packets hold, so the
driver can give the per-packet overhead beyond those bytes.
"""

import sys
import time

from benchlib import PROTOCOLS, import_native, missing, report, rss_anon_bytes, skip


def held_bytes(manager):
    """(packets, payload bytes, UDP frame-copy bytes) the manager's flows hold.

    The frame copies are not visible from Python; every UDP packet keeps one
    of its whole frame, and in the generated capture a frame's captured
    length equals its wire length, so a UDP flow's wire lengths are its copies.
    """
    packets = payload = frames = 0
    for flow in manager.get_all_flows():
        packets += flow.packet_count
        payload += sum(abs(n) for n in flow.seq_payload_bytes)
        if flow.key.protocol == 17:
            frames += sum(abs(n) for n in flow.seq_packet_lengths)
    return packets, payload, frames


def main():
    path = sys.argv[1]
    native = import_native()
    absent = missing(native, "process_file", "ProcessConfig", "NativeFlowManager")
    if absent:
        skip(f"{absent} is not built yet")

    t = time.perf_counter()
    parser = native.NativeParser(str(PROTOCOLS))
    parser_s = time.perf_counter() - t
    manager = native.NativeFlowManager()
    config = native.ProcessConfig()

    before = rss_anon_bytes()
    t = time.perf_counter()
    stats = native.process_file(path, parser, None, config, flow_manager=manager)
    process_s = time.perf_counter() - t
    after = rss_anon_bytes()

    aggregate_s = features_s = None
    if hasattr(manager, "aggregate_all"):
        t = time.perf_counter()
        infos = manager.aggregate_all(parser)
        aggregate_s = time.perf_counter() - t
        del infos
    if hasattr(manager, "compute_all_features_dicts"):
        t = time.perf_counter()
        dicts = manager.compute_all_features_dicts()
        features_s = time.perf_counter() - t
        del dicts

    packets_held, payload, frames = held_bytes(manager)
    report(packets=stats.packets_processed, filtered=stats.packets_filtered, flows=stats.flows_created,
           parser_s=parser_s, process_s=process_s, aggregate_s=aggregate_s, features_s=features_s,
           rss_anon_delta=after - before, packets_held=packets_held, payload_bytes=payload,
           frame_copy_bytes=frames)


if __name__ == "__main__":
    main()
