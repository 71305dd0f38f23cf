"""norvale.Detector against the real service on the simulated camera, and
against a scripted HTTP peer for answers the service never gives."""
import os
import signal
import socket
import threading
import time

import numpy as np
import pytest

from http_peer import Answer, HttpPeer
from norvale import Detector, NorvaleError
from norvale.detector import STOP_GRACE
from norvale_service import DEADLINE, norvale  # noqa: F401


def detector(svc, timeout=DEADLINE):
    return Detector(f"http://127.0.0.1:{svc.control_port}", timeout)


def acquire(svc, det, frames, **options):
    return det.acquire(frames, data_url=f"tcp://127.0.0.1:{svc.data_port}", **options)


def camera_index(image):
    return int.from_bytes(image.tobytes()[:8], "little")


def test_state_and_configure_changes_only_what_is_given(norvale):
    svc = norvale()
    det = detector(svc)
    state = det.state()
    assert (state.state, state.error, state.camera) == ("IDLE", None, "Dhyana")
    assert state.version and state.build_time

    det.configure(frame_count=7, receiver_config={"run": 3})
    det.configure(lz4=True)
    _, lines = svc.lines_during(lambda: det.configure(features={"ExposureTime": 12.5}))
    config = det.configuration()
    assert config["streamer_config"] == {"frame_count": 7, "lz4_compression": True}
    assert config["receiver_config"] == {"run": 3}
    assert config["detector_config"]["ExposureTime"] == 12.5
    # Only the named feature is written: the temperature read back is not
    # written back as the set point.
    assert [l for l in lines if l.startswith("setting feature")] == \
        ["setting feature ExposureTime to value 12.5"]


def test_refusals_carry_the_service_status_and_text(norvale):
    svc = norvale()
    det = detector(svc)
    cases = [
        (det.trigger, 500, "could not send trigger(s) because of bad state"),
        (det.arm, 500, "could not arm: 0 receiver connected, must be 1 and only 1"),
        (lambda: det.configure(features={"Nope": 1}), 500, None),
        (lambda: det.configure(frame_count=2 ** 63), 400, None),
    ]
    for call, status, text in cases:
        with pytest.raises(NorvaleError) as e:
            call()
        assert e.value.status == status, e.value
        if text is not None:
            assert e.value.text == text
        assert str(e.value) == e.value.text and not e.value.text.endswith("\n")
    assert det.configuration()["streamer_config"]["frame_count"] == 0  # nothing applied


def test_a_service_that_is_gone_or_silent_is_named():
    with socket.socket() as s:  # a port that refuses
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with pytest.raises(NorvaleError) as e:
        Detector(f"http://127.0.0.1:{port}").state()
    assert str(e.value) == f"cannot reach http://127.0.0.1:{port}: connection refused"
    assert e.value.status is None

    with socket.socket() as s:  # listens, never answers
        s.bind(("127.0.0.1", 0))
        s.listen()
        port = s.getsockname()[1]
        with pytest.raises(NorvaleError) as e:
            Detector(f"http://127.0.0.1:{port}", timeout=0.2).arm()
        assert str(e.value) == f"no answer from http://127.0.0.1:{port} within 0.2 s"


def test_metrics_are_the_samples_served(norvale):
    svc = norvale()
    values = detector(svc).metrics()
    assert values['norvale_state{state="IDLE"}'] == 1
    assert values['norvale_state{state="RUNNING"}'] == 0
    assert values["norvale_frames_sent_total"] == 0
    assert values["norvale_receivers_connected"] == 0


@pytest.mark.parametrize("lz4", [False, True], ids=["raw", "lz4"])
def test_acquire_returns_the_frames_back_to_back(norvale, lz4):
    """Twice in a row: the second finds the first's receiver leaving."""
    svc = norvale()
    det = detector(svc)
    for run in range(2):
        stack = acquire(svc, det, 5, lz4=lz4, exposure_ms=2)
        assert stack.shape == (5, 2048, 2048) and stack.dtype == np.uint16
        assert [camera_index(f) for f in stack] == [0, 1, 2, 3, 4]
        assert stack[1].std() > 0
    config = det.configuration()
    assert config["streamer_config"] == {"frame_count": 5, "lz4_compression": lz4}
    assert config["detector_config"]["TriggerMode"] == "InternalTrigger"
    assert config["detector_config"]["ExposureTime"] == 2
    assert det.state().state == "IDLE"
    assert det.metrics()["norvale_frames_sent_total"] == 10


def test_acquire_refuses_beside_another_receiver(norvale):
    svc = norvale()
    det = detector(svc)
    det.configure(frame_count=3)
    other = svc.receiver()
    with pytest.raises(NorvaleError) as e:
        acquire(svc, det, 5)
    assert (e.value.status, e.value.text) == \
        (500, "could not arm: 2 receiver connected, must be 1 and only 1")
    assert det.configuration()["streamer_config"]["frame_count"] == 3  # untouched
    other.close()


def test_acquire_raises_the_service_error_of_a_failed_run(norvale):
    svc = norvale(TUCAMSIM_FAIL="Buf_WaitForFrame=0x80000208@3")
    det = detector(svc)
    with pytest.raises(NorvaleError) as e:
        acquire(svc, det, 5)
    state = det.state()
    assert state.state == "ERROR" and e.value.text == state.error
    assert "0x80000208" in state.error or "TUCAMRET" in state.error, state.error
    det.reset()
    assert det.state().state == "IDLE"


def test_acquire_refuses_a_count_that_never_ends():
    det = Detector("http://127.0.0.1:1")  # refused before any request
    for frames in (0, -1, 2.5):
        with pytest.raises(ValueError):
            det.acquire(frames)



def test_features_and_values_outside_them_refused_before_sending(norvale):
    svc = norvale()
    det = detector(svc)
    features = det.features()
    assert list(features) == sorted(features)
    exposure = features["ExposureTime"]
    assert (exposure["unit"], exposure["type"]) == ("ms", "number")
    assert exposure["min"] <= 10 <= exposure["max"]
    assert set(features["TriggerMode"]["values"]) == \
        {"SoftwareTrigger", "InternalTrigger", "ExternalTrigger"}
    refused = [{"ExposureTime": exposure["max"] + 1}, {"ExposureTime": exposure["min"] - 1},
               {"BitOfDepth": features["BitOfDepth"]["max"] + 1},
               {"ExposureTime": "fast"}, {"TriggerMode": "internaltrigger"}]
    for change in refused:
        _, lines = svc.lines_during(lambda: pytest.raises(ValueError, det.configure,
                                                          features=change))
        assert "POST /configuration" not in lines, change
    det.configure(features={"ExposureTime": exposure["max"]})  # the bounds are in range
    assert det.configuration()["detector_config"]["ExposureTime"] == exposure["max"]


# --- answers that do not read, peers that trickle, a service that stopped ---

BAD_ANSWERS = [  # (path, its body, the call that reads it, what the error says)
    ("/state", "not json", Detector.state, "GET /state does not read: not JSON"),
    ("/state", "[1, 2]", Detector.state, "[1, 2] is not a JSON object"),
    ("/state", '{"state": 5}', Detector.state, "state is 5, not a text"),
    ("/state", '{"error": null}', Detector.state, "state is null, not a text"),
    ("/state", '{"state": "IDLE", "build_meta": "x"}', Detector.state,
     'build_meta is "x", not an object'),
    ("/state", '{"state": "ERROR", "error": ["x"]}', Detector.state,
     'error is ["x"], not a text'),
    ("/configuration", '"text"', Detector.configuration, '"text" is not a JSON object'),
    ("/configuration", '{"streamer_config": [1]}', lambda d: d.configure(frame_count=1),
     "streamer_config is [1], not an object"),
    ("/configuration", '{"streamer_config": {"frame_count": "x"}}',
     lambda d: d.configure(lz4=True), 'frame_count is "x", not a whole number'),
    ("/configuration", '{"streamer_config": {"lz4_compression": "yes"}}',
     lambda d: d.configure(frame_count=1), 'lz4_compression is "yes", not true or false'),
    ("/metrics", "norvale_frames_sent_total\n", Detector.metrics,
     "metric sample without a value: 'norvale_frames_sent_total'"),
    ("/metrics", "norvale_frames_sent_total x\n", Detector.metrics, "is not a number"),
    ("/metrics", 'norvale_state{state="IDLE 1\n', Detector.metrics, "unclosed labels"),
    ("/metrics", "norvale_receivers_connected NaN\n", Detector.wait_for_receiver,
     "norvale_receivers_connected is nan, not a count"),
    ("/metrics", "norvale_receivers_connected 1.5\n", lambda d: d.acquire(1),
     "norvale_receivers_connected is 1.5, not a count"),
]


@pytest.mark.parametrize("path, body, call, says", BAD_ANSWERS,
                         ids=[f"{path}: {says}" for path, _, _, says in BAD_ANSWERS])
def test_an_answer_that_does_not_read_is_a_norvale_error_naming_it(path, body, call, says):
    with HttpPeer({path: Answer(200, body)}) as peer:
        with pytest.raises(NorvaleError) as e:
            call(Detector(peer.url, timeout=DEADLINE))
    assert e.value.status is None
    assert says in str(e.value) and peer.url in str(e.value), e.value
    assert ("POST", "/configuration") not in peer.requests  # nothing sent after it


def test_a_trickling_peer_holds_a_call_no_longer_than_its_timeout():
    config = '{"streamer_config": {"frame_count": 0, "lz4_compression": false}}'
    answers = {"/state": Answer(200, '{"state": "IDLE"}', pace=0.5),
               # each answer in about 1.5 s: one at a time within the timeout, not both
               "/configuration": Answer(200, config, pace=1.5 / (len(config) + 80))}
    cases = [(Detector.state, "GET /state"),
             (lambda d: d.configure(frame_count=1), "GET and POST /configuration")]
    with HttpPeer(answers) as peer:
        for call, what in cases:
            det = Detector(peer.url, timeout=2)
            start = time.monotonic()
            with pytest.raises(NorvaleError) as e:
                call(det)
            took = time.monotonic() - start
            assert str(e.value) == f"no answer from {peer.url} within 2 s", what
            assert 1.9 < took < 3.2, (what, took)


@pytest.mark.parametrize("when", ["before", "during"])
def test_acquire_against_a_stopped_service_ends_in_about_its_timeout(norvale, when):
    """SIGSTOP: the kernel still takes connections and requests, no answer
    and no frame comes."""
    svc = norvale()
    det = detector(svc, timeout=2)
    stopped = []

    def stop_service():
        os.kill(svc.proc.pid, signal.SIGSTOP)
        stopped.append(time.monotonic())

    watcher = None
    if when == "before":
        stop_service()
    else:  # once frames flow: 400 frames at 20 ms would take 8 s
        watcher = threading.Thread(target=lambda: (
            svc.wait_log(r"^ *3\. frame "), stop_service()), daemon=True)
        watcher.start()
    try:
        with pytest.raises(NorvaleError) as e:
            acquire(svc, det, 400, exposure_ms=20)
        took = time.monotonic() - stopped[0]
    finally:
        if watcher:
            watcher.join(DEADLINE)
        os.kill(svc.proc.pid, signal.SIGCONT)
    # one timeout; after it the stop waits STOP_GRACE for its answer
    assert took < 2 + STOP_GRACE + 1.2, (took, str(e.value))  # before: two timeouts and more
    assert str(e.value) in (f"no answer from {det.url} within 2 s",
                            f"no message from tcp://127.0.0.1:{svc.data_port} for 2 s")
