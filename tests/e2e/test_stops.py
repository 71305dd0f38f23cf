"""Stops with a receiver that is connected but never reads."""
import time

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


def wait_until_sends_block(svc):
    """Waits until frames stop going out: no new frame wait for half a second."""
    seen, deadline = -1, time.monotonic() + DEADLINE
    while (n := len(svc.logged(r"^waiting for frame$"))) != seen:
        assert time.monotonic() < deadline, "the send queue never filled"
        seen = n
        time.sleep(0.5)


def blocked_acquisition(svc):
    """A fast InternalTrigger acquisition whose sends wait on a receiver that
    never reads; returns that receiver, which the caller keeps open."""
    pull = frozen_receiver(svc)
    svc.configure(frame_count=1000, features=[("TriggerMode", "InternalTrigger"),
                                              ("ExposureTime", 0)])
    assert svc.arm().status == 200
    wait_until_sends_block(svc)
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
