"""Stops, and failed arms, with a receiver that is connected but never reads."""
import re
import threading
import time

import pytest
import zmq

from norvale_service import DEADLINE, norvale  # noqa: F401  (fixture)


def frozen_receiver(svc):
    """A PULL socket that takes one message into its queue and never reads."""
    pull = svc._zmq.socket(zmq.PULL)
    pull.setsockopt(zmq.LINGER, 0)
    pull.setsockopt(zmq.RCVHWM, 1)
    pull.setsockopt(zmq.RCVBUF, 1 << 16)
    pull.connect(f"tcp://127.0.0.1:{svc.data_port}")
    svc.wait_log(r"^receiver connected$")
    return pull


def blocked_acquisition(svc):
    """A fast InternalTrigger acquisition whose sends wait on a receiver that
    never reads; returns that receiver, which the caller keeps open."""
    pull = frozen_receiver(svc)
    svc.configure(frame_count=1000, features=[("TriggerMode", "InternalTrigger"),
                                              ("ExposureTime", 0)])
    assert svc.arm().status == 200
    svc.wait_sends_blocked()
    return pull


def test_a_frozen_receiver_holds_a_stop_for_seconds(norvale):
    svc = norvale()
    pull = blocked_acquisition(svc)  # noqa: F841  (held open)

    start = time.monotonic()
    reply = svc.post("/stop")
    took = time.monotonic() - start
    assert (reply.status, reply.body) == (200, "")
    assert took < 5, f"stop took {took:.1f}s"
    # What the receiver never took is logged: the close message at least.
    svc.wait_log(r"^message not delivered \(80 header and 0 payload bytes\): send cancelled while "
                 r"waiting for the receiver: the receiver took nothing within 2000 ms of the stop$")
    assert svc.state()["state"] == "IDLE"


def timed(action):
    start = time.monotonic()
    result = action()
    return result, time.monotonic() - start


def in_background(action):
    """Runs action on a thread; returns a function that waits for its result."""
    out = {}
    thread = threading.Thread(target=lambda: out.update(result=action()), daemon=True)
    thread.start()

    def result():
        thread.join(DEADLINE)
        assert not thread.is_alive(), "no answer"
        return out["result"]
    return result


def test_the_state_answers_at_once_while_a_stop_waits(norvale):
    svc = norvale()
    pull = blocked_acquisition(svc)  # noqa: F841  (held open)
    stop = in_background(lambda: svc.post("/stop"))
    svc.wait_log(r"^POST /stop$")
    state, took = timed(svc.state)
    assert state["state"] == "RUNNING"
    assert took < 1, f"GET /state took {took:.1f}s behind the stop"
    assert stop().status == 200
    assert svc.state()["state"] == "IDLE"


ALLOC = "DHYANA SDK ERROR (80000101): TUCAMRET_NO_MEMORY"
TIMEOUT = "DHYANA SDK ERROR (80000208): TUCAMRET_TIMEOUT"


@pytest.mark.parametrize("fault, error, line", [
    ("Buf_Alloc=0x80000101@2", ALLOC, "unexpected error when allocating buffer: "),
    ("Cap_Start=0x80000208@2", TIMEOUT, "unexpected error when starting to capture: "),
])
def test_a_failed_arm_beside_a_frozen_receiver_answers(norvale, fault, error, line):
    svc = norvale(TUCAMSIM_FAIL=fault)
    pull = blocked_acquisition(svc)  # noqa: F841  (held open, its queue full)
    assert svc.post("/stop").status == 200

    arm = in_background(lambda: timed(lambda: svc.post("/arm")))
    svc.wait_log("^" + re.escape(line + error) + "$")
    svc.wait_log(r"^state transition: IDLE -> ERROR ")
    # The close message waits for the frozen receiver; reads do not wait for it.
    state, took = timed(svc.state)
    assert (state["state"], state["error"]) == ("ERROR", error)
    assert took < 1, f"GET /state took {took:.1f}s behind the arm"
    reply, took = arm()
    assert (reply.status, reply.body) == (500, error + "\n")
    assert took < 5, f"the failed arm took {took:.1f}s"
    svc.wait_log(r"^message not delivered \(80 header and 0 payload bytes\): send cancelled while "
                 r"waiting for the receiver: the receiver took nothing within 2000 ms of the stop$",
                 count=2)
    assert svc.post("/reset").status == 200
    assert svc.state()["state"] == "IDLE"
