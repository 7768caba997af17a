"""Peer: dpkt building bidirectional 5-tuple flows in Python, with packet and
byte counts per direction and first and last times, as a user would write it.

    python bench/peers/dpkt_flows.py CAPTURE

Prints one JSON line: packets read, packets in flows, flows, seconds.
"""

import json
import sys
import time


def main():
    try:
        import dpkt
    except ImportError:
        print(json.dumps({"skip": "dpkt is not installed"}))
        return
    path = sys.argv[1]
    flows = {}
    n = in_flows = 0
    t0 = time.perf_counter()
    with open(path, "rb") as f:
        for ts, buf in dpkt.pcap.Reader(f):
            n += 1
            ip = dpkt.ethernet.Ethernet(buf).data
            if isinstance(ip, dpkt.ip.IP):
                src, dst, proto = ip.src, ip.dst, ip.p
            elif isinstance(ip, dpkt.ip6.IP6):
                src, dst, proto = ip.src, ip.dst, ip.nxt
            else:
                continue
            l4 = ip.data
            sport, dport = (l4.sport, l4.dport) if isinstance(l4, (dpkt.tcp.TCP, dpkt.udp.UDP)) else (0, 0)
            a, b = (src, sport), (dst, dport)
            key = (a, b, proto) if a <= b else (b, a, proto)
            flow = flows.get(key)
            if flow is None:
                # [up packets, up bytes, down packets, down bytes, first, last]
                flow = flows[key] = [0, 0, 0, 0, ts, ts, a]
            up = 0 if flow[6] == a else 2
            flow[up] += 1
            flow[up + 1] += len(buf)
            flow[5] = ts
            in_flows += 1
    seconds = time.perf_counter() - t0
    print(json.dumps({"packets": n, "packets_in_flows": in_flows, "flows": len(flows), "seconds": seconds}))


if __name__ == "__main__":
    main()
