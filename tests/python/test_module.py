import glob
import importlib
import os
import subprocess
import sys

import pytest

import _corvilan_native as native
import corvilan
from conftest import ROOT

# Every class and function of the module, in the order the module defines them.
REGISTRATION_ORDER = [
    "NativeEthernetInfo", "NativeIPInfo", "NativeIP6Info", "NativeTCPInfo", "NativeUDPInfo",
    "NativeTLSInfo", "NativeDNSInfo", "NativeARPInfo", "NativeICMPInfo", "NativeICMP6Info",
    "NativeGREInfo", "NativeVXLANInfo", "NativeMPLSInfo", "NativeDHCPInfo", "NativeDHCPv6Info",
    "NativeQUICInfo", "NativeParsedPacket", "NativePcapReader", "NativeParser", "NativeFilter",
    "FlowBuffer", "NativePipeline",
    "compute_array_stats", "compute_batch_stats", "profiling_enable", "profiling_disable",
    "profiling_reset", "profiling_get_stats", "quic_sha256", "quic_hmac_sha256",
    "quic_hkdf_extract", "quic_decrypt_initial",
    "ProcessConfig", "ProcessStats", "process_file", "NativeFlowManagerConfig", "NativeFlowKey",
    "NativeFlowMetrics", "NativeArrayStats", "NativeFlowFeatures", "NativeFlow",
    "AggregatedFlowInfo", "NativeFlowManager", "convert_to_parsed_packet",
]

# Every name is registered: 32 classes and 12 functions.
REGISTERED_NOW = REGISTRATION_ORDER


def test_doc_is_set():
    assert native.__doc__ and "corvilan" in native.__doc__


@pytest.mark.parametrize("name", REGISTERED_NOW)
def test_registered_names_are_module_attributes(name):
    assert hasattr(native, name)


def test_module_holds_nothing_else_and_in_registration_order():
    public = [n for n in vars(native) if not n.startswith("__")]
    # The module dict keeps insertion order: the order of definition.
    assert public == REGISTRATION_ORDER


def test_classes_are_plain_native_classes():
    for name in REGISTERED_NOW:
        obj = getattr(native, name)
        if isinstance(obj, type):
            assert obj.__bases__[0].__name__ == "pybind11_object", name
            assert obj.__doc__ is None, name


class _SubTCP(native.NativeTCPInfo):
    pass


# cls.__new__(cls) skips __init__: the object holds no native value, and every
# use of it must be refused rather than read or write unconstructed memory.
UNCONSTRUCTED_USES = {
    "block read": (native.NativeTCPInfo, lambda o: o.sport),
    "block test": (native.NativeTCPInfo, lambda o: o.syn),
    "text write": (native.NativeTLSInfo, lambda o: setattr(o, "sni", "x" * 100)),
    "list write": (native.NativeTLSInfo, lambda o: setattr(o, "cipher_suites", list(range(100)))),
    "certificates": (native.NativeTLSInfo, lambda o: o.certificates),
    "fragments": (native.NativeQUICInfo, lambda o: setattr(o, "crypto_fragments", [(0, b"x")])),
    "subclass": (_SubTCP, lambda o: o.options),
    "packet layer": (native.NativeParsedPacket, lambda o: o.eth),
    "packet bytes": (native.NativeParsedPacket, lambda o: setattr(o, "raw_data", b"abc")),
    "as layer value": (native.NativeUDPInfo, lambda o: setattr(native.NativeParsedPacket(), "udp", o)),
    "reader iter": (native.NativePcapReader, iter),
    "reader close": (native.NativePcapReader, lambda o: o.close()),
    "parser": (native.NativeParser, lambda o: o.parse_packet(b"\x00" * 20, 1)),
}


@pytest.mark.parametrize("cls,use", UNCONSTRUCTED_USES.values(), ids=UNCONSTRUCTED_USES.keys())
def test_object_made_without_init_is_refused(cls, use):
    obj = cls.__new__(cls)
    with pytest.raises(TypeError, match=r"__init__\(\) was not called"):
        use(obj)
    del obj  # releasing it must not touch a native value either


def test_init_after_new_makes_a_usable_object():
    obj = native.NativeTLSInfo.__new__(native.NativeTLSInfo)
    obj.__init__()
    obj.sni = "example.org"
    assert (obj.sni, obj.content_type) == ("example.org", -1)


def test_reimport_returns_same_module_and_objects():
    before = {name: getattr(native, name) for name in dir(native) if not name.startswith("__")}
    del sys.modules["_corvilan_native"]
    try:
        again = importlib.import_module("_corvilan_native")
    finally:
        sys.modules["_corvilan_native"] = native
    assert again is native
    for name, obj in before.items():
        assert getattr(again, name) is obj, name


def test_import_loads_neither_numpy_nor_the_host_package():
    code = (
        "import sys, _corvilan_native\n"
        "print(sorted(m for m in sys.modules if m.split('.')[0] in ('numpy', 'corvilan')))\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    res = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                         timeout=60, check=True)
    assert res.stdout.strip() == "[]"


def test_only_the_init_function_is_exported():
    import shutil

    if shutil.which("nm") is None:
        pytest.skip("no nm")
    out = subprocess.run(["nm", "-D", "--defined-only", native.__file__], capture_output=True,
                         text=True, check=True).stdout
    assert [line.split()[-1] for line in out.splitlines() if line.strip()] == ["PyInit__corvilan_native"]


def _other_python():
    try:
        root = subprocess.run(["pyenv", "root"], capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        root = os.path.expanduser("~/.pyenv")
    found = sorted(glob.glob(os.path.join(root, "versions", "3.12*", "bin", "python3.12")))
    return found[-1] if found else None


def test_import_under_python_312_fails_with_version_mismatch(tmp_path):
    other = _other_python()
    if other is None:
        pytest.skip("no pyenv Python 3.12")
    # 3.12 only finds extension files by its own suffixes; a plain .so name
    # in a directory on sys.path is one of them.
    (tmp_path / "_corvilan_native.so").symlink_to(native.__file__)
    code = (
        "import sys\n"
        f"sys.path.insert(0, {str(tmp_path)!r})\n"
        "try:\n"
        "    import _corvilan_native\n"
        "except ImportError as e:\n"
        "    print(e)\n"
        "    sys.exit(3)\n"
    )
    res = subprocess.run([other, "-c", code], capture_output=True, text=True, timeout=60)
    assert res.returncode == 3, res.stdout + res.stderr
    version = subprocess.run([other, "-c", "import sys; print(sys.version)"], capture_output=True,
                             text=True, check=True).stdout.strip()
    assert res.stdout.strip() == (
        "Python version mismatch: module was compiled for Python 3.13, but the interpreter "
        f"version is incompatible: {version}."
    )


# The host package's dataclasses: positional fields in the order the native
# export passes them (the trailing raw/b'' slots included).
HOST_FIELDS = {
    "EthernetInfo": ["src", "dst", "type", "raw"],
    "IPInfo": ["version", "src", "dst", "proto", "ttl", "len", "id", "flags", "offset", "options"],
    "IP6Info": ["version", "src", "dst", "next_header", "hop_limit", "flow_label", "len",
                "extension_headers"],
    "TCPInfo": ["sport", "dport", "seq", "ack_num", "flags", "win", "urgent", "options", "raw"],
    "UDPInfo": ["sport", "dport", "len", "raw"],
    "TLSInfo": ["version", "content_type", "handshake_type", "sni", "cipher_suites", "cipher_suite",
                "alpn", "signature_algorithms", "supported_groups", "session_id", "certificates",
                "extensions", "records", "record_length", "raw"],
    "DNSInfo": ["queries", "answers", "response_code", "question_count", "answer_count",
                "authority_count", "additional_count", "flags", "raw"],
    "ARPInfo": ["hw_type", "proto_type", "opcode", "sender_mac", "sender_ip", "target_mac",
                "target_ip", "raw"],
    "ICMPInfo": ["type", "code", "rest_data"],
    "ICMP6Info": ["type", "code", "checksum", "rest_data"],
    "VLANInfo": ["vlan_id", "priority", "dei", "ether_type", "raw"],
    "SLLInfo": ["packet_type", "arphrd_type", "addr", "protocol", "raw"],
    "SLL2Info": ["protocol_type", "interface_index", "arphrd_type", "packet_type", "addr", "raw"],
    "GREInfo": ["flags", "protocol_type", "checksum", "key", "sequence", "raw"],
    "VXLANInfo": ["flags", "vni", "raw"],
    "MPLSInfo": ["label", "tc", "ttl", "stack_depth", "bottom_of_stack", "raw"],
    "DHCPInfo": ["op", "htype", "xid", "ciaddr", "yiaddr", "siaddr", "giaddr", "chaddr",
                 "options_raw", "raw"],
    "DHCPv6Info": ["msg_type", "transaction_id", "options_raw", "raw"],
    "QUICInfo": ["is_long_header", "packet_type", "version", "dcid", "scid", "dcid_len", "scid_len",
                 "token", "token_len", "spin_bit", "sni", "alpn", "cipher_suites", "version_str",
                 "packet_type_str", "raw"],
}
PARSED_PACKET_ARITY = 38
PARSED_PACKET_SLOTS = {  # 1-based position -> field, where the order is easy to get wrong
    1: "timestamp", 2: "raw", 9: "eth", 13: "udp", 14: "icmp", 15: "tls", 17: "dns",
    18: "is_client_to_server", 19: "packet_index", 20: "flow_index", 25: "payload",
    26: "flow_tuple", 27: "extra_layers", 28: "arp", 29: "icmp6", 30: "vlan", 38: "quic",
}


def _init_fields(cls):
    import dataclasses

    return [f.name for f in dataclasses.fields(cls) if f.init]


@pytest.mark.parametrize("name", list(HOST_FIELDS) + ["ParsedPacket"])
def test_host_dataclasses_take_the_export_arguments(name):
    import dataclasses

    from corvilan.core import packet

    cls = getattr(packet, name)
    assert dataclasses.is_dataclass(cls)
    assert not cls.__dataclass_params__.frozen and not hasattr(cls, "__slots__")
    fields = _init_fields(cls)
    if name == "ParsedPacket":
        assert len(fields) == PARSED_PACKET_ARITY
        for pos, field_name in PARSED_PACKET_SLOTS.items():
            assert fields[pos - 1] == field_name
    else:
        assert fields == HOST_FIELDS[name]
    args = list(range(len(fields)))
    obj = cls(*args)
    assert [getattr(obj, f) for f in fields] == args
    with pytest.raises(TypeError):
        cls(*args, 0)


def test_host_attributes_set_after_construction():
    from corvilan.core import packet

    tls = packet.TLSInfo(*([None] * 15))
    tls._handshake_types = [1, 2]
    quic = packet.QUICInfo(*([None] * 16))
    quic.crypto_fragments = [(0, b"x")]
    assert tls._handshake_types == [1, 2] and quic.crypto_fragments == [(0, b"x")]
    # Unset, they read as empty lists.
    assert packet.TLSInfo()._handshake_types == [] and packet.QUICInfo().crypto_fragments == []


def property_classes():
    return [n for n in REGISTRATION_ORDER
            if isinstance(getattr(native, n), type)
            and any(isinstance(v, property) for v in vars(getattr(native, n)).values())]


def instance_of(name):
    """A constructed object of the class; most take no arguments."""
    protocols = os.path.join(os.path.dirname(corvilan.__file__), "protocols")
    makers = {
        "NativePcapReader": lambda: native.NativePcapReader(str(ROOT / "data" / "sample.pcap")),
        "AggregatedFlowInfo": lambda: native.NativeFlow().aggregate_full(native.NativeParser(protocols)),
    }
    return makers.get(name, getattr(native, name))()


@pytest.mark.parametrize("cls_name", property_classes())
def test_property_errors_name_the_attribute(cls_name):
    # Every property of every class: writing a read-only one, or deleting any,
    # names the attribute and the class.
    obj = instance_of(cls_name)
    wrong = []
    for name, prop in vars(type(obj)).items():
        if not isinstance(prop, property):
            continue
        attempts = [("deleter", lambda: delattr(obj, name))]
        if prop.fset is None:
            attempts.append(("setter", lambda: setattr(obj, name, 0)))
        for missing, attempt in attempts:
            with pytest.raises(AttributeError) as err:
                attempt()
            if str(err.value) != f"property '{name}' of '{cls_name}' object has no {missing}":
                wrong.append(str(err.value))
    assert not wrong

