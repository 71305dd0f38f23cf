"""The operator's routes: metrics, the live preview and its figures."""
import re
import subprocess
import time
from pathlib import Path

from norvale_service import (FRAME_BYTES, fail_by_leaving, metric, metrics,  # noqa: F401
                             norvale, recv_until_close)

PLAIN = "text/plain; charset=utf-8"


def test_before_the_first_frame_and_bad_queries(norvale):
    svc = norvale()
    for path in ["/preview", "/preview/stats", "/preview?size=64&min=0&max=9"]:
        reply = svc.get(path)
        assert (reply.status, reply.body) == (404, "no frame yet\n"), path
        assert reply.headers["Content-Type"] == PLAIN

    range_size = "size must be an integer from 64 to 2048\n"
    cases = [
        ("/preview?size=63", range_size),
        ("/preview?size=2049", range_size),
        ("/preview?size=abc", range_size),
        ("/preview?size=", range_size),
        ("/preview?size=1e3", range_size),
        ("/preview?size=-64", range_size),
        ("/preview?size=99999999999999999999", range_size),
        ("/preview?min=5", "min and max must be given together\n"),
        ("/preview?max=5", "min and max must be given together\n"),
        ("/preview?min=10&max=10", "min must be below max\n"),
        ("/preview?min=-1&max=5", "min must be an integer from 0 to 65535\n"),
        ("/preview?min=0&max=65536", "max must be an integer from 0 to 65535\n"),
        ("/preview?sise=100", "unknown query parameter: sise\n"),
        ("/preview?size=64&size=128", "query parameter given twice: size\n"),
        ("/preview?size=%zz", "malformed query: a broken %-escape\n"),
        ("/preview/stats?size=64", "unknown query parameter: size\n"),
    ]
    for path, text in cases:
        reply = svc.get(path)
        assert (reply.status, reply.body) == (400, text), path
        assert reply.headers["Content-Type"] == PLAIN

    # Polled routes stay out of the log; a wrong method gets the guard's 404.
    _, added = svc.lines_during(lambda: [svc.get(p) for p in ["/metrics", "/preview", "/", "/openapi.json"]])
    assert added == []
    assert svc.post("/metrics").status == 404
    assert svc.post("/").status == 404


def test_metrics_of_a_fresh_service(norvale):
    svc = norvale()
    m = metrics(svc)
    assert metric(m, "norvale_state", state="IDLE") == 1
    assert metric(m, "norvale_state", state="RUNNING") == 0
    assert metric(m, "norvale_state", state="ERROR") == 0
    for name in ["norvale_acquisitions_total", "norvale_frames_sent_total",
                 "norvale_payload_sent_bytes_total", "norvale_camera_frames_lost_total",
                 "norvale_send_blocked_seconds_total"]:
        assert metric(m, name) == 0, name
    assert metric(m, "norvale_receivers_connected") == 0
    assert metric(m, "process_cpu_seconds_total") > 0
    assert metric(m, "process_resident_memory_bytes") > 1 << 20
    assert abs(metric(m, "process_start_time_seconds") - time.time()) < 600

    pull = svc.receiver()
    svc.wait_receivers(1)
    assert metric(metrics(svc), "norvale_receivers_connected") == 1
    pull.close()



def test_metrics_pass_promtool_and_name_the_build(norvale):
    svc = norvale()
    pull = svc.receiver()
    svc.configure(frame_count=2, features=[("TriggerMode", "InternalTrigger")])
    assert svc.arm().status == 200
    recv_until_close(pull)
    svc.wait_state("IDLE")

    text = svc.get("/metrics").body
    lint = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True,
                          text=True, timeout=60)
    assert (lint.returncode, lint.stdout, lint.stderr) == (0, "", "")

    m = metrics(svc)
    meta = svc.state()["build_meta"]
    assert [k for k in m if k[0] == "norvale_build_info"] == [
        ("norvale_build_info", (("git_hash", meta["git_hash"]), ("version", meta["version"])))]
    assert metric(m, "norvale_build_info", version=meta["version"], git_hash=meta["git_hash"]) == 1
    assert metric(m, "norvale_payload_sent_bytes_total") == 2 * FRAME_BYTES


OUTCOMES = ("completed", "stopped", "failed")


def test_metrics_the_alerts_need(norvale):
    """Each acquisition's end counted by its outcome, the last end's time and
    outcome, the image bytes before compression, the set point applied and
    the open files against their limit."""
    svc = norvale()
    m = metrics(svc)
    assert [metric(m, "norvale_acquisitions_ended_total", outcome=o) for o in OUTCOMES] == [0, 0, 0]
    absent = ("norvale_last_acquisition_end_time_seconds", "norvale_last_acquisition_outcome",
              "norvale_camera_temperature_setpoint_celsius")
    assert [k for k in m if k[0] in absent] == []
    assert 0 < metric(m, "process_open_fds") < metric(m, "process_max_fds")

    pull = svc.receiver()
    svc.wait_receivers(1)
    # Completed: every frame asked for, compressed; the set point as applied
    # (an integer is taken as the camera's float).
    svc.configure(frame_count=2, lz4=True,
                  features=[("TriggerMode", "InternalTrigger"), ("Temperature", -5)])
    assert svc.arm().status == 200
    recv_until_close(pull)
    svc.wait_state("IDLE")
    m = metrics(svc)
    assert metric(m, "norvale_camera_temperature_setpoint_celsius") == -5
    assert metric(m, "norvale_image_sent_bytes_total") == 2 * FRAME_BYTES
    assert 0 < metric(m, "norvale_payload_sent_bytes_total") < 2 * FRAME_BYTES

    # Stopped before its count; then failed: the receiver left.
    svc.configure(frame_count=5, features=[("TriggerMode", "SoftwareTrigger"), ("Temperature", 0.5)])
    assert svc.arm().status == 200
    assert svc.post("/stop").status == 200
    recv_until_close(pull)
    fail_by_leaving(svc, pull)
    svc.wait_state("ERROR")
    before = time.time()
    m = metrics(svc)
    assert [metric(m, "norvale_acquisitions_ended_total", outcome=o) for o in OUTCOMES] == [1, 1, 1]
    assert [metric(m, "norvale_last_acquisition_outcome", outcome=o) for o in OUTCOMES] == [0, 0, 1]
    assert before - 60 < metric(m, "norvale_last_acquisition_end_time_seconds") <= before
    assert metric(m, "norvale_camera_temperature_setpoint_celsius") == 0.5
    assert metric(m, "norvale_image_sent_bytes_total") == 3 * FRAME_BYTES  # raw: payload and image
    assert metric(m, "norvale_acquisitions_total") == 3

    # Every metric the shipped alerting rules read is one the service writes.
    rules = Path(__file__).resolve().parents[2] / "packaging/prometheus/norvale-alerts.yml"
    read = set(re.findall(r"\b(?:norvale|process)_[a-z_]+", "\n".join(
        line for line in rules.read_text().splitlines() if line.strip().startswith("expr:"))))
    assert len(read) >= 7 and read <= {name for name, _ in m}, read - {name for name, _ in m}
