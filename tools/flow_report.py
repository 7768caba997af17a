"""The main job: one whole-file run over a capture, reported for a reader.

    python tools/flow_report.py [CAPTURE] [--filter EXPR] [--rows N|all] [--packets]

Runs process_file over the capture (the bundled sample by default) with the
shipped protocol definitions, aggregates every flow's TLS, DNS and QUIC
metadata, and prints: the flow table (largest flows first, at most 50 rows
unless --rows says otherwise), the feature dictionary of the largest flow,
and the run's counters. --packets prints the packet listing first (the
packets the filter keeps). A capture that cannot be read or a filter that
does not compile prints the module's error on one line and exits 1.
"""

import argparse
import os
import pathlib
import signal
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
# A development build first, as the tests do (CORVILAN_MODULE_DIR).
if os.environ.get("CORVILAN_MODULE_DIR"):
    sys.path[:0] = [os.environ["CORVILAN_MODULE_DIR"], str(ROOT / "python")]

import _corvilan_native as native  # noqa: E402

import dissect_capture  # noqa: E402

DEFAULT_ROWS = 50
PROTOCOL_NAMES = {1: "ICMP", 6: "TCP", 17: "UDP", 58: "ICMPv6", 132: "SCTP"}
TCP_FIN, TCP_SYN, TCP_RST, TCP_ACK = 0x01, 0x02, 0x04, 0x10
# The statistics of one sequence, in the order of the statistics dictionary.
STAT_KEYS = ("mean", "std", "var", "min", "max", "range", "median", "sum", "up_mean", "up_std", "up_min",
             "up_max", "up_sum", "up_count", "down_mean", "down_std", "down_min", "down_max", "down_sum",
             "down_count", "count")
FEATURE_BLOCKS = ("packet_lengths", "ip_lengths", "trans_lengths", "app_lengths", "iats", "payload_bytes",
                  "tcp_flags", "tcp_window")
NAME_WIDTH = 60


def human_bytes(n):
    for unit in ("B", "kB", "MB", "GB"):
        if n < 1000 or unit == "GB":
            return f"{n} {unit}" if unit == "B" else f"{n:.1f} {unit}"
        n /= 1000
    return f"{n:.1f} TB"


def human_duration(s):
    if s < 1e-3:
        return f"{s * 1e6:.0f} us"
    if s < 1:
        return f"{s * 1e3:.1f} ms"
    if s < 120:
        return f"{s:.2f} s"
    return f"{s / 60:.1f} min"


def endpoint(ip, port, protocol):
    host = f"[{ip}]" if ":" in ip else ip
    return f"{host}:{port}" if protocol in (6, 17, 132) else host


def tcp_state(flow):
    """What the connection did, from the flags each side sent."""
    flags = flow.seq_tcp_flags
    # One length per packet, its sign the side (positive: the key's source);
    # one flags value per packet with a TCP header, so the two line up unless
    # a packet of the flow had none: then the sides are not known.
    lengths = flow.seq_packet_lengths
    sides = [n >= 0 for n in lengths] if len(lengths) == len(flags) else [None] * len(flags)
    syn = synack = False
    fins = []
    for up, f in zip(sides, flags):
        if f & TCP_RST:
            return "reset"
        if f & TCP_SYN:
            synack |= bool(f & TCP_ACK)
            syn |= not f & TCP_ACK
        if f & TCP_FIN:
            fins.append(up)
    if fins:
        both = len(set(fins)) == 2 if None not in fins else len(fins) >= 2
        return "closed" if both else "closing"
    if syn and synack:
        return "established"
    if syn:
        return "syn sent"
    return "midstream"


def server_name(block):
    """"name alpn a,b" of a TLS or QUIC block; empty when it has neither."""
    alpn = "alpn " + ",".join(block.alpn) if block.alpn else ""
    return " ".join(part for part in (block.sni, alpn) if part)


def names(info):
    """Server name and ALPN, DNS names, or QUIC server name of one flow."""
    parts = []
    if info.has_tls and server_name(info.tls):
        parts.append(server_name(info.tls))
    if info.has_quic and server_name(info.quic):
        parts.append(server_name(info.quic))
    if info.has_dns and info.dns.queries:
        parts.append("dns " + ",".join(info.dns.queries))
    text = "; ".join(parts)
    return text if len(text) <= NAME_WIDTH else text[: NAME_WIDTH - 3] + "..."


def table(header, rows, right):
    """Aligned columns; `right` holds the indexes of right-aligned columns.
    A last column aligned left is not padded."""
    widths = [max(len(str(r[i])) for r in [header, *rows]) for i in range(len(header))]
    lines = []
    for r in [header, *rows]:
        cells = []
        for i, cell in enumerate(r):
            cell = str(cell)
            if i in right:
                cells.append(cell.rjust(widths[i]))
            elif i == len(r) - 1:
                cells.append(cell)
            else:
                cells.append(cell.ljust(widths[i]))
        lines.append("  ".join(cells).rstrip())
    return lines


def largest_first(flows):
    """Indexes of `flows`, the most bytes first (then packets, then run order)."""
    return sorted(range(len(flows)), key=lambda i: (-flows[i].metrics.byte_count, -flows[i].metrics.packet_count, i))


def flow_rows(flows, infos, order):
    rows = []
    for rank, i in enumerate(order, 1):
        flow, info = flows[i], infos[i] if infos is not None else None
        undecodable = infos is not None and info is None
        key, m = flow.key, flow.metrics
        rows.append((
            rank,
            PROTOCOL_NAMES.get(key.protocol, str(key.protocol)),
            endpoint(key.src_ip, key.src_port, key.protocol),
            "<->",
            endpoint(key.dst_ip, key.dst_port, key.protocol),
            m.up_packet_count,
            m.down_packet_count,
            human_bytes(m.up_byte_count),
            human_bytes(m.down_byte_count),
            human_duration(max(flow.duration, 0.0)),
            m.retrans_count,
            tcp_state(flow) if key.protocol == 6 else "-",
            " ".join(info.ext_protocol) if info is not None else "-",
            names(info) if info is not None else "(names not UTF-8)" if undecodable else "",
        ))
    return rows


def aggregate(manager, flows, parser):
    """Each flow's aggregated information, in the order of `flows`; None when
    aggregation is not built. A text in a hostile capture that is not UTF-8
    fails the whole list: then flow by flow, the failing ones without."""
    if not hasattr(manager, "aggregate_all"):
        return None
    try:
        return manager.aggregate_all(parser)
    except UnicodeDecodeError:
        infos = []
        for flow in flows:
            try:
                infos.append(flow.aggregate_full(parser))
            except UnicodeDecodeError:
                infos.append(None)
        return infos


def print_flows(flows, infos, limit):
    order = largest_first(flows)
    shown = flow_rows(flows, infos, order if limit is None else order[:limit])
    header = ("#", "proto", "source", "", "destination", "pkts up", "pkts down", "bytes up", "bytes down",
              "duration", "retrans", "tcp state", "protocols", "names")
    print(f"flows ({len(flows)}, largest first{'' if len(shown) == len(flows) else f', first {len(shown)}'}):")
    for line in table(header, shown, right={0, 5, 6, 7, 8, 9, 10}):
        print("  " + line)
    if len(shown) < len(flows):
        print(f"  ... {len(flows) - len(shown)} more flows (ROWS=all lists every flow)")
    return order


def number(v):
    """Whole values in full (byte sums), others to six significant digits."""
    if isinstance(v, int) or (v == v and abs(v) < 1e15 and float(v).is_integer()):
        return str(int(v))
    return f"{v:.6g}"


def print_features(flow):
    key = flow.key
    print(f"features of the largest flow ({PROTOCOL_NAMES.get(key.protocol, key.protocol)} "
          f"{endpoint(key.src_ip, key.src_port, key.protocol)} <-> "
          f"{endpoint(key.dst_ip, key.dst_port, key.protocol)}):")
    features = flow.compute_features_dict()
    blocks = [b for b in FEATURE_BLOCKS if b in features]
    rows = []
    for stat in STAT_KEYS:
        row = [stat]
        for b in blocks:
            row.append(number(features[b][stat]))
        rows.append(row)
    for line in table(["", *blocks], rows, right=set(range(1, len(blocks) + 1))):
        print("  " + line)
    for name, value in features.items():
        if name not in FEATURE_BLOCKS:
            print(f"  {name:<20} {number(value)}")


def print_counters(stats, flows, seconds, table_full_at=None):
    """`table_full_at`: the manager's max_flows when its active flows reached
    it (later conversations then got no flow either), else None."""
    in_flows = sum(f.packet_count for f in flows)
    without = stats.packets_processed - stats.packets_filtered - in_flows
    why_without = "no IPv4 or IPv6 layer"
    if table_full_at is not None:
        why_without += f", or the flow table full (max_flows {table_full_at})"
    print("run counters:")
    rows = [
        ("packets processed", stats.packets_processed, ""),
        ("packets filtered", stats.packets_filtered, "by the filter, the TCP drop rules, as retransmissions"),
        ("packets in flows", in_flows, ""),
        ("packets without a flow", without, why_without),
        ("flows created", stats.flows_created, ""),
        ("errors", stats.errors, ""),
    ]
    for line in table(("", "", ""), rows, right={1})[1:]:
        print("  " + line)
    print(f"  run time                {seconds:.3f} s")


def parse_rows(text):
    if text == "all":
        return None
    try:
        n = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("a number of rows or 'all'") from None
    if n < 0:
        raise argparse.ArgumentTypeError("a number of rows or 'all'")
    return n


def main(argv=None):
    # Piped into head or less: stop quietly when the reader goes away.
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    ap = argparse.ArgumentParser(description="The whole-file run over a capture: flows, features, counters.")
    ap.add_argument("capture", nargs="?", default=str(dissect_capture.DEFAULT_CAPTURE))
    ap.add_argument("--filter", default="", help="a filter expression, e.g. 'tcp and port 443'")
    ap.add_argument("--rows", type=parse_rows, default=DEFAULT_ROWS, help="flow rows to print, or 'all'")
    ap.add_argument("--packets", action="store_true", help="print the packet listing first")
    args = ap.parse_args(argv)
    try:
        parser = native.NativeParser(str(dissect_capture.protocol_dir()))
    except (RuntimeError, OSError) as exc:
        print(f"error: {exc}", file=sys.stderr)
        return 1
    try:
        filt = native.NativeFilter(args.filter) if args.filter.strip() else None
    except (RuntimeError, ValueError, IndexError) as exc:
        print(f"error: filter '{args.filter}': {exc}", file=sys.stderr)
        return 1
    try:
        if args.packets:
            listed, _ = dissect_capture.list_packets(args.capture, parser, filt)
            print(f"{listed} packets listed")
            print()
        # The manager does not show its configuration: keep it to read max_flows.
        flow_config = native.NativeFlowManagerConfig()
        manager = native.NativeFlowManager(flow_config)
        start = time.perf_counter()
        stats = native.process_file(args.capture, parser, filt, native.ProcessConfig(), flow_manager=manager)
        seconds = time.perf_counter() - start
        flows = manager.get_all_flows()
        infos = aggregate(manager, flows, parser)
        table_full = manager.flow_count() >= flow_config.max_flows
    except (RuntimeError, OSError) as exc:
        print(f"error: {exc}", file=sys.stderr)
        return 1
    print(f"capture {args.capture}" + (f", filter '{args.filter}'" if filt is not None else ""))
    print()
    order = print_flows(flows, infos, args.rows)
    if flows and hasattr(flows[0], "compute_features_dict"):
        print()
        print_features(flows[order[0]])
    print()
    print_counters(stats, flows, seconds, flow_config.max_flows if table_full else None)
    return 0


if __name__ == "__main__":
    sys.exit(main())
