"""The dictionaries the module builds in a fixed order, checked key by key
against values that differ from key to key, so that two keys exchanging
their values (or their places) shows."""

import pathlib
import struct

import pytest

native = pytest.importorskip("_corvilan_native")

import corvilan  # noqa: E402
from flowcap import ETH_IPV4, ipv4  # noqa: E402
from parser_defs import write_defs  # noqa: E402

PROTOCOLS = str(pathlib.Path(corvilan.__file__).resolve().parent / "protocols")

PRIMITIVES = ["fixed", "bitfield", "computed", "length_prefixed", "hardcoded", "tlv",
              "counted_list", "rest", "prefixed_list", "repeat", "ext_list"]

# One layer that calls each field primitive a different number of times
# (ext_list has no fields of its own and stays 0): fixed 2, bitfield 3,
# computed 4, length_prefixed 5, hardcoded 6, tlv 7, counted_list 8, rest 1,
# prefixed_list 9, repeat 10. None of them parses a nested layer.
PROBE_FIELDS = (
    [f"  - {{name: f{i}, type: fixed, size: 1}}" for i in range(2)]
    + [f"  - {{name: b{i}, type: bitfield, group_size: 1, fields: [{{name: b{i}v, bits: 8}}]}}" for i in range(3)]
    + [f"  - {{name: c{i}, type: computed, expression: f0 + {i}}}" for i in range(4)]
    + [f"  - {{name: l{i}, type: length_prefixed, length_size: 1, format: bytes}}" for i in range(5)]
    # An unknown built-in decoder consumes nothing.
    + [f"  - {{name: h{i}, type: hardcoded, parser: none_such}}" for i in range(6)]
    # Tag 0 announcing 255 bytes that are not there: the walk stops after
    # the tag and length, two bytes.
    + [f"  - {{name: t{i}, type: tlv, type_size: 1, length_size: 1}}" for i in range(7)]
    # No count field: nothing consumed.
    + [f"  - {{name: n{i}, type: counted_list, count_field: absent, size: 1}}" for i in range(8)]
    + [f"  - {{name: p{i}, type: prefixed_list, list_length_size: 1, item_length_size: 1}}" for i in range(9)]
    # A sub-protocol without a definition: its empty layer ends the walk.
    + [f"  - {{name: r{i}, type: repeat, sub_protocol: undefined_layer}}" for i in range(10)]
    + ["  - {name: tail, type: rest, format: bytes}"]
)
PROBE_FRAME = (b"\x01\x02" + b"\x03\x04\x05" + b"\x00" * 5 + b"\x00\xff" * 7 + b"\x00" * 9 + b"\xab\xcd")
EXPECTED_COUNTS = {"fixed": 2, "bitfield": 3, "computed": 4, "length_prefixed": 5, "hardcoded": 6, "tlv": 7,
                   "counted_list": 8, "rest": 1, "prefixed_list": 9, "repeat": 10, "ext_list": 0}

# A layer whose parse does much (four repeats of 256 one-byte passes) and
# whose fill does little (its fields are kept as an extra layer).
HEAVY = "fields:\n" + "".join(f"  - {{name: r{i}, type: repeat, sub_protocol: one}}\n" for i in range(4))
ONE = "fields:\n  - {name: v, type: fixed, size: 1}\n"


@pytest.fixture
def probe_parser(tmp_path):
    directory = write_defs(tmp_path / "defs", {
        "link_types.yaml": "link_types:\n  147: probe\n  148: heavy\n",
        "probe.yaml": "name: probe\nfields:\n" + "\n".join(PROBE_FIELDS) + "\n",
        "heavy.yaml": "name: heavy\n" + HEAVY,
        "one.yaml": "name: one\n" + ONE,
    })
    yield native.NativeParser(directory)
    native.profiling_disable()
    native.profiling_reset()


@pytest.mark.parametrize("walk", ["parse_packet", "parse_packet_struct"])
def test_primitive_counts_each_under_its_own_name(probe_parser, walk):
    native.profiling_enable()
    getattr(probe_parser, walk)(PROBE_FRAME, 147)
    primitives = native.profiling_get_stats()["primitives"]
    assert list(primitives) == PRIMITIVES
    assert {name: pair["count"] for name, pair in primitives.items()} == EXPECTED_COUNTS
    assert primitives["ext_list"]["ns"] == 0


def test_layer_parse_time_and_fill_time_under_their_names(probe_parser):
    # A thousand nested passes against one map store: the parse takes far
    # longer than the fill in nearly every round.
    frame = bytes(range(256)) * 4
    parse_longer = 0
    for _ in range(5):
        native.profiling_enable()
        for _ in range(10):
            probe_parser.parse_packet_struct(frame, 148)
        stats = native.profiling_get_stats()
        assert stats["primitives"]["repeat"]["count"] == 40
        assert stats["primitives"]["fixed"]["count"] == 40 * 256
        parse_longer += stats["parse_layer_ns"] > stats["fill_struct_ns"] > 0
    assert parse_longer >= 3


FEATURE_FLAGS = ["has_packet_lengths", "has_ip_lengths", "has_trans_lengths", "has_app_lengths", "has_iats",
                 "has_payload_bytes", "has_tcp_flags", "has_tcp_window"]


def test_feature_flags_and_totals_by_name():
    # One UDP packet: every per-packet sequence holds one value, there is
    # no gap between packets and no TCP value.
    parser = native.NativeParser(PROTOCOLS)
    udp = struct.pack(">HHHH", 5000, 53, 8 + 3, 0) + b"abc"
    pkt = parser.parse_packet_struct(ETH_IPV4 + ipv4("10.0.0.1", "10.0.0.2", 17, udp), 1)
    pkt.wirelen = 77
    manager = native.NativeFlowManager()
    manager.get_or_create(pkt).add_packet(pkt)
    (flow,) = manager.get_all_flows()
    features = flow.compute_features()
    assert [getattr(features, name) for name in FEATURE_FLAGS] == [True, True, True, True, False, True, False,
                                                                   False]
    assert (features.iat_values, features.duration, features.packet_count, features.total_bytes) == ([], 0.0, 1, 77)
    assert [type(features.duration), type(features.packet_count)] == [float, int]
