"""Several cameras on one computer: a service per camera, chosen by
NORVALE_CAMERA, on the simulator's TUCAMSIM_CAMERAS cameras. Two services
stream side by side, each only its own camera's frames, and what happens to
one changes nothing for the other."""
import json
import time

import bitshuffle
import numpy as np
import pytest

from norvale_service import (DEADLINE, FRAME_BYTES, metric, metrics, norvale,  # noqa: F401
                             recv, recv_until_close)

MODEL = "Dhyana 400BSI (e2e)"
# Frames at the simulator's external rate: slow enough that both services and
# the test keep up on a loaded two-core machine.
RATE = {"TUCAMSIM_EXTERNAL_HZ": "25"}


def indexes(payload, lz4):
    """(camera frame index, camera index) stamped at the start of an image."""
    raw = payload
    if lz4:
        raw = bitshuffle.decompress_lz4(np.frombuffer(payload, np.uint8), (2048, 2048),
                                        np.dtype("<u2"), 0).tobytes()
    assert len(raw) == FRAME_BYTES
    return int.from_bytes(raw[:8], "little"), int.from_bytes(raw[8:16], "little")


def camera_service(norvale, index, cameras=2, **env):
    return norvale(TUCAMSIM_CAMERAS=str(cameras), TUCAMSIM_MODEL=MODEL, NORVALE_CAMERA=str(index),
                   **RATE, **env)


@pytest.mark.parametrize("cameras, index, model", [
    (None, None, MODEL),  # nothing set: the first and only camera
    ("2", "0", MODEL + " #0"),
    ("2", "1", MODEL + " #1"),
], ids=["default", "first-of-two", "second-of-two"])
def test_the_chosen_camera_is_opened_and_named(norvale, cameras, index, model):
    env = {"TUCAMSIM_MODEL": MODEL}
    if cameras:
        env |= {"TUCAMSIM_CAMERAS": cameras, "NORVALE_CAMERA": index}
    svc = norvale(**env)
    want = int(index or 0)
    found = int(cameras or 1)
    messages = svc.messages()
    opened = messages.index(f"handle opened to device: {model}")
    assert messages[opened + 1] == f"using camera at index {want} ({found} found): {model}"
    values = metrics(svc)
    assert metric(values, "norvale_camera_info", index=str(want), model=model) == 1
    assert [k for k in values if k[0] == "norvale_camera_info"] == [
        ("norvale_camera_info", (("index", str(want)), ("model", model)))]


@pytest.mark.parametrize("env, line", [
    ({"TUCAMSIM_CAMERAS": "2", "NORVALE_CAMERA": "2"},
     "error: unable to open Dhyana camera: no camera at index 2: 2 cameras found"),
    ({"NORVALE_CAMERA": "1"}, "error: unable to open Dhyana camera: no camera at index 1: 1 camera found"),
    ({"NORVALE_CAMERA": "one"},
     'error: invalid value "one" for NORVALE_CAMERA: want a camera index (0 for the first camera)'),
    ({"NORVALE_CAMERA": "-1"},
     'error: invalid value "-1" for NORVALE_CAMERA: want a camera index (0 for the first camera)'),
], ids=["beyond-two", "beyond-one", "word", "negative"])
def test_a_camera_that_is_not_there_stops_the_start(norvale, env, line):
    svc = norvale(wait=False, **env)
    assert svc.wait_exit() == 1
    assert svc.stdout == line + "\n"
    assert not svc.logged("^serving control port")


@pytest.mark.parametrize("index, lines", [
    ("0", ["ROI: {0 0 2048 2048}", "Trigger mode: SoftwareTrigger, Frames per Trigger: 1",
           f"2: {MODEL} #0"]),
    ("1", ["ROI: {0 0 2048 2048}", "Trigger mode: SoftwareTrigger, Frames per Trigger: 1",
           f"2: {MODEL} #1"]),
    ("2", ["error: no camera at index 2: 2 cameras found"]),
])
def test_devices_describes_the_chosen_camera(run_norvale, index, lines):
    ran = run_norvale("devices", env={"TUCAMSIM_CAMERAS": "2", "TUCAMSIM_MODEL": MODEL,
                                      "NORVALE_CAMERA": index})
    assert ran.stdout.splitlines() == lines, ran.stderr
    assert ran.status == (1 if lines[0].startswith("error:") else 0)


class Stream:
    """One service's receiver, checked frame by frame as it is drained."""

    def __init__(self, svc, camera, lz4):
        self.svc, self.camera, self.lz4 = svc, camera, lz4
        self.pull = svc.receiver()
        self.frames = 0
        self.closed = False

    def start(self):
        self.svc.configure(lz4=self.lz4, features=[("TriggerMode", "ExternalTrigger")])
        assert self.svc.arm().status == 200

    def take(self, header, payload):
        meta = json.loads(header)
        if meta["frame_number"] == 0:
            self.closed = True
            return
        self.frames += 1
        assert meta["frame_number"] == self.frames
        assert meta["image_meta"]["lz4_compression"] is self.lz4
        frame_index, camera = indexes(payload, self.lz4)
        assert camera == self.camera, f"camera {camera}'s frame reached camera {self.camera}'s receiver"
        assert frame_index >= self.frames - 1

    def drain(self):
        """Takes what has arrived without waiting."""
        while not self.closed and self.pull.poll(0):
            self.take(*recv(self.pull))

    def until_closed(self):
        while not self.closed:
            self.take(*recv(self.pull))


def both_gain(streams, frames):
    """Drains both receivers until each got `frames` more frames."""
    want = [s.frames + frames for s in streams]
    deadline = time.monotonic() + DEADLINE
    while any(s.frames < w for s, w in zip(streams, want)):
        assert time.monotonic() < deadline, [(s.frames, w) for s, w in zip(streams, want)]
        for s in streams:
            if s.pull.poll(10):
                s.take(*recv(s.pull))


@pytest.mark.parametrize("lz4", [(False, True), (True, False)], ids=["raw-lz4", "lz4-raw"])
def test_two_services_stream_side_by_side(norvale, lz4):
    services = [camera_service(norvale, i) for i in (0, 1)]
    streams = [Stream(svc, i, lz4[i]) for i, svc in enumerate(services)]
    for s in streams:
        s.start()
    both_gain(streams, 8)
    assert [svc.state()["state"] for svc in services] == ["RUNNING", "RUNNING"]
    for s in streams:
        assert s.svc.post("/stop").status == 200
        s.until_closed()
    assert [svc.state()["state"] for svc in services] == ["IDLE", "IDLE"]
    for s in streams:
        s.svc.wait_log(rf"^acquisition ended: {s.frames} frames sent, \d+ camera frames lost$")


def test_what_happens_to_one_service_leaves_the_other_streaming(norvale):
    # Camera 0's fifth frame wait fails: a camera fault in its service only.
    faulty = camera_service(norvale, 0, TUCAMSIM_FAIL="Buf_WaitForFrame=0x80000208@5")
    other = camera_service(norvale, 1)
    streams = [Stream(faulty, 0, False), Stream(other, 1, True)]
    for s in streams:
        s.start()

    faulty.wait_state("ERROR")
    assert "TUCAMRET_TIMEOUT" in faulty.state()["error"]
    streams[0].until_closed()
    both_gain(streams[1:], 4)
    assert other.state()["state"] == "RUNNING"

    assert faulty.post("/reset").status == 200
    assert faulty.state()["state"] == "IDLE"
    both_gain(streams[1:], 4)

    faulty.proc.kill()  # the process gone altogether
    faulty.proc.wait(DEADLINE)
    both_gain(streams[1:], 4)
    assert other.state()["state"] == "RUNNING"
    assert other.post("/stop").status == 200
    streams[1].until_closed()
    assert not other.logged(r"^state transition: .* -> ERROR")
