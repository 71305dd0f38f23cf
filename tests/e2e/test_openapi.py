"""GET /openapi.json tells the truth: every documented operation is called,
and its status and content type must be among those the document gives; and
an OpenAPI linter with its recommended rules finds no error in it."""
import http.client
import json
import os
import subprocess
from pathlib import Path

from norvale_service import DEADLINE, norvale  # noqa: F401

METHODS = ["get", "post", "put", "delete"]


def documented(doc, path, method, status):
    """The documented content types of an answer (an empty set for an empty
    body), or None when the document does not list that status."""
    op = doc["paths"].get(path, {}).get(method)
    if op is None:
        return None
    answer = op["responses"].get(str(status))
    if answer is None:
        return None
    if "$ref" in answer:
        answer = doc["components"]["responses"][answer["$ref"].rsplit("/", 1)[1]]
    return set(answer.get("content", {}))


def test_openapi_document_matches_the_service(norvale):
    svc = norvale()
    reply = svc.get("/openapi.json")
    assert reply.status == 200
    assert reply.headers["Content-Type"] == "application/json"
    doc = json.loads(reply.body)
    assert doc["openapi"].startswith("3.")
    assert doc["info"]["title"] and doc["info"]["version"]

    called = set()

    def call(method, path, body=None, binary=False):
        if binary:
            got = svc.fetch(path)
        else:
            got = svc.request(method.upper(), path, body)
        route = path.split("?", 1)[0]
        types = documented(doc, route, method, got.status)
        assert types is not None, f"{method.upper()} {path} answered {got.status}, not documented"
        content_type = got.headers.get("Content-Type")
        if types:
            assert content_type in types, f"{method.upper()} {path}: {content_type} not in {types}"
        else:
            assert content_type is None and not got.body, f"{method.upper()} {path}: body not documented"
        called.add((route, method))
        return got

    config = {"streamer_config": {"frame_count": 1, "lz4_compression": False},
              "detector_config": [{"feature": "TriggerMode", "value": "SoftwareTrigger"}]}
    call("get", "/state")
    call("get", "/configuration")
    call("post", "/configuration", "")                    # 400
    call("post", "/configuration", json.dumps(config))    # 200
    call("post", "/arm")                                  # 500: no receiver
    call("post", "/trigger")                              # 500: not running
    call("post", "/stop")                                 # 200 in IDLE
    call("post", "/reset")                                # 200 in IDLE
    call("get", "/metrics")
    call("get", "/preview")                               # 404: no frame yet
    call("get", "/preview?format=raw")                    # 404
    call("get", "/features")
    call("get", "/features?x=1")                          # 400
    call("get", "/preview?size=1")                        # 400
    call("get", "/preview/stats")                         # 404
    call("get", "/preview/stats?x=1")                     # 400
    call("get", "/acquisitions")
    call("get", "/acquisitions?x=1")                      # 400
    call("get", "/")
    call("get", "/app.js")
    call("get", "/app.css")
    call("get", "/openapi.json")

    # A POST from a page of another site.
    conn = http.client.HTTPConnection("127.0.0.1", svc.control_port, timeout=DEADLINE)
    conn.request("POST", "/arm", headers={"Origin": "http://elsewhere.example"})
    refused = conn.getresponse()
    refused.read()
    conn.close()
    assert refused.status == 403
    assert refused.getheader("Content-Type") in documented(doc, "/arm", "post", 403)

    # Requests the server refuses before any route sees them.
    for path, method, header, status in [
            ("/arm", "post", ("Content-Length", str(1 << 30)), 413),  # the body never comes
            ("/state", "get", ("X-Padding", "x" * (20 << 10)), 431)]:
        conn = http.client.HTTPConnection("127.0.0.1", svc.control_port, timeout=DEADLINE)
        conn.putrequest(method.upper(), path)
        conn.putheader(*header)
        conn.endheaders()
        got = conn.getresponse()
        got.read()
        conn.close()
        assert got.status == status
        assert got.getheader("Content-Type") in documented(doc, path, method, status)

    assert all("operationId" in op for ops in doc["paths"].values() for op in ops.values())
    every = {(path, m) for path, ops in doc["paths"].items() for m in ops if m in METHODS}
    assert every - called == set(), "documented but never called"

    # Methods the document leaves out are refused, as its description says.
    for path, ops in doc["paths"].items():
        for m in METHODS:
            if m not in ops:
                got = svc.request(m.upper(), path)
                if path == "/configuration":
                    # A 405 names the methods the route takes.
                    allowed = ", ".join(sorted(k.upper() for k in ops if k in METHODS))
                    assert (got.status, got.headers.get("Allow")) == (405, allowed), (m, path)
                else:
                    assert (got.status, got.headers.get("Allow")) == (404, None), (m, path)


SOURCE = Path(os.environ.get("NORVALE_SOURCE_DIR", Path(__file__).parents[2]))
DOCUMENT = SOURCE / "streamer/httpserver/assets/openapi.json"


def linter(name):
    path = SOURCE / "tests/npm/node_modules/.bin" / name
    assert path.exists(), "scripts/setup.sh installs the linters"
    return str(path)


def test_openapi_document_passes_redocly_without_a_warning():
    env = dict(os.environ, REDOCLY_TELEMETRY="off", REDOCLY_SUPPRESS_UPDATE_NOTICE="true")
    run = subprocess.run([linter("redocly"), "lint", "--extends", "recommended", "--format", "stylish",
                          str(DOCUMENT)], capture_output=True, text=True, env=env, timeout=300)
    print(run.stdout, run.stderr)
    assert run.returncode == 0
    assert " error " not in run.stdout and " warning " not in run.stdout
    assert "Your API description is valid" in run.stdout + run.stderr


def test_openapi_document_passes_spectral_without_a_warning(tmp_path):
    found = tmp_path / "spectral.json"
    run = subprocess.run([linter("spectral"), "lint", "--ruleset", str(SOURCE / "tests/e2e/spectral.yaml"),
                          "--fail-severity", "hint", "--format", "json", "--output", str(found),
                          str(DOCUMENT)], capture_output=True, text=True, timeout=300)
    print(run.stdout, run.stderr)
    problems = json.loads(found.read_text())
    assert [(p["code"], ".".join(map(str, p["path"]))) for p in problems] == []
    assert run.returncode == 0
