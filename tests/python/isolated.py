"""Python code run in a fresh interpreter: for what a process does once (the
host-package class cache is filled on first use and kept)."""

import os
import subprocess
import sys
import textwrap


def run_isolated(code, *, stdin=b""):
    """Runs `code` (dedented) with this process's module path; returns its
    stdout bytes. A non-zero exit fails with its code (negative: the signal
    that ended the child) and the child's stderr."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], input=stdin, capture_output=True,
                          env=env, timeout=120)
    assert done.returncode == 0, f"exit {done.returncode}\n" + done.stderr.decode(errors="replace")
    return done.stdout
