"""Frames that may have been lost end the acquisition in ERROR, never silently."""
import json

from norvale_service import CLOSE_HEADER, norvale, recv, recv_until_close  # noqa: F401

LOST = "the receiver went away during the acquisition: frames queued for it may be lost"
ABORT = "DHYANA SDK ERROR (80000207): TUCAMRET_ABORT"


def test_a_receiver_that_reconnects_between_two_frames(norvale):
    # The next frame is triggered once the service has counted the first
    # receiver gone and the new one in.
    svc = norvale()
    first = svc.receiver()
    svc.configure(frame_count=0, features=[("TriggerMode", "SoftwareTrigger")])
    assert svc.arm().status == 200
    assert svc.post("/trigger").status == 200
    assert json.loads(recv(first)[0])["frame_number"] == 1
    first.close(linger=0)
    svc.wait_log(r"^receiver disconneced$")
    second = svc.receiver()
    assert svc.post("/trigger").status == 200
    state = svc.wait_state("ERROR")
    assert state["error"] == LOST
    svc.wait_log(r"^receiver disconnected: ")
    assert svc.logged(r"^receiver disconnected: ") == [f"receiver disconnected: {LOST}"]
    # The new receiver learns that the acquisition is over.
    assert recv_until_close(second)[-1] == (CLOSE_HEADER, b"")
    assert svc.post("/reset").status == 200


def test_an_abort_that_no_stop_asked_for_is_an_error(norvale):
    svc = norvale(TUCAMSIM_FAIL="Buf_WaitForFrame=0x80000207@3")
    pull = svc.receiver()
    svc.configure(frame_count=5, features=[("TriggerMode", "InternalTrigger")])
    assert svc.arm().status == 200
    numbers = [json.loads(h)["frame_number"] for h, _ in recv_until_close(pull)]
    assert numbers == [1, 2, 0]
    assert svc.wait_state("ERROR")["error"] == ABORT
    svc.wait_log(r"^unexpected error when waiting for data: ")
    assert svc.logged(r"^unexpected error when waiting for data: ") == \
        [f"unexpected error when waiting for data: {ABORT}"]
    assert svc.post("/reset").status == 200


def test_a_receiver_that_leaves_with_frames_queued_before_a_stop(norvale):
    svc = norvale()
    pull = svc.receiver()
    svc.configure(frame_count=0, features=[("TriggerMode", "SoftwareTrigger")])
    assert svc.arm().status == 200
    for _ in range(6):
        assert svc.post("/trigger").status == 200
    # Six frames sent (the frame task waits for the seventh), one read.
    svc.wait_log(r"^waiting for frame$", count=7)
    assert json.loads(recv(pull)[0])["frame_number"] == 1
    pull.close(linger=0)
    svc.wait_log(r"^receiver disconneced$")

    reply = svc.post("/stop")
    assert (reply.status, reply.body) == (500, "in error state, must call Reset\n")
    state = svc.state()
    assert (state["state"], state["error"]) == ("ERROR", LOST)
    svc.wait_log(r"^acquisition ended: ")
    svc.wait_log(r"^receiver disconnected: ")
    assert svc.logged(r"^acquisition ended: ") == ["acquisition ended: 6 frames sent, 0 camera frames lost"]
    assert svc.logged(r"^receiver disconnected: ") == [f"receiver disconnected: {LOST}"]
    assert svc.post("/reset").status == 200
