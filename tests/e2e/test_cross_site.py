"""Cross-site requests: a page of another site must not drive the camera."""
import http.client
import json

from norvale_service import norvale  # noqa: F401  (fixture)


def post(service, path, body="", **headers):
    conn = http.client.HTTPConnection("127.0.0.1", service.control_port, timeout=20)
    try:
        # What a browser sends for a form or a fetch without a preflight.
        conn.request("POST", path, body=body,
                     headers={"Content-Type": "text/plain", **headers})
        r = conn.getresponse()
        return r.status, r.read().decode()
    finally:
        conn.close()


def settings(service):
    """The configuration without the readings that change by themselves."""
    config = json.loads(service.get("/configuration").body)
    del config["detector_config"]["Temperature"]
    return config


def test_a_foreign_origin_changes_nothing(norvale):
    service = norvale()
    receiver = service.receiver()
    before = settings(service)
    evil = {"Origin": "http://evil.example"}
    config = json.dumps({"streamer_config": {"frame_count": 7},
                         "detector_config": [{"feature": "TriggerMode",
                                              "value": "InternalTrigger"}]})
    assert post(service, "/configuration", config, **evil) == \
        (403, "403 cross-origin request refused\n")
    assert settings(service) == before
    assert post(service, "/arm", **evil)[0] == 403
    assert service.state()["state"] == "IDLE"
    service.wait_log(r'^refused cross-origin request: origin "http://evil.example", '
                     rf'host "127\.0\.0\.1:{service.control_port}"$')
    receiver.close()


def test_own_origin_and_no_origin_work(norvale):
    service = norvale()
    pull = service.receiver()  # noqa: F841  (held open)
    own = f"http://127.0.0.1:{service.control_port}"
    assert post(service, "/configuration",
                json.dumps({"streamer_config": {"frame_count": 3}}), Origin=own) == (200, "")
    assert post(service, "/arm", Origin=own)[0] == 200
    assert post(service, "/stop")[0] == 200  # curl and scripts send no Origin
    assert json.loads(service.get("/configuration").body)["streamer_config"]["frame_count"] == 3
