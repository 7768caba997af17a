"""Small protocol-definition directories for the parser tests.

The tests write their own definitions (not the shipped ones) so that each
behaviour is pinned by a definition the test can see.
"""

import pathlib
import textwrap

_DEFS = pathlib.Path(__file__).resolve().parent.parent / "data" / "definitions"


def _read_set(name):
    return {f.name: f.read_text() for f in sorted((_DEFS / name).glob("*.yaml"))}


# Ethernet, IPv4 (total length and IHL), IPv6, TCP (data offset), UDP, DNS
# with one question, and a TLS stream whose records are walked and merged.
# The files are shared with the C++ tests (tests/data/definitions).
NET = _read_set("net")
TLS = _read_set("tls")


def write_defs(directory, files):
    """Writes {file name: YAML text} into `directory` and returns its path as text."""
    directory = pathlib.Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    for name, text in files.items():
        (directory / name).write_text(textwrap.dedent(text))
    return str(directory)
