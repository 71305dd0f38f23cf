"""NorvaleDetector as Taurus sees it: a device registered in a real Tango
database, its attributes, ranges, set points and the live image read
through Taurus's own API (taurus.Attribute, as a panel or an image view
reads them). Debian's python3-taurus cannot be installed beside the build's
Boost, so scripts/setup.sh unpacks it; the modules used here need only
PyTango, pint and numpy."""
import sys
import time

import numpy as np
import pytest
import tango

TAURUS = "/opt/norvale-test/python3-taurus/usr/lib/python3/dist-packages"
sys.path.insert(0, TAURUS)
taurus = pytest.importorskip("taurus", reason=f"scripts/setup.sh unpacks Taurus in {TAURUS}")

from norvale_service import DEADLINE, recv_until_close  # noqa: E402
from tango_database import tango_db  # noqa: E402,F401 (fixture)
from tango_support import tango_client  # noqa: E402,F401 (fixture)


def test_taurus_reads_the_attributes_and_the_image(norvale, tango_db):
    svc = norvale()
    device = "bl04/cam/taurus1"
    tango_db.register("taurus1", device, ServiceUrl=f"http://127.0.0.1:{svc.control_port}")
    server = tango_db.start_server("taurus1")
    base = f"tango://{tango_db.host}/{device}"
    proxy = tango.DeviceProxy(base)
    deadline = time.monotonic() + DEADLINE  # the catalogue's ranges, once the server runs
    while proxy.get_attribute_config("ExposureTime").max_value == "Not specified":
        assert time.monotonic() < deadline, "no range from the catalogue"
        time.sleep(0.05)

    exposure = taurus.Attribute(f"{base}/ExposureTime")
    exposure.write(20.0)
    value = exposure.read(cache=False)
    assert value.rvalue.to("s").magnitude == pytest.approx(0.02)  # the unit, as pint reads it
    assert value.wvalue.magnitude == 20.0  # the set point a panel shows
    low, high = exposure.range
    assert 0 <= low.magnitude < 20.0 < high.magnitude
    assert taurus.Attribute(f"{base}/State").read(cache=False).rvalue.name in ("ON", "ALARM")

    receiver = svc.receiver()
    svc.configure(frame_count=2, features=[("TriggerMode", "InternalTrigger")])
    taurus.Device(base).Arm()
    recv_until_close(receiver)
    image = taurus.Attribute(f"{base}/Image").read(cache=False).rvalue
    image = getattr(image, "magnitude", image)
    assert np.ndim(image) == 2 and max(np.shape(image)) <= 1024
    assert np.asarray(image).dtype == np.uint16
    assert taurus.Attribute(f"{base}/LastFrameNumber").read(cache=False).rvalue == 2
    assert server.stop() == 0
