"""The saved configuration (NORVALE_STATE_DIR): a restart comes back with the
configuration last applied; a file that cannot be used is set aside and the
service starts with the defaults; without the variable nothing is kept."""
import json
import re

import pytest

from norvale_service import metric, metrics, norvale, recv_until_close  # noqa: F401

DEFAULTS = {"streamer_config": {"frame_count": 0, "lz4_compression": False},
            "receiver_config": None}


def configuration(svc):
    reply = svc.get("/configuration")
    assert reply.status == 200, reply
    return json.loads(reply.body)


def started(svc):
    return metric(metrics(svc), "process_start_time_seconds")


def test_a_restart_comes_back_with_the_configuration_last_applied(norvale, tmp_path):
    svc = norvale(NORVALE_STATE_DIR=tmp_path)
    svc.wait_log(rf"^no saved configuration in {re.escape(str(tmp_path))}: starting with the defaults$")
    svc.configure(frame_count=9, features=[("ExposureTime", 3), ("TriggerMode", "InternalTrigger")],
                  receiver={"run": "first"})
    # A later configuration replaces the streamer and receiver parts; the
    # camera keeps the features it leaves out.
    svc.configure(frame_count=3, lz4=True, features=[("GlobalGain", 2)], receiver={"run": "r7"})
    saved = tmp_path / "camera-0.json"
    svc.wait_log(rf"^configuration saved to {re.escape(str(saved))}$", count=2)
    text = saved.read_text()
    # One that the camera refuses is not saved.
    refused = svc.post("/configuration", json.dumps(
        {"detector_config": [{"feature": "ExposureTime", "value": 1e9}]}))
    assert refused.status == 500, refused
    assert saved.read_text() == text
    # The file is a configuration body an operator can post again.
    assert json.loads(text) == {
        "streamer_config": {"frame_count": 3, "lz4_compression": True},
        "detector_config": [{"feature": "ExposureTime", "value": 3},
                            {"feature": "TriggerMode", "value": "InternalTrigger"},
                            {"feature": "GlobalGain", "value": 2}],
        "receiver_config": {"run": "r7"}}
    assert [p.name for p in tmp_path.iterdir()] == ["camera-0.json"]
    first_start = started(svc)
    assert svc.terminate() == 0

    again = norvale(NORVALE_STATE_DIR=tmp_path)
    again.wait_log(rf"^configuration restored from {re.escape(str(saved))}$")
    got = configuration(again)
    assert got["streamer_config"] == {"frame_count": 3, "lz4_compression": True}
    assert got["receiver_config"] == {"run": "r7"}
    features = got["detector_config"]
    assert (features["ExposureTime"], features["GlobalGain"], features["TriggerMode"]) == \
        (3, 2, "InternalTrigger")
    # A client tells the restart from the metrics.
    assert started(again) > first_start
    # The acquisition runs as configured: three frames on their own, compressed.
    pull = again.receiver()
    assert again.arm().status == 200
    messages = recv_until_close(pull)
    headers = [json.loads(h) for h, _ in messages[:-1]]
    assert [h["frame_number"] for h in headers] == [1, 2, 3]
    assert headers[0]["receiver_config"] == {"run": "r7"}
    assert headers[0]["detector_config"]["ExposureTime"] == 3
    assert headers[0]["image_meta"]["lz4_compression"] is True


@pytest.mark.parametrize("content, reason", [
    (b"{\"streamer_config\":{\"frame_count\":4", r"not a configuration: parse error at .*"),
    (b"\x00\xff garbage", r"not a configuration: parse error at .*"),
    (b"{\"streamer_config\":{\"frame_count\":\"4\"}}", r"not a configuration: .*frame_count.*"),
    # The camera takes the gain, then refuses the exposure: it is opened
    # afresh, so nothing of the file stays applied.
    (b"{\"streamer_config\":{\"frame_count\":4},\"detector_config\":[{\"feature\":\"GlobalGain\","
     b"\"value\":2},{\"feature\":\"ExposureTime\",\"value\":1e9}]}",
     r"the camera refused it: could not apply configuration: could not configure feature ExposureTime: .*"),
], ids=["truncated", "not-text", "wrong-type", "refused-by-the-camera"])
def test_a_file_that_cannot_be_used_is_set_aside_and_the_defaults_used(norvale, tmp_path,
                                                                         content, reason):
    saved = tmp_path / "camera-0.json"
    saved.write_bytes(content)
    svc = norvale(NORVALE_STATE_DIR=tmp_path)
    line = svc.wait_log(rf"^saved configuration {re.escape(str(saved))} not used \({reason}\); "
                        rf"set aside as {re.escape(str(saved))}\.bad-\d{{8}}T\d{{6}}Z, "
                        r"starting with the defaults$")
    aside = tmp_path / re.search(r"set aside as (\S+),", line).group(1).rsplit("/", 1)[1]
    assert aside.read_bytes() == content
    assert not saved.exists()
    got = configuration(svc)
    assert {k: got[k] for k in DEFAULTS} == DEFAULTS
    assert (got["detector_config"]["GlobalGain"], got["detector_config"]["ExposureTime"]) == (1, 10)
    # The next configuration applied is saved afresh.
    svc.configure(frame_count=2)
    svc.wait_log(r"^configuration saved to ")
    assert json.loads(saved.read_text())["streamer_config"]["frame_count"] == 2


def test_a_file_that_cannot_be_read_is_set_aside(norvale, tmp_path):
    (tmp_path / "camera-0.json").mkdir()
    svc = norvale(NORVALE_STATE_DIR=tmp_path)
    svc.wait_log(r"^saved configuration \S+ not used \(read \S+camera-0\.json: Is a directory\); set aside ")
    assert configuration(svc)["streamer_config"]["frame_count"] == 0


def test_each_camera_has_its_own_file(norvale, tmp_path):
    svc = norvale(NORVALE_STATE_DIR=tmp_path, NORVALE_CAMERA=1, TUCAMSIM_CAMERAS=2)
    svc.configure(frame_count=5)
    svc.wait_log(r"^configuration saved to \S+/camera-1\.json$")
    assert [p.name for p in tmp_path.iterdir()] == ["camera-1.json"]


def test_without_the_variable_nothing_is_kept(norvale):
    svc = norvale()
    svc.configure(frame_count=5, features=[("ExposureTime", 3)])
    assert svc.terminate() == 0
    assert not svc.logged(r"configuration (saved|restored)|saved configuration")
    again = norvale()
    got = configuration(again)
    assert got["streamer_config"]["frame_count"] == 0 and got["detector_config"]["ExposureTime"] == 10
