"""The HTTP control API of a running service: routes, forms and texts."""
import json
import re
import socket

from norvale_service import norvale  # noqa: F401  (fixture)

NOT_FOUND = "404 page not found\n"
PLAIN = "text/plain; charset=utf-8"


def raw_request(port, data):
    """Sends bytes, returns everything the server answers before closing."""
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(data)
        out = b""
        while chunk := s.recv(65536):
            out += chunk
        return out.decode()


def test_state_on_a_fresh_service(norvale):
    svc = norvale()
    reply = svc.get("/state")
    assert reply.status == 200
    assert reply.headers["Content-Type"] == PLAIN
    assert reply.body.endswith("}\n") and reply.body.count("\n") == 1
    svc.wait_log(r"^GET /state$")
    body = json.loads(reply.body)
    assert list(body) == ["state", "build_meta"]
    assert body["state"] == "IDLE"
    assert list(body["build_meta"]) == ["version", "build_time", "git_url", "git_hash", "camera"]
    assert body["build_meta"]["camera"] == "Dhyana"


def test_routes_and_method_guard(norvale):
    svc = norvale()
    cases = [
        # method, path, status, body, logged line (None: not logged)
        ("GET", "/arm", 404, NOT_FOUND, "GET /arm"),
        ("POST", "/state", 404, NOT_FOUND, "POST /state"),
        ("get", "/state", 404, NOT_FOUND, "get /state"),
        ("PUT", "/configuration", 405, "405 Method not allowed\n", "PUT /configuration"),
        ("GET", "/state/", 404, NOT_FOUND, None),
        ("GET", "/other", 404, NOT_FOUND, None),
        ("GET", "/state?verbose=1", 200, None, "GET /state?verbose=1"),
    ]
    for method, path, status, body, logged in cases:
        reply, added = svc.lines_during(lambda: svc.request(method, path))
        assert reply.status == status, (method, path, reply)
        if body is not None:
            assert reply.body == body
            assert reply.headers["X-Content-Type-Options"] == "nosniff"
            assert reply.headers["Content-Type"] == PLAIN
        assert reply.headers.get("Allow") == ("GET, POST" if status == 405 else None), (method, path)
        assert added == ([logged] if logged else []), (method, path)

    head = raw_request(svc.control_port,
                       b"HEAD /state HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert head.startswith("HTTP/1.1 404 ")
    assert head.endswith("\r\n\r\n"), "no body in an answer to HEAD"


def test_configuration_round_trip(norvale):
    svc = norvale()
    got = svc.get("/configuration")
    assert got.status == 200
    assert got.headers["Content-Type"] == PLAIN
    config = json.loads(got.body)
    assert list(config) == ["streamer_config", "detector_config", "receiver_config"]
    assert config["receiver_config"] is None
    features = config["detector_config"]
    assert list(features) == sorted(features)
    assert features["TriggerMode"] in ("SoftwareTrigger", "ExternalTrigger")

    for body in ["", "{", "[1,2", got.body]:
        reply = svc.post("/configuration", body)
        assert reply.status == 400, body
        assert reply.body.startswith("could not parse body: "), reply
        svc.wait_log("^" + re.escape(reply.body.rstrip("\n")) + "$")
    unchanged = json.loads(svc.get("/configuration").body)
    for c in (unchanged, config):
        c["detector_config"].pop("Temperature")  # the sensor's reading moves on its own
    assert unchanged == config, "nothing applied"

    reply = svc.post("/configuration",
                     '{"streamer_config":{"frame_count":10,"lz4_compression":true}}')
    assert (reply.status, reply.body) == (200, "")
    assert "Content-Type" not in reply.headers
    after = json.loads(svc.get("/configuration").body)
    assert after["streamer_config"] == {"frame_count": 10, "lz4_compression": True}
    assert after["receiver_config"] is None

    # A feature-only post zeroes the rest; a receiver configuration passes through.
    svc.configure(features=[("ExposureTime", 5)], receiver={"b": [1, {"x": None}], "a": "<&>"})
    after = json.loads(svc.get("/configuration").body)
    assert after["streamer_config"] == {"frame_count": 0, "lz4_compression": False}
    assert after["detector_config"]["ExposureTime"] == 5
    assert after["receiver_config"] == {"a": "<&>", "b": [1, {"x": None}]}
    assert '"receiver_config":{"a":"\\u003c\\u0026\\u003e","b":[1,{"x":null}]}' in \
        svc.get("/configuration").body


def test_operations_in_idle(norvale):
    svc = norvale()
    cases = [
        ("/stop", 200, "", "self.application.Stop() has returned"),
        ("/reset", 200, "", "self.application.Reset() has returned"),
        ("/trigger", 500, "could not send trigger(s) because of bad state\n", None),
        ("/arm", 500, "could not arm: 0 receiver connected, must be 1 and only 1\n",
         "unable to Arm: could not arm: 0 receiver connected, must be 1 and only 1"),
    ]
    for path, status, body, logged in cases:
        reply, added = svc.lines_during(lambda: svc.post(path))
        assert (reply.status, reply.body) == (status, body), path
        assert added == [f"POST {path}"] + ([logged] if logged else []), path
    assert svc.state()["state"] == "IDLE"


def test_bad_requests_leave_the_service_serving(norvale):
    svc = norvale()
    port = svc.control_port
    assert raw_request(port, b"\x16\x03\x01 not http\r\n\r\n").startswith("HTTP/1.1 400 ")
    assert raw_request(port, b"GET /state HTTP/1.1\r\nX-Big: " + b"a" * 100000 +
                       b"\r\n\r\n").startswith("HTTP/1.1 431 ")
    assert raw_request(port, b"POST /configuration HTTP/1.1\r\nContent-Length: 99999999\r\n"
                       b"\r\n{").startswith("HTTP/1.1 413 ")
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(b"POST /configuration HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"str")
    assert svc.get("/state").status == 200
    assert svc.proc.poll() is None
