"""The main-job script (tools/flow_report.py, behind `make run`) run as a
user runs it, on every real capture.

The flow table's packet total is checked against counts made here without
the script: the records of the file, and the frames without an IPv4 or IPv6
layer (which no flow takes), read with NativePcapReader and
parse_packet_struct, among the frames the filter keeps where one is given.
"""

import os
import re
import shlex
import shutil
import struct
import subprocess
import sys

import pytest

from capwriter import LINKTYPE_ETHERNET, Record, pcap
from conftest import DATA, ROOT
from flowcap import ETH_IPV4, ipv4

native = pytest.importorskip("_corvilan_native")
if not hasattr(native, "process_file"):
    pytest.skip("process_file is not built yet", allow_module_level=True)

import corvilan  # noqa: E402

SCRIPT = ROOT / "tools" / "flow_report.py"
PROTOCOLS = os.path.join(os.path.dirname(corvilan.__file__), "protocols")
SHARED = ROOT / ".." / "shared" / "captures"
CAPTURES = sorted(p for p in SHARED.rglob("*") if p.suffix in (".pcap", ".pcapng")) if SHARED.is_dir() else []
SAMPLE = ROOT / "data" / "sample.pcap"

# One flow row: rank, protocol, source, "<->", destination, packets up, packets down.
ROW = re.compile(r"^\s+(\d+)\s+(\S+)\s+(\S+)\s+<->\s+(\S+)\s+(\d+)\s+(\d+)\s")
COUNTER = re.compile(r"^\s+(packets processed|packets filtered|packets in flows|packets without a flow|"
                     r"flows created|errors)\s+(-?\d+)")


def run_script(*args):
    return subprocess.run([sys.executable, str(SCRIPT), *map(str, args)], capture_output=True, text=True,
                          timeout=300)


def parse_report(stdout):
    rows = [m.groups() for m in map(ROW.match, stdout.splitlines()) if m]
    counters = {m.group(1): int(m.group(2)) for m in map(COUNTER.match, stdout.splitlines()) if m}
    return rows, counters


def independent_counts(path, filter_text=""):
    """(records, frames the filter keeps that have no IPv4 or IPv6 layer)."""
    parser = native.NativeParser(PROTOCOLS)
    filt = native.NativeFilter(filter_text) if filter_text else None
    records = without_ip = 0
    with native.NativePcapReader(str(path)) as reader:
        for _, data, _, _, link_type in reader:
            records += 1
            if filt is not None:
                kept = (filt.matches_raw(data, link_type) if filt.can_match_raw()
                        else filt.matches(parser.parse_packet(data, link_type)))
                if not kept:
                    continue
            pkt = parser.parse_packet_struct(data, link_type)
            if pkt.ip is None and pkt.ip6 is None:
                without_ip += 1
    return records, without_ip


CASES = [(p, "") for p in CAPTURES] + [
    (SAMPLE, "tcp"),
    (SAMPLE, "udp and port 53"),
    (SAMPLE, "not ipv6"),
    (SAMPLE, "dns"),  # decided on the layer dictionary, not on raw frames
]


@pytest.mark.parametrize("path,filter_text", CASES,
                         ids=[f"{p.relative_to(p.parents[1])}[{f}]" if f else p.name for p, f in CASES])
def test_flow_table_accounts_for_every_packet(path, filter_text):
    args = [path, "--rows", "all"] + (["--filter", filter_text] if filter_text else [])
    result = run_script(*args)
    assert result.returncode == 0, result.stderr
    assert "Traceback" not in result.stderr
    rows, counters = parse_report(result.stdout)
    records, without_ip = independent_counts(path, filter_text)

    assert counters["packets processed"] == records
    table_total = sum(int(up) + int(down) for *_, up, down in rows)
    assert table_total == records - counters["packets filtered"] - without_ip
    assert counters["packets without a flow"] == without_ip
    assert len(rows) == counters["flows created"]
    assert [int(r[0]) for r in rows] == list(range(1, len(rows) + 1))
    if rows:
        assert "features of the largest flow" in result.stdout


def one_packet_conversations(path, count):
    """`count` UDP packets from as many IPv4 sources: one flow each."""
    payload = struct.pack(">HHHH", 40000, 53, 8, 0)
    records = [Record(1_700_000_000, i % 1_000_000,
                      ETH_IPV4 + ipv4(f"10.{i >> 16 & 255}.{i >> 8 & 255}.{i & 255}", "192.0.2.1", 17, payload))
               for i in range(count)]
    path.write_bytes(pcap(records, LINKTYPE_ETHERNET))
    return path


WITHOUT_A_FLOW = re.compile(r"^\s+packets without a flow\s+-?\d+\s*(.*)$", re.M)


def test_a_full_flow_table_is_named_among_packets_without_a_flow(tmp_path):
    max_flows = native.NativeFlowManagerConfig().max_flows  # what the script's manager gets
    cases = [  # (capture, packets without a flow, reason given)
        (one_packet_conversations(tmp_path / "full.pcap", max_flows + 3), 3,
         f"no IPv4 or IPv6 layer, or the flow table full (max_flows {max_flows})"),
        (one_packet_conversations(tmp_path / "exactly-full.pcap", max_flows), 0,
         f"no IPv4 or IPv6 layer, or the flow table full (max_flows {max_flows})"),
        (one_packet_conversations(tmp_path / "room-left.pcap", 10), 0, "no IPv4 or IPv6 layer"),
        (SAMPLE, independent_counts(SAMPLE)[1], "no IPv4 or IPv6 layer"),
    ]
    for path, without, reason in cases:
        result = run_script(path)
        assert result.returncode == 0, result.stderr
        _, counters = parse_report(result.stdout)
        assert counters["packets without a flow"] == without, path.name
        assert WITHOUT_A_FLOW.search(result.stdout).group(1) == reason, path.name


def test_shared_captures_are_there():
    # The table above runs over them; without them it checks only the sample.
    assert CAPTURES, f"no captures under {SHARED}"


@pytest.mark.parametrize("filter_text,protocols", [("tcp", {"TCP"}), ("udp and port 53", {"UDP"}),
                                                   ("icmp or icmpv6", {"ICMP", "ICMPv6"})])
def test_filter_keeps_only_its_flows(filter_text, protocols):
    result = run_script(SAMPLE, "--rows", "all", "--filter", filter_text)
    assert result.returncode == 0, result.stderr
    rows, _ = parse_report(result.stdout)
    assert rows and {r[1] for r in rows} == protocols
    if "53" in filter_text:
        assert all(r[3].endswith(":53") or r[2].endswith(":53") for r in rows)


def test_rows_limit_and_largest_first():
    full, _ = parse_report(run_script(SAMPLE, "--rows", "all").stdout)
    result = run_script(SAMPLE, "--rows", "5")
    rows, counters = parse_report(result.stdout)
    assert rows == full[:5]
    assert f"... {len(full) - 5} more flows" in result.stdout
    default, _ = parse_report(run_script(SAMPLE).stdout)
    assert default == full[:50]
    # Largest first: the first flow holds the most bytes of all.
    manager = native.NativeFlowManager()
    native.process_file(str(SAMPLE), native.NativeParser(PROTOCOLS), flow_manager=manager)
    largest = max(manager.get_all_flows(), key=lambda f: f.metrics.byte_count)
    assert int(full[0][4]) + int(full[0][5]) == largest.metrics.packet_count


def test_tls_quic_and_dns_names_in_the_table():
    if not hasattr(native.NativeFlowManager, "aggregate_all"):
        pytest.skip("aggregate_all is not built yet")
    out = run_script(SAMPLE, "--rows", "all").stdout
    assert re.search(r"TCP .* TLS HTTPS\s+demo\.example alpn h2,http/1\.1", out)
    assert re.search(r"UDP .* QUIC\s+quic\.demo\.example alpn h3", out)
    assert re.search(r"UDP .*:53 .* DNS\s+dns \S+", out)


def test_packet_listing():
    result = run_script(SAMPLE, "--packets", "--filter", "tcp")
    assert result.returncode == 0, result.stderr
    records, _ = independent_counts(SAMPLE)
    listed = int(re.search(r"^(\d+) packets listed$", result.stdout, re.M).group(1))
    assert 0 < listed < records
    assert "flows (" in result.stdout


@pytest.mark.parametrize("args,message", [
    ((DATA / "no-such-file.pcap",), "Cannot open file: "),
    ((DATA,), ""),  # a directory
    ((SCRIPT,), ""),  # not a capture
    ((SAMPLE, "--filter", "tcp and"), "filter 'tcp and': "),
    ((SAMPLE, "--filter", "port 99999999999"), "filter 'port 99999999999': "),
    ((SAMPLE, "--filter", "tcp )"), "filter 'tcp )': "),
    ((SAMPLE, "--filter", "foo"), "filter 'foo': Unknown keyword: foo"),
])
def test_errors_are_one_line_without_traceback(args, message):
    result = run_script(*args)
    assert result.returncode != 0
    lines = result.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("error: " + message), result.stderr
    assert "Traceback" not in result.stderr
    assert "flows (" not in result.stdout


@pytest.mark.skipif(shutil.which("make") is None, reason="needs make")
@pytest.mark.parametrize("variables,expected", [
    ([], ["data/sample.pcap"]),
    (["CAPTURE=x.pcap", "FILTER=tcp and port 443", "ROWS=all", "PACKETS=1"],
     ["x.pcap", "--filter", "tcp and port 443", "--rows", "all", "--packets"]),
    (["ROWS=7", "PACKETS=0"], ["data/sample.pcap", "--rows", "7"]),
])
def test_make_run_passes_its_options(variables, expected):
    # make -n prints the recipe without running it (nothing is built); run
    # under make -C, a nested make would also print the directories it enters.
    out = subprocess.run(["make", "-n", "-s", "--no-print-directory", "run", *variables], cwd=ROOT,
                         capture_output=True, text=True,
                         timeout=60).stdout
    command = out[out.rindex("tools/flow_report.py"):].replace("\\\n", " ")
    assert shlex.split(command)[1:] == expected


# After the packet counts: bytes up and down, duration (each a number and a
# unit), retransmissions, TCP state.
STATE = re.compile(r"^\s+\d+\s+TCP\s+\S+\s+<->\s+\S+\s+\d+\s+\d+\s+(?:\S+ \S+\s+){3}\d+\s+(syn sent|\S+)")


@pytest.mark.parametrize("name,states", [
    ("tls13.pcap", ["closed"]),  # handshake and close, FIN from both sides
    ("tls12.pcap", ["closed"]),
    ("http-loss.pcap", ["closed"]),
    ("http6.pcap", ["closed"] * 3),
    ("dns.pcap", ["closed"]),  # the one query over TCP
    ("public/pop3-starttls.pcap", ["reset"]),  # FINs from both sides, then the server's RST
])
def test_tcp_state_column(name, states):
    path = SHARED / name
    if not path.exists():
        pytest.skip(f"needs {path}")
    out = run_script(path, "--rows", "all").stdout
    assert [m.group(1) for m in map(STATE.match, out.splitlines()) if m] == states
