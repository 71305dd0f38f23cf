"""What the Tango tests share: a NorvaleDetector in a DeviceTestContext on a
service, and change events as a subscribed client sees them. Each test file
runs in a process of its own: Tango's client keeps its event channels for
the process's life, and a second device server's events in one process came
late and kept the process from exiting."""
import queue
import time

import numpy as np
import pytest
import tango
from tango.test_context import DeviceTestContext

from norvale.tango_server import NorvaleDetector
from norvale_service import DEADLINE


@pytest.fixture(scope="module", autouse=True)
def tango_client():
    """Tango's client side (event consumers, ORB), ended before the
    interpreter exits: left running, it keeps the process from exiting."""
    yield
    tango.ApiUtil.cleanup()


@pytest.fixture
def device():
    """device(service) -> a DeviceProxy to a NorvaleDetector on that service."""
    contexts = []

    def start(svc, timeout=DEADLINE):
        # A name of its own: Tango's client keeps event channels by device name.
        ctx = DeviceTestContext(NorvaleDetector, process=True, timeout=DEADLINE,
                                device_name=f"test/norvale/{svc.control_port}", properties={
                                    "ServiceUrl": f"http://127.0.0.1:{svc.control_port}",
                                    "Timeout": timeout})
        ctx.start()
        contexts.append(ctx)
        proxy = ctx.device
        proxy.set_timeout_millis(int(DEADLINE * 1000))
        return proxy

    yield start
    for ctx in contexts:
        ctx.stop()


class Events:
    """Change events of one attribute, as a client subscribed to them sees them."""

    def __init__(self, proxy, attribute):
        self.queue = queue.Queue()
        self.proxy = proxy
        self.id = proxy.subscribe_event(attribute, tango.EventType.CHANGE_EVENT, self._push)

    def _push(self, event):
        if not event.err:
            self.queue.put(event.attr_value.value)

    def until(self, value):
        """The values pushed up to and including value."""
        seen = []
        while not seen or seen[-1] != value:
            try:
                seen.append(self.queue.get(timeout=DEADLINE))
            except queue.Empty:
                raise AssertionError(f"no event {value} within {DEADLINE}s; saw {seen}")
        return seen

    def next(self, done, what):
        """The first value pushed for which done(value)."""
        deadline = time.monotonic() + DEADLINE
        seen = []
        while time.monotonic() < deadline:
            try:
                value = self.queue.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                break
            if done(value):
                return value
            seen.append(value if np.isscalar(value) else np.shape(value))
        raise AssertionError(f"no event {what} within {DEADLINE}s; saw {seen}")

    def close(self):
        self.proxy.unsubscribe_event(self.id)
