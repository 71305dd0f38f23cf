"""Failures at start-up and during acquisitions, through the simulator's knobs."""
import json
import re
import socket

import pytest

from norvale_service import CLOSE_HEADER, fail_by_leaving, norvale, recv, recv_until_close  # noqa: F401

ALLOC = "DHYANA SDK ERROR (80000101): TUCAMRET_NO_MEMORY"
TIMEOUT = "DHYANA SDK ERROR (80000208): TUCAMRET_TIMEOUT"


def expect_error_then_reset(svc, error_text):
    """ERROR with the text, stop refused, reset back to IDLE."""
    state = svc.wait_state("ERROR")
    assert list(state) == ["state", "error", "build_meta"]
    assert state["error"] == error_text
    reply = svc.post("/stop")
    assert (reply.status, reply.body) == (500, "in error state, must call Reset\n")
    assert svc.arm().body == "state is in error\n"
    assert svc.post("/reset").status == 200
    assert list(svc.state()) == ["state", "build_meta"]
    assert svc.state()["state"] == "IDLE"


def test_buffer_allocation_fails(norvale):
    svc = norvale(TUCAMSIM_FAIL="Buf_Alloc=0x80000101")
    pull = svc.receiver()
    reply = svc.arm()
    assert (reply.status, reply.body) == (500, ALLOC + "\n")
    svc.wait_log("^unexpected error when allocating buffer: " + ALLOC.replace("(", r"\(")
                 .replace(")", r"\)") + "$")
    assert recv(pull) == (CLOSE_HEADER, b"")
    expect_error_then_reset(svc, ALLOC)


def test_wait_fails_mid_acquisition(norvale):
    svc = norvale(TUCAMSIM_FAIL="Buf_WaitForFrame=0x80000208@3")
    pull = svc.receiver()
    svc.configure(frame_count=5, features=[("TriggerMode", "InternalTrigger")])
    assert svc.arm().status == 200
    messages = recv_until_close(pull)
    assert [json.loads(h)["frame_number"] for h, _ in messages] == [1, 2, 0]
    expect_error_then_reset(svc, TIMEOUT)


def test_software_trigger_fails(norvale):
    svc = norvale(TUCAMSIM_FAIL="Cap_DoSoftwareTrigger=0x80000208")
    pull = svc.receiver()
    svc.configure(frame_count=3, features=[("TriggerMode", "SoftwareTrigger")])
    assert svc.arm().status == 200
    # The trigger call itself returns at once; the sequence fails behind it.
    assert svc.post("/trigger").status == 200
    assert recv_until_close(pull) == [(CLOSE_HEADER, b"")]
    expect_error_then_reset(svc, TIMEOUT)


def test_receiver_goes_away_mid_acquisition(norvale):
    # The next frame comes once the service counts the receiver gone. (A
    # receiver that leaves while a frame is being handed over leaves that
    # send waiting for a new receiver, until a stop.)
    svc = norvale()
    pull = svc.receiver()
    fail_by_leaving(svc, pull)
    svc.wait_log(r"^receiver disconneced$")
    state = svc.wait_state("ERROR")
    assert state["error"] == "0 receiver connected, must be 1 and only 1"
    assert svc.post("/reset").status == 200
    # A new receiver gets a whole new acquisition.
    pull = svc.receiver()
    svc.configure(frame_count=2, features=[("TriggerMode", "InternalTrigger")])
    assert svc.arm().status == 200
    messages = recv_until_close(pull)
    assert [json.loads(h)["frame_number"] for h, _ in messages][-3:] == [1, 2, 0]


def test_no_camera_at_start_up(norvale):
    svc = norvale(wait=False, TUCAMSIM_CAMERAS="0")
    assert svc.wait_exit() == 1
    assert svc.stdout == ("error: unable to open Dhyana camera: could not get device count: "
                          "Must call Open first\n")
    assert not svc.logged("^serving control port")
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", svc.control_port), timeout=5)


def occupied(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("0.0.0.0", port))
    s.listen()
    return s


def test_data_port_in_use(norvale):
    with occupied(0) as taken:
        port = taken.getsockname()[1]
        svc = norvale("--data-port", str(port), wait=False)
        assert svc.wait_exit() == 1
    assert svc.stdout == ("error: could not bind to data socket for publishing: "
                          "Address already in use\n")
    assert not svc.logged("handle opened to device")
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", svc.control_port), timeout=5)


def test_control_port_in_use(norvale):
    with occupied(0) as taken:
        port = taken.getsockname()[1]
        svc = norvale("--control-port", str(port), wait=False)
        assert svc.wait_exit() == 1
    assert svc.stdout == (f"error: unable to run HTTP server on port {port}: "
                          f"listen tcp :{port}: bind: Address already in use\n")
    # The stream was bound and the camera opened first.
    messages = svc.messages()
    assert any(m.startswith("streamer data socket bound to") for m in messages)
    assert any(m.startswith("handle opened to device: ") for m in messages)
    assert messages[-1] == (f"serving control port {port} and data port {svc.data_port} "
                            f"and meta port {svc.meta_port}")


BUSY = "DHYANA SDK ERROR (80000202): TUCAMRET_BUSY"


@pytest.mark.parametrize("calls, repair", [
    ("@1-1", r"^stopping the capture again: "),  # the second stop succeeds
    ("@1", r"^the capture could not be stopped again \(" + re.escape(BUSY) + r"\): closing and "
           r"reopening the camera$"),
])
def test_a_capture_that_failed_to_stop_is_stopped_by_reset(norvale, calls, repair):
    svc = norvale(TUCAMSIM_FAIL="Cap_Stop=0x80000202" + calls, TUCAMSIM_EXTERNAL_HZ="20")
    pull = svc.receiver()
    svc.configure(frame_count=0, features=[("TriggerMode", "ExternalTrigger"), ("ExposureTime", 3)])
    assert svc.arm().status == 200
    recv(pull)
    # The camera goes on capturing: the stop says so and the state holds it.
    reply = svc.post("/stop")
    assert (reply.status, reply.body) == (500, "in error state, must call Reset\n")
    assert recv_until_close(pull)[-1] == (CLOSE_HEADER, b"")
    svc.wait_log("^error when stopping the capture: " + re.escape(BUSY) + "$")
    assert svc.state()["error"] == BUSY

    assert svc.post("/reset").status == 200
    svc.wait_log(repair)
    assert svc.state()["state"] == "IDLE"
    # The trigger mode holds across a reopened camera; the next acquisition runs.
    assert json.loads(svc.get("/configuration").body)["detector_config"]["TriggerMode"] == \
        "ExternalTrigger"
    svc.configure(frame_count=2, features=[("TriggerMode", "ExternalTrigger")])
    reply = svc.arm()
    assert (reply.status, reply.body) == (200, "")
    numbers = [json.loads(h)["frame_number"] for h, _ in recv_until_close(pull)]
    assert numbers[-3:] == [1, 2, 0]
