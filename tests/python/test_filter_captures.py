"""The filter on every frame of the real captures (../shared/captures beside
the repository): the raw test against the dictionary test on parse_packet's
layers, and the raw test against tcpdump's BPF verdicts recorded in
tests/data/filter/tcpdump_verdicts.json (tests/tools/tcpdump_filter_fixtures.py).
"""

import json
import pathlib

import pytest

from conftest import DATA, ROOT

native = pytest.importorskip("_corvilan_native")

PROTOCOLS = ROOT / "python" / "corvilan" / "protocols"
CAPTURES = ROOT.parent / "shared" / "captures"
TCPDUMP = json.loads((DATA / "filter" / "tcpdump_verdicts.json").read_text())
CAPTURE_NAMES = sorted(str(p.relative_to(CAPTURES)) for p in CAPTURES.rglob("*") if p.suffix in (".pcap", ".pcapng"))

# Raw-capable filters, shared with the C++ capture test: one per line,
# "#" starts a comment line.
FILTERS = [line for line in (DATA / "filter" / "capture_filters.txt").read_text().splitlines()
           if line.strip() and not line.startswith("#")]
# The raw summary reads the outer headers of a tunnel; the dictionary keeps
# the last layer of each name, the inner one. Only these agree there.
TUNNEL_FILTERS = {"vxlan", "gre", "not vxlan", "port 4789"}
IPV6_EXTENSIONS = {"ipv6_hop_by_hop", "ipv6_routing", "ipv6_fragment", "ipv6_destination_options",
                   "ipv6_authentication"}
PORT_WORDS = ("port", "dhcp", "vxlan")


def frames_of(name):
    return [(link_type, data) for _, data, _, _, link_type in native.NativePcapReader(str(CAPTURES / name))]


def dictionary_differs(d, text):
    """Why the dictionary test may answer otherwise than the raw test on this
    frame, or None when they must agree."""
    if ("vxlan" in d or "gre" in d) and text not in TUNNEL_FILTERS:
        return "tunnel: raw reads the outer header, the dictionary the inner"
    ipv4 = d.get("ipv4", {})
    if isinstance(ipv4, dict) and ipv4.get("fragment_offset", 0) > 0 and any(w in text for w in PORT_WORDS):
        return "later IPv4 fragment: raw reads its first bytes as ports"
    if IPV6_EXTENSIONS & d.keys() and any(w in text for w in PORT_WORDS):
        return "IPv6 extension header: raw reads the fixed header's next header only"
    return None


@pytest.fixture(scope="module")
def parser():
    return native.NativeParser(str(PROTOCOLS))


@pytest.fixture(scope="module")
def filters():
    return {text: native.NativeFilter(text) for text in FILTERS}


def test_filters_are_raw_capable(filters):
    assert len(filters) > 40 and all(f.can_match_raw() for f in filters.values())


@pytest.mark.parametrize("name", CAPTURE_NAMES)
def test_raw_test_agrees_with_dictionary_test(parser, filters, name):
    failures = []
    for index, (link_type, data) in enumerate(frames_of(name), 1):
        d = parser.parse_packet(data, link_type)
        for text, f in filters.items():
            if dictionary_differs(d, text):
                continue
            raw, by_dict = f.matches_raw(data, link_type), f.matches(d)
            if raw != by_dict:
                failures.append(f"frame {index} {text!r}: raw {raw}, dict {by_dict}, layers {list(d)}")
    assert not failures, "\n".join(failures[:30])


def test_named_exceptions_occur_where_expected(parser, filters):
    """The tunnel exception is real (so it is not hiding a fault elsewhere):
    on the VXLAN capture the raw test reads the outer UDP, the dictionary
    the inner ICMP."""
    f = filters["udp"]
    seen = 0
    for link_type, data in frames_of("vxlan.pcap"):
        d = parser.parse_packet(data, link_type)
        if "vxlan" in d and "icmp" in d:
            assert f.matches_raw(data, link_type) and not f.matches(d)
            seen += 1
    assert seen > 0


def tcpdump_differs(data, link_type, text):
    """Why tcpdump's BPF may answer otherwise than the raw test, or None."""
    if link_type == 1 and len(data) >= 14 and data[12:14] in (b"\x81\x00", b"\x88\xa8", b"\x91\x00"):
        return "BPF reads inside a VLAN tag only after the 'vlan' keyword"
    return None


@pytest.mark.parametrize("name", sorted(TCPDUMP["captures"]))
def test_raw_test_agrees_with_tcpdump(name):
    entry = TCPDUMP["captures"][name]
    frames = frames_of(name)
    assert len(frames) == entry["frames"], "fixture out of date: rerun tests/tools/tcpdump_filter_fixtures.py"
    failures = []
    for text, verdicts in entry["verdicts"].items():
        f = native.NativeFilter(text)
        for index, (link_type, data) in enumerate(frames):
            if tcpdump_differs(data, link_type, text):
                continue
            raw = f.matches_raw(data, link_type)
            if raw != (verdicts[index] == "1"):
                failures.append(f"frame {index + 1} {text!r}: raw {raw}, tcpdump {verdicts[index]}")
    assert not failures, "\n".join(failures[:30])


def test_every_capture_has_tcpdump_verdicts_or_a_reason():
    # NFLOG: "NFLOG link-layer type filtering not implemented" in libpcap.
    missing = set(CAPTURE_NAMES) - set(TCPDUMP["captures"])
    assert missing == {"nflog.pcap"}
