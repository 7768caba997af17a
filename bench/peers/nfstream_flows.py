"""Peer: nfstream with statistical analysis and one meter process.

    python bench/peers/nfstream_flows.py CAPTURE

Prints one JSON line: packets in flows, flows, seconds (from the streamer's
construction to its last flow, the import excluded).
"""

import json
import sys
import time


def main():
    try:
        import nfstream
    except ImportError:
        print(json.dumps({"skip": "nfstream is not installed"}))
        return
    t0 = time.perf_counter()
    flows = packets = 0
    for flow in nfstream.NFStreamer(source=sys.argv[1], statistical_analysis=True, n_meters=1):
        flows += 1
        packets += flow.bidirectional_packets
    seconds = time.perf_counter() - t0
    print(json.dumps({"packets_in_flows": packets, "flows": flows, "seconds": seconds}))


if __name__ == "__main__":
    main()
