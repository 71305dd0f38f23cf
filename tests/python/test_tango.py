"""The Tango device NorvaleDetector against the real service, without a
Tango database: DeviceTestContext, and the server started as a user does."""
import json
import os
import queue
import subprocess
import sys

import pytest
import tango
from tango.test_context import DeviceTestContext

from norvale.tango_server import NorvaleDetector
from norvale_service import DEADLINE, free_port, norvale, recv_until_close  # noqa: F401

PYTHON_DIR = os.path.join(os.path.dirname(__file__), "..", "..", "python")


@pytest.fixture
def device():
    """device(service) -> a DeviceProxy to a NorvaleDetector on that service."""
    contexts = []

    def start(svc, timeout=5.0):
        ctx = DeviceTestContext(NorvaleDetector, process=True, timeout=DEADLINE, properties={
            "ServiceUrl": f"http://127.0.0.1:{svc.control_port}", "Timeout": timeout})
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

    def close(self):
        self.proxy.unsubscribe_event(self.id)


def test_attributes_read_and_written(norvale, device):
    svc = norvale()
    proxy = device(svc)
    assert proxy.state() == tango.DevState.ON
    writes = [("FrameCount", 7), ("Lz4Compression", True), ("ExposureTime", 12.5),
              ("GlobalGain", 2.0), ("BitOfDepth", 12), ("FanGear", 3), ("Resolution", 1)]
    for name, value in writes:
        proxy.write_attribute(name, value)
    for name, value in writes:
        assert proxy.read_attribute(name).value == value, name
    proxy.TriggerMode = "ExternalTrigger"
    assert proxy.TriggerMode == 2  # SoftwareTrigger, InternalTrigger, ExternalTrigger
    assert list(proxy.get_attribute_config("TriggerMode").enum_labels) == \
        ["SoftwareTrigger", "InternalTrigger", "ExternalTrigger"]
    proxy.ReceiverConfig = '{"run": 4, "sample": "Ø"}'
    assert json.loads(proxy.ReceiverConfig) == {"run": 4, "sample": "Ø"}
    proxy.TemperatureSetPoint = -20.0
    assert -50 <= proxy.Temperature <= 50
    assert proxy.get_attribute_config("ExposureTime").unit == "ms"
    assert proxy.get_attribute_config("Temperature").unit == "°C"

    config = json.loads(svc.get("/configuration").body)
    assert config["streamer_config"] == {"frame_count": 7, "lz4_compression": True}
    assert config["receiver_config"] == {"run": 4, "sample": "Ø"}
    assert config["detector_config"]["TriggerMode"] == "ExternalTrigger"
    assert svc.logged(r"^setting feature Temperature to value -20$")
    assert (proxy.FramesSent, proxy.CameraFramesLost, proxy.Acquisitions) == (0, 0, 0)
    assert proxy.ReceiverConnected is False

    with pytest.raises(tango.DevFailed) as e:
        proxy.ReceiverConfig = "[1, 2]"
    assert e.value.args[0].desc == "ReceiverConfig must be a JSON object"


def test_acquisition_by_commands_with_events(norvale, device):
    svc = norvale()
    proxy = device(svc)
    states = Events(proxy, "State")
    sent = Events(proxy, "FramesSent")
    try:
        assert states.until(tango.DevState.ON)
        assert sent.until(0)
        receiver = svc.receiver()
        assert proxy.ReceiverConnected is True
        proxy.FrameCount = 2
        proxy.TriggerMode = "SoftwareTrigger"
        proxy.Arm()
        assert states.until(tango.DevState.RUNNING)[-1] == tango.DevState.RUNNING
        proxy.Trigger()
        assert sent.until(1)
        proxy.Trigger()
        frames = recv_until_close(receiver)
        assert len(frames) == 3  # two frames and the close message
        assert states.until(tango.DevState.ON)
        assert sent.until(2)
        assert (proxy.FramesSent, proxy.Acquisitions) == (2, 1)
    finally:
        states.close()
        sent.close()


def test_refusal_fault_reset_and_a_service_gone(norvale, device):
    svc = norvale(TUCAMSIM_FAIL="Buf_WaitForFrame=0x80000208@2")
    proxy = device(svc, timeout=2.0)
    with pytest.raises(tango.DevFailed) as e:
        proxy.Arm()
    assert e.value.args[0].desc == "could not arm: 0 receiver connected, must be 1 and only 1"
    assert e.value.args[0].reason == "NorvaleRefused"

    receiver = svc.receiver()
    proxy.FrameCount = 5
    proxy.TriggerMode = "InternalTrigger"
    states = Events(proxy, "State")
    try:
        proxy.Arm()
        recv_until_close(receiver)
        assert states.until(tango.DevState.FAULT)
    finally:
        states.close()
    error = svc.state()["error"]
    assert proxy.state() == tango.DevState.FAULT and proxy.status() == error
    proxy.Reset()
    assert proxy.state() == tango.DevState.ON

    svc.kill()
    with pytest.raises(tango.DevFailed) as e:
        proxy.FrameCount
    url = f"http://127.0.0.1:{svc.control_port}"
    assert e.value.args[0].desc == f"cannot reach {url}: connection refused"
    assert e.value.args[0].reason == "NorvaleUnavailable"
    states = Events(proxy, "State")
    try:
        assert states.until(tango.DevState.UNKNOWN)
    finally:
        states.close()
    assert proxy.status() == f"The service does not answer: cannot reach {url}: connection refused"


def test_server_runs_from_the_tree_without_a_database(norvale):
    """As a user starts it: -nodb, the address from NORVALE_URL."""
    svc = norvale()
    port = free_port()
    env = dict(os.environ, PYTHONPATH=PYTHON_DIR,
               NORVALE_URL=f"http://127.0.0.1:{svc.control_port}")
    server = subprocess.Popen(
        [sys.executable, "-m", "norvale.tango_server", "test", "-nodb", "-port", str(port),
         "-dlist", "norvale/detector/1"],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        for line in server.stdout:
            if "Ready to accept request" in line:
                break
        else:
            raise AssertionError("the server ended before it was ready")
        proxy = tango.DeviceProxy(f"tango://127.0.0.1:{port}/norvale/detector/1#dbase=no")
        assert proxy.state() == tango.DevState.ON
        proxy.FrameCount = 9
        assert json.loads(svc.get("/configuration").body)["streamer_config"]["frame_count"] == 9
        assert proxy.info().server_id == "norvale-tango/test"
    finally:
        server.terminate()
        server.wait(DEADLINE)
