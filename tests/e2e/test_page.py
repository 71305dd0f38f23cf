"""The operator's page in a real browser (headless Chromium): configure, arm
with a receiver connected, trigger, watch the counter and the preview, stop.
Leaves a screenshot in the build folder (screenshots/operator-page.png)."""
import json
import os
from pathlib import Path

import pytest
from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service as ChromeService
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

from norvale_service import DEADLINE, norvale, recv  # noqa: F401

CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--window-size=1400,1050"]


@pytest.fixture
def browser(tmp_path):
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for flag in CHROMIUM_FLAGS + [f"--user-data-dir={tmp_path / 'profile'}"]:
        opts.add_argument(flag)
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=ChromeService("/usr/bin/chromedriver"), options=opts)
    driver.set_page_load_timeout(DEADLINE)
    yield driver
    driver.quit()


def screenshot_path(name):
    out = Path(os.environ.get("NORVALE_BUILD_DIR", ".")) / "screenshots"
    out.mkdir(parents=True, exist_ok=True)
    return out / name


def test_operator_page_drives_an_acquisition(norvale, browser):
    svc = norvale()
    page = browser
    by_id = lambda i: page.find_element(By.ID, i)  # noqa: E731

    def wait_for(what, cond):
        try:
            return WebDriverWait(page, DEADLINE, poll_frequency=0.1).until(lambda _: cond())
        except TimeoutException:
            page.save_screenshot(str(screenshot_path("operator-page-failed.png")))
            raise AssertionError(f"page never showed {what}; screenshot saved") from None

    page.get(f"http://127.0.0.1:{svc.control_port}/")
    wait_for("IDLE", lambda: by_id("state").text == "IDLE")
    wait_for("the build metadata", lambda: "version" in by_id("build").text)
    wait_for("the feature form", lambda: page.find_elements(By.ID, "feature-TriggerMode"))
    for label in ["Arm", "Trigger", "Stop", "Reset"]:
        assert page.find_element(By.XPATH, f"//button[text()='{label}']")

    # Arm without a receiver: the API's own text appears in the page.
    by_id("btn-arm").click()
    wait_for("the arm refusal", lambda: by_id("message").text ==
             "could not arm: 0 receiver connected, must be 1 and only 1")

    # Configure through the form: software trigger, no frame limit, 5 ms exposure.
    frame_count = by_id("frame-count")
    frame_count.clear()
    frame_count.send_keys("0")
    Select(by_id("feature-TriggerMode")).select_by_value("SoftwareTrigger")
    exposure = by_id("feature-ExposureTime")
    exposure.clear()
    exposure.send_keys("5")
    receiver_config = by_id("receiver-config")
    receiver_config.clear()
    receiver_config.send_keys('{"run": 7}')
    by_id("btn-apply").click()
    wait_for("the configuration applied", lambda: by_id("message").text == "configuration applied")
    config = json.loads(svc.get("/configuration").body)
    assert config["streamer_config"] == {"frame_count": 0, "lz4_compression": False}
    assert config["detector_config"]["ExposureTime"] == 5
    assert config["receiver_config"] == {"run": 7}

    pull = svc.receiver()
    wait_for("the receiver", lambda: by_id("receiver").text == "receiver connected")
    by_id("btn-arm").click()
    wait_for("RUNNING", lambda: by_id("state").text == "RUNNING")
    for n in (1, 2):
        by_id("btn-trigger").click()
        header, _ = recv(pull)
        assert json.loads(header)["frame_number"] == n
        wait_for(f"{n} frames sent", lambda: by_id("frames-sent").text == str(n))
    wait_for("the preview", lambda: page.execute_script(
        "const i = document.getElementById('preview'); return i.complete && i.naturalWidth > 0;"))
    wait_for("the preview's frame", lambda: by_id("preview-info").text.startswith("frame "))
    wait_for("the chart", lambda: by_id("fps").text.endswith("frames/s"))
    page.save_screenshot(str(screenshot_path("operator-page.png")))

    by_id("btn-stop").click()
    wait_for("IDLE after Stop", lambda: by_id("state").text == "IDLE")
    assert svc.state()["state"] == "IDLE"

    # The page loads nothing the policy refuses.
    refused = [e["message"] for e in page.get_log("browser") if "Content Security Policy" in e["message"]]
    assert refused == []
