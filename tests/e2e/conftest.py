"""Fixtures shared by the black-box tests of the built norvale binary.

NORVALE_BIN names the binary (ctest sets it); NORVALE_BUILD_DIR and
NORVALE_SOURCE_DIR name the build and source trees.
"""
import os
import subprocess
from dataclasses import dataclass

import pytest


@dataclass
class Ran:
    """What one run of the binary produced."""
    status: int
    stdout: str
    stderr: str


def _norvale_bin():
    path = os.environ.get("NORVALE_BIN")
    if not path:
        pytest.fail("NORVALE_BIN is not set: run the e2e tests through ctest")
    if not os.access(path, os.X_OK):
        pytest.fail(f"NORVALE_BIN={path} is not an executable; build the norvale target first")
    return path


@pytest.fixture(scope="session")
def norvale_bin():
    """Path of the built norvale executable."""
    return _norvale_bin()


@pytest.fixture
def run_norvale(norvale_bin):
    """Callable run_norvale(*args, env=None, timeout=30) -> Ran.

    Runs the binary to completion with no standard input, capturing standard
    output and standard error separately (as text, undecoded bytes replaced).
    env adds to the test's environment. A run that outlives timeout fails the
    test rather than hanging it.
    """
    def run(*args, env=None, timeout=30):
        full_env = dict(os.environ)
        full_env.update(env or {})
        try:
            p = subprocess.run([norvale_bin, *map(str, args)], stdin=subprocess.DEVNULL,
                               capture_output=True, env=full_env, timeout=timeout)
        except subprocess.TimeoutExpired as e:
            pytest.fail(f"norvale {' '.join(map(str, args))} still running after {timeout}s: {e}")
        return Ran(p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace"))
    return run
