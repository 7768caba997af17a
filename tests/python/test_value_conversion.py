"""Field values as Python values, seen through the layer dictionary of parse_packet.

A small definition routed behind UDP port 9999 produces one field of each
kind the field primitives write: signed integers, texts, byte vectors, lists
of integers and lists of texts. (No primitive writes the none, unsigned or
double alternatives, so Python cannot meet them.)
"""

import pathlib
import struct

import pytest

import _corvilan_native as native

PORT = 9999

CONV_YAML = """\
name: convtest
fields:
  - name: number
    type: fixed
    size: 2
  - name: signed
    type: fixed
    size: 1
    format: int
  - name: wide
    type: fixed
    size: 8
  - name: addr
    type: fixed
    size: 4
    format: ipv4
  - name: raw4
    type: fixed
    size: 4
    format: bytes
  - name: word
    type: length_prefixed
    length_size: 1
    format: string
  - name: blob
    type: length_prefixed
    length_size: 1
  - name: n_items
    type: fixed
    size: 1
  - name: items
    type: counted_list
    count_field: n_items
    size: 2
  - name: names
    type: prefixed_list
    list_length_size: 2
    item_length_size: 1
  - name: tail
    type: rest
"""


def protocols_dir():
    import corvilan

    return str(pathlib.Path(corvilan.__file__).resolve().parent / "protocols")


def udp_frame(payload, dport=PORT):
    """Ethernet + IPv4 + UDP around payload."""
    udp = struct.pack(">HHHH", 40000, dport, 8 + len(payload), 0) + payload
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 1, 0, 64, 17, 0,
                     bytes([10, 0, 0, 1]), bytes([10, 0, 0, 2])) + udp
    return bytes.fromhex("020000000002020000000001") + b"\x08\x00" + ip


def conv_payload(*, word=b"abc", blob=b"\x00\x80", items=(1, 65535), names=(b"h2", b"http/1.1"), tail=b"zz",
                 wide=0x8000000000000000):
    name_bytes = b"".join(bytes([len(n)]) + n for n in names)
    return (struct.pack(">HBQ", 513, 0xFF, wide) + bytes([192, 168, 1, 254]) + b"\x00\x01\xfe\xff"
            + bytes([len(word)]) + word + bytes([len(blob)]) + blob
            + bytes([len(items)]) + b"".join(struct.pack(">H", i) for i in items)
            + struct.pack(">H", len(name_bytes)) + name_bytes + tail)


@pytest.fixture(scope="module")
def parser(tmp_path_factory):
    d = tmp_path_factory.mktemp("defs")
    (d / "convtest.yaml").write_text(CONV_YAML)
    p = native.NativeParser(protocols_dir())
    p.load_extra_file(str(d / "convtest.yaml"))
    p.add_protocol_routing("udp", PORT, "convtest")
    return p


def fields(parser, payload):
    layers = parser.parse_packet(udp_frame(payload), 1)
    return layers["convtest"]


@pytest.mark.parametrize("name,expected", [
    ("number", 513),
    ("signed", -1),
    ("wide", -2**63),
    ("addr", "192.168.1.254"),
    ("raw4", b"\x00\x01\xfe\xff"),
    ("word", "abc"),
    ("blob", b"\x00\x80"),
    ("items", [1, 65535]),
    ("names", ["h2", "http/1.1"]),
    ("tail", b"zz"),
])
def test_each_alternative_converts(parser, name, expected):
    got = fields(parser, conv_payload())[name]
    assert got == expected and type(got) is type(expected)
    if isinstance(got, list):
        assert all(type(a) is type(b) for a, b in zip(got, expected))


def test_keys_are_str_and_values_are_new_objects(parser):
    a = fields(parser, conv_payload())
    b = fields(parser, conv_payload())
    assert all(type(k) is str for k in a)
    assert a["items"] is not b["items"] and a["names"] is not b["names"]


def test_empty_vectors_become_empty_objects(parser):
    f = fields(parser, conv_payload(word=b"", blob=b"", names=()))
    assert f["word"] == "" and type(f["word"]) is str
    assert f["names"] == [] and type(f["names"]) is list
    assert f["blob"] == b"" and type(f["blob"]) is bytes


DER = bytes.fromhex("3082010a0282010100c328ff")


# A text list converts as a whole: all str when every item is valid UTF-8
# (as Python's strict decoder reads it), else all bytes, so callers can rely
# on one element type (certificates travel as raw DER items of a text list).
@pytest.mark.parametrize("items, expected", [
    ((b"h2", "é".encode(), b"http/1.1"), ["h2", "é", "http/1.1"]),
    ((b"h2", DER, "é".encode(), b"\xc3\x28"), [b"h2", DER, "é".encode(), b"\xc3\x28"]),
    ((b"ok", b"\xed\xa0\x80"), [b"ok", b"\xed\xa0\x80"]),  # a surrogate
    ((b"ok", b"\xc0\xaf"), [b"ok", b"\xc0\xaf"]),  # an overlong form
    ((b"\xff",), [b"\xff"]),
    ((b"", b"a"), ["", "a"]),
], ids=["all-text", "one-certificate", "surrogate", "overlong", "one-byte", "empty-item"])
def test_text_list_converts_as_a_whole(parser, items, expected):
    f = fields(parser, conv_payload(names=items))
    assert f["names"] == expected
    assert {type(x) for x in f["names"]} == {type(expected[0])}


def test_text_field_from_bad_packet_bytes_still_arrives_as_str(parser):
    f = fields(parser, conv_payload(word=b"a\xc3\x28"))
    assert type(f["word"]) is str and f["word"].startswith("a")


def test_field_name_that_is_not_utf8_fails_the_whole_dictionary(tmp_path):
    (tmp_path / "badname.yaml").write_bytes(
        b"name: badname\nfields:\n  - name: ok\n    type: fixed\n    size: 1\n"
        b"  - name: \"b\xc3\x28d\"\n    type: fixed\n    size: 1\n")
    p = native.NativeParser(protocols_dir())
    p.load_extra_file(str(tmp_path / "badname.yaml"))
    p.add_protocol_routing("udp", PORT, "badname")
    with pytest.raises(UnicodeDecodeError):
        p.parse_packet(udp_frame(b"\x01\x02"), 1)
