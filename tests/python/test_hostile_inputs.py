"""Hostile or unusual inputs get a clear answer: error texts that quote input
arrive as RuntimeError with the input escaped, paths are taken whole, opening
never blocks, and a self-nesting definition costs bounded work per frame."""

import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import _corvilan_native as native

import corvilan
from capwriter import Record, pcap

ROOT = pathlib.Path(__file__).resolve().parents[2]
CAPTURES = ROOT / "tests" / "data" / "captures"
PROTOCOLS = pathlib.Path(corvilan.__file__).resolve().parent / "protocols"


def one_field_def(tmp_path, field):
    d = tmp_path / "defs"
    d.mkdir(exist_ok=True)
    (d / "p.yaml").write_bytes(b"name: p\nfields:\n  - " + field + b"\n")
    return str(d)


# ---------------------------------------------------------------- quoted input

# (id, what raises, expected text): whole UTF-8 characters stay, every byte
# that is not valid UTF-8 (as Python's strict decoder reads it) is \xHH.
QUOTED = [
    ("operand-two-byte-char", lambda t: native.NativeParser(
        one_field_def(t, b"{name: a, type: computed, expression: \xc3\xa9}")),
     "Unexpected character in expression: \u00e9"),
    ("operand-four-byte-char", lambda t: native.NativeParser(
        one_field_def(t, b"{name: a, type: computed, expression: \xf0\x9f\x98\x80 + 1}")),
     "Unexpected character in expression: \U0001F600"),
    ("operand-invalid-byte", lambda t: native.NativeParser(
        one_field_def(t, b"{name: a, type: computed, expression: \xff}")),
     "Unexpected character in expression: \\xff"),
    ("operand-surrogate", lambda t: native.NativeParser(
        one_field_def(t, b"{name: a, type: computed, expression: \xed\xa0\x80}")),
     "Unexpected character in expression: \\xed"),
    ("trailing-text", lambda t: native.NativeParser(
        one_field_def(t, b"{name: a, type: computed, expression: a \xc0\xaf}")),
     "Unexpected character in expression: a \\xc0\\xaf"),
    ("primitive-type", lambda t: native.NativeParser(one_field_def(t, b"{name: a, type: fix\xe9d}")),
     "Unknown primitive type: fix\\xe9d"),
    ("directory", lambda t: native.NativeParser(b"/nonexistent/\xff"),
     "Protocol directory not found: /nonexistent/\\xff"),
    ("extra-file", lambda t: native.NativeParser(str(PROTOCOLS)).load_extra_file(b"/nonexistent/\xfe.yaml"),
     "bad file: /nonexistent/\\xfe.yaml"),
    ("routing-parent", lambda t: native.NativeParser(str(PROTOCOLS)).add_protocol_routing(b"ip\xff", 1, "x"),
     "Protocol not found: ip\\xff"),
    ("capture-path", lambda t: native.NativePcapReader(b"/nonexistent/\xc3(").open(),
     "Cannot open file: /nonexistent/\\xc3("),
]


@pytest.mark.parametrize("make, text", [c[1:] for c in QUOTED], ids=[c[0] for c in QUOTED])
def test_error_quoting_input_is_a_runtime_error_with_escaped_text(tmp_path, make, text):
    with pytest.raises(RuntimeError) as e:
        make(tmp_path)
    assert type(e.value) is RuntimeError
    assert str(e.value) == text


# ---------------------------------------------------------------- paths taken whole

def test_path_with_a_nul_byte_is_refused(tmp_path):
    (tmp_path / "a").write_bytes(pcap([Record(1, 0, bytes(60))]))
    assert len(list(native.NativePcapReader(str(tmp_path / "a")))) == 1  # the file itself reads
    path = str(tmp_path / "a") + "\0zzz"
    with pytest.raises(RuntimeError) as e:
        native.NativePcapReader(path).open()
    assert str(e.value) == "Cannot open file: " + str(tmp_path / "a") + "\\x00zzz"

    with pytest.raises(RuntimeError) as e:
        native.NativeParser(str(PROTOCOLS) + "\0zzz")
    assert str(e.value) == "Protocol directory not found: " + str(PROTOCOLS) + "\\x00zzz"

    p = native.NativeParser(str(PROTOCOLS))
    with pytest.raises(RuntimeError) as e:
        p.load_extra_file(str(PROTOCOLS / "tcp.yaml") + "\0zzz")
    assert str(e.value) == "bad file: " + str(PROTOCOLS / "tcp.yaml") + "\\x00zzz"


# ---------------------------------------------------------------- opening never blocks

def run_child(code, timeout=20):
    """Runs `code` in a fresh interpreter that imports the module under test,
    so that an open that blocks fails the test instead of hanging it."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    prelude = "import _corvilan_native as native\n"
    try:
        done = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)], env=env,
                              capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail("the open blocked")
    assert done.returncode == 0, done.stderr
    return done.stdout


def refused(call):
    return f"""
        try:
            {call}
        except RuntimeError as e:
            print(e)
        else:
            print("opened")
    """


@pytest.mark.parametrize("kind", ["fifo", "directory", "device"])
def test_capture_path_that_is_no_regular_file_is_refused(tmp_path, kind):
    if kind == "fifo":
        path = tmp_path / "live.pcap"
        os.mkfifo(path)  # no writer: a blocking open would wait forever
    elif kind == "directory":
        path = tmp_path / "dir.pcap"
        path.mkdir()
    else:
        path = pathlib.Path("/dev/zero")
    for call in ("native.NativePcapReader(%r).open()", "list(native.NativePcapReader(%r))",
                 "native.NativePcapReader(%r).__enter__()"):
        out = run_child(refused(call % str(path)))
        assert out == f"Cannot open file: {path}\n"


def test_definition_that_is_a_fifo_is_refused(tmp_path):
    d = tmp_path / "defs"
    d.mkdir()
    (d / "a.yaml").write_text("name: a\nfields:\n  - {name: x, type: fixed, size: 1}\n")
    os.mkfifo(d / "b.yaml")
    out = run_child(refused(f"native.NativeParser({str(d)!r})"))
    assert out == f"bad file: {d}/b.yaml\n"
    os.unlink(d / "b.yaml")
    out = run_child(refused(f"native.NativeParser({str(d)!r}).load_extra_file('/dev/zero')"))
    assert out == "bad file: /dev/zero\n"


# ---------------------------------------------------------------- bounded nesting

def test_two_self_referencing_repeats_cost_bounded_work(tmp_path):
    """Two repeat fields that nest the definition in itself double the parses
    at every level; the nested parses of one layer stop at the budget."""
    d = tmp_path / "defs"
    d.mkdir()
    (d / "link_types.yaml").write_text("link_types:\n  1: p\n")
    (d / "p.yaml").write_text("name: p\nfields:\n  - {name: r1, type: repeat, sub_protocol: p}\n"
                              "  - {name: r2, type: repeat, sub_protocol: p}\n")
    parser = native.NativeParser(str(d))
    native.profiling_reset()
    native.profiling_enable()
    try:
        d = parser.parse_packet(b"\x01" * 64, 1)
        repeats = native.profiling_get_stats()["primitives"]["repeat"]["count"]
    finally:
        native.profiling_disable()
        native.profiling_reset()
    assert list(d) == ["p", "_link_type"]
    # Each nested parse runs its two repeat fields at most: 2 * (4096 + 1).
    assert 0 < repeats <= 2 * 4097


def test_tls_stream_of_many_records_stays_whole():
    """A real server flight (ServerHello, Certificate, ServerKeyExchange,
    ServerHelloDone) a hundred times over in one buffer: every message is
    dissected and merged under the nested-parse budget."""
    parser = native.NativeParser(str(PROTOCOLS))
    frames = [data for _, data, _, _, _ in native.NativePcapReader(str(CAPTURES / "tls12.pcap"))]
    payload = parser.parse_packet(frames[5], 1)["_raw_tcp_payload"]
    once = parser.parse_tls_record(payload).tls
    assert once.handshake_types == [2, 11, 12, 14]
    many = parser.parse_tls_record(payload * 100).tls
    assert many.handshake_types == [2, 11, 12, 14] * 100
    assert many.certificates == once.certificates
