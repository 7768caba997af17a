"""NativeFilter from Python: compile errors and their exception types, the
dictionary test over hand-made dicts (lookups that never raise), the raw test
on frame bytes, argument conversion, and hostile filter texts."""

import random

import numpy
import pytest

native = pytest.importorskip("_corvilan_native")
NativeFilter = native.NativeFilter

import test_filter_captures as filter_captures  # noqa: E402 (needs the module)


def tcp4(src="10.0.0.1", dst="10.0.0.2", sport=40000, dport=443):
    return {"ethernet": {}, "ipv4": {"protocol": 6, "src": src, "dst": dst},
            "tcp": {"src_port": sport, "dst_port": dport}, "_link_type": 1}


def udp6(src="2001:db8::1", dst="2001:db8::2", sport=5353, dport=53):
    return {"ipv6": {"next_header": 17, "src": src, "dst": dst}, "udp": {"src_port": sport, "dst_port": dport}}


def eth_ipv4_tcp(sport=1234, dport=443, src=b"\x0a\x00\x00\x01", dst=b"\x0a\x00\x00\x02"):
    ip = bytes([0x45, 0, 0, 40, 0, 0, 0, 0, 64, 6, 0, 0]) + src + dst
    return b"\xaa" * 12 + b"\x08\x00" + ip + sport.to_bytes(2, "big") + dport.to_bytes(2, "big") + bytes(16)


# ---------------------------------------------------------------- compiling

@pytest.mark.parametrize("text,exc,message", [
    ("tcp&&udp", RuntimeError, "Unexpected character in filter: &"),
    ("smtp", RuntimeError, "Unknown keyword: smtp"),
    ("10.0.1", RuntimeError, "Invalid token in filter: 10.0.1"),
    ("tcp udp", RuntimeError, "Unexpected token at position 1"),
    ("(tcp", RuntimeError, "Expected closing parenthesis"),
    ("and tcp", RuntimeError, "Unexpected token: and"),
    ("tcp and", RuntimeError, "Unexpected token: "),
    ("host", RuntimeError, "Expected IP address after 'host'"),
    ("src 443", RuntimeError, "Expected IP address or 'port' after 'src'"),
    ("dst udp", RuntimeError, "Expected IP address or 'port' after 'dst'"),
    ("src port x", RuntimeError, "Unknown keyword: x"),
    ("src port", RuntimeError, "Expected port number after 'src port'"),
    ("dst port ::1", RuntimeError, "Expected port number after 'dst port'"),
    ("port http", RuntimeError, "Expected port number after 'port'"),
    ("port 3000000000", IndexError, "stoi"),
    # Whole characters are quoted, so the message is valid text.
    ("tcp and é", RuntimeError, "Unexpected character in filter: é"),
    ("€", RuntimeError, "Unexpected character in filter: €"),
    (b"tcp \xff", RuntimeError, "Unexpected character in filter: \\xff"),
    ("(" * 257 + "tcp" + ")" * 257, RuntimeError, "Filter nested too deeply"),
    ("not " * 257 + "tcp", RuntimeError, "Filter nested too deeply"),
])
def test_compile_errors(text, exc, message):
    with pytest.raises(exc) as info:
        NativeFilter(text)
    assert type(info.value) is exc
    assert str(info.value) == message


def test_embedded_nul_is_refused():
    with pytest.raises(RuntimeError) as info:
        NativeFilter("tcp\0 or udp")
    assert str(info.value) == "Unexpected character in filter: \\x00"


def test_filter_str_by_keyword_and_as_bytes():
    assert NativeFilter(filter_str="tcp").matches(tcp4())
    assert NativeFilter(b"TCP").matches(tcp4())
    assert NativeFilter(bytearray(b"udp")).matches(udp6())
    with pytest.raises(TypeError):
        NativeFilter(6)
    with pytest.raises(TypeError):
        NativeFilter()


@pytest.mark.parametrize("text", ["", " ", "\t\n "])
def test_empty_filter_matches_everything(text):
    f = NativeFilter(text)
    assert f.can_match_raw() is True
    assert f.matches({}) is True
    assert f.matches({"arp": {}}) is True
    assert f.matches_raw(b"", 1) is True
    assert f.matches_raw(b"\x00" * 3, 4294967295) is True


def test_dictionary_only_filter_passes_every_frame_raw():
    f = NativeFilter("tcp and tls")
    assert f.can_match_raw() is False
    assert f.matches(tcp4()) is False
    assert f.matches_raw(eth_ipv4_tcp(), 1) is True
    assert f.matches_raw(b"", 1) is True
    assert NativeFilter("udp and dhcp").can_match_raw() is True


# Each keyword with one layer dictionary it matches and one it does not.
@pytest.mark.parametrize("text,hit,miss", [
    ("tcp", tcp4(), udp6()),
    ("udp", udp6(), tcp4()),
    ("icmp", {"ipv4": {"protocol": 1}}, {"ipv4": {"protocol": 58}}),
    ("icmpv6", {"ipv6": {"next_header": 58}}, {"ipv6": {"next_header": 1}}),
    ("arp", {"arp": {}}, tcp4()),
    ("ip", tcp4(), udp6()),
    ("ipv6", udp6(), tcp4()),
    ("host 1.2.3.4", tcp4(dst="1.2.3.4"), tcp4()),
    ("src ::1", udp6(src="::1"), udp6(dst="::1")),
    ("dst 1.2.3.4", tcp4(dst="1.2.3.4"), tcp4(src="1.2.3.4")),
    ("src port 1", tcp4(sport=1), tcp4(dport=1)),
    ("dst port 2", udp6(dport=2), udp6(sport=2)),
    ("port 3", tcp4(sport=3), tcp4()),
    ("tls", {**tcp4(), "tls_record": {}}, {**tcp4(), "tls": {}}),
    ("http", {"http": {}}, tcp4(dport=80)),
    ("dns", {"dns": {}}, udp6()),
    ("dhcp", {"dhcp": {}}, {"dhcpv6": {}}),
    ("dhcpv6", {"dhcpv6": {}}, {"dhcp": {}}),
    ("vlan", {"vlan": {}}, {"mpls": {}}),
    ("gre", {"gre": {}}, {"vxlan": {}}),
    ("vxlan", {"vxlan": {}}, {"gre": {}}),
    ("mpls", {"mpls": {}}, {"vlan": {}}),
    ("10.0.0.1", tcp4(), udp6()),
    ("fe80::1", udp6(dst="fe80::1"), udp6()),
    ("NOT (TCP OR UDP)", {"arp": {}}, udp6()),
])
def test_every_keyword_compiles(text, hit, miss):
    f = NativeFilter(text)
    assert f.matches(hit) is True
    assert f.matches(miss) is False


# ---------------------------------------------------------------- dictionary

@pytest.mark.parametrize("text,d,want", [
    ("tcp or udp and port 53", tcp4(dport=1), True),
    ("(tcp or udp) and port 53", tcp4(dport=1), False),
    ("tcp or udp and port 53", udp6(), True),
    ("not not tcp", tcp4(), True),
    ("not (tcp or udp)", tcp4(), False),
    ("not (tcp or udp)", udp6(), False),
    ("not (tcp or udp)", {"arp": {}}, True),
    ("ip", tcp4(), True),
    ("ip", udp6(), False),
    ("ipv6", udp6(), True),
    ("tcp", {"ipv6": {"next_header": 6}}, True),
    ("tcp", {"ipv4": {"protocol": 6.0}}, False),
    ("host 10.0.0.1", {"ipv4": {"dst": "10.0.0.1"}}, True),
    ("host 2001:0db8::1", udp6(), False),
    ("host 2001:db8::1", udp6(), True),
    ("src 2001:db8::2", udp6(), False),
    ("dst 2001:db8::2", udp6(), True),
    ("port 53", {"udp": {"src_port": 53}}, True),
    ("dst port 80", tcp4(sport=80, dport=12345), False),
    ("tls", {"tls_record": {}}, True),
    ("not tls", {"tls_record": {}}, False),
    ("not tls", tcp4(), True),
    ("dns", {"dns": None}, True),  # the key counts, whatever its value
    ("ip", {"ipv4": [1, 2]}, True),
    ("tcp", {"ipv4": [1, 2]}, False),
    ("host 10.0.0.1", {"ipv4": ["10.0.0.1"]}, False),
    ("port 0", {"udp": {"src_port": -1}}, False),
    ("port 53", {"udp": {"src_port": 2 ** 32 + 53}}, False),
])
def test_dictionary_test(text, d, want):
    assert NativeFilter(text).matches(d) is want


class Index:
    """Not an int, but converts to one (operator.index), as numpy's integers do."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class BadIndex:
    def __index__(self):
        raise ValueError("no integer")


@pytest.mark.parametrize("value,is_int", [
    (6, True), (True, False), (6.0, False), ("6", False), (b"\x06", False), (None, False),
    ([6], False), (2 ** 64 + 6, False), (-(2 ** 70), False),
    (numpy.int64(6), True), (numpy.uint8(6), True), (numpy.float64(6), False), (Index(6), True),
    (Index(2 ** 64 + 6), False), (BadIndex(), False),
])
def test_integer_lookup(value, is_int):
    assert NativeFilter("tcp").matches({"ipv4": {"protocol": value}}) is is_int


def test_bool_is_an_int_and_negatives_pass_through():
    # True reads as 1 (icmp); a negative protocol falls through to IPv6.
    assert NativeFilter("icmp").matches({"ipv4": {"protocol": True}})
    assert NativeFilter("tcp").matches({"ipv4": {"protocol": -3}, "ipv6": {"next_header": 6}})
    assert not NativeFilter("tcp").matches({"ipv4": {"protocol": 2 ** 63}, "ipv6": {"next_header": 17}})
    assert NativeFilter("port 1").matches({"tcp": {"src_port": True}})


@pytest.mark.parametrize("value,want", [
    ("10.0.0.1", True), (b"10.0.0.1", True), (bytearray(b"10.0.0.1"), False), (167772161, False),
    ("10.0.0.1\ud800", False), ("\ud800", False), (None, False),
])
def test_string_lookup(value, want):
    assert NativeFilter("host 10.0.0.1").matches({"ipv4": {"src": value}}) is want


def test_lone_surrogate_falls_back_to_ipv6():
    d = {"ipv4": {"src": "\udc80"}, "ipv6": {"src": "::1"}}
    assert NativeFilter("src ::1").matches(d)


def test_dict_subclasses_are_read():
    class Layers(dict):
        def __getitem__(self, key):
            raise AssertionError("the lookup reads the dict itself")

    assert NativeFilter("tcp").matches(Layers(ipv4=Layers(protocol=6)))


def test_errors_raised_while_looking_are_cleared():
    class Nasty:
        """A key whose comparison raises: it collides with every lookup."""

        def __hash__(self):
            return hash("ipv4")

        def __eq__(self, other):
            raise ValueError("no comparison")

    d = {Nasty(): 1, "tcp": {"src_port": 443}}
    f = NativeFilter("ip or port 443")
    assert f.matches(d) is True
    assert NativeFilter("ip").matches(d) is False


def test_matches_argument_must_be_a_dict():
    f = NativeFilter("tcp")
    for bad in ([], None, "ipv4"):
        with pytest.raises(TypeError):
            f.matches(bad)
    assert f.matches(parsed_dict=tcp4())


def test_dictionary_of_a_real_parse():
    import pathlib

    protocols = pathlib.Path(__file__).resolve().parents[2] / "python" / "corvilan" / "protocols"
    parser = native.NativeParser(str(protocols))
    d = parser.parse_packet(eth_ipv4_tcp(), 1)
    assert NativeFilter("tcp and port 443 and host 10.0.0.2").matches(d)
    assert not NativeFilter("udp").matches(d)


# ---------------------------------------------------------------- raw

def test_raw_test_on_frames():
    frame = eth_ipv4_tcp()
    assert NativeFilter("tcp and port 443").matches_raw(frame, 1)
    assert NativeFilter("tcp and port 443").matches_raw(buf=frame, link_type=1)
    assert not NativeFilter("udp").matches_raw(frame, 1)
    assert NativeFilter("not udp").matches_raw(frame, 1)
    assert NativeFilter("host 10.0.0.1").matches_raw(frame, 1)
    assert not NativeFilter("host 300.1.1.1").matches_raw(frame, 1)
    # Link type with pcap's FCS bits set: read as Ethernet.
    assert NativeFilter("tcp").matches_raw(frame, 0x30000001)
    # QinQ: the tags are skipped.
    qinq = frame[:12] + b"\x88\xa8\x00\x64\x81\x00\x00\x65" + frame[12:]
    assert NativeFilter("tcp and port 443").matches_raw(qinq, 1)
    # Linux cooked capture v2.
    sll2 = b"\x08\x00" + bytes(18) + frame[14:]
    assert NativeFilter("tcp and dst port 443").matches_raw(sll2, 276)
    assert NativeFilter("not ip").matches_raw(b"\x00", 147)


def test_raw_arguments():
    f = NativeFilter("tcp")
    for bad in (bytearray(eth_ipv4_tcp()), memoryview(eth_ipv4_tcp()), "abc"):
        with pytest.raises(TypeError):
            f.matches_raw(bad, 1)
    for bad in (-1, 2 ** 32, 1.0):
        with pytest.raises(TypeError):
            f.matches_raw(b"", bad)

    class Frame(bytes):
        pass

    assert f.matches_raw(Frame(eth_ipv4_tcp()), 1)


def test_not_constructed_filter_is_refused():
    f = NativeFilter.__new__(NativeFilter)
    with pytest.raises(TypeError):
        f.matches({})


# ---------------------------------------------------------------- hostile texts

@pytest.fixture(scope="module")
def capture_frames():
    """Every frame of the capture tests with its layer dictionary."""
    parser = native.NativeParser(str(filter_captures.PROTOCOLS))
    out = []
    for name in filter_captures.CAPTURE_NAMES:
        for link_type, data in filter_captures.frames_of(name):
            out.append((name, link_type, data, parser.parse_packet(data, link_type)))
    return out


def test_random_texts_compile_or_raise_runtime_error(capture_frames):
    rng = random.Random(7)
    words = ["tcp", "udp", "and", "or", "not", "(", ")", "host", "src", "dst", "port", "443", "1.2.3.4", "::1",
             "dhcp", "tls", "é", "\0", ":", "1.2", "&", "99999999999", "300.1.1.1", "ipv6"]
    frame = eth_ipv4_tcp()
    raw_capable = set()
    for i in range(3000):
        if i % 2:
            text = " ".join(rng.choice(words) for _ in range(rng.randrange(8)))
        else:
            text = "".join(chr(rng.randrange(0x20, 0x3000)) for _ in range(rng.randrange(12)))
        try:
            f = NativeFilter(text)
        except (RuntimeError, IndexError):
            continue
        f.matches(tcp4())
        f.matches_raw(frame, 1)
        if f.can_match_raw():
            raw_capable.add(text)
    # Random words rarely make a filter that decides on raw frames: add texts
    # drawn from the grammar, with the captures' own addresses and ports so
    # that they match some frames and not others.
    addresses, ports = set(), set()
    for _, _, _, d in capture_frames:
        for layer in ("ipv4", "ipv6"):
            if isinstance(d.get(layer), dict):
                addresses.update(str(d[layer][k]) for k in ("src", "dst") if k in d[layer])
        for layer in ("tcp", "udp"):
            if isinstance(d.get(layer), dict):
                ports.update(str(d[layer][k]) for k in ("src_port", "dst_port") if k in d[layer])
    addresses, ports = sorted(addresses), sorted(ports)
    keywords = ["tcp", "udp", "icmp", "icmpv6", "arp", "ip", "ipv6", "dhcp", "dhcpv6", "vxlan", "gre"]

    def term(depth):
        pick = rng.randrange(7 if depth < 3 else 4)
        side = rng.choice(["", "src ", "dst "])
        if pick == 0:
            return rng.choice(keywords)
        if pick == 1:
            return f"{side}host {rng.choice(addresses)}"
        if pick == 2:
            return f"{side}port {rng.choice(ports)}"
        if pick == 3:
            return f"{side}{rng.choice(addresses)}"
        if pick == 4:
            return f"not {term(depth + 1)}"
        if pick == 5:
            return f"({term(depth + 1)} {rng.choice(['and', 'or'])} {term(depth + 1)})"
        return f"{term(depth + 1)} {rng.choice(['and', 'or'])} {term(depth + 1)}"

    grammar_texts = 0
    for _ in range(300):
        text = term(0)
        try:
            f = NativeFilter(text)
        except (RuntimeError, IndexError):
            continue
        if f.can_match_raw():
            raw_capable.add(text)
            grammar_texts += 1
    assert grammar_texts > 200
    # Where a text decides on raw frames, both tests agree on the real
    # frames, but for the frames the capture tests name as exceptions.
    assert len(raw_capable) > 10
    failures = []
    for text in sorted(raw_capable):
        f = NativeFilter(text)
        for name, link_type, data, d in capture_frames:
            if filter_captures.dictionary_differs(d, text):
                continue
            raw, by_dict = f.matches_raw(data, link_type), f.matches(d)
            if raw != by_dict:
                failures.append(f"{name} {text!r}: raw {raw}, dict {by_dict}, layers {list(d)}")
    assert not failures, "\n".join(failures[:30])


def test_very_long_filters():
    ors = " or ".join(f"port {i}" for i in range(100000))
    f = NativeFilter(ors)
    assert f.matches({"udp": {"dst_port": 99999}})
    assert not f.matches({"udp": {"dst_port": 100000}})
    assert f.matches_raw(eth_ipv4_tcp(dport=443), 1)
    del f
    ands = " and ".join(["not udp"] * 100000)
    assert NativeFilter(ands).matches(tcp4())
    nested = "(" * 256 + "tcp" + ")" * 256
    assert NativeFilter(nested).matches(tcp4())
