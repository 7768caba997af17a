"""AggregatedFlowInfo from aggregate_all over process_file of the real
captures, held against tshark's reading of the same flows (fixtures in
tests/data/aggregation, made by tests/tools/aggregation_fixtures.py), and the
class's Python surface."""

import json

import pytest
from cryptography import x509

import _corvilan_native as native
from capwriter import Record, parse_pcap, pcap
from conftest import DATA, ROOT
from flowcap import Conversation

SHARED = ROOT.parent / "shared" / "captures"
FIXTURES = sorted((DATA / "aggregation").glob("*.json"))
PROTOCOLS = str(ROOT / "python" / "corvilan" / "protocols")

# Flows whose metadata tshark reads and the dissection does not, by design:
# tshark's heuristic DNS dissector reads the probe to UDP port 9999 of
# icmp.pcap (merged into sample.pcap too) as DNS, while DNS is routed by port
# 53 only.
NOT_DNS_HERE = {(17, (("127.0.0.1", 9999), ("127.0.0.1", 38483)))}


@pytest.fixture(scope="module")
def parser():
    return native.NativeParser(PROTOCOLS)


def aggregate_file(parser, path):
    manager = native.NativeFlowManager()
    native.process_file(str(path), parser, None, native.ProcessConfig(), manager)
    flows = manager.get_all_flows()
    infos = manager.aggregate_all(parser)
    assert len(infos) == len(flows)
    return manager, list(zip(flows, infos))


def flow_id(flow):
    k = flow.key
    return k.protocol, tuple(sorted([(k.src_ip, k.src_port), (k.dst_ip, k.dst_port)]))


def expected_dns(frames):
    """The aggregation rules applied to tshark's per-frame DNS values."""
    out = dict(frames[0])
    out["queries"] = list(frames[0]["queries"])
    for f in frames[1:]:
        out["queries"] += [q for q in f["queries"] if q not in out["queries"]]
        for k in ("response_code", "answer_count", "authority_count", "additional_count"):
            if out[k] == 0:
                out[k] = f[k]
    return out


@pytest.mark.parametrize("fixture", FIXTURES, ids=lambda p: p.name[:-5])
def test_metadata_equals_tshark(parser, fixture):
    doc = json.loads(fixture.read_text())
    _, pairs = aggregate_file(parser, SHARED / doc["capture"])
    ours = {flow_id(f): a for f, a in pairs}
    expected = {(f["protocol"], tuple(tuple(e) for e in f["endpoints"])): f for f in doc["flows"]}
    for key, want in expected.items():
        assert key in ours, key
        got = ours[key]
        if want["tls"]:
            t, w = got.tls, want["tls"]
            assert got.has_tls and got.tls_reassembled, key
            assert (t.sni, t.alpn, t.cipher_suites) == (w["sni"], w["alpn"], w["cipher_suites"]), key
            assert (t.supported_groups, t.signature_algorithms) == (w["supported_groups"],
                                                                    w["signature_algorithms"]), key
            assert t.cipher_suite == w["cipher_suite"], key
            assert [c.hex() for c in t.certificates] == w["certificates"], key
        if want["quic"]:
            q, w = got.quic, want["quic"]
            assert got.has_quic and "QUIC" in got.ext_protocol, key
            assert (q.sni, q.alpn, q.cipher_suites) == (w["sni"], w["alpn"], w["cipher_suites"]), key
        if want["dns"] and key not in NOT_DNS_HERE:
            assert got.has_dns, key
            d, w = got.dns, expected_dns(want["dns"])
            assert d.queries == w["queries"], key
            assert (d.response_code, d.question_count, d.answer_count, d.authority_count, d.additional_count,
                    d.flags) == (w["response_code"], w["question_count"], w["answer_count"],
                                 w["authority_count"], w["additional_count"], w["flags"]), key
    # No flow claims metadata tshark does not see.
    for key, got in ours.items():
        want = expected.get(key, {"tls": None, "quic": None, "dns": []})
        assert got.tls_reassembled == bool(want["tls"]), key
        assert bool(got.quic.sni) == bool(want["quic"]), key
        assert got.has_dns == bool(want["dns"]) or key in NOT_DNS_HERE, key


def test_every_shared_capture_has_a_fixture():
    names = {json.loads(p.read_text())["capture"] for p in FIXTURES}
    on_disk = {p.relative_to(SHARED).as_posix() for p in SHARED.rglob("*") if p.suffix in (".pcap", ".pcapng")}
    assert on_disk <= names


def test_tls12_chain_is_two_der_certificates_signed_in_order(parser):
    _, pairs = aggregate_file(parser, SHARED / "tls12.pcap")
    (_, info), = pairs
    leaf, issuer = (x509.load_der_x509_certificate(c) for c in info.tls.certificates)
    assert leaf.issuer == issuer.subject
    leaf.verify_directly_issued_by(issuer)
    assert "demo.example" in leaf.subject.rfc4514_string() or any(
        "demo.example" in n.value for n in leaf.extensions.get_extension_for_class(
            x509.SubjectAlternativeName).value)
    assert info.ext_protocol == ["IPv4", "TCP", "TLS", "HTTPS"]


def tls_lists(info):
    t = info.tls
    return {"sni": t.sni, "alpn": t.alpn, "cipher_suites": t.cipher_suites, "certificates": t.certificates}


@pytest.mark.parametrize("name", ["tls12.pcap", "tls13.pcap"])
def test_captures_cut_by_the_snapshot_length_give_whole_values_or_none(parser, tmp_path, name):
    # A segment cut short ends its direction: the record around the hole is
    # never read as if its two pieces joined.
    _, records = parse_pcap((DATA / "captures" / name).read_bytes())
    (_, whole), = aggregate_file(parser, DATA / "captures" / name)[1]
    expected = tls_lists(whole)
    assert expected["sni"] == "demo.example" and expected["cipher_suites"]
    # Records captured whole still count, from a cut segment too: at 200
    # bytes the server's cut first flight still holds its ServerHello.
    found = {("tls12.pcap", 200): ["alpn"], ("tls12.pcap", 300): ["sni", "alpn", "cipher_suites"]}
    for snaplen in (96, 128, 200, 300):
        cut = tmp_path / f"cut{snaplen}.pcap"
        cut.write_bytes(pcap([Record(r.sec, r.frac, r.data[:snaplen], len(r.data)) for r in records],
                             snaplen=snaplen))
        (_, info), = aggregate_file(parser, cut)[1]
        got = tls_lists(info)
        for key, value in got.items():
            assert value in (type(value)(), expected[key]), (snaplen, key, value)
        for key in found.get((name, snaplen), []):
            assert got[key] == expected[key], (snaplen, key)


def test_quic_flow_gets_its_server_name(parser):
    _, pairs = aggregate_file(parser, SHARED / "quic.pcap")
    (flow, info), = pairs
    assert info.quic.sni == "quic.demo.example"
    assert info.quic.alpn == ["h3"]
    assert info.ext_protocol == ["IPv4", "UDP", "QUIC"]
    assert not info.has_tls
    # The client's own ID is not kept; the server's first one is.
    assert info.quic.scid and info.quic.scid_len == len(info.quic.scid)
    assert info.quic.dcid == flow.packets[0].quic.dcid


def test_dns_queries_in_first_seen_order(parser, tmp_path):
    conv = Conversation("10.0.0.1", 40000, "10.0.0.53", 53)

    def message(qid, flags, names, answers=0, rcode=0):
        body = b"".join(b"".join(bytes([len(p)]) + p.encode() for p in n.split(".")) + b"\0\0\1\0\1"
                        for n in names)
        return (qid.to_bytes(2, "big") + (flags | rcode).to_bytes(2, "big") + len(names).to_bytes(2, "big")
                + answers.to_bytes(2, "big") + b"\0\0\0\0" + body)

    conv.udp(True, message(1, 0x0100, ["b.example"]))
    conv.udp(True, message(2, 0x0100, ["a.example", "b.example"]))
    conv.udp(False, message(2, 0x8180, ["a.example"], rcode=3))
    cap = tmp_path / "dns.pcap"
    cap.write_bytes(conv.pcap())
    _, pairs = aggregate_file(parser, cap)
    (_, info), = pairs
    assert info.has_dns and info.ext_protocol == ["IPv4", "UDP", "DNS"]
    assert info.dns.queries == ["b.example", "a.example"]
    assert (info.dns.response_code, info.dns.question_count, info.dns.flags) == (3, 1, 0x0100)


def test_class_surface(parser):
    with pytest.raises(TypeError, match="No constructor defined!"):
        native.AggregatedFlowInfo()
    # An instance made by __new__ holds no record: every use refuses.
    bare = native.AggregatedFlowInfo.__new__(native.AggregatedFlowInfo)
    with pytest.raises(TypeError):
        bare.tls
    manager, pairs = aggregate_file(parser, SHARED / "tls12.pcap")
    (flow, info), = pairs
    for name in ("has_tls", "tls", "has_dns", "dns", "has_quic", "quic", "ext_protocol", "ip_version",
                 "tls_reassembled"):
        with pytest.raises(AttributeError):
            setattr(info, name, getattr(info, name))
    # Blocks are views into the record; lists are new on every reading.
    tls = info.tls
    tls.sni = "changed"
    assert info.tls.sni == "changed"
    del info
    assert tls.sni == "changed" and tls.alpn == ["http/1.1"]
    again = flow.aggregate_full(parser)
    assert again.tls.sni == "demo.example"
    again.ext_protocol.append("X")
    assert again.ext_protocol == ["IPv4", "TCP", "TLS", "HTTPS"]
    # Independent of the flow and the manager once made.
    manager.clear()
    assert again.tls.certificates and again.ip_version == 4
    assert manager.aggregate_all(parser) == []
    assert native.NativeFlow().aggregate_full(parser=parser).ext_protocol == []
    with pytest.raises(TypeError):
        flow.aggregate_full(None)
    # The signatures name the Python class of the result.
    for method in (native.NativeFlow.aggregate_full, native.NativeFlowManager.aggregate_all):
        assert "(self: _corvilan_native.Native" in method.__doc__ and "::" not in method.__doc__
    assert "-> _corvilan_native.AggregatedFlowInfo" in native.NativeFlow.aggregate_full.__doc__
    with pytest.raises(TypeError):
        manager.aggregate_all("parser")
