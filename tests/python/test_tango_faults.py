"""The Tango device NorvaleDetector against the real service, without a
Tango database: a refusal, a fault and Reset, a service gone."""

import pytest
import tango

from norvale_service import recv_until_close
from tango_support import Events, device, tango_client  # noqa: F401 (fixtures)


def test_refusal_fault_reset_and_a_service_gone(norvale, device):
    svc = norvale(TUCAMSIM_FAIL="Buf_WaitForFrame=0x80000208@2")
    proxy = device(svc)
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
    status = Events(proxy, "Status")  # first "reset by peer" where it saw the service go
    try:
        status.until(f"The service does not answer: cannot reach {url}: connection refused")
    finally:
        status.close()
    assert proxy.state() == tango.DevState.UNKNOWN
