"""JSON at the edges of a running service: numbers, text and nesting of a
posted configuration as they come back in answers, headers and log lines."""
import json
import os
import socket
import subprocess

from norvale_service import DEADLINE, norvale, recv_until_close  # noqa: F401

TOOL = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "receiver.py")


def receiver_config_text(body):
    """The receiver_config member of a configuration answer, as written."""
    return body[body.index('"receiver_config":') + len('"receiver_config":'):].rstrip("\n")[:-1]


def depth(value):
    if isinstance(value, dict):
        return 1 + max(map(depth, value.values()), default=0)
    if isinstance(value, list):
        return 1 + max(map(depth, value), default=0)
    return 0


def test_numbers_come_back_as_posted(norvale):
    svc = norvale()
    posted = ('{"streamer_config":{"frame_count":1},"detector_config":[{"feature":"TriggerMode",'
              '"value":"InternalTrigger"}],"receiver_config":{"sub":1e-310,"least":5e-324,'
              '"big":144115188075855872,"nz":-0,"nzf":-0.0,"z":0,"e":1E2,"f":0.1}}')
    written = ('{"big":144115188075855870,"e":100,"f":0.1,"least":5e-324,"nz":-0,"nzf":-0,'
               '"sub":1e-310,"z":0}')
    assert svc.post("/configuration", posted).status == 200
    assert receiver_config_text(svc.get("/configuration").body) == written

    pull = svc.receiver()
    assert svc.arm().status == 200
    messages = recv_until_close(pull)
    header = messages[0][0]
    assert json.loads(header)["frame_number"] == 1
    assert '"receiver_config":' + written + "," in header


def test_lone_surrogate_escape_reads_as_replacement(norvale):
    svc = norvale()
    reply = svc.post("/configuration", '{"receiver_config":{"x":"\\ud800","y":"a\\udc00b",'
                                       '"pair":"\\ud83d\\ude00"}}')
    assert (reply.status, reply.body) == (200, "")
    got = json.loads(svc.get("/configuration").body)["receiver_config"]
    assert got == {"x": "\ufffd", "y": "a\ufffdb", "pair": "\U0001F600"}


def test_raw_bytes_that_are_not_utf8_are_refused_and_change_nothing(norvale):
    # Escaped, a lone surrogate is JSON and reads as U+FFFD (above); a raw byte
    # that is not UTF-8 is not JSON text, and nothing of the body is applied:
    # every text that reaches the answers and frame headers stays UTF-8.
    svc = norvale()
    svc.configure(frame_count=3, receiver={"s": "kept"})
    for body in (b'{"receiver_config":{"s":"a\xffb"}}',
                 b'{"streamer_config":{"frame_count":9},"receiver_config":{"s":"\xc3"}}'):
        reply = svc.post("/configuration", body)
        assert reply.status == 400, reply
        assert "invalid string: ill-formed UTF-8 byte" in reply.body, reply
    got = json.loads(svc.get("/configuration").body)
    assert got["streamer_config"]["frame_count"] == 3 and got["receiver_config"] == {"s": "kept"}


def test_answers_and_log_lines_are_utf8(norvale):
    svc = norvale()
    # A body that starts with a no-break space: the parser stops at its first byte.
    reply = svc.post("/configuration", b"\xc2\xa0{}")
    assert reply.status == 400
    message = ("could not parse body: parse error at line 1, column 1: syntax error while "
               "parsing value - invalid literal; last read: '\\xc2'")
    assert reply.body == message + "\n"
    svc.wait_log("^" + message.replace("\\", "\\\\").replace("(", "\\(") + "$")

    # A request target with bytes that are not UTF-8 is logged with escapes.
    with socket.create_connection(("127.0.0.1", svc.control_port), timeout=DEADLINE) as s:
        s.sendall(b"GET /state?q=\xff\xfe HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    assert answer.startswith(b"HTTP/1.1 200 ")
    svc.wait_log(r"^GET /state\?q=\\xff\\xfe$")
    assert svc.get("/state").status == 200


def test_nesting_is_limited_to_what_readers_of_the_stream_take(norvale):
    svc = norvale()
    for levels in (101, 2000):
        # The outer object and receiver_config are two levels.
        nested = "[" * (levels - 2) + "]" * (levels - 2)
        reply = svc.post("/configuration", '{"receiver_config":{"a":' + nested + "}}")
        assert (reply.status, reply.body) == (400, "could not parse body: json: exceeded max depth\n")

    nested = "[" * 98 + "]" * 98
    svc.configure(frame_count=2, features=[("TriggerMode", "InternalTrigger")],
                  receiver=json.loads('{"a":' + nested + "}"))
    sub = svc.subscriber()
    n = len(svc.logged(r"^receiver connected$"))
    tool = subprocess.Popen(["/usr/bin/python3", TOOL, "--port", str(svc.data_port),
                             "--exit-on-close", "--timeout", str(DEADLINE)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        svc.wait_log(r"^receiver connected$", count=n + 1)
        assert svc.arm().status == 200
        out, err = tool.communicate(timeout=DEADLINE)
    finally:
        tool.kill()
    assert tool.returncode == 0, err
    assert out.splitlines()[-1] == "close      acquisition 1 ended after 2 frames, 0 gaps, 0 frames lost"
    header = json.loads(recv_until_close(sub)[0][0])
    assert depth(header) == 100
