"""The Tango device NorvaleDetector on a service that takes connections but
never answers (stopped, or wedged): every client call ends within one HTTP
timeout, however many requests it would have made, and the state says so."""

import socket
import time
from types import SimpleNamespace

import pytest
import tango

from tango_support import device, tango_client  # noqa: F401 (fixtures)

TIMEOUT = 1.0


@pytest.fixture
def silent():
    """A listening port whose connections wait in the backlog, unanswered."""
    with socket.create_server(("127.0.0.1", 0), backlog=64) as listener:
        yield SimpleNamespace(control_port=listener.getsockname()[1])


def arm(proxy):
    with pytest.raises(tango.DevFailed) as e:
        proxy.Arm()
    return [e.value.args[0]]


def read_four(proxy):
    """Four attributes from two sources, in one client read."""
    read = proxy.read_attributes(["FrameCount", "Lz4Compression", "FramesSent", "Acquisitions"])
    assert all(a.has_failed for a in read)
    return [a.get_err_stack()[0] for a in read]


@pytest.mark.parametrize("what", ["command", "attributes"])
def test_a_silent_service_holds_no_client_past_one_timeout(silent, device, what):
    proxy = device(silent, timeout=TIMEOUT)
    start = time.monotonic()
    errors = {"command": arm, "attributes": read_four}[what](proxy)
    took = time.monotonic() - start
    assert all(e.reason == "NorvaleUnavailable" for e in errors), errors
    assert took < 2 * TIMEOUT, f"{what} took {took:.1f} s"
    deadline = time.monotonic() + 10 * TIMEOUT
    while proxy.state() != tango.DevState.UNKNOWN:
        assert time.monotonic() < deadline, proxy.state()
        time.sleep(0.05)
    assert proxy.status().startswith("The service does not answer: ")
