"""`norvale devices` against the simulated camera."""
import os
import subprocess

import pytest

MODEL = "Dhyana 400BSI (e2e)"
ROI = "ROI: {0 0 2048 2048}"
TRIGGER = "Trigger mode: SoftwareTrigger, Frames per Trigger: 1"


def run_devices(**knobs):
    binary = os.environ.get("NORVALE_BIN")
    assert binary, "NORVALE_BIN must name the built norvale binary"
    env = {k: v for k, v in os.environ.items() if not k.startswith("TUCAMSIM_")}
    env["TUCAMSIM_MODEL"] = MODEL
    env.update(knobs)
    return subprocess.run([binary, "devices"], env=env, capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize(
    "knobs, lines, status",
    [
        ({}, [ROI, TRIGGER, f"1: {MODEL}"], 0),
        ({"TUCAMSIM_CAMERAS": "2"}, [ROI, TRIGGER, f"2: {MODEL}"], 0),
        ({"TUCAMSIM_CAMERAS": "0"}, ["error: Must call Open first"], 1),
        (
            {"TUCAMSIM_FAIL": "Dev_Open=0x80000110"},
            ["error: DHYANA SDK ERROR (80000110): TUCAMRET_FAILOPEN_CAMERA"],
            1,
        ),
        (
            {"TUCAMSIM_FAIL": "Cap_GetROI=0x80000312"},
            ["error: DHYANA SDK ERROR (80000312): TUCAMRET_NOT_SUPPORT"],
            1,
        ),
        # The ROI line is out before the trigger query fails.
        (
            {"TUCAMSIM_FAIL": "Cap_GetTrigger=0x80000208"},
            [ROI, "error: DHYANA SDK ERROR (80000208): TUCAMRET_TIMEOUT"],
            1,
        ),
    ],
    ids=["one-camera", "two-cameras", "no-camera", "open-fails", "roi-fails", "trigger-fails"],
)
def test_devices(knobs, lines, status):
    result = run_devices(**knobs)
    assert result.stdout.splitlines() == lines, result.stderr
    assert result.returncode == status
