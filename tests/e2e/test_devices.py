"""`norvale devices` against the simulated camera."""
import os

import pytest

MODEL = "Dhyana 400BSI (e2e)"
ROI = "ROI: {0 0 2048 2048}"
TRIGGER = "Trigger mode: SoftwareTrigger, Frames per Trigger: 1"


@pytest.fixture
def devices(run_norvale, monkeypatch):
    """Runs `norvale devices` with the simulator's knobs given and no others."""
    for knob in [k for k in os.environ if k.startswith("TUCAMSIM_")]:
        monkeypatch.delenv(knob)

    def run(**knobs):
        return run_norvale("devices", env={"TUCAMSIM_MODEL": MODEL, **knobs})
    return run


@pytest.mark.parametrize(
    "knobs, lines, status",
    [
        ({}, [ROI, TRIGGER, f"1: {MODEL}"], 0),
        ({"TUCAMSIM_CAMERAS": "2"}, [ROI, TRIGGER, f"2: {MODEL} #0"], 0),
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
def test_devices(devices, knobs, lines, status):
    ran = devices(**knobs)
    assert ran.stdout.splitlines() == lines, ran.stderr
    assert ran.status == status
