"""The Tango device NorvaleDetector against the real service, without a
Tango database: attributes read and written, and the server started as a user starts it."""
import json
import os
import subprocess
import sys

import pytest
import tango

from norvale_service import DEADLINE, free_port
from tango_support import device, tango_client  # noqa: F401 (fixtures)

PYTHON_DIR = os.path.join(os.path.dirname(__file__), "..", "..", "python")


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


def test_server_runs_from_the_tree_without_a_database(norvale):
    """As a user starts it: -nodb, the address from NORVALE_URL."""
    svc = norvale()
    port = free_port()
    # PYTHONUNBUFFERED: the server says it is ready from Python, which would
    # otherwise hold the line in a pipe buffer.
    env = dict(os.environ, PYTHONPATH=PYTHON_DIR, PYTHONUNBUFFERED="1",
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
