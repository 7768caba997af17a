"""NativePcapReader: real captures against tshark and an independent struct
reading, byte-order twins, crafted files for every failure and boundary, and
the Python class's iteration and context behaviour."""

import json
import math
import struct
from fractions import Fraction

import pytest

import _corvilan_native as native
import capwriter as cw
from capwriter import Pcapng, Record
from conftest import DATA

CAPTURES = DATA / "captures"
EXPECTED = json.loads((DATA / "pcap_reader_expected.json").read_text())
REAL = sorted(EXPECTED)

F1 = bytes(range(1, 61))
F2 = bytes(range(100, 142))
F3 = bytes(range(200, 255))


def records_of(path):
    return list(native.NativePcapReader(str(path)))


def write(tmp_path, data, name="crafted.cap"):
    p = tmp_path / name
    p.write_bytes(data)
    return p


def close_to(ts, exact):
    """`ts` is within one unit in the last place of the exact value: as close
    as a double can hold an epoch time."""
    return abs(Fraction(ts) - Fraction(exact)) <= Fraction(math.ulp(ts))


# ------------------------------------------------------------ independent reading


def struct_read(data):
    """A small reading of well-formed pcap/pcapng with the struct module:
    (seconds, nanoseconds, bytes, wirelen, link type) per record."""
    out = []
    if data[:4] in (b"\xd4\xc3\xb2\xa1", b"\xa1\xb2\xc3\xd4", b"\x4d\x3c\xb2\xa1", b"\xa1\xb2\x3c\x4d"):
        e = "<" if data[0] in (0xD4, 0x4D) else ">"
        nano = data[:4] in (b"\x4d\x3c\xb2\xa1", b"\xa1\xb2\x3c\x4d")
        link = struct.unpack_from(e + "I", data, 20)[0]
        off = 24
        while off + 16 <= len(data):
            sec, frac, cap, wire = struct.unpack_from(e + "IIII", data, off)
            off += 16
            out.append((sec, frac if nano else frac * 1000, data[off : off + cap], wire, link))
            off += cap
        return out
    e = "<" if data[8:12] == b"\x4d\x3c\x2b\x1a" else ">"
    ifaces, off = [], 0
    while off + 12 <= len(data):
        btype, total = struct.unpack_from(e + "II", data, off)
        if btype == 1:
            units, o = 10**6, off + 16
            while o + 4 <= off + total - 4:
                code, n = struct.unpack_from(e + "HH", data, o)
                if code == 0:
                    break
                if code == 9:
                    v = data[o + 4]
                    units = 2 ** (v & 0x7F) if v & 0x80 else 10**v
                o += 4 + n + (-n % 4)
            ifaces.append((struct.unpack_from(e + "H", data, off + 8)[0], units))
        elif btype == 6:
            iface, hi, lo, cap, wire = struct.unpack_from(e + "IIIII", data, off + 8)
            link, units = ifaces[iface]
            sec, rem = divmod(hi << 32 | lo, units)
            out.append((sec, rem * 10**9 // units, data[off + 28 : off + 28 + cap], wire, link))
        off += total
    return out


# ------------------------------------------------------------ real captures


@pytest.mark.parametrize("name", REAL)
def test_real_capture_matches_tshark(name):
    got = records_of(CAPTURES / name)
    want = EXPECTED[name]
    assert len(got) == len(want)
    for i, ((ts, data, caplen, wirelen, link), (epoch, w_cap, w_wire, w_link)) in enumerate(zip(got, want)):
        sec, ns = epoch.split(".")
        assert (caplen, wirelen, link) == (w_cap, w_wire, w_link), f"record {i}"
        assert len(data) == caplen
        assert close_to(ts, int(sec) + Fraction(int(ns), 10**9)), f"record {i}: {ts!r} vs {epoch}"


@pytest.mark.parametrize("name", REAL)
def test_real_capture_matches_struct_reading(name):
    raw = (CAPTURES / name).read_bytes()
    got = records_of(CAPTURES / name)
    want = struct_read(raw)
    assert len(got) == len(want)
    for (ts, data, caplen, wirelen, link), (sec, ns, w_data, w_wire, w_link) in zip(got, want):
        assert (data, caplen, wirelen, link) == (w_data, len(w_data), w_wire, w_link)
        assert close_to(ts, sec + Fraction(ns, 10**9))


def test_link_type_of_real_captures():
    # pcapng: the first interface's; pcap: the header's network field.
    for name, link in [("mixed.pcapng", 1), ("mixed-sll.pcap", 113), ("mixed-sll2.pcap", 276), ("nflog.pcap", 239)]:
        r = native.NativePcapReader(str(CAPTURES / name))
        r.open()
        assert r.link_type == link, name
        r.close()


@pytest.mark.parametrize("name", REAL)
def test_byte_swapped_twin_yields_same_records(tmp_path, name):
    raw = (CAPTURES / name).read_bytes()
    twin = cw.pcapng_swapped(raw) if name.endswith(".pcapng") else cw.pcap_swapped(raw)
    magic = slice(8, 12) if name.endswith(".pcapng") else slice(0, 4)
    assert twin[magic] == raw[magic][::-1]
    assert records_of(write(tmp_path, twin)) == records_of(CAPTURES / name)


# ------------------------------------------------------------ open failures


def ng(big_endian=False):
    return Pcapng(big_endian=big_endian)


FAILURES = [
    ("empty", b"", "Empty file: "),
    ("three-bytes", b"\xd4\xc3\xb2", "File too small: "),
    ("gif-magic", b"GIF89a" + bytes(40), "Unknown file format (magic=944130375): "),
    ("zero-magic", bytes(40), "Unknown file format (magic=0): "),
    ("pcap-23-bytes", cw.pcap_header()[:23], "Invalid pcap header: "),
    ("pcap-be-23-bytes", cw.pcap_header(big_endian=True)[:23], "Invalid pcap header: "),
    ("pcap-magic-only", cw.pcap_header()[:4], "Invalid pcap header: "),
    ("pcap-ns-23-bytes", cw.pcap_header(nano=True)[:23], "Invalid pcap-ns header: "),
    ("pcap-ns-be-23-bytes", cw.pcap_header(nano=True, big_endian=True)[:23], "Invalid pcap-ns header: "),
    ("pcapng-11-bytes", bytes(ng().shb().idb())[:11], "Invalid pcapng header: "),
    ("pcapng-bad-byte-order-magic", bytes(ng().shb(byte_order_magic=0x12345678).idb()), "Invalid pcapng header: "),
    ("pcapng-section-only", bytes(ng().shb()), "Invalid pcapng header: "),
    ("pcapng-packet-before-interface", bytes(ng().shb().epb(0, 0, F1).idb()), "Invalid pcapng header: "),
    ("pcapng-name-block-before-interface", bytes(ng().shb().block(cw.BLOCK_NRB, bytes(4)).idb()),
     "Invalid pcapng header: "),
    ("pcapng-interface-length-16", bytes(ng().shb().idb(total_length=16)), "Invalid pcapng header: "),
    ("pcapng-be-interface-length-16", bytes(ng(True).shb().idb(total_length=16)), "Invalid pcapng header: "),
    ("pcapng-second-interface-length-0", bytes(ng().shb().idb().idb(total_length=0)), "Invalid pcapng header: "),
    ("pcapng-section-length-past-end", bytes(ng().shb(total_length=4096).idb()), "Invalid pcapng header: "),
    ("pcapng-interface-cut-in-fields", bytes(ng().shb()) + bytes(ng().idb())[:12], "Unexpected EOF"),
]


@pytest.mark.parametrize("data,prefix", [f[1:] for f in FAILURES], ids=[f[0] for f in FAILURES])
def test_open_failure_text_and_refused_file_stays_refused(tmp_path, data, prefix):
    path = write(tmp_path, data)
    text = prefix if prefix == "Unexpected EOF" else prefix + str(path)
    r = native.NativePcapReader(str(path))
    with pytest.raises(RuntimeError) as e:
        r.open()
    assert str(e.value) == text
    # Nothing stays held: records are refused, and every way of opening
    # repeats the checks and fails the same way.
    with pytest.raises(RuntimeError, match="^Reader not opened$"):
        next(r)
    for attempt in (r.open, lambda: iter(r), r.__enter__):
        with pytest.raises(RuntimeError) as e:
            attempt()
        assert str(e.value) == text


def test_missing_file_fails_on_first_use_not_construction(tmp_path):
    path = str(tmp_path / "absent.pcap")
    r = native.NativePcapReader(path)
    assert r.link_type == 0
    for attempt in (r.open, lambda: list(r), r.__enter__):
        with pytest.raises(RuntimeError) as e:
            attempt()
        assert str(e.value) == "Cannot open file: " + path


def test_directory_is_not_a_capture(tmp_path):
    (tmp_path / "d").mkdir()
    (tmp_path / "d" / "entry").write_bytes(b"x")
    with pytest.raises(RuntimeError) as e:
        native.NativePcapReader(str(tmp_path / "d")).open()
    assert str(e.value) == "Cannot open file: " + str(tmp_path / "d")


# ------------------------------------------------------------ records of crafted files


def pcap_cut_before_fake_header():
    # The record claims 100 bytes but only 26 follow, and they begin with
    # what looks like a record header: the end must not turn into a record.
    fake = struct.pack("<IIII", 2, 0, 0, 0) + bytes(10)
    return cw.pcap([Record(1, 0, F1)]) + struct.pack("<IIII", 5, 0, 100, 100) + fake


def epb_data_past_block():
    # The first packet claims 200 captured bytes inside a block that holds 60;
    # the bytes after it (the next blocks) are not its data.
    return bytes(
        ng().shb().idb(1).epb(0, 1_000_000, F1, caplen=200).epb(0, 2_000_000, F2).epb(0, 3_000_000, F3)
        .epb(0, 4_000_000, F1).epb(0, 5_000_000, F2)
    )


RECORDS = [
    ("pcap-24-bytes", cw.pcap(), []),
    ("pcap-microseconds", cw.pcap([Record(1, 500000, F1)]), [(1.5, F1, 60, 60, 1)]),
    ("pcap-nanoseconds", cw.pcap([Record(1, 500000000, F1)], nano=True), [(1.5, F1, 60, 60, 1)]),
    ("pcap-big-endian", cw.pcap([Record(1, 250000, F1, wirelen=1514), Record(2, 0, F2)], 113, big_endian=True),
     [(1.25, F1, 60, 1514, 113), (2.0, F2, 42, 42, 113)]),
    ("pcap-ns-big-endian", cw.pcap([Record(3, 1, F2)], nano=True, big_endian=True), [(3 + 1e-9, F2, 42, 42, 1)]),
    ("pcap-link-type-all-32-bits", cw.pcap([Record(7, 0, F1)], 0x12340001), [(7.0, F1, 60, 60, 0x12340001)]),
    ("pcap-empty-record", cw.pcap([Record(3, 0, b""), Record(4, 0, F1)]),
     [(3.0, b"", 0, 0, 1), (4.0, F1, 60, 60, 1)]),
    ("pcap-largest-fields", cw.pcap([Record(0xFFFFFFFF, 0xFFFFFFFF, F1, wirelen=0xFFFFFFFF)]),
     [(0xFFFFFFFF + 0xFFFFFFFF * 1e-6, F1, 60, 0xFFFFFFFF, 1)]),
    ("pcap-last-record-cut", cw.pcap([Record(1, 0, F1), Record(2, 0, F2)])[:-1], [(1.0, F1, 60, 60, 1)]),
    ("pcap-partial-record-header", cw.pcap([Record(1, 0, F1)]) + bytes(15), [(1.0, F1, 60, 60, 1)]),
    ("pcap-caplen-4g", cw.pcap() + struct.pack("<IIII", 1, 0, 0xFFFFFFFF, 0xFFFFFFFF) + F1, []),
    ("pcap-cut-record-stays-ended", pcap_cut_before_fake_header(), [(1.0, F1, 60, 60, 1)]),
    ("pcapng-no-resolution-is-microseconds", bytes(ng().shb().idb(1).epb(0, 1_500_000, F1)), [(1.5, F1, 60, 60, 1)]),
    ("pcapng-nanoseconds", bytes(ng().shb().idb(1, tsresol=9).epb(0, 1_797_358_539_390_903_446, F1)),
     [(1797358539 + 390903446 * 1e-9, F1, 60, 60, 1)]),
    ("pcapng-milliseconds", bytes(ng().shb().idb(1, tsresol=3).epb(0, 1500, F1)), [(1.5, F1, 60, 60, 1)]),
    ("pcapng-seconds", bytes(ng().shb().idb(1, tsresol=0).epb(0, 2, F1)), [(2.0, F1, 60, 60, 1)]),
    ("pcapng-1e-19", bytes(ng().shb().idb(1, tsresol=19).epb(0, 15 * 10**18, F1)), [(1.5, F1, 60, 60, 1)]),
    ("pcapng-1e-25", bytes(ng().shb().idb(1, tsresol=25).epb(0, 5 * 10**18, F1)), [(5e-7, F1, 60, 60, 1)]),
    ("pcapng-2^-10", bytes(ng().shb().idb(1, tsresol=0x8A).epb(0, 1536, F1)), [(1.5, F1, 60, 60, 1)]),
    ("pcapng-2^0", bytes(ng().shb().idb(1, tsresol=0x80).epb(0, 3, F1)), [(3.0, F1, 60, 60, 1)]),
    ("pcapng-2^-70", bytes(ng().shb().idb(1, tsresol=0x80 | 70).epb(0, 2**63, F1)), [(2**-7, F1, 60, 60, 1)]),
    ("pcapng-resolution-after-comment",
     bytes(ng().shb().idb(1, options=ng().opts((cw.OPT_COMMENT, b"eth0 capture"), (9, b"\x09")))
           .epb(0, 2_250_000_000, F1)),
     [(2.25, F1, 60, 60, 1)]),
    ("pcapng-option-past-block-keeps-microseconds",
     bytes(ng().shb().idb(1, options=cw.option(cw.OPT_COMMENT, b"ab", length=200) + cw.option(9, b"\x09"))
           .epb(0, 1_500_000, F1)),
     [(1.5, F1, 60, 60, 1)]),
    ("pcapng-resolution-per-interface",
     bytes(ng().shb().idb(1).idb(113, tsresol=9).epb(0, 1_500_000, F1).epb(1, 2_500_000_000, F2)),
     [(1.5, F1, 60, 60, 1), (2.5, F2, 42, 42, 113)]),
    ("pcapng-interface-5-of-2",
     bytes(ng().shb().idb(1, tsresol=9).idb(113).epb(5, 1_000_000_000, F1).epb(1, 2_000_000, F2)),
     [(1.0, F1, 60, 60, 1), (2.0, F2, 42, 42, 113)]),
    ("pcapng-block-length-8",
     bytes(ng().shb().idb().epb(0, 1_000_000, F1).block(99, total_length=8).epb(0, 2_000_000, F2)),
     [(1.0, F1, 60, 60, 1)]),
    ("pcapng-unknown-blocks-skipped",
     bytes(ng().shb().idb().block(cw.BLOCK_NRB, bytes(12)).epb(0, 1_000_000, F1).block(cw.BLOCK_ISB, bytes(20))
           .block(0x40000BAD, b"custom").epb(0, 2_000_000, F2)),
     [(1.0, F1, 60, 60, 1), (2.0, F2, 42, 42, 1)]),
    ("pcapng-interface-met-later",
     bytes(ng().shb().idb(1).epb(0, 1_000_000, F1).idb(276, tsresol=9).epb(1, 2_000_000_000, F2)),
     [(1.0, F1, 60, 60, 1), (2.0, F2, 42, 42, 276)]),
    ("pcapng-later-section-header-skipped",
     bytes(ng().shb().idb(1).epb(0, 1_000_000, F1).shb().idb(113).epb(1, 2_000_000, F2)),
     [(1.0, F1, 60, 60, 1), (2.0, F2, 42, 42, 113)]),
    ("pcapng-big-endian",
     bytes(ng(True).shb().idb(113, tsresol=9).epb(0, 1_500_000_000, F1, wirelen=99).epb(0, 7, F3)),
     [(1.5, F1, 60, 99, 113), (7e-9, F3, 55, 55, 113)]),
    ("pcapng-unpadded-data-and-empty-packet",
     bytes(ng().shb().idb().epb(0, 1, F3).epb(0, 2, b"").epb(0, 3, F1)),
     [(1e-6, F3, 55, 55, 1), (2e-6, b"", 0, 0, 1), (3e-6, F1, 60, 60, 1)]),
    ("pcapng-long-section-header",
     bytes(ng().shb(options=ng().opts((cw.OPT_COMMENT, b"x" * 301))).idb().epb(0, 1, F1)),
     [(1e-6, F1, 60, 60, 1)]),
    ("pcapng-data-past-block-skipped", epb_data_past_block(),
     [(2.0, F2, 42, 42, 1), (3.0, F3, 55, 55, 1), (4.0, F1, 60, 60, 1), (5.0, F2, 42, 42, 1)]),
    ("pcapng-data-past-file-skipped",
     bytes(ng().shb().idb().epb(0, 1_000_000, F1).epb(0, 2_000_000, F2, caplen=10**6).epb(0, 3_000_000, F3)),
     [(1.0, F1, 60, 60, 1), (3.0, F3, 55, 55, 1)]),
    ("pcapng-block-past-file-ends", bytes(ng().shb().idb().epb(0, 1_000_000, F1).epb(0, 2_000_000, F2))[:-1],
     [(1.0, F1, 60, 60, 1)]),
    ("pcapng-packet-fields-cut", bytes(ng().shb().idb().epb(0, 1_000_000, F1).block(cw.BLOCK_EPB, bytes(4))),
     [(1.0, F1, 60, 60, 1)]),
    ("pcapng-short-packet-block-skipped",
     bytes(ng().shb().idb().block(cw.BLOCK_EPB, total_length=12).epb(0, 1_000_000, F1)),
     [(1.0, F1, 60, 60, 1)]),
    ("pcapng-trailing-bytes", bytes(ng().shb().idb().epb(0, 1_000_000, F1)) + bytes(11), [(1.0, F1, 60, 60, 1)]),
]


@pytest.mark.parametrize("data,want", [c[1:] for c in RECORDS], ids=[c[0] for c in RECORDS])
def test_crafted_records(tmp_path, data, want):
    r = native.NativePcapReader(str(write(tmp_path, data)))
    got = list(r)
    assert [g[1:] for g in got] == [w[1:] for w in want]
    for (ts, *_), (want_ts, *_) in zip(got, want):
        assert abs(ts - want_ts) <= math.ulp(want_ts), (ts, want_ts)
    # The end stays the end until close.
    for _ in range(3):
        with pytest.raises(StopIteration):
            next(r)


def test_record_tuple_types_and_copy(tmp_path):
    r = native.NativePcapReader(str(write(tmp_path, cw.pcap([Record(1, 5, F1, wirelen=1500)]))))
    rec = next(iter(r))
    assert [type(v) for v in rec] == [float, bytes, int, int, int]
    r.close()
    del r
    assert rec[1] == F1  # a copy: the mapping is gone


# ------------------------------------------------------------ class behaviour


@pytest.fixture
def three(tmp_path):
    return str(write(tmp_path, cw.pcap([Record(1, 0, F1), Record(2, 0, F2), Record(3, 0, F3)], 113)))


def test_second_loop_continues_and_close_restarts(three):
    r = native.NativePcapReader(three)
    assert iter(r) is r
    assert [x[0] for x in r] == [1.0, 2.0, 3.0]
    assert list(r) == []
    r.close()
    assert [x[0] for x in r] == [1.0, 2.0, 3.0]


def test_partial_loop_then_loop_resumes(three):
    r = native.NativePcapReader(three)
    for rec in r:
        break
    r.open()  # already opened: the position is kept
    assert [x[0] for x in r] == [2.0, 3.0]


def test_with_block_closes_and_loop_reopens(three):
    r = native.NativePcapReader(three)
    with r as entered:
        assert entered is r
        assert next(r)[0] == 1.0
    with pytest.raises(RuntimeError, match="^Reader not opened$"):
        next(r)
    assert [x[0] for x in r] == [1.0, 2.0, 3.0]
    r.close()
    r.close()  # closing a closed reader does nothing


def test_exception_in_with_propagates_after_close(three):
    r = native.NativePcapReader(three)
    with pytest.raises(KeyError):
        with r:
            next(r)
            raise KeyError("boom")
    with pytest.raises(RuntimeError, match="^Reader not opened$"):
        next(r)


def test_next_without_open(three):
    with pytest.raises(RuntimeError, match="^Reader not opened$"):
        next(native.NativePcapReader(three))


def test_link_type_before_open_after_open_and_after_close(tmp_path):
    path = str(write(tmp_path, bytes(ng().shb().idb(276).idb(1).epb(1, 0, F1))))
    r = native.NativePcapReader(path)
    assert r.link_type == 0
    r.open()
    assert r.link_type == 276
    r.close()
    assert r.link_type == 276
    with pytest.raises(AttributeError):
        r.link_type = 1


def test_pcapng_close_and_reopen_yields_same_records():
    r = native.NativePcapReader(str(CAPTURES / "mixed.pcapng"))
    first = list(r)
    r.close()
    assert list(r) == first and len(first) == 18


def test_reopen_after_partial_read_keeps_interface_numbering(tmp_path):
    # The second interface is described only after the first packet: a pass
    # that stopped before it must not shift the numbering of the next pass.
    path = str(write(tmp_path, bytes(ng().shb().idb(1).epb(0, 1_000_000, F1).idb(113, tsresol=9)
                                     .epb(1, 2_000_000_000, F2))))
    r = native.NativePcapReader(path)
    with r:
        assert next(r)[4] == 1
    with r:
        assert [(x[0], x[4]) for x in r] == [(1.0, 1), (2.0, 113)]


def test_exit_takes_three_positional_arguments(three):
    r = native.NativePcapReader(three)
    r.open()
    assert r.__exit__(None, None, None) is None
    with pytest.raises(RuntimeError, match="^Reader not opened$"):
        next(r)
    with pytest.raises(TypeError):
        r.__exit__(None, None)
    with pytest.raises(TypeError):
        r.__exit__(None, None, exc_tb=None)


def test_constructor_arguments(three):
    assert next(iter(native.NativePcapReader(path=three)))[0] == 1.0
    assert next(iter(native.NativePcapReader(three.encode())))[0] == 1.0
    assert next(iter(native.NativePcapReader(bytearray(three.encode()))))[0] == 1.0
    for bad in (None, 3, 1.5):
        with pytest.raises(TypeError):
            native.NativePcapReader(bad)


def test_no_dynamic_attributes(three):
    r = native.NativePcapReader(three)
    with pytest.raises(AttributeError):
        r.anything = 1
