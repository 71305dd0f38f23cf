"""What the frame path feeds the operator's routes: lost-frame accounting,
the counters, the preview of a running acquisition, and monitoring that
never waits for a stop."""
import io
import itertools
import json
import threading
import time

import bitshuffle
import numpy as np
import pytest
from PIL import Image

from norvale_service import (DEADLINE, FRAME_BYTES, metric, metrics, norvale,  # noqa: F401
                             recv, recv_until_close)


def decode_lz4(payload):
    return bitshuffle.decompress_lz4(np.frombuffer(payload, np.uint8), (2048, 2048),
                                     np.dtype("<u2")).tobytes()


def index_of(raw):
    return int.from_bytes(raw[:8], "little")


def test_lost_frames_match_the_gaps_a_receiver_sees(norvale):
    """A camera at 400 Hz and a receiver that takes about 50 frames a second:
    the camera's driver drops what nobody waited for, and the service counts
    exactly the gaps in the camera index that the receiver sees."""
    svc = norvale(TUCAMSIM_EXTERNAL_HZ="400")
    pull = svc.stalling_receiver()
    count = 40
    svc.configure(frame_count=count, features=[("TriggerMode", "ExternalTrigger")])
    assert svc.arm().status == 200
    indices = []
    while True:
        header, payload = recv(pull)
        if json.loads(header)["frame_number"] == 0:
            break
        indices.append(index_of(payload))
        time.sleep(0.02)  # a slow receiver: back-pressure on the service
    gaps = sum(b - a - 1 for a, b in zip(indices, indices[1:]))
    assert len(indices) == count and gaps > 0, indices
    svc.wait_log(rf"^acquisition ended: {count} frames sent, {gaps} camera frames lost$")

    m = metrics(svc)
    assert metric(m, "norvale_camera_frames_lost_total") == gaps
    assert metric(m, "norvale_frames_sent_total") == count
    assert metric(m, "norvale_payload_sent_bytes_total") == count * FRAME_BYTES
    assert metric(m, "norvale_acquisitions_total") == 1
    assert metric(m, "norvale_send_blocked_seconds_total") > 0
    assert metric(m, "norvale_state", state="IDLE") == 1


def test_counters_only_grow_and_the_end_line_comes_once_per_acquisition(norvale):
    svc = norvale()
    pull = svc.receiver()
    svc.configure(frame_count=2, lz4=True, features=[("TriggerMode", "InternalTrigger")])
    sent = 0
    for run in (1, 2):
        assert svc.arm().status == 200
        messages = recv_until_close(pull)
        sent += sum(len(p) for _, p in messages)
        svc.wait_log(r"^acquisition ended: 2 frames sent, 0 camera frames lost$", count=run)
        svc.wait_state("IDLE")
        m = metrics(svc)
        assert metric(m, "norvale_acquisitions_total") == run
        assert metric(m, "norvale_frames_sent_total") == 2 * run
        assert metric(m, "norvale_payload_sent_bytes_total") == sent  # compressed sizes
    # An acquisition ended by Stop before any frame logs its line too.
    svc.configure(frame_count=0, features=[("TriggerMode", "SoftwareTrigger")])
    assert svc.arm().status == 200
    assert svc.post("/stop").status == 200
    svc.wait_log(r"^acquisition ended: 0 frames sent, 0 camera frames lost$")
    assert len(svc.logged(r"^acquisition ended: ")) == 3
    assert metric(metrics(svc), "norvale_camera_temperature_celsius") < 30


def png_image(reply):
    assert reply.status == 200, reply
    assert reply.headers["Content-Type"] == "image/png"
    image = Image.open(io.BytesIO(reply.body))
    assert image.mode == "L"
    return image


def test_the_preview_of_a_finished_acquisition_is_its_last_frame(norvale):
    # Nobody watched while it ran: the store still keeps the end of a counted run.
    svc = norvale()
    pull = svc.receiver()
    svc.configure(frame_count=4, features=[("TriggerMode", "InternalTrigger")])
    assert svc.arm().status == 200
    messages = recv_until_close(pull)
    svc.wait_state("IDLE")
    reply = svc.fetch_preview("/preview?size=64")
    assert reply.headers["X-Frame-Number"] == "4"
    assert int(reply.headers["X-Camera-Index"]) == index_of(messages[3][1])


def preview_frame_number(svc):
    """The frame /preview/stats describes (the store's newest), asked again
    while the preview worker is busy."""
    deadline = time.monotonic() + DEADLINE
    while True:
        reply = svc.get("/preview/stats")
        if reply.status != 503:
            assert reply.status == 200, reply
            return json.loads(reply.body)["frame_number"]
        assert time.monotonic() < deadline, "the preview's figures never came"
        time.sleep(0.05)


def test_the_preview_of_a_slow_acquisition_shows_its_newest_frame(norvale):
    """A trigger a second, and the viewer looks after the first frame, not
    between the second and the third: asked after the third, the preview
    shows the third, not the second."""
    svc = norvale()
    pull = svc.receiver()
    svc.configure(frame_count=0, features=[("TriggerMode", "SoftwareTrigger"), ("ExposureTime", 1000)])
    assert svc.arm().status == 200

    def frame():
        assert svc.post("/trigger").status == 200
        return json.loads(recv(pull)[0])["frame_number"]

    assert frame() == 1
    assert preview_frame_number(svc) == 1
    assert frame() == 2
    assert frame() == 3
    assert preview_frame_number(svc) == 3
    assert svc.post("/stop").status == 200


@pytest.mark.parametrize("lz4", [False, True], ids=["raw", "lz4"])
def test_preview_and_its_figures_describe_a_received_frame(norvale, lz4):
    # A compressed frame is read straight from the camera's buffer: the
    # preview must still show its pixels.
    svc = norvale()
    pull = svc.receiver()
    svc.configure(frame_count=0, lz4=lz4, features=[("TriggerMode", "SoftwareTrigger")])
    assert svc.arm().status == 200
    frames = {}

    def receive():
        header, payload = recv(pull)
        if lz4:
            payload = decode_lz4(payload)
        frames[json.loads(header)["frame_number"]] = payload

    assert svc.post("/trigger").status == 200
    receive()

    reply = svc.fetch_preview("/preview")
    assert png_image(reply).size == (1024, 1024)
    number = int(reply.headers["X-Frame-Number"])
    assert number == 1  # the first frame of an acquisition is always kept
    assert int(reply.headers["X-Camera-Index"]) == index_of(frames[1])
    assert reply.headers["Cache-Control"] == "no-store"

    # Asked for, later frames are kept too.
    deadline = time.monotonic() + DEADLINE
    while int(svc.fetch_preview("/preview?size=64").headers["X-Frame-Number"]) == 1:
        assert time.monotonic() < deadline, "the preview never moved on"
        assert svc.post("/trigger").status == 200
        receive()

    for size, side in [(64, 64), (100, 97), (1000, 682), (2048, 2048)]:
        assert png_image(svc.fetch_preview(f"/preview?size={size}")).size == (side, side), size
    white = png_image(svc.fetch_preview("/preview?size=256&min=0&max=1"))
    assert min(white.getdata()) == 255  # every 8 x 8 block averages above 1

    stats_reply = svc.get("/preview/stats")
    assert stats_reply.headers["Content-Type"] == "application/json"
    stats = json.loads(stats_reply.body)
    raw = np.frombuffer(frames[stats["frame_number"]], "<u2")
    assert stats["camera_index"] == index_of(frames[stats["frame_number"]])
    assert (stats["width"], stats["height"]) == (2048, 2048)
    assert (stats["min"], stats["max"]) == (int(raw.min()), int(raw.max()))
    assert stats["mean"] == pytest.approx(float(raw.mean()))
    assert stats["saturation_level"] == 65535
    assert stats["saturated"] == int((raw == 65535).sum())
    assert (stats["low"], stats["high"]) == (int(np.percentile(raw, 0.1, method="inverted_cdf")),
                                             int(np.percentile(raw, 99.9, method="inverted_cdf")))
    hist = stats["histogram"]
    assert hist["first"] == stats["min"] and len(hist["counts"]) == 256
    expected = np.bincount((raw.astype(np.int64) - hist["first"]) // hist["bin_width"], minlength=256)
    assert hist["counts"] == expected.tolist()
    assert abs(stats["timestamp"] - time.time() * 1e6) < 600e6
    assert svc.post("/stop").status == 200


CLOSE = {"frame_number": 0, "image_meta": None, "receiver_config": None, "detector_config": {}}
CLOSE_DROPPED = r"^message not delivered \(80 header and 0 payload bytes\): "


def test_monitoring_answers_while_a_stop_waits(norvale):
    """A stop that waits for a stalled receiver holds the controller; the
    monitoring routes still answer meanwhile: a preview, then the metrics
    with the state still RUNNING, so both answered before the stop ended.

    The stop gives up on the receiver 2 s after it began (dropping what it
    still owes, the close message too), and the preview is rendered at idle
    priority: a busy machine can let the stop end first. Then nothing is
    shown either way, and the stop is tried again."""
    svc = norvale(TUCAMSIM_EXTERNAL_HZ="200")
    pull = svc.stalling_receiver()
    svc.configure(frame_count=0, features=[("TriggerMode", "ExternalTrigger")])
    deadline = time.monotonic() + 3 * DEADLINE
    for attempt in itertools.count(1):
        assert svc.arm().status == 200
        recv(pull)
        svc.wait_sends_blocked()
        dropped = len(svc.logged(CLOSE_DROPPED))
        stopping = threading.Thread(target=lambda: svc.post("/stop"))
        stopping.start()
        svc.wait_log(r"^POST /stop$", count=attempt)
        preview = svc.fetch("/preview?size=64")
        running = metric(metrics(svc), "norvale_state", state="RUNNING")
        # The receiver reads on: up to the close message, or until the stop
        # has given it up.
        while not (pull.poll(50) and json.loads(recv(pull)[0]) == CLOSE):
            if not stopping.is_alive() and len(svc.logged(CLOSE_DROPPED)) > dropped:
                break
            assert time.monotonic() < deadline, "neither the close message nor the stop's end"
        stopping.join(DEADLINE)
        assert not stopping.is_alive()
        assert metric(metrics(svc), "norvale_state", state="IDLE") == 1
        assert preview.status in (200, 503), preview
        if running == 1 and preview.status == 200:
            break
        assert time.monotonic() < deadline, \
            "the stop always ended before the preview and the metrics answered"


def test_state_gauge_follows_an_error_and_its_reset(norvale):
    svc = norvale(TUCAMSIM_FAIL="Buf_WaitForFrame=0x80000208@3")
    pull = svc.receiver()
    svc.configure(frame_count=5, features=[("TriggerMode", "InternalTrigger")])
    assert svc.arm().status == 200
    recv_until_close(pull)
    svc.wait_log(r"^acquisition ended: 2 frames sent, 0 camera frames lost$")
    svc.wait_state("ERROR")
    m = metrics(svc)
    assert [metric(m, "norvale_state", state=s) for s in ("IDLE", "RUNNING", "ERROR")] == [0, 0, 1]
    assert svc.post("/reset").status == 200
    assert metric(metrics(svc), "norvale_state", state="IDLE") == 1
