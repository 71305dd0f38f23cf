"""The operator's page in a real browser (headless Chromium): configure, arm
with a receiver connected, trigger, watch the counter and the preview, stop.
Leaves a screenshot in the build folder (screenshots/operator-page.png)."""
import json
import os
import signal
from pathlib import Path

import pytest
from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service as ChromeService
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

from norvale_service import (DEADLINE, RECEIVER_GONE, fail_by_leaving, norvale, recv,  # noqa: F401
                             recv_until_close)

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
    wait_for("the opened camera", lambda: by_id("camera").text ==
             "camera 0 \u00b7 Dhyana 400BSI V3 (simulated)" and page.title == "norvale \u00b7 camera 0")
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
        wait_for("Trigger enabled", lambda: by_id("btn-trigger").is_enabled())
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


# ---- what the page tells an operator, at desktop and phone sizes ----

SIZES = {"desktop": (1400, 900, False), "phone": (390, 844, True)}
SOURCE = Path(os.environ.get("NORVALE_SOURCE_DIR", Path(__file__).parents[2]))
AXE = SOURCE / "tests/npm/node_modules/axe-core/axe.min.js"

# Runs axe-core in the page; the serious and critical violations, briefly.
AXE_RUN = """
const done = arguments[arguments.length - 1];
axe.run(document, {resultTypes: ['violations']})
  .then((r) => done(r.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.impact} ${v.id}: ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(', ')}`)))
  .catch((e) => done([`axe failed: ${e}`]));
"""

# Visible controls smaller than 44 x 44 px (a checkbox counts by its label).
SMALL_TARGETS = """
const small = [];
for (const el of document.querySelectorAll('button, select, input, textarea, a[href]')) {
  if (el.offsetParent === null) continue;
  const target = el.type === 'checkbox' ? el.closest('label') : el;
  const r = target.getBoundingClientRect();
  if (r.width < 44 || r.height < 44) small.push(`${el.id || el.tagName} ${r.width}x${r.height}`);
}
return small;
"""


def size_page(page, size):
    width, height, mobile = SIZES[size]
    page.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
        "width": width, "height": height, "deviceScaleFactor": 1, "mobile": mobile})


def axe_problems(page):
    assert AXE.exists(), "scripts/setup.sh installs axe-core"
    page.set_script_timeout(DEADLINE * 3)
    page.execute_script(AXE.read_text())
    return page.execute_async_script(AXE_RUN)


def look(page, size, state):
    """axe-core finds nothing serious in the page as it is, and at phone
    size every control is large enough; a screenshot of the state is left
    (screenshots/operator-page-SIZE-STATE.png)."""
    assert axe_problems(page) == [], state
    if size == "phone":
        assert page.execute_script(SMALL_TARGETS) == [], state
    page.execute_script("window.scrollTo(0, 0)")
    page.save_screenshot(str(screenshot_path(f"operator-page-{size}-{state}.png")))


def not_found_requests(page):
    return [e["message"] for e in page.get_log("browser") if " 404 " in e["message"]]


@pytest.mark.parametrize("size", SIZES)
def test_page_says_what_is_true_and_passes_axe(norvale, browser, size):
    svc = norvale()
    page = browser
    size_page(page, size)
    by_id = lambda i: page.find_element(By.ID, i)  # noqa: E731
    text = lambda i: by_id(i).text  # noqa: E731

    def wait_for(what, cond):
        try:
            return WebDriverWait(page, DEADLINE, poll_frequency=0.1).until(lambda _: cond())
        except TimeoutException:
            page.save_screenshot(str(screenshot_path(f"operator-page-{size}-failed.png")))
            raise AssertionError(f"page never showed {what}; screenshot saved") from None

    page.get(f"http://127.0.0.1:{svc.control_port}/")
    assert page.execute_script("return [innerWidth, innerHeight]") == list(SIZES[size][:2])
    wait_for("IDLE", lambda: text("state") == "IDLE")
    wait_for("the feature form", lambda: page.find_elements(By.ID, "feature-TriggerMode"))
    # Two metrics rounds, four preview rounds: no frame yet, so no preview was asked for.
    wait_for("a rate", lambda: text("fps").endswith("frames/s"))
    assert not_found_requests(page) == []
    assert by_id("preview-empty").is_displayed()
    assert text("history-empty") == "None yet since the service started."

    # Reading and set point apart; units and ranges beside the fields, from
    # the service's catalogue.
    assert "sensor" in text("temperature") and "set point" in text("temperature")
    assert by_id("feature-Temperature").get_attribute("value") == ""
    assert "°C" in text("feature-Temperature-hint") and "sensor reads" in text("feature-Temperature-hint")
    catalogue = {f["name"]: f for f in json.loads(svc.get("/features").body)["features"]}
    exposure, depth = catalogue["ExposureTime"], catalogue["BitOfDepth"]
    assert text("feature-ExposureTime-hint") == \
        f"0 – 10 000 {exposure['unit']} (0: {exposure['values']['0']})"
    field = by_id("feature-BitOfDepth")
    assert [field.get_attribute(a) for a in ["min", "max", "step"]] == [str(depth["min"]), str(depth["max"]), "1"]
    assert by_id("feature-BitOfDepth").find_element(By.XPATH, "preceding::label[1]").text == "BitOfDepth (bits)"
    look(page, size, "idle")

    # What frame count 0 means follows the selected trigger mode.
    hints = {}
    for mode in ["SoftwareTrigger", "InternalTrigger", "ExternalTrigger"]:
        Select(by_id("feature-TriggerMode")).select_by_value(mode)
        hints[mode] = text("frame-count-hint")
    assert "one frame per Trigger" in hints["SoftwareTrigger"]
    assert "no frame at all" in hints["InternalTrigger"]
    assert "camera's pace" in hints["ExternalTrigger"]

    # InternalTrigger without a count: RUNNING, and Trigger says why it is off.
    pull = svc.receiver()
    svc.configure(frame_count=0, features=[("TriggerMode", "InternalTrigger")])
    assert svc.arm().status == 200
    wait_for("RUNNING", lambda: text("state") == "RUNNING")
    wait_for("the running acquisition", lambda: text("run-title") == "acquisition 1 (running)")
    assert not by_id("btn-trigger").is_enabled() and by_id("btn-stop").is_enabled()
    assert "not needed" in text("trigger-hint")
    assert svc.post("/stop").status == 200
    recv_until_close(pull)

    # SoftwareTrigger: Trigger is on; two frames, then stop.
    svc.configure(frame_count=5, features=[("TriggerMode", "SoftwareTrigger")])
    assert svc.arm().status == 200
    for n in (1, 2):
        wait_for("Trigger enabled", lambda: by_id("btn-trigger").is_enabled())
        by_id("btn-trigger").click()
        recv(pull)
        wait_for(f"{n} frames sent", lambda: text("run-frames-sent") == str(n))
    wait_for("the preview", lambda: page.execute_script(
        "const i = document.getElementById('preview'); return i.complete && i.naturalWidth > 0;"))
    wait_for("the preview's frame", lambda: text("preview-info").startswith("frame "))
    assert text("state") == "RUNNING"
    look(page, size, "running")
    assert svc.post("/stop").status == 200
    recv_until_close(pull)

    # The receiver leaves: the error panel says what failed and what to do
    # next.
    fail_by_leaving(svc, pull)
    wait_for("the error panel", lambda: by_id("error-panel").is_displayed())
    wait_for("the error's context", lambda: text("error-context").startswith("Acquisition 3 (SoftwareTrigger"))
    assert text("error") == RECEIVER_GONE
    assert "Reset, then Arm" in text("error-next")
    # The error panel follows /state, the table its own read of the history,
    # which may come a poll later.
    def outcomes():
        # One read in the page: the table is redrawn at each poll, so rows
        # found first may be gone by the time their cells are asked for.
        return page.execute_script(
            "return [...document.querySelectorAll('#history-rows tr')]"
            ".map((r) => { const o = r.querySelector('.outcome'); return o ? o.textContent : ''; });")
    wait_for("the history's three outcomes", lambda: outcomes() == ["failed", "stopped", "stopped"])
    wait_for("the totals", lambda: text("frames-sent") == "3")  # 0 + 2 + 1 since the service started
    assert text("run-frames-sent") == "1"
    assert by_id("state").get_attribute("aria-live") == "polite"
    assert by_id("error-panel").get_attribute("role") == "alert"

    look(page, size, "error")

    # Back to IDLE, with the history and a preview on the page.
    by_id("error-reset").click()
    wait_for("IDLE after Reset", lambda: text("state") == "IDLE")
    look(page, size, "reset")

    # The service stops answering: the banner says since when, every control
    # is off and the last frame is marked stale; then it answers again.
    os.kill(svc.proc.pid, signal.SIGSTOP)
    try:
        wait_for("the no-answer banner", lambda: text("stale-banner").startswith("No answer from the service since"))
        assert "stale" in by_id("preview-stale").text
        assert all(not b.is_enabled() for b in page.find_elements(By.TAG_NAME, "button"))
        assert "stale" in page.find_element(By.TAG_NAME, "body").get_attribute("class")
        look(page, size, "no-answer")
    finally:
        os.kill(svc.proc.pid, signal.SIGCONT)
    wait_for("the banner gone", lambda: not by_id("stale-banner").is_displayed())
    wait_for("Arm back", lambda: by_id("btn-arm").is_enabled())
    assert not_found_requests(page) == []


def test_error_panel_of_an_arm_that_failed(norvale, browser):
    svc = norvale(TUCAMSIM_FAIL="Buf_Alloc=0x80000101")
    page = browser
    by_id = lambda i: page.find_element(By.ID, i)  # noqa: E731
    page.get(f"http://127.0.0.1:{svc.control_port}/")
    pull = svc.receiver()  # noqa: F841
    WebDriverWait(page, DEADLINE).until(lambda _: by_id("btn-arm").is_enabled())
    by_id("btn-arm").click()
    WebDriverWait(page, DEADLINE).until(lambda _: by_id("error-panel").is_displayed() and by_id("error").text)
    assert by_id("error").text == "DHYANA SDK ERROR (80000101): TUCAMRET_NO_MEMORY"
    assert by_id("error-context").text.startswith("Arming failed: no acquisition started")
    assert "then press Reset, then Arm" in by_id("error-next").text
    assert by_id("history-empty").is_displayed()
