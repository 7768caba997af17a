"""Aggregation on captures written here: the real TLS handshakes cut into
small segments, behind a STARTTLS exchange, or caught mid-stream, and QUIC
client Initials sealed with `cryptography` whose ClientHello spans two
packets, the second sent again under the server's connection ID."""

import hashlib
import hmac
import json

import pytest
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

import _corvilan_native as native
from conftest import DATA, ROOT
from flowcap import Conversation, resegment, tcp_segments
from test_quic_crypto import SALT_V1, encode_varint, expand_label

SHARED = ROOT.parent / "shared" / "captures"
PROTOCOLS = str(ROOT / "python" / "corvilan" / "protocols")


@pytest.fixture(scope="module")
def parser():
    return native.NativeParser(PROTOCOLS)


def only_flow(parser, path):
    manager = native.NativeFlowManager()
    native.process_file(str(path), parser, None, native.ProcessConfig(), manager)
    flows = manager.get_all_flows()
    assert len(flows) == 1
    return flows[0], manager.aggregate_all(parser)[0]


def tls_summary(info):
    t = info.tls
    return (info.has_tls, info.tls_reassembled, t.sni, t.alpn, t.cipher_suites, t.cipher_suite,
            t.supported_groups, t.signature_algorithms, t.version, t.handshake_type, [c.hex() for c in t.certificates])


def tshark_tls(name):
    return json.loads((DATA / "aggregation" / (name + ".json")).read_text())["flows"][0]["tls"]


@pytest.mark.parametrize("name", ["tls12.pcap", "tls13.pcap"])
@pytest.mark.parametrize("size", [1, 4, 7, 100, 1000])
def test_records_split_over_segments_give_the_same_result(parser, tmp_path, name, size):
    original = (SHARED / name).read_bytes()
    # Port 443: pieces under 5 bytes carry no per-packet TLS flag, so only the
    # port calls for reassembly.
    ends = ("10.0.0.1", 50000, "10.0.0.2", 443)
    cap = tmp_path / "split.pcap"
    cap.write_bytes(resegment(original, size, ends))
    whole = tmp_path / "whole.pcap"
    whole.write_bytes(resegment(original, 1 << 20, ends))
    _, split_info = only_flow(parser, cap)
    _, whole_info = only_flow(parser, whole)
    assert tls_summary(split_info) == tls_summary(whole_info)
    w = tshark_tls(name)
    assert (split_info.tls.sni, split_info.tls.alpn, split_info.tls.cipher_suite) == (
        w["sni"], w["alpn"], w["cipher_suite"])
    assert [c.hex() for c in split_info.tls.certificates] == w["certificates"]


def test_starttls_exchange_before_the_handshake(parser, tmp_path):
    conv = Conversation("10.0.0.1", 50000, "10.0.0.2", 143)
    conv.handshake()
    conv.tcp(False, b"* OK IMAP4rev1 ready\r\n")
    conv.tcp(True, b"a1 CAPABILITY\r\n")
    conv.tcp(False, b"* CAPABILITY IMAP4rev1 STARTTLS\r\na1 OK done\r\n")
    conv.tcp(True, b"a2 STARTTLS\r\n")
    conv.tcp(False, b"a2 OK Begin TLS negotiation now\r\n")
    # The TLS 1.2 handshake, the server's flight (its chain) in 300-byte pieces.
    for client, payload in tcp_segments((SHARED / "tls12.pcap").read_bytes()):
        step = len(payload) if client else 300
        for i in range(0, len(payload), step):
            conv.tcp(client, payload[i:i + step])
    cap = tmp_path / "starttls.pcap"
    cap.write_bytes(conv.pcap())
    _, info = only_flow(parser, cap)
    w = tshark_tls("tls12.pcap")
    assert info.tls_reassembled
    assert (info.tls.sni, info.tls.alpn, info.tls.cipher_suites, info.tls.cipher_suite) == (
        w["sni"], w["alpn"], w["cipher_suites"], w["cipher_suite"])
    assert [c.hex() for c in info.tls.certificates] == w["certificates"]
    assert info.ext_protocol == ["IPv4", "TCP", "TLS", "HTTPS"]


def test_mid_stream_start_is_not_read_as_records(parser, tmp_path):
    # Only the server's side, from the middle of its first flight: the pieces
    # that start inside a record are dropped, the NewSessionTicket segment
    # after them is read.
    conv = Conversation("10.0.0.2", 4434, "10.0.0.1", 44770)
    server = [p for client, p in tcp_segments((SHARED / "tls12.pcap").read_bytes()) if not client]
    flight = server[0]
    for i in range(300, len(flight), 300):
        conv.tcp(True, flight[i:i + 300])
    for payload in server[1:]:
        conv.tcp(True, payload)
    cap = tmp_path / "midstream.pcap"
    cap.write_bytes(conv.pcap())
    _, info = only_flow(parser, cap)
    assert info.tls_reassembled
    assert info.tls.handshake_type == 4  # NewSessionTicket, the first whole record
    assert info.tls.certificates == [] and info.tls.sni == "" and info.tls.cipher_suite == -1


def test_plaintext_flow_on_a_tls_port_keeps_its_packet_values(parser, tmp_path):
    conv = Conversation("10.0.0.1", 50000, "10.0.0.2", 443)
    conv.handshake()
    conv.tcp(True, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    conv.tcp(False, b"HTTP/1.1 400 Bad Request\r\n\r\n")
    cap = tmp_path / "plain.pcap"
    cap.write_bytes(conv.pcap())
    _, info = only_flow(parser, cap)
    assert not info.has_tls and not info.tls_reassembled
    assert info.ext_protocol == ["IPv4", "TCP"]


# --- QUIC: a ClientHello over two Initials ---------------------------------

def seal_client_initial(crypto_frames, dcid, scid, key_dcid, token=b"", pn=0):
    """A v1 client Initial whose header carries `dcid` but whose keys come
    from `key_dcid` (RFC 9001 section 5), padded to 1200 bytes."""
    prk = hmac.new(SALT_V1, key_dcid, hashlib.sha256).digest()
    secret = expand_label(prk, b"client in", 32)
    key, iv, hp = (expand_label(secret, b"quic key", 16), expand_label(secret, b"quic iv", 12),
                   expand_label(secret, b"quic hp", 16))
    head_len = 1 + 4 + 1 + len(dcid) + 1 + len(scid) + len(encode_varint(len(token))) + len(token) + 2 + 2
    plaintext = crypto_frames + b"\0" * max(0, 1200 - head_len - 16 - len(crypto_frames))
    length = 2 + len(plaintext) + 16
    header = (bytes([0xC1]) + (1).to_bytes(4, "big") + bytes([len(dcid)]) + dcid + bytes([len(scid)]) + scid
              + encode_varint(len(token)) + token + encode_varint(length, 2))
    pn_bytes = pn.to_bytes(2, "big")
    nonce = bytes(a ^ b for a, b in zip(iv, pn.to_bytes(12, "big")))
    sealed = AESGCM(key).encrypt(nonce, plaintext, header + pn_bytes)
    enc = Cipher(algorithms.AES(hp), modes.ECB()).encryptor()
    mask = enc.update(sealed[2:18]) + enc.finalize()
    out = bytearray(header + pn_bytes + sealed)
    out[0] ^= mask[0] & 0x0F
    out[len(header)] ^= mask[1]
    out[len(header) + 1] ^= mask[2]
    return bytes(out)


def crypto(offset, data):
    return b"\x06" + encode_varint(offset) + encode_varint(len(data)) + data


def client_hello(sni):
    """A TLS 1.3 ClientHello whose padding extension pushes the server name
    and ALPN past its first 600 bytes."""
    name = sni.encode()
    exts = (b"\x00\x15" + (900).to_bytes(2, "big") + b"\0" * 900
            + b"\x00\x00" + (len(name) + 5).to_bytes(2, "big") + (len(name) + 3).to_bytes(2, "big") + b"\x00"
            + len(name).to_bytes(2, "big") + name
            + b"\x00\x10\x00\x05\x00\x03\x02h3")
    body = (b"\x03\x03" + b"\x22" * 32 + b"\x00" + b"\x00\x06\x13\x01\x13\x02\x13\x03" + b"\x01\x00"
            + len(exts).to_bytes(2, "big") + exts)
    return b"\x01" + len(body).to_bytes(3, "big") + body


def long_header(type_bits, dcid, scid, rest):
    return bytes([0xC0 | type_bits << 4]) + (1).to_bytes(4, "big") + bytes([len(dcid)]) + dcid + bytes(
        [len(scid)]) + scid + rest


def server_initial(dcid, scid):
    # Its payload is noise to us: only the header is read.
    return long_header(0, dcid, scid, b"\x00" + encode_varint(1100, 2) + bytes(range(256)) * 4 + b"\x55" * 76)


D1, C, S, R = b"\xd1" * 8, b"\xcc" * 8, b"\x5e" * 8, b"\x7e" * 8


@pytest.mark.parametrize("retry", [False, True], ids=["resent-under-server-id", "after-retry"])
def test_client_initial_resent_under_the_server_id(parser, tmp_path, retry):
    hello = client_hello("dev4.example")
    first, second = crypto(0, hello[:600]), crypto(600, hello[600:])
    conv = Conversation("10.0.0.1", 51000, "10.0.0.2", 443)
    keys = D1
    conv.udp(True, seal_client_initial(first, D1, C, D1))
    if retry:
        # RFC 9000 section 17.2.5: the client starts again under the Retry's ID.
        conv.udp(False, long_header(3, C, R, b"retry-token" + b"\x99" * 16))
        keys = R
        conv.udp(True, seal_client_initial(first, R, C, R, token=b"retry-token", pn=1))
    # The second half was lost; the server answers the first, and the client
    # sends the second half again to the server's ID, with its Initial keys.
    conv.udp(False, server_initial(C, S))
    conv.udp(True, seal_client_initial(second, S, C, keys, pn=2))
    cap = tmp_path / "quic.pcap"
    cap.write_bytes(conv.pcap())
    flow, info = only_flow(parser, cap)
    packets = flow.packets
    assert packets[0].quic.crypto_fragments  # decrypts by itself
    assert packets[-1].quic.dcid == S and packets[-1].quic.crypto_fragments == []  # does not
    assert info.quic.sni == "dev4.example"
    assert info.quic.alpn == ["h3"]
    assert info.quic.cipher_suites == [0x1301, 0x1302, 0x1303]
    assert info.quic.scid == (R if retry else S)
    assert info.ext_protocol == ["IPv4", "UDP", "QUIC"]
    # Without the second half the name is not found.
    conv.records.pop()
    cap.write_bytes(conv.pcap())
    _, partial = only_flow(parser, cap)
    assert partial.quic.sni == ""


def test_later_initial_under_its_own_keys_still_reads(parser, tmp_path):
    # A client Initial under a new ID sealed with its own keys still reads.
    hello = client_hello("own.example")
    conv = Conversation("10.0.0.1", 51001, "10.0.0.2", 443)
    conv.udp(True, seal_client_initial(crypto(0, hello[:600]), D1, C, D1))
    conv.udp(True, seal_client_initial(crypto(600, hello[600:]), S, C, S, pn=1))
    cap = tmp_path / "quic.pcap"
    cap.write_bytes(conv.pcap())
    _, info = only_flow(parser, cap)
    assert info.quic.sni == "own.example"
