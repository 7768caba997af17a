"""The README's "From Python" section, run as a user would run it."""

import contextlib
import io
import os
import re

import pytest

from conftest import ROOT

README = ROOT / "README.md"
SECTION = "From Python"


def python_blocks(text, heading):
    """(first line number, code) of each ```python block under `## heading`,
    up to the next second-level heading."""
    lines = text.splitlines()
    if f"## {heading}" not in lines:
        pytest.fail(f'README.md has no "## {heading}" section')
    start = lines.index(f"## {heading}")
    end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("## ")), len(lines))
    blocks, i = [], start + 1
    while i < end:
        if re.fullmatch(r"```python\s*", lines[i]):
            j = i + 1
            while j < end and lines[j].rstrip() != "```":
                j += 1
            if j == end:
                pytest.fail(f"README.md line {i + 1}: a python block that is not closed")
            blocks.append((i + 2, "\n".join(lines[i + 1 : j]) + "\n"))
            i = j
        i += 1
    return blocks


def test_from_python_section_runs(monkeypatch):
    blocks = python_blocks(README.read_text(encoding="utf-8"), SECTION)
    assert blocks, f'README.md "## {SECTION}" has no ```python block'
    monkeypatch.chdir(ROOT)
    assert os.path.exists("data/sample.pcap")
    namespace = {"__name__": "__readme__"}
    for first_line, code in blocks:
        # Padded so that a traceback names the README's own line.
        compiled = compile("\n" * (first_line - 1) + code, str(README), "exec")
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            exec(compiled, namespace)
        # Every block prints: one whose loop finds nothing would hide a wrong name.
        assert out.getvalue().strip(), f"README.md block at line {first_line} printed nothing"
