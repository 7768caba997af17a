"""Packets per second of one Python loop over a capture; run by
bench/run_bench.py, one loop per process:

    python bench/py_bench.py CAPTURE --loop LOOP

    pipeline  NativePipeline: host-package packets, one per record
    native    NativePcapReader + parse_packet_struct
    dpkt      dpkt's pcap.Reader with Ethernet, IP and TCP/UDP parsing
              (run with the peers' Python, where dpkt is installed)

Prints one JSON line: packets and seconds.
"""

import argparse
import time

from benchlib import PROTOCOLS, import_native, missing, report, skip


def run_pipeline(path):
    native = import_native()
    absent = missing(native, "NativePipeline")
    if absent:
        skip(f"{absent} is not built yet")
    parser = native.NativeParser(str(PROTOCOLS))
    n = 0
    t0 = time.perf_counter()
    with native.NativePipeline(path, parser) as packets:
        for _ in packets:
            n += 1
    return n, time.perf_counter() - t0


def run_native(path):
    native = import_native()
    parser = native.NativeParser(str(PROTOCOLS))
    n = 0
    t0 = time.perf_counter()
    with native.NativePcapReader(path) as reader:
        for _, data, _, _, link_type in reader:
            parser.parse_packet_struct(data, link_type)
            n += 1
    return n, time.perf_counter() - t0


def run_dpkt(path):
    try:
        import dpkt
    except ImportError:
        skip("dpkt is not installed")
    n = 0
    t0 = time.perf_counter()
    with open(path, "rb") as f:
        for _, buf in dpkt.pcap.Reader(f):
            eth = dpkt.ethernet.Ethernet(buf)
            ip = eth.data
            if isinstance(ip, (dpkt.ip.IP, dpkt.ip6.IP6)):
                l4 = ip.data
                if isinstance(l4, (dpkt.tcp.TCP, dpkt.udp.UDP)):
                    _ = (l4.sport, l4.dport)
            n += 1
    return n, time.perf_counter() - t0


LOOPS = {"pipeline": run_pipeline, "native": run_native, "dpkt": run_dpkt}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("capture")
    ap.add_argument("--loop", choices=sorted(LOOPS), required=True)
    args = ap.parse_args()
    n, seconds = LOOPS[args.loop](args.capture)
    report(packets=n, seconds=seconds)


if __name__ == "__main__":
    main()
