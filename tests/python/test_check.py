"""norvale-check run as a facility runs it, against the real service on the
simulated camera: a clean run, a feature that cannot be written, a camera
faster than the link, Ctrl-C, and the refusals."""
import json
import os
import signal
import subprocess
import sys

import pytest

from norvale import Detector, Stream
from norvale_service import DEADLINE, norvale  # noqa: F401

PYTHON = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python")
# A service just started: its simulated sensor is still cooling from 25 °C.
QUICK = ("--frames", "3", "--seconds", "1.5", "--temperature-tolerance", "40")
# The external trigger's rate: the simulated camera holds 4 frames, 200 ms at
# this rate, slack enough for a loaded machine.
RATE = "20"


def command(svc, report, *args):
    return [sys.executable, "-m", "norvale.check", "--url", f"http://127.0.0.1:{svc.control_port}",
            "--data", f"tcp://127.0.0.1:{svc.data_port}", "--report", str(report), *args]


def env():
    return {**os.environ, "PYTHONPATH": PYTHON, "PYTHONUNBUFFERED": "1"}


def check(svc, report, *args):
    r = subprocess.run(command(svc, report, *args), capture_output=True, text=True,
                       timeout=300, env=env())
    doc = json.loads((report / "report.json").read_text()) if (report / "report.json").exists() \
        else None
    return r, doc


def steps(doc):
    return {s["name"]: s for s in doc["steps"]}


def settings(svc):
    """The configuration a client can set: the sensor reading left out."""
    config = Detector(f"http://127.0.0.1:{svc.control_port}", DEADLINE).configuration()
    config["detector_config"].pop("Temperature")
    return config


def prepare(svc):
    """A configuration of a user's own, for the check to restore."""
    det = Detector(f"http://127.0.0.1:{svc.control_port}", DEADLINE)
    det.configure(frame_count=7, lz4=True, receiver_config={"run": 12},
                  features={"ExposureTime": 4, "GlobalGain": 2, "Resolution": 2})
    return settings(svc)


def test_a_clean_run_passes_every_step_and_restores_the_configuration(norvale, tmp_path):
    svc = norvale(TUCAMSIM_EXTERNAL_HZ=RATE)
    before = prepare(svc)
    r, doc = check(svc, tmp_path, *QUICK)
    assert r.returncode == 0, r.stdout + r.stderr
    found = steps(doc)
    assert list(found) == ["service", "camera", "features", "software_trigger",
                           "internal_trigger", "external_trigger", "rate_raw", "rate_lz4",
                           "headers", "temperature", "receiver"]
    assert {s["status"] for s in doc["steps"]} <= {"passed", "skipped"}, r.stdout
    assert found["external_trigger"]["status"] == "passed"
    assert found["rate_raw"]["figures"]["trigger_mode"] == "ExternalTrigger"
    assert found["rate_raw"]["figures"]["camera_frames_lost_service"] == 0
    assert found["rate_lz4"]["figures"]["compression_ratio"] > 1.5
    assert found["headers"]["figures"]["faults"] == 0
    assert found["headers"]["figures"]["frames_checked"] >= 3 * 3
    assert settings(svc) == before
    assert svc.detector().state().state == "IDLE"
    page = (tmp_path / "report.html").read_text()
    assert "<script" not in page and "data:image/png;base64," in page
    assert "http://" not in page.replace(f"http://127.0.0.1:{svc.control_port}", "")
    for plot in ("rate_raw", "rate_lz4", "latency_raw", "temperature"):
        assert (tmp_path / f"{plot}.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert "[7/11] Sustained rate, raw" in r.stdout and "/1.5 s," in r.stdout


def test_a_feature_that_cannot_be_written_fails_its_step_by_name(norvale, tmp_path):
    # The first capability write of the check is BitOfDepth's (the catalogue's
    # first); the window fails it alone, so the restore goes through.
    svc = norvale(TUCAMSIM_FAIL="Capa_SetValue=0x80000202@1-1", TUCAMSIM_EXTERNAL_HZ=RATE)
    before = settings(svc)
    r, doc = check(svc, tmp_path, *QUICK, "--skip", "external")
    assert r.returncode == 1, r.stdout + r.stderr
    features = steps(doc)["features"]
    assert features["status"] == "failed"
    assert features["reason"].startswith("BitOfDepth: could not apply configuration: "
                                         "could not configure feature BitOfDepth"), features
    rows = {row["feature"]: row["result"] for row in features["rows"]}
    assert rows["BitOfDepth"].startswith("failed: ")
    assert rows["GlobalGain"] == rows["ExposureTime"] == "passed"
    assert steps(doc)["external_trigger"]["status"] == "skipped"
    assert settings(svc) == before
    assert doc["configuration_restored"]


def test_a_camera_faster_than_the_link_fails_the_rate_with_its_losses(norvale, tmp_path):
    svc = norvale(TUCAMSIM_EXTERNAL_HZ="3000")  # 24 GB/s of raw frames: no link carries it
    r, doc = check(svc, tmp_path, *QUICK)
    assert r.returncode == 1, r.stdout + r.stderr
    rate = steps(doc)["rate_raw"]
    assert rate["status"] == "failed"
    figures = rate["figures"]
    assert figures["camera_frames_lost_index"] > 0
    assert figures["camera_frames_lost_index"] == figures["camera_frames_lost_service"]
    assert "camera frames lost" in rate["reason"]


def test_ctrl_c_mid_run_restores_the_configuration(norvale, tmp_path):
    svc = norvale(TUCAMSIM_EXTERNAL_HZ=RATE)
    before = prepare(svc)
    proc = subprocess.Popen(command(svc, tmp_path, "--frames", "3", "--seconds", "60"),
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env())
    try:
        for line in proc.stdout:
            if "/60 s," in line:  # the raw rate's progress bar: mid-acquisition
                break
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert proc.returncode == 130, out
    assert "interrupted" in out
    doc = json.loads((tmp_path / "report.json").read_text())
    assert doc["interrupted"] and doc["configuration_restored"]
    assert settings(svc) == before
    assert svc.detector().state().state == "IDLE"


@pytest.mark.parametrize("case", ["running", "receiver"])
def test_refuses_to_start_with_the_service_text(norvale, tmp_path, case):
    svc = norvale()
    det = svc.detector()
    with Stream(f"tcp://127.0.0.1:{svc.data_port}", DEADLINE) as other:
        svc.wait_receivers(1)
        if case == "running":
            det.configure(frame_count=0, features={"TriggerMode": "InternalTrigger"})
            det.arm()
            text = "cannot configure while running"
        else:
            text = "could not arm: 2 receiver connected, must be 1 and only 1"
        r, doc = check(svc, tmp_path, *QUICK)
        if case == "running":
            assert det.state().state == "RUNNING"  # the check left it alone
            det.stop()
            for _ in other:
                pass
    assert r.returncode == 1 and doc is None, r.stdout + r.stderr
    assert text in r.stderr
    assert svc.detector().state().state == "IDLE"


@pytest.mark.parametrize("args", [("--frames", "0"), ("--seconds", "x"), ("--skip", "all")])
def test_bad_usage_exits_2(tmp_path, args):
    r = subprocess.run([sys.executable, "-m", "norvale.check", *args], capture_output=True,
                       text=True, timeout=60, env=env())
    assert r.returncode == 2 and "usage: norvale-check" in r.stderr
