"""The Tango device NorvaleDetector against the real service, without a
Tango database: an acquisition driven by commands, seen through change events."""

import tango

from norvale_service import recv_until_close
from tango_support import Events, device, tango_client  # noqa: F401 (fixtures)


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
