"""Dissects a capture file and prints one line per packet and a summary.

    python tools/dissect_capture.py [CAPTURE]

Uses only the module's public API: NativePcapReader, NativeParser on the
shipped protocol definitions, and parse_packet_struct. tools/flow_report.py
(behind `make run`) prints the same listing with PACKETS=1.
"""

import collections
import datetime
import os
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
DEFAULT_CAPTURE = ROOT / "data" / "sample.pcap"
# A development build first, as the tests do (CORVILAN_MODULE_DIR).
if os.environ.get("CORVILAN_MODULE_DIR"):
    sys.path[:0] = [os.environ["CORVILAN_MODULE_DIR"], str(ROOT / "python")]

import _corvilan_native as native  # noqa: E402

LINK_NAMES = {0: "null", 1: "ether", 101: "raw", 108: "loop", 113: "sll", 228: "ipv4",
              229: "ipv6", 239: "nflog", 276: "sll2"}


def protocol_dir():
    import corvilan

    return pathlib.Path(corvilan.__file__).resolve().parent / "protocols"


def label(pkt):
    """The most specific protocol a packet carries."""
    for name, present in (("QUIC", pkt.quic is not None), ("TLS", pkt.tls is not None),
                          ("DNS", pkt.dns is not None), ("TCP", pkt.tcp is not None),
                          ("UDP", pkt.udp is not None), ("ICMPv6", pkt.icmp6 is not None),
                          ("ICMP", pkt.icmp is not None), ("ARP", pkt.arp is not None),
                          ("IPv6", pkt.ip6 is not None), ("IPv4", pkt.ip is not None),
                          ("Ethernet", pkt.eth is not None)):
        if present:
            return name
    return "other"


def refine(proto, pkt):
    # DHCP blocks are not exposed on the packet object; their ports say it.
    if proto == "UDP":
        ports = {pkt.udp.sport, pkt.udp.dport}
        if ports & {67, 68}:
            return "DHCP"
        if ports & {546, 547}:
            return "DHCPv6"
    return proto


def describe(pkt):
    src = dst = ""
    if pkt.ip is not None:
        src, dst = pkt.ip.src, pkt.ip.dst
    elif pkt.ip6 is not None:
        src, dst = pkt.ip6.src, pkt.ip6.dst
    elif pkt.arp is not None:
        src, dst = pkt.arp.sender_ip, pkt.arp.target_ip
    elif pkt.eth is not None:
        src, dst = pkt.eth.src, pkt.eth.dst
    transport = pkt.tcp if pkt.tcp is not None else pkt.udp
    if transport is not None:
        fmt = "[{}]:{}" if ":" in src else "{}:{}"
        src, dst = fmt.format(src, transport.sport), fmt.format(dst, transport.dport)
    info = ""
    if pkt.dns is not None and pkt.dns.queries:
        info = ("response " if pkt.dns.is_response else "query ") + ",".join(pkt.dns.queries)
    elif pkt.tls is not None and pkt.tls.sni:
        info = "sni " + pkt.tls.sni
    elif pkt.quic is not None and pkt.quic.sni:
        info = "sni " + pkt.quic.sni
    elif pkt.quic is not None:
        info = pkt.quic.packet_type_str
    elif pkt.arp is not None:
        info = "request" if pkt.arp.opcode == 1 else "reply" if pkt.arp.opcode == 2 else ""
    return src, dst, info


def keeps(filt, parser, data, link_type):
    """The filter's verdict on one frame: its raw test when it can decide
    there, else its test on the frame's layer dictionary."""
    if filt is None:
        return True
    if filt.can_match_raw():
        return filt.matches_raw(data, link_type)
    return filt.matches(parser.parse_packet(data, link_type))


def list_packets(path, parser, filt=None, out=sys.stdout):
    """Prints one line per packet the filter keeps; returns (listed, counts per protocol)."""
    counts = collections.Counter()
    total = 0
    with native.NativePcapReader(path) as reader:
        for ts, data, caplen, wirelen, link_type in reader:
            if not keeps(filt, parser, data, link_type):
                continue
            pkt = parser.parse_packet_struct(data, link_type)
            total += 1
            proto = refine(label(pkt), pkt)
            counts[proto] += 1
            src, dst, info = describe(pkt)
            when = datetime.datetime.fromtimestamp(ts, datetime.timezone.utc)
            arrow = f"{src} -> {dst}" if src or dst else ""
            print(f"{total:6d} {when:%H:%M:%S.%f} {LINK_NAMES.get(link_type, link_type):>5} "
                  f"{proto:<8} {arrow:<52} {wirelen:5d} {info}".rstrip(), file=out)
    return total, counts


def main(argv):
    path = argv[1] if len(argv) > 1 and argv[1] else str(DEFAULT_CAPTURE)
    try:
        parser = native.NativeParser(str(protocol_dir()))
        total, counts = list_packets(path, parser)
    except (RuntimeError, OSError) as exc:
        print(f"error: {exc}", file=sys.stderr)
        return 1
    print()
    print(f"{total} packets in {path}")
    for proto, n in counts.most_common():
        print(f"  {proto:<8} {n:6d}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
