"""GET /acquisitions: the run history after acquisitions that complete, are
stopped and fail, checked against what the receiver got."""
import json
from datetime import datetime, timedelta, timezone

from norvale_service import (RECEIVER_GONE, fail_by_leaving, norvale, recv,  # noqa: F401
                             recv_until_close)
KEYS = ["number", "start_time", "end_time", "trigger_mode", "lz4_compression", "frame_count",
        "frames_sent", "camera_frames_lost", "outcome", "error"]


def history(svc):
    reply = svc.get("/acquisitions")
    assert reply.status == 200, reply
    assert reply.headers["Content-Type"] == "application/json"
    runs = json.loads(reply.body)["acquisitions"]
    for run in runs:
        assert list(run) == KEYS
    return runs


def instant(text):
    assert text.endswith("Z"), text
    return datetime.fromisoformat(text[:-1]).replace(tzinfo=timezone.utc)


def test_history_of_completed_stopped_and_failed_runs(norvale):
    svc = norvale()
    assert history(svc) == []
    before = datetime.now(timezone.utc) - timedelta(milliseconds=1)  # times are to the millisecond
    pull = svc.receiver()

    # 1: completed, lz4, internal trigger.
    svc.configure(frame_count=2, lz4=True, features=[("TriggerMode", "InternalTrigger")])
    assert svc.arm().status == 200
    assert len(recv_until_close(pull)) == 3
    svc.wait_state("IDLE")

    # 2: stopped after one of five software-triggered frames; while it runs
    # it is listed first with its figures so far.
    svc.configure(frame_count=5, features=[("TriggerMode", "SoftwareTrigger")])
    assert svc.arm().status == 200
    assert svc.post("/trigger").status == 200
    recv(pull)
    running = history(svc)[0]
    assert (running["number"], running["outcome"], running["end_time"], running["error"]) == \
        (2, "running", None, None)
    assert running["frames_sent"] == 1
    assert svc.post("/stop").status == 200
    recv_until_close(pull)

    # 3: fails when the receiver leaves after the first frame.
    fail_by_leaving(svc, pull)
    assert svc.wait_state("ERROR")["error"] == RECEIVER_GONE

    runs = history(svc)
    after = datetime.now(timezone.utc)
    assert [r["number"] for r in runs] == [3, 2, 1]
    summary = [(r["trigger_mode"], r["lz4_compression"], r["frame_count"], r["frames_sent"],
                r["camera_frames_lost"], r["outcome"], r["error"]) for r in runs]
    assert summary == [
        ("SoftwareTrigger", False, 10, 1, 0, "failed", RECEIVER_GONE),
        ("SoftwareTrigger", False, 5, 1, 0, "stopped", None),
        ("InternalTrigger", True, 2, 2, 0, "completed", None),
    ]
    times = [(instant(r["start_time"]), instant(r["end_time"])) for r in reversed(runs)]
    for (start, end), (next_start, _) in zip(times, times[1:] + [(after, None)]):
        assert before <= start <= end <= next_start <= after

    # A reset ends no acquisition and starts none; an arm that is refused adds none.
    assert svc.post("/reset").status == 200
    assert svc.arm().status == 500
    assert history(svc) == runs


def test_history_refuses_query_parameters(norvale):
    svc = norvale()
    reply = svc.get("/acquisitions?limit=5")
    assert (reply.status, reply.body) == (400, "unknown query parameter: limit\n")
    assert svc.post("/acquisitions").status == 404
