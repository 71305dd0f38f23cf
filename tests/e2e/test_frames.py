"""The road of a frame: arm, trigger, and what the receivers get."""
import json
import threading
import time

import bitshuffle
import numpy as np

from norvale_service import DEADLINE, FRAME_BYTES, norvale, recv, recv_until_close  # noqa: F401

CLOSE = '{"frame_number":0,"image_meta":null,"receiver_config":null,"detector_config":{}}'
HEADER_KEYS = ["frame_number", "image_meta", "receiver_config", "detector_config"]
IMAGE_KEYS = ["compression", "dtype", "height", "lz4_compression", "timestamp", "width"]


def index_of(frame_bytes):
    return int.from_bytes(frame_bytes[:8], "little")


def check_stream(messages, count, lz4=False, receiver=None, lost=0):
    """Frame messages 1..count, then the close message; the frame indexes
    count up from 0, skipping only the `lost` frames the camera dropped.
    Returns the raw frames as bytes."""
    assert len(messages) == count + 1, [h for h, _ in messages]
    assert messages[-1] == (CLOSE, b"")
    frames, indexes = [], []
    now_us = time.time() * 1e6
    for n, (header, payload) in enumerate(messages[:-1], start=1):
        assert ", " not in header and '": ' not in header, "compact JSON"
        meta = json.loads(header)
        assert list(meta) == HEADER_KEYS
        assert meta["frame_number"] == n
        image = meta["image_meta"]
        assert list(image) == IMAGE_KEYS
        assert image["compression"] == "none"
        assert (image["dtype"], image["height"], image["width"]) == ("uint16", 2048, 2048)
        assert image["lz4_compression"] is lz4
        assert isinstance(image["timestamp"], int) and abs(image["timestamp"] - now_us) < 600e6
        assert meta["receiver_config"] == receiver
        assert list(meta["detector_config"]) == sorted(meta["detector_config"])
        if lz4:
            raw = bitshuffle.decompress_lz4(np.frombuffer(payload, np.uint8), (2048, 2048),
                                            np.dtype("<u2"), 0).tobytes()
            assert len(payload) < FRAME_BYTES
        else:
            raw = payload
        assert len(raw) == FRAME_BYTES
        indexes.append(index_of(raw))
        frames.append(raw)
    assert all(a < b for a, b in zip(indexes, indexes[1:])), indexes
    assert indexes[-1] - (count - 1) == lost, \
        f"frame indexes {indexes}: only the {lost} frames the camera dropped are missing"
    return frames


def check_meta(sub, messages):
    """The subscriber saw the same headers, each with an empty second frame."""
    for header, _ in messages:
        assert recv(sub) == (header, b"")


def test_software_trigger(norvale):
    svc = norvale()
    pull = svc.receiver()
    sub = svc.subscriber()
    svc.configure(frame_count=3, features=[("TriggerMode", "SoftwareTrigger")],
                  receiver={"run": 7, "sample": "<Fe>"})
    assert svc.arm().status == 200
    assert svc.state()["state"] == "RUNNING"
    assert not pull.poll(100), "no frame before a trigger"
    messages = []
    for n in range(1, 4):
        assert svc.post("/trigger").status == 200
        messages.append(recv(pull))
        assert json.loads(messages[-1][0])["frame_number"] == n
    messages.append(recv(pull))
    check_stream(messages, 3, receiver={"run": 7, "sample": "<Fe>"})
    assert '"sample":"\\u003cFe\\u003e"' in messages[0][0]
    check_meta(sub, messages)
    svc.wait_state("IDLE")


def test_internal_trigger_needs_no_trigger(norvale):
    svc = norvale()
    pull = svc.receiver()
    sub = svc.subscriber()
    svc.configure(frame_count=4, features=[("TriggerMode", "InternalTrigger")])
    assert svc.arm().status == 200
    messages = recv_until_close(pull)
    check_stream(messages, 4)
    check_meta(sub, messages)
    svc.wait_state("IDLE")
    svc.wait_log(r"^executing triggers$")


def test_external_trigger_at_the_simulators_rate(norvale):
    # 10 Hz. A machine that stalls the service longer than the camera's
    # four-frame buffer covers makes the camera drop frames, which the
    # service counts; any other gap in the frame indexes is a frame the
    # service lost.
    svc = norvale(TUCAMSIM_EXTERNAL_HZ="10")
    pull = svc.receiver()
    svc.configure(frame_count=10, features=[("TriggerMode", "ExternalTrigger")])
    assert svc.arm().status == 200
    messages = recv_until_close(pull)
    dropped = svc.detector().metrics()["norvale_camera_frames_lost_total"]
    check_stream(messages, 10, lost=dropped)
    stamps = [json.loads(h)["image_meta"]["timestamp"] for h, _ in messages[:-1]]
    # Frames come no faster than the camera makes them (10 Hz: 100 ms apart),
    # apart from the few the camera holds when the service is late.
    assert stamps[-1] - stamps[0] >= (10 - 1 - 4) * 80_000, stamps
    assert json.loads(messages[0][0])["detector_config"]["TriggerMode"] == "ExternalTrigger"
    svc.wait_state("IDLE")


def test_compressed_payloads_decode_to_the_cameras_frames(norvale):
    svc = norvale()
    pull = svc.receiver()
    svc.configure(frame_count=3, features=[("TriggerMode", "InternalTrigger")])
    assert svc.arm().status == 200
    raw = check_stream(recv_until_close(pull), 3)
    svc.wait_state("IDLE")

    # The simulator makes the same frame for the same index within one process.
    svc.configure(frame_count=3, lz4=True, features=[("TriggerMode", "InternalTrigger")])
    assert svc.arm().status == 200
    decoded = check_stream(recv_until_close(pull), 3, lz4=True)
    assert decoded == raw
    svc.wait_log(r"^Raw: 8388608, Compressed: \d+, Rate: \d+\.\d\d%$")


def test_stop_ends_an_open_acquisition_with_a_close_message(norvale):
    svc = norvale()
    pull = svc.receiver()
    svc.configure(frame_count=0, features=[("TriggerMode", "ExternalTrigger")])
    assert svc.arm().status == 200
    header, _ = recv(pull)
    assert json.loads(header)["frame_number"] == 1
    reply = svc.post("/stop")
    assert (reply.status, reply.body) == (200, "")
    assert svc.state()["state"] == "IDLE"
    rest = recv_until_close(pull)
    assert rest[-1] == (CLOSE, b"")
    numbers = [json.loads(h)["frame_number"] for h, _ in rest[:-1]]
    assert numbers == list(range(2, 2 + len(numbers)))


def test_stop_with_a_full_queue_still_ends_with_a_close_message(norvale):
    """A slow receiver is still owed the frames queued for it and the close message."""
    svc = norvale(TUCAMSIM_EXTERNAL_HZ="200")
    pull = svc.stalling_receiver()
    svc.configure(frame_count=0, features=[("TriggerMode", "ExternalTrigger")])
    assert svc.arm().status == 200
    recv(pull)
    # The receiver stalls until the service's queue is full and a send waits.
    svc.wait_sends_blocked()
    stopping = threading.Thread(target=lambda: svc.post("/stop"))
    stopping.start()
    svc.wait_log(r"^POST /stop$")
    rest = recv_until_close(pull)
    stopping.join(DEADLINE)
    assert not stopping.is_alive()
    assert rest[-1] == (CLOSE, b"")
    numbers = [json.loads(h)["frame_number"] for h, _ in rest[:-1]]
    assert numbers == list(range(2, 2 + len(numbers)))
    assert svc.state()["state"] == "IDLE"
