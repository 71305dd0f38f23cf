"""The Tango device NorvaleDetector against the real service, without a
Tango database: attributes read and written, and the server started as a user starts it."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest
import tango

from norvale_service import DEADLINE, free_port, recv_until_close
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


@pytest.mark.parametrize("value, reason, text", [
    ("not json", "NorvaleRefused", "ReceiverConfig is not JSON: "),
    ("[1, 2]", "NorvaleRefused", "ReceiverConfig must be a JSON object"),
    ('{"a": "' + "x" * (1 << 20) + '"}', "NorvaleRefused", "ReceiverConfig is 1048585 bytes; "),
    ('{"a": ' + "[" * 5000 + "]" * 5000 + "}", "NorvaleRefused",
     "ReceiverConfig is nested 5001 levels deep; "),
], ids=["not-json", "not-an-object", "too-large", "too-deep"])
def test_receiver_configs_the_service_cannot_read_are_refused_before_sending(
        norvale, device, value, reason, text):
    svc = norvale()
    proxy = device(svc)
    _, lines = svc.lines_during(lambda: pytest.raises(tango.DevFailed, proxy.write_attribute,
                                                      "ReceiverConfig", value))
    assert "POST /configuration" not in lines
    with pytest.raises(tango.DevFailed) as e:
        proxy.ReceiverConfig = value
    assert (e.value.args[0].reason, e.value.args[0].desc[:len(text)]) == (reason, text)


def test_set_points_descriptions_and_a_negative_frame_count(norvale, device):
    svc = norvale()
    svc.configure(frame_count=4, features=[("ExposureTime", 7.5)])
    proxy = device(svc)
    # The set points clients see are the service's, from the start.
    assert proxy.read_attribute("ExposureTime").w_value == 7.5
    assert proxy.read_attribute("FrameCount").w_value == 4
    # The camera does not read its set point back: none until one is applied.
    assert proxy.read_attribute("TemperatureSetPoint").quality == tango.AttrQuality.ATTR_INVALID
    proxy.TemperatureSetPoint = -12.0
    point = proxy.read_attribute("TemperatureSetPoint")
    assert (point.value, point.w_value) == (-12.0, -12.0)
    with pytest.raises(tango.DevFailed) as e:
        proxy.FrameCount = -5
    assert "FrameCount" in e.value.args[0].desc
    assert proxy.FrameCount == 4
    for name in ("Arm", "Trigger", "Stop", "Reset"):
        assert proxy.command_query(name).in_type_desc.startswith(("Starts", "Fires", "Stops",
                                                                  "Clears")), name


def test_image_follows_the_bit_depth_after_init(norvale, device):
    """Image is made of the pixel type the camera's bit depth gives when the
    device starts: 8-bit frames widen into a 16-bit Image, and Init makes
    an 8-bit Image for them."""
    svc = norvale()
    proxy = device(svc)
    with pytest.raises(tango.DevFailed) as e:
        proxy.Image
    assert (e.value.args[0].reason, e.value.args[0].desc) == ("NorvaleRefused", "no frame yet")
    receiver = svc.receiver()
    proxy.BitOfDepth = 8
    proxy.FrameCount = 1
    proxy.TriggerMode = "InternalTrigger"
    proxy.Arm()
    recv_until_close(receiver)
    assert (proxy.Image.dtype, proxy.ImageType) == (np.uint16, "uint8")
    proxy.Init()
    assert proxy.Image.dtype == np.uint8
    assert (proxy.ImageHeight, proxy.ImageWidth, proxy.LastFrameNumber) == (1024, 1024, 1)
