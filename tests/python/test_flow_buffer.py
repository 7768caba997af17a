"""FlowBuffer: TLS record framing over real handshakes, the buffer's cases,
and error swallowing.

The record boundaries come from tshark (tests/data/expected, written by
tests/tools/tshark_fixtures.py with TCP reassembly off; in these captures every
record lies within one segment, so tshark reads each of them).
"""

import json
import pathlib

import pytest

from conftest import DATA

native = pytest.importorskip("_corvilan_native")

import corvilan  # noqa: E402

PROTOCOLS = str(pathlib.Path(corvilan.__file__).resolve().parent / "protocols")


@pytest.fixture(scope="module")
def parser():
    return native.NativeParser(PROTOCOLS)


def streams(parser, name):
    """{(sport, dport): (payload bytes in order, tshark's record lengths)}."""
    doc = json.loads((DATA / "expected" / (name + ".json")).read_text())
    out = {}
    records = native.NativePcapReader(str(DATA / "captures" / name))
    for (_, data, _, _, link_type), fields in zip(records, doc["frames"]):
        pkt = parser.parse_packet_struct(data, link_type)
        if pkt.tcp is None or not pkt.payload:
            continue
        stream, lengths = out.setdefault((pkt.tcp.sport, pkt.tcp.dport), (bytearray(), []))
        stream += pkt.payload
        lengths += [int(n) for n in fields.get("tls.record.length", [])]
    return {k: (bytes(stream), lengths) for k, (stream, lengths) in out.items()}


def drain(buf, parser):
    got = []
    while True:
        d = buf.try_parse_app(parser, "tls_record")
        if not d:
            return got
        got.append(d["tls_record"]["record_length"])


@pytest.mark.parametrize("name", ["tls12.pcap", "tls13.pcap"])
def test_every_chunk_size_consumes_each_record_once(parser, name):
    for (sport, dport), (stream, lengths) in streams(parser, name).items():
        assert sum(n + 5 for n in lengths) == len(stream)
        for size in range(1, len(stream) + 1):
            buf = native.FlowBuffer()
            got = []
            for start in range(0, len(stream), size):
                buf.append(stream[start:start + size])
                got += drain(buf, parser)
                # What stays unread is the part of the stream after the records seen.
                assert buf.available() == len(stream[:start + size]) - sum(n + 5 for n in got)
            assert got == lengths, (sport, dport, size)
            assert buf.available() == 0


def record(content_type, body_len):
    return bytes([content_type, 3, 3, body_len >> 8, body_len & 0xFF]) + b"\xab" * body_len


ALERT = record(21, 2)
APPDATA = record(23, 30)

# (case, protocol, chunks appended, record lengths consumed by repeated calls, available() after)
CASES = [
    ("fresh buffer", "tls_record", [], [], 0),
    ("four header bytes", "tls_record", [b"\x16\x03\x03\x00"], [], 4),
    ("header announces 100, 50 there", "tls_record", [record(23, 100)[:55]], [], 55),
    ("the other 50 arrive", "tls_record", [record(23, 100)[:55], record(23, 100)[55:]], [100], 0),
    ("two records, one call each", "tls_record", [ALERT + APPDATA], [2, 30], 0),
    ("a record and a partial one", "tls_record", [ALERT + APPDATA[:10]], [2], 10),
    ("empty record body", "tls_record", [record(20, 0)], [0], 0),
]


@pytest.mark.parametrize("protocol,chunks,consumed,available", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_framing_cases(parser, protocol, chunks, consumed, available):
    buf = native.FlowBuffer()
    for chunk in chunks:
        buf.append(chunk)
    assert drain(buf, parser) == consumed
    assert buf.available() == available
    assert buf.try_parse_app(parser, protocol) == {}


def test_two_records_first_call_leaves_the_second(parser):
    buf = native.FlowBuffer()
    buf.append(ALERT + APPDATA)
    d = buf.try_parse_app(parser, "tls_record")
    assert d["tls_record"]["content_type"] == 21
    assert d["_link_type"] == 65535
    assert buf.available() == len(APPDATA)


def test_other_protocols_consume_everything(parser):
    buf = native.FlowBuffer()
    buf.append(ALERT + APPDATA[:10])
    d = buf.try_parse_app(parser, "http")
    assert d  # dissected from link type 65535 whatever the name says
    assert buf.available() == 0
    assert buf.try_parse_app(parser, "http") == {}


def write_defs(tmp_path, link_types, **files):
    (tmp_path / "link_types.yaml").write_text("link_types:\n" + "".join(f"  {k}: {v}\n" for k, v in link_types.items()))
    for name, text in files.items():
        (tmp_path / (name + ".yaml")).write_text(text)
    return native.NativeParser(str(tmp_path))


def test_no_entry_for_65535_parses_nothing(tmp_path):
    parser = write_defs(tmp_path, {1: "rec"}, rec="name: rec\n")
    buf = native.FlowBuffer()
    buf.append(ALERT)
    for protocol in ("tls_record", "http"):
        assert buf.try_parse_app(parser, protocol) == {}
        assert buf.available() == len(ALERT)


def test_failing_conversion_is_swallowed(tmp_path):
    """A field name that is not UTF-8 fails the dict's conversion: the call
    answers {} with nothing consumed and no Python error left pending."""
    (tmp_path / "link_types.yaml").write_text("link_types:\n  65535: rec\n")
    (tmp_path / "rec.yaml").write_bytes(b"name: rec\nfields:\n  - {name: w\xc3\x28, type: fixed, size: 1}\n")
    parser = native.NativeParser(str(tmp_path))
    with pytest.raises(UnicodeDecodeError):
        parser.parse_packet(b"\x01", 65535)
    buf = native.FlowBuffer()
    buf.append(b"\x01\x00\x00\x00\x00")  # a whole empty record, for the framing
    for protocol in ("rec", "tls_record"):
        assert buf.try_parse_app(parser, protocol) == {}
        assert buf.available() == 5
        # A pending error would surface here as a SystemError.
        assert [x * 2 for x in range(3)] == [0, 2, 4]


def test_clear_after_consumption_starts_a_new_stream(parser):
    buf = native.FlowBuffer()
    buf.append(ALERT)
    assert buf.try_parse_app(parser, "tls_record")
    buf.append(b"\x17\x03")
    buf.clear()
    assert buf.available() == 0
    buf.append(APPDATA)
    assert buf.available() == len(APPDATA)
    assert drain(buf, parser) == [30]


def test_arguments(parser):
    buf = native.FlowBuffer()
    assert buf.available() == 0
    buf.append(b"0123456789")
    assert buf.available() == 10
    for bad in (bytearray(b"x"), memoryview(b"x"), "x", None):
        with pytest.raises(TypeError):
            buf.append(bad)
    with pytest.raises(TypeError):
        buf.append(data=b"x")
    with pytest.raises(TypeError):
        buf.try_parse_app(None, "tls_record")
    assert buf.try_parse_app(engine=parser, protocol="http")
    with pytest.raises(AttributeError):
        buf.extra = 1
