"""The libraries' includes point down: engine, TLS/QUIC and capture code see
nothing of the filter, the flows or the bindings, the crypto primitives see
nothing outside themselves, and only the bindings see Python."""

import pathlib
import re

import pytest

SRC = pathlib.Path(__file__).resolve().parents[2] / "src"
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.M)


def includes(folder):
    for f in sorted((SRC / folder).rglob("*")):
        if f.suffix in (".h", ".cpp"):
            for name in INCLUDE.findall(f.read_text()):
                yield f.relative_to(SRC), name


@pytest.mark.parametrize("folder, refused", [
    ("engine", ("filter/", "flows/", "bindings/", "Python.h", "pybind11/")),
    ("tls_quic", ("filter/", "flows/", "bindings/", "Python.h", "pybind11/")),
    ("capture", ("filter/", "flows/", "bindings/", "Python.h", "pybind11/")),
    ("tls_quic/crypto", ("engine/", "capture/", "filter/", "flows/", "bindings/", "tls_quic/quic", "tls_quic/tls_",
                         "Python.h", "pybind11/")),
    ("filter", ("flows/", "bindings/", "Python.h", "pybind11/")),
    ("flows", ("bindings/", "Python.h", "pybind11/")),
])
def test_includes_point_down(folder, refused):
    wrong = [(str(f), name) for f, name in includes(folder) if name.startswith(refused)]
    assert wrong == []


def test_bindings_include_the_python_helpers_first():
    for f in sorted((SRC / "bindings").glob("*.cpp")):
        names = INCLUDE.findall(f.read_text())
        if f.name == "static_init.cpp":
            continue  # no Python in it
        assert names[0] == "python_helpers.h", f.name
