"""Stops, and failed arms, with a receiver that is connected but never reads."""
import itertools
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


def blocked_acquisition(svc, pull=None):
    """A fast InternalTrigger acquisition whose sends wait on a receiver that
    never reads (pull, or a new one); returns that receiver, which the caller
    keeps open."""
    pull = pull or frozen_receiver(svc)
    svc.configure(frame_count=1000, features=[("TriggerMode", "InternalTrigger"),
                                              ("ExposureTime", 0)])
    assert svc.arm().status == 200
    svc.wait_sends_blocked()
    return pull


# The stop (and a failed arm's close message) gives up on the frozen
# receiver this long after it began waiting for it.
GRACE = 2.0
GIVEN_UP = (r"^message not delivered \(80 header and 0 payload bytes\): send cancelled while "
            r"waiting for the receiver: the receiver took nothing within 2000 ms of the stop$")


def test_a_frozen_receiver_holds_a_stop_for_seconds(norvale):
    svc = norvale()
    pull = blocked_acquisition(svc)  # noqa: F841  (held open)

    start = time.monotonic()
    reply = svc.post("/stop")
    took = time.monotonic() - start
    assert (reply.status, reply.body) == (200, "")
    # The grace ended it (what the receiver never took is logged: the close
    # message at least), not a wait per message owed.
    svc.wait_log(GIVEN_UP)
    assert took < 5 * GRACE, f"stop took {took:.1f}s"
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
    """GET /state answers RUNNING while a stop waits for a frozen receiver: it
    does not wait for the stop, after which it would answer IDLE. Where a
    busy machine let the stop's grace end before the answer, nothing is
    shown either way, and a new acquisition is stopped."""
    svc = norvale()
    pull = None
    deadline = time.monotonic() + 3 * DEADLINE
    for attempt in itertools.count(1):
        pull = blocked_acquisition(svc, pull)
        stop = in_background(lambda: svc.post("/stop"))
        svc.wait_log(r"^POST /stop$", count=attempt)
        state = svc.state()["state"]
        assert stop().status == 200
        assert svc.state()["state"] == "IDLE"
        if state == "RUNNING":
            break
        assert state == "IDLE", state
        assert time.monotonic() < deadline, "GET /state answered only once each stop had ended"


ALLOC = "DHYANA SDK ERROR (80000101): TUCAMRET_NO_MEMORY"
TIMEOUT = "DHYANA SDK ERROR (80000208): TUCAMRET_TIMEOUT"


@pytest.mark.parametrize("fault, error, line", [
    ("Buf_Alloc=0x80000101@2", ALLOC, "unexpected error when allocating buffer: "),
    ("Cap_Start=0x80000208@2", TIMEOUT, "unexpected error when starting to capture: "),
])
def test_a_failed_arm_beside_a_frozen_receiver_answers(norvale, fault, error, line):
    """The close message of an arm that the camera fails waits for the frozen
    receiver; GET /state meanwhile does not wait for it. The state is ERROR
    either way, so the answer must come well within the close message's
    grace; where a busy machine answered it late, the arm (failing from the
    camera's second call on) is tried again."""
    svc = norvale(TUCAMSIM_FAIL=fault)
    pull = blocked_acquisition(svc)  # noqa: F841  (held open, its queue full)
    assert svc.post("/stop").status == 200

    deadline = time.monotonic() + 3 * DEADLINE
    for attempt in itertools.count(1):
        arm = in_background(lambda: timed(lambda: svc.post("/arm")))
        svc.wait_log("^" + re.escape(line + error) + "$", count=attempt)
        svc.wait_log(r"^state transition: IDLE -> ERROR ", count=attempt)
        state, took = timed(svc.state)
        assert (state["state"], state["error"]) == ("ERROR", error)
        reply, arm_took = arm()
        assert (reply.status, reply.body) == (500, error + "\n")
        svc.wait_log(GIVEN_UP, count=attempt + 1)  # the grace ended the arm
        assert arm_took < 5 * GRACE, f"the failed arm took {arm_took:.1f}s"
        assert svc.post("/reset").status == 200
        if took < GRACE / 2:
            break
        assert time.monotonic() < deadline, f"GET /state took {took:.1f}s behind the arm, every time"
    assert svc.state()["state"] == "IDLE"
