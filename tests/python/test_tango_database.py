"""NorvaleDetector as a facility runs it: registered in a real Tango
database (MariaDB and DataBaseds, started by the test) with tango_admin,
its server started by TANGO_HOST, driven through DeviceProxy: properties
from the database, attribute configuration kept across a restart, change
events through the database, State at once with the service stopped, a
FAULT and a Reset; and started and stopped by the Starter."""
import os
import signal
import socket
import sys
import time

import numpy as np
import pytest
import tango

from norvale_service import DEADLINE, recv_until_close
from tango_database import tango_db  # noqa: F401 (fixture)
from tango_support import Events, tango_client  # noqa: F401 (fixture)

STARTER = "/usr/lib/tango/Starter"


def proxy_to(db, device):
    proxy = tango.DeviceProxy(f"tango://{db.host}/{device}")
    proxy.set_timeout_millis(int(DEADLINE * 1000))
    return proxy


def acquire(svc, proxy, frames):
    """An InternalTrigger acquisition of frames frames through the device."""
    receiver = svc.receiver()
    proxy.FrameCount = frames
    proxy.TriggerMode = "InternalTrigger"
    proxy.Arm()
    got = recv_until_close(receiver)
    receiver.close(linger=0)
    return got


def test_configuration_and_events_through_the_database(norvale, tango_db):
    svc = norvale()
    device = "bl04/cam/dhyana1"
    tango_db.register("cam1", device, ServiceUrl=f"http://127.0.0.1:{svc.control_port}",
                      ImageMaxSize=256, ImageEventRate=5)
    server = tango_db.start_server("cam1")
    proxy = proxy_to(tango_db, device)
    assert proxy.state() == tango.DevState.ON
    image = proxy.get_attribute_config("Image")  # made by the property from the database
    assert (image.max_dim_x, image.max_dim_y) == (256, 256)

    # The catalogue's ranges (applied once the server runs), and the set
    # points as the service has them.
    deadline = time.monotonic() + DEADLINE
    while (config := proxy.get_attribute_config("ExposureTime")).max_value == "Not specified":
        assert time.monotonic() < deadline, "no range from the catalogue"
        time.sleep(0.05)
    assert (config.unit, float(config.min_value) >= 0, float(config.max_value) > 1) == \
        ("ms", True, True)
    assert config.description != "No description"
    exposure = proxy.read_attribute("ExposureTime")
    assert exposure.w_value == exposure.value
    proxy.ExposureTime = 12.5
    assert proxy.read_attribute("ExposureTime").w_value == 12.5
    with pytest.raises(tango.DevFailed) as e:
        proxy.FrameCount = -5
    assert "FrameCount" in e.value.args[0].desc
    proxy.TemperatureSetPoint = -15.0
    assert proxy.TemperatureSetPoint == -15.0

    # A control room's own limits, kept by the database across a restart.
    config = proxy.get_attribute_config("Temperature")
    config.alarms.max_alarm = "45"
    proxy.set_attribute_config(config)
    config = proxy.get_attribute_config("ExposureTime")
    config.max_value = "500"
    proxy.set_attribute_config(config)
    assert server.stop() == 0
    server = tango_db.start_server("cam1")
    proxy = proxy_to(tango_db, device)
    assert proxy.get_attribute_config("Temperature").alarms.max_alarm == "45"
    assert proxy.get_attribute_config("ExposureTime").max_value == "500"
    assert proxy.read_attribute("TemperatureSetPoint").value == -15.0  # the service keeps it
    with pytest.raises(tango.DevFailed):
        proxy.ExposureTime = 600.0

    # State and Image events through the database; the image is the
    # frame binned to ImageMaxSize.
    states = Events(proxy, "State")
    images = Events(proxy, "Image")
    try:
        states.next(lambda s: s == tango.DevState.ON, "ON")
        assert len(acquire(svc, proxy, 3)) == 4  # three frames and the close message
        states.next(lambda s: s == tango.DevState.RUNNING, "RUNNING")
        states.next(lambda s: s == tango.DevState.ON, "ON after the run")
        image = images.next(lambda v: np.size(v) > 0, "with a frame")
        assert max(image.shape) <= 256 and image.dtype == np.uint16
    finally:
        states.close()
        images.close()
    assert (proxy.LastFrameNumber, proxy.ImageType) == (3, "uint16")
    assert (proxy.ImageHeight, proxy.ImageWidth) == proxy.Image.shape
    assert (proxy.AcquisitionFramesSent, proxy.AcquisitionFrameCount) == (3, 3)
    assert server.stop() == 0


def test_state_at_once_with_the_service_stopped_then_a_fault_and_reset(norvale, tango_db):
    svc = norvale(TUCAMSIM_FAIL="Buf_WaitForFrame=0x80000208@2")
    device = "bl04/cam/dhyana2"
    tango_db.register("cam2", device, ServiceUrl=f"http://127.0.0.1:{svc.control_port}")
    server = tango_db.start_server("cam2")
    proxy = proxy_to(tango_db, device)

    # ALARM from the watcher's readings, as State events and reads give it.
    config = proxy.get_attribute_config("Temperature")
    config.alarms.max_alarm = str(proxy.Temperature - 1000)
    proxy.set_attribute_config(config)
    states = Events(proxy, "State")
    try:
        states.next(lambda s: s == tango.DevState.ALARM, "ALARM")
    finally:
        states.close()
    assert proxy.state() == tango.DevState.ALARM
    assert "Temperature" in proxy.status()
    config.alarms.max_alarm = "Not specified"
    proxy.set_attribute_config(config)

    # The FAULT the service reports, and Reset.
    states = Events(proxy, "State")
    try:
        acquire(svc, proxy, 5)
        states.next(lambda s: s == tango.DevState.FAULT, "FAULT")
        assert proxy.status() == svc.state()["error"]
        proxy.Reset()
        states.next(lambda s: s == tango.DevState.ON, "ON after Reset")
    finally:
        states.close()

    # Alarm limits and polling, as a control room sets them, then the
    # service stopped: every State read is answered at once.
    config = proxy.get_attribute_config("Temperature")
    config.alarms.max_alarm = "1000"
    proxy.set_attribute_config(config)
    proxy.poll_command("State", 200)
    proxy.poll_attribute("Temperature", 500)
    svc.kill()
    reads = []
    deadline = time.monotonic() + DEADLINE
    while proxy.state() != tango.DevState.UNKNOWN:
        assert time.monotonic() < deadline, proxy.status()
        time.sleep(0.02)
    for source in (tango.DevSource.DEV, tango.DevSource.CACHE_DEV):
        proxy.set_source(source)
        for _ in range(20):
            start = time.monotonic()
            assert proxy.state() == tango.DevState.UNKNOWN
            proxy.status()
            reads.append(time.monotonic() - start)
    print(f"State and Status with the service stopped: slowest {max(reads) * 1000:.1f} ms, "
          f"median {sorted(reads)[len(reads) // 2] * 1000:.1f} ms of {len(reads)}")
    assert max(reads) < 0.1, reads
    assert proxy.status().startswith("The service does not answer: ")
    proxy.set_source(tango.DevSource.CACHE_DEV)
    start = time.monotonic()
    with pytest.raises(tango.DevFailed) as e:
        proxy.Reset()
    assert e.value.args[0].reason == "NorvaleUnavailable"
    assert time.monotonic() - start < 3.0  # below a client's default timeout
    assert server.stop() == 0


def test_started_and_stopped_by_the_starter(norvale, tango_db):
    """As Astor runs it: the Starter of this host starts norvale-tango from
    its StartDsPath, and stops it through the server's admin device."""
    svc = norvale()
    host = socket.gethostname().split(".")[0]
    # The Starter runs StartDsPath/norvale-tango INSTANCE, and finds it
    # running by that name: a script as the package installs it.
    programs = tango_db.folder / "bin"
    programs.mkdir()
    (programs / "norvale-tango").write_text(
        f"#!{sys.executable}\nimport sys\nfrom norvale.tango_server import main\nsys.exit(main())\n")
    (programs / "norvale-tango").chmod(0o755)
    starter_device = f"tango/admin/{host}"
    tango_db.admin("--add-server", f"Starter/{host}", "Starter", starter_device)
    tango_db.admin("--add-property", starter_device, "StartDsPath", str(programs))
    tango_db.admin("--add-property", starter_device, "LogFileHome", str(tango_db.folder))
    device = "bl04/cam/starter1"
    tango_db.register("starter1", device, ServiceUrl=f"http://127.0.0.1:{svc.control_port}")
    starter = tango_db.start_process([STARTER, host], "Starter")
    starter.wait_line("Ready to accept request")
    admin = proxy_to(tango_db, starter_device)
    try:
        admin.DevStart("norvale-tango/starter1")
        proxy = proxy_to(tango_db, device)
        deadline = time.monotonic() + DEADLINE
        while True:
            try:
                assert proxy.state() == tango.DevState.ON
                break
            except tango.DevFailed:  # not exported yet
                assert time.monotonic() < deadline, "the Starter did not start norvale-tango"
                time.sleep(0.1)
        database = tango.Database()
        server_pid = database.get_device_info("dserver/norvale-tango/starter1").pid
        # Controlled by the Starter from now on, at startup level 1, as
        # Astor's "Edit server" sets it (docs/tango.md).
        info = tango.DbServerInfo()
        info.name, info.host, info.mode, info.level = "norvale-tango/starter1", host, 1, 1
        database.put_server_info(info)
        admin.UpdateServersInfo()
        while "norvale-tango/starter1" not in (admin.RunningServers or ()):
            assert time.monotonic() < deadline, f"the Starter does not see it run: {admin.Servers}"
            time.sleep(0.1)
        admin.DevStop("norvale-tango/starter1")
        deadline = time.monotonic() + DEADLINE
        while pid_alive(server_pid):
            assert time.monotonic() < deadline, "norvale-tango still runs after DevStop"
            time.sleep(0.1)
    finally:  # whatever the Starter started from this test's folder
        for pid in started_from(programs):
            os.kill(pid, signal.SIGKILL)


def pid_alive(pid):
    """pid runs, and is not a zombie its parent (the Starter) has yet to reap."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def started_from(folder):
    """The running processes whose command line names a program in folder."""
    pids = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except (FileNotFoundError, NotADirectoryError, PermissionError, ProcessLookupError):
            continue
        if any(a.startswith(str(folder).encode() + b"/") for a in argv) and pid_alive(int(entry)):
            pids.append(int(entry))
    return pids
