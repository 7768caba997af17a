"""Per-flow TLS, DNS and QUIC metadata of the real captures, as tshark sees them.

    python tests/tools/aggregation_fixtures.py [capture ...] [--out DIR]

Reads every capture in ../shared/captures (and its public/ folder) unless
captures are given, and writes DIR/<capture file name>.json (DIR defaults to
tests/data/aggregation):

    {"capture": relative name, "tshark": version line,
     "flows": [{"protocol": 6 or 17, "endpoints": [[ip, port], [ip, port]] (sorted),
                "tls": {...} or null, "quic": {...} or null, "dns": [{...} per DNS frame]}]}

TCP reassembly stays on (tshark's default), so a handshake message cut across
segments is decoded in the frame that completes it, and QUIC Initials are
decrypted by tshark itself. Per flow:

- tls: from the ClientHello the client's server name, ALPN list, cipher
  suites, supported groups and signature algorithms; from the ServerHello the
  chosen cipher suite; every certificate of every Certificate message in
  frame order, as hex DER.
- quic: server name, ALPN list and cipher suites of the client's ClientHello
  inside the Initial CRYPTO frames.
- dns: one entry per frame that carries DNS, in frame order: query names,
  response code, question/answer/authority/additional counts, flags (the
  test applies the aggregation rules to them).

Integers are decimal. Needs tshark (made with 4.0).
"""

import argparse
import json
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from tshark_fixtures import tshark_frames, tshark_version  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
SHARED = ROOT.parent / "shared" / "captures"
OUT = ROOT / "tests" / "data" / "aggregation"

FIELDS = [
    "frame.number", "ip.src", "ip.dst", "ipv6.src", "ipv6.dst", "ip.proto", "ipv6.nxt",
    "tcp.srcport", "tcp.dstport", "udp.srcport", "udp.dstport", "icmp.type", "icmpv6.type",
    "tls.handshake.type", "tls.handshake.extensions_server_name", "tls.handshake.extensions_alpn_str",
    "tls.handshake.ciphersuite", "tls.handshake.extensions_supported_group", "tls.handshake.sig_hash_alg",
    "tls.handshake.certificate", "quic.packet_length",
    "dns.qry.name", "dns.flags.rcode", "dns.count.queries", "dns.count.answers", "dns.count.auth_rr",
    "dns.count.add_rr", "dns.flags",
]


def num(text):
    return int(text, 0)


def flow_of(frame):
    """(protocol, sorted endpoints) of the frame's outer transport, or None."""
    src = (frame.get("ip.src") or frame.get("ipv6.src") or [None])[0]
    dst = (frame.get("ip.dst") or frame.get("ipv6.dst") or [None])[0]
    # An ICMP error quotes a datagram: its inner ports are not a flow.
    if src is None or "icmp.type" in frame or "icmpv6.type" in frame:
        return None
    for proto, name in ((6, "tcp"), (17, "udp")):
        if name + ".srcport" in frame:
            ends = sorted([[src, num(frame[name + ".srcport"][0])], [dst, num(frame[name + ".dstport"][0])]])
            return proto, ends
    return None


def hello_fields(frame):
    """The ClientHello values of a frame that holds one."""
    return {
        "sni": (frame.get("tls.handshake.extensions_server_name") or [""])[0],
        "alpn": frame.get("tls.handshake.extensions_alpn_str", []),
        "cipher_suites": [num(v) for v in frame.get("tls.handshake.ciphersuite", [])],
        "supported_groups": [num(v) for v in frame.get("tls.handshake.extensions_supported_group", [])],
        "signature_algorithms": [num(v) for v in frame.get("tls.handshake.sig_hash_alg", [])],
    }


def flows_of(capture):
    flows = {}
    for frame in tshark_frames(capture, FIELDS, options=[]):
        key = flow_of(frame)
        if key is None:
            continue
        proto, ends = key
        flow = flows.setdefault((proto, json.dumps(ends)), {"protocol": proto, "endpoints": ends,
                                                           "tls": None, "quic": None, "dns": []})
        types = [num(t) for t in frame.get("tls.handshake.type", [])]
        is_quic = "quic.packet_length" in frame
        if 1 in types:
            values = hello_fields(frame)
            if is_quic:
                if flow["quic"] is None:
                    flow["quic"] = {k: values[k] for k in ("sni", "alpn", "cipher_suites")}
            elif flow["tls"] is None:
                flow["tls"] = dict(values, cipher_suite=None, certificates=[])
        if not is_quic and flow["tls"] is not None:
            if 2 in types and flow["tls"]["cipher_suite"] is None:
                # The ServerHello names one suite; a frame holding a ClientHello
                # too would list the client's first.
                suites = frame.get("tls.handshake.ciphersuite", [])
                flow["tls"]["cipher_suite"] = num(suites[-1]) if suites else None
            flow["tls"]["certificates"] += [c.replace(":", "") for c in frame.get("tls.handshake.certificate", [])]
        if "dns.flags" in frame:
            flow["dns"].append({
                "queries": frame.get("dns.qry.name", []),
                "response_code": num(frame.get("dns.flags.rcode", ["0"])[0]),
                "question_count": num(frame["dns.count.queries"][0]),
                "answer_count": num(frame["dns.count.answers"][0]),
                "authority_count": num(frame["dns.count.auth_rr"][0]),
                "additional_count": num(frame["dns.count.add_rr"][0]),
                "flags": num(frame["dns.flags"][0]),
            })
    return [f for f in flows.values() if f["tls"] or f["quic"] or f["dns"]]


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("captures", nargs="*", type=pathlib.Path)
    ap.add_argument("--out", type=pathlib.Path, default=OUT)
    args = ap.parse_args(argv)
    captures = args.captures or sorted(
        p for p in list(SHARED.iterdir()) + list((SHARED / "public").iterdir()) if p.suffix in (".pcap", ".pcapng"))
    args.out.mkdir(parents=True, exist_ok=True)
    version = tshark_version()
    for capture in captures:
        name = capture.relative_to(SHARED).as_posix() if capture.is_relative_to(SHARED) else capture.name
        flows = flows_of(capture)
        doc = {"capture": name, "tshark": version, "flows": flows}
        (args.out / (capture.name + ".json")).write_text(json.dumps(doc, indent=1, sort_keys=True) + "\n")
        print(f"{name}: {len(flows)} flows with metadata")


if __name__ == "__main__":
    main()
