"""Builds small Ethernet/IPv4 captures of TCP and UDP conversations for the
aggregation tests, and rewrites the TCP payloads of real captures.

    from flowcap import Conversation, tcp_payloads, resegment
    conv = Conversation("10.0.0.1", 50000, "10.0.0.2", 143)
    conv.tcp(True, b"a1 STARTTLS\\r\\n")
    path.write_bytes(conv.pcap())

Checksums are left zero: the engine does not check them. Sequence numbers
advance with the bytes sent, so nothing reads as a retransmission.
"""

from __future__ import annotations

import ipaddress
import struct

from capwriter import LINKTYPE_ETHERNET, Record, parse_pcap, pcap

ETH_IPV4 = b"\x02\x00\x00\x00\x00\x02\x02\x00\x00\x00\x00\x01\x08\x00"


def ipv4(src: str, dst: str, proto: int, payload: bytes) -> bytes:
    header = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), 0, 0x4000, 64, proto, 0,
                         ipaddress.IPv4Address(src).packed, ipaddress.IPv4Address(dst).packed)
    return header + payload


class Conversation:
    """One client/server pair; each call adds one frame in capture order."""

    def __init__(self, client: str, client_port: int, server: str, server_port: int):
        self.ends = {True: (client, client_port), False: (server, server_port)}
        self.seq = {True: 1000, False: 5000}
        self.records: list[Record] = []

    def _frame(self, ip_payload: bytes, from_client: bool, proto: int) -> None:
        src, dst = self.ends[from_client][0], self.ends[not from_client][0]
        n = len(self.records)
        self.records.append(Record(1_700_000_000 + n // 1000, (n % 1000) * 1000,
                                   ETH_IPV4 + ipv4(src, dst, proto, ip_payload)))

    def tcp(self, from_client: bool, payload: bytes, flags: int = 0x18) -> None:
        sport, dport = self.ends[from_client][1], self.ends[not from_client][1]
        ack = self.seq[not from_client]
        seg = struct.pack(">HHIIBBHHH", sport, dport, self.seq[from_client], ack, 5 << 4, flags, 65535, 0, 0)
        self.seq[from_client] = (self.seq[from_client] + len(payload) + (1 if flags & 0x03 else 0)) & 0xFFFFFFFF
        self._frame(seg + payload, from_client, 6)

    def handshake(self) -> None:
        self.tcp(True, b"", 0x02)
        self.tcp(False, b"", 0x12)
        self.tcp(True, b"", 0x10)

    def udp(self, from_client: bool, payload: bytes) -> None:
        sport, dport = self.ends[from_client][1], self.ends[not from_client][1]
        self._frame(struct.pack(">HHHH", sport, dport, 8 + len(payload), 0) + payload, from_client, 17)

    def pcap(self) -> bytes:
        return pcap(self.records, LINKTYPE_ETHERNET)


def tcp_segments(data: bytes):
    """(client?, payload) of each TCP frame with payload of an Ethernet/IPv4
    capture, the client being the source of the first frame."""
    _, records = parse_pcap(data)
    out = []
    client = None
    for rec in records:
        frame = rec.data
        if len(frame) < 34 or frame[12:14] != b"\x08\x00" or frame[23] != 6:
            continue
        ihl = (frame[14] & 0x0F) * 4
        total = struct.unpack_from(">H", frame, 16)[0]
        tcp = 14 + ihl
        sport = struct.unpack_from(">H", frame, tcp)[0]
        src = frame[26:30]
        if client is None:
            client = (src, sport)
        off = (frame[tcp + 12] >> 4) * 4
        payload = frame[tcp + off:14 + total]
        if payload:
            out.append(((src, sport) == client, payload))
    return out


def tcp_streams(data: bytes):
    """The client's and the server's TCP bytes of a capture, joined."""
    segs = tcp_segments(data)
    return (b"".join(p for c, p in segs if c), b"".join(p for c, p in segs if not c))


def resegment(data: bytes, size: int, ends=("10.0.0.1", 50000, "10.0.0.2", 4433)) -> bytes:
    """The capture's TCP conversation again, every payload cut into pieces of
    at most `size` bytes, in the original order."""
    conv = Conversation(*ends)
    conv.handshake()
    for client, payload in tcp_segments(data):
        for i in range(0, len(payload), size):
            conv.tcp(client, payload[i:i + size])
    return conv.pcap()
