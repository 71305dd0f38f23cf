"""A camera that refuses to stop its capture once (TUCAMSIM_FAIL=Cap_Stop=...@1-1).

The stop gives the pending frame wait the stop's grace, then closes the camera
to end it: POST /stop answers, the close message goes out, the detector is in
ERROR with the camera's error, and Reset reopens the camera with the settings
it was configured with.
"""
import http.client
import json
import re
import signal
import time

import pytest

from norvale_service import CLOSE_HEADER, DEADLINE, norvale, recv, recv_until_close  # noqa: F401

BUSY = "DHYANA SDK ERROR (80000202): TUCAMRET_BUSY"
REFUSES_ONCE = "Cap_Stop=0x80000202@1-1"
GRACE = 2.0  # the stop's grace, seconds
IN_ERROR = "in error state, must call Reset\n"
CLOSING = (r"^the frame wait did not end within 2000 ms of the failed capture stop: "
           r"closing the camera$")
REOPENING = (r"^the camera was closed to end a frame wait after its capture could not be "
             r"stopped: reopening it$")
# A stop that hangs fails here, well before the shutdown watchdog's 10 s.
ANSWER_WITHIN = 4 * GRACE


def post_within(svc, path, seconds=ANSWER_WITHIN):
    """POST path; (status, body, seconds taken). Fails the test when no
    answer comes within seconds."""
    conn = http.client.HTTPConnection("127.0.0.1", svc.control_port, timeout=seconds)
    start = time.monotonic()
    try:
        conn.request("POST", path)
        r = conn.getresponse()
        return r.status, r.read().decode(), time.monotonic() - start
    except TimeoutError:
        pytest.fail(f"POST {path} not answered within {seconds:g} s")
    finally:
        conn.close()


def running(svc, mode):
    """Arms an acquisition without a frame count in the given way; the
    receiver, once the acquisition is where the case wants it."""
    pull = svc.receiver()
    trigger = {"after a trigger": "SoftwareTrigger", "before any trigger": "SoftwareTrigger",
               "internal, frame count 0": "InternalTrigger", "external": "ExternalTrigger"}[mode]
    svc.configure(frame_count=0, features=[("TriggerMode", trigger)])
    assert svc.arm().status == 200
    if mode == "after a trigger":
        assert svc.post("/trigger").status == 200
        assert json.loads(recv(pull)[0])["frame_number"] == 1
    elif mode == "external":
        assert json.loads(recv(pull)[0])["frame_number"] == 1
    if mode != "external":
        # The frame task is at its wait (it logs just before it): a stop that
        # came sooner would find no wait to end, and close nothing.
        svc.wait_log(r"^waiting for frame$", count=2 if mode == "after a trigger" else 1)
    return pull, trigger


MODES = ["after a trigger", "before any trigger", "internal, frame count 0", "external"]


@pytest.mark.parametrize("mode", MODES)
def test_a_stop_the_camera_refuses_answers_and_reset_recovers(norvale, mode):
    svc = norvale(TUCAMSIM_FAIL=REFUSES_ONCE)
    pull, trigger = running(svc, mode)

    status, body, took = post_within(svc, "/stop")
    assert (status, body) == (500, IN_ERROR)
    assert recv_until_close(pull)[-1] == (CLOSE_HEADER, b"")
    state = svc.state()
    assert (state["state"], state["error"]) == ("ERROR", BUSY)
    svc.wait_log("^error when stopping the capture: " + re.escape(BUSY) + "$")
    # Without a frame to end it, the wait is ended by closing the camera
    # once the grace is over; the external trigger's next frame ends it first.
    if mode == "external":
        assert not svc.logged(CLOSING)
    else:
        svc.wait_log(CLOSING)
        assert took >= GRACE
    # Every operation answers at once again.
    for path, want in [("/arm", "state is in error\n"),
                       ("/trigger", "could not send trigger(s) because of bad state\n"),
                       ("/stop", IN_ERROR)]:
        assert post_within(svc, path)[:2] == (500, want), path
    assert svc.get("/metrics").status == 200

    assert post_within(svc, "/reset")[:2] == (200, "")
    assert svc.state()["state"] == "IDLE"
    if mode != "external":
        svc.wait_log(REOPENING)

    # The next acquisition runs in the same mode.
    svc.configure(frame_count=2, features=[("TriggerMode", trigger)])
    assert svc.arm().status == 200
    if trigger == "SoftwareTrigger":
        for _ in range(2):
            assert svc.post("/trigger").status == 200
            recv(pull)
    numbers = [json.loads(h)["frame_number"] for h, _ in recv_until_close(pull)]
    assert numbers[-1] == 0
    svc.wait_state("IDLE")


@pytest.mark.parametrize("when", ["while running", "after the failed stop"])
def test_sigterm_ends_a_camera_that_refuses_to_stop_in_order(norvale, when):
    svc = norvale(TUCAMSIM_FAIL=REFUSES_ONCE)
    pull, _ = running(svc, "after a trigger")
    if when == "after the failed stop":
        assert post_within(svc, "/stop")[:2] == (500, IN_ERROR)
        assert recv_until_close(pull)[-1] == (CLOSE_HEADER, b"")
    start = time.monotonic()
    svc.proc.send_signal(signal.SIGTERM)
    # Status 0: the orderly shutdown, not the watchdog's (status 1 after 10 s).
    assert svc.wait_exit() == 0
    took = time.monotonic() - start
    if when == "while running":
        assert recv_until_close(pull)[-1] == (CLOSE_HEADER, b"")
        svc.wait_log(CLOSING)
    assert took < ANSWER_WITHIN, f"shutdown took {took:.1f}s"
    messages = svc.messages()
    order = ["cleaning up", "closing the camera", "shut down"]
    assert [messages.index(m) for m in order] == sorted(messages.index(m) for m in order)


SETTINGS = [("Resolution", 2), ("BitOfDepth", 8), ("GlobalGain", 2), ("ExposureTime", 3)]


def refused_stop_with_settings(svc, trigger="SoftwareTrigger"):
    """The settings configured, one frame, a stop the camera refuses: ERROR;
    the receiver."""
    pull = svc.receiver()
    svc.configure(frame_count=0, features=[("TriggerMode", trigger), *SETTINGS])
    assert svc.arm().status == 200
    if trigger == "SoftwareTrigger":
        assert svc.post("/trigger").status == 200
    recv(pull)
    assert post_within(svc, "/stop")[:2] == (500, IN_ERROR)
    recv_until_close(pull)
    return pull


# The camera is reopened by Reset either because the stop closed it, or
# because it refuses to stop again (an external trigger's frames end the wait).
@pytest.mark.parametrize("trigger, refusals, reopening", [
    ("SoftwareTrigger", "@1-1", REOPENING),
    ("ExternalTrigger", "@1-2", r"^the capture could not be stopped again \(" + re.escape(BUSY)
     + r"\): closing and reopening the camera$"),
], ids=["closed by the stop", "refusing again"])
def test_reset_reapplies_the_configured_settings_to_the_reopened_camera(
        norvale, trigger, refusals, reopening):
    svc = norvale(TUCAMSIM_FAIL="Cap_Stop=0x80000202" + refusals)
    pull = refused_stop_with_settings(svc, trigger)
    assert post_within(svc, "/reset")[:2] == (200, "")
    svc.wait_log(reopening)
    features = json.loads(svc.get("/configuration").body)["detector_config"]
    assert {k: features[k] for k, _ in SETTINGS} == dict(SETTINGS)
    assert features["TriggerMode"] == trigger

    # The next acquisition, with no camera setting sent again, has them all.
    svc.configure(frame_count=1, features=[])
    assert svc.arm().status == 200
    if trigger == "SoftwareTrigger":
        assert svc.post("/trigger").status == 200
    (header, payload), close = recv_until_close(pull)
    meta = json.loads(header)
    assert (meta["image_meta"]["width"], meta["image_meta"]["height"],
            meta["image_meta"]["dtype"]) == (1024, 1024, "uint8")
    assert len(payload) == 1024 * 1024
    assert {k: meta["detector_config"][k] for k, _ in SETTINGS} == dict(SETTINGS)
    assert close == (CLOSE_HEADER, b"")
    assert svc.logged(r"^the configured camera settings applied again to the reopened camera: "
                      r"Resolution, BitOfDepth, GlobalGain, ExposureTime, TriggerMode$")


def test_a_reset_that_cannot_reapply_the_settings_stays_in_error(norvale):
    # Prop_SetValue's calls: GlobalGain and ExposureTime by the configuration,
    # then GlobalGain again on the reopened camera, refused once.
    svc = norvale(TUCAMSIM_FAIL=REFUSES_ONCE + ",Prop_SetValue=0x80000202@3-3")
    refused_stop_with_settings(svc)
    reason = "could not reopen the camera: could not configure feature GlobalGain: " + BUSY
    assert post_within(svc, "/reset")[:2] == (500, reason + "\n")
    state = svc.state()
    assert (state["state"], state["error"]) == ("ERROR", reason)
    # The next Reset applies them.
    assert post_within(svc, "/reset")[:2] == (200, "")
    features = json.loads(svc.get("/configuration").body)["detector_config"]
    assert {k: features[k] for k, _ in SETTINGS} == dict(SETTINGS)
