"""Writes a large benchmark capture from the real captures in tests/data.

Each real capture is one template session. The generator replays sessions
over and over, each replay with its own addresses and ports, interleaving a
few sessions at a time, until the requested packet count is reached. The mix
is weighted towards bulk TCP (like real traffic) with TLS handshakes, DNS,
QUIC Initials, ICMP, ARP and DHCP in between.

    python bench/make_capture.py OUT.pcap [--packets 1000000]
"""

import argparse
import pathlib
import random
import struct
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
CAPTURES = ROOT / "tests" / "data" / "captures"

# (capture, weight): how often a session of it starts.
TEMPLATES = [
    ("http-loss-head.pcap", 3),
    ("tls13.pcap", 20),
    ("tls12.pcap", 15),
    ("dns.pcap", 20),
    ("quic.pcap", 15),
    ("icmp.pcap", 6),
    ("dhcp.pcap", 3),
    ("http6.pcap", 6),
]


def read_pcap(path):
    data = path.read_bytes()
    magic = struct.unpack_from("<I", data, 0)[0]
    if magic not in (0xA1B2C3D4, 0xA1B23C4D):
        raise SystemExit(f"{path}: only little-endian pcap templates are supported")
    linktype = struct.unpack_from("<I", data, 20)[0]
    if linktype != 1:
        raise SystemExit(f"{path}: Ethernet templates only")
    off, frames = 24, []
    while off + 16 <= len(data):
        _, _, incl, orig = struct.unpack_from("<IIII", data, off)
        frames.append((bytes(data[off + 16 : off + 16 + incl]), orig))
        off += 16 + incl
    return frames


# The templates' servers listen on test ports; in the benchmark they listen
# where real servers do, so port filters such as 'tcp and port 443' keep
# the share of traffic they would keep on a real link.
SERVER_PORTS = {4433: 443, 4434: 443, 4443: 443, 8080: 80, 8081: 80}


class Rewriter:
    """Maps each address and port of a template session to replay-specific ones."""

    def __init__(self, replay):
        self.replay = replay
        self.v4 = {}
        self.v6 = {}
        self.ports = {}

    def addr4(self, a):
        if a not in self.v4:
            n = len(self.v4)
            r = self.replay
            self.v4[a] = bytes([10 + n % 4, (r >> 16) & 0xFF, (r >> 8) & 0xFF, r & 0xFF])
        return self.v4[a]

    def addr6(self, a):
        if a not in self.v6:
            n = len(self.v6)
            self.v6[a] = a[:10] + struct.pack(">HI", n, self.replay)
        return self.v6[a]

    def port(self, p):
        if p in SERVER_PORTS:
            return SERVER_PORTS[p]
        if p < 1024:  # keep well-known ports so dissection routes the same way
            return p
        if p not in self.ports:
            self.ports[p] = 1024 + (self.replay * 7 + len(self.ports) * 13) % 64000
        return self.ports[p]


def rewrite(frame, rw):
    b = bytearray(frame)
    if len(b) < 14:
        return bytes(b)
    etype = struct.unpack_from(">H", b, 12)[0]
    l4 = None
    if etype == 0x0800 and len(b) >= 34:
        ihl = (b[14] & 0x0F) * 4
        b[26:30] = rw.addr4(bytes(b[26:30]))
        b[30:34] = rw.addr4(bytes(b[30:34]))
        proto = b[23]
        if proto in (6, 17):
            l4 = 14 + ihl
    elif etype == 0x86DD and len(b) >= 54:
        b[22:38] = rw.addr6(bytes(b[22:38]))
        b[38:54] = rw.addr6(bytes(b[38:54]))
        if b[20] in (6, 17):
            l4 = 54
    if l4 is not None and len(b) >= l4 + 4:
        sp, dp = struct.unpack_from(">HH", b, l4)
        struct.pack_into(">HH", b, l4, rw.port(sp), rw.port(dp))
    return bytes(b)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--packets", type=int, default=1_000_000)
    ap.add_argument("--seed", type=int, default=7)
    args = ap.parse_args()

    rng = random.Random(args.seed)
    templates = [(read_pcap(CAPTURES / name), w) for name, w in TEMPLATES]
    sessions, weights = zip(*templates)

    out = open(args.out, "wb")
    out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
    t_us = 1_700_000_000 * 1_000_000
    written, replay = 0, 0
    active = []  # [frames, position, rewriter]
    chunks = []
    while written < args.packets:
        while len(active) < 8:
            replay += 1
            frames = rng.choices(sessions, weights)[0]
            active.append([frames, 0, Rewriter(replay)])
        i = rng.randrange(len(active))
        frames, pos, rw = active[i]
        frame, orig = frames[pos]
        data = rewrite(frame, rw)
        t_us += rng.randint(1, 200)
        chunks.append(struct.pack("<IIII", t_us // 1_000_000, t_us % 1_000_000, len(data), orig))
        chunks.append(data)
        written += 1
        active[i][1] += 1
        if active[i][1] == len(frames):
            active.pop(i)
        if len(chunks) >= 20000:
            out.write(b"".join(chunks))
            chunks.clear()
    out.write(b"".join(chunks))
    out.close()
    print(f"wrote {written} packets in {replay} sessions to {args.out}", file=sys.stderr)


if __name__ == "__main__":
    main()
