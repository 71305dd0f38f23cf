"""A running `norvale serve` on the simulated camera, with real clients.

Start it through the `norvale` fixture: each call starts the built binary on
free loopback ports and the fixture kills it at the end of the test. Every
wait is for a condition with a deadline.
"""
import http.client
import json
import os
import re
import sys
import time

import pytest
import zmq
from prometheus_client.parser import text_string_to_metric_families

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import norvale_serve  # noqa: E402
from norvale_serve import DEADLINE, free_port  # noqa: E402,F401

FRAME_BYTES = 2048 * 2048 * 2
CLOSE_HEADER = '{"frame_number":0,"image_meta":null,"receiver_config":null,"detector_config":{}}'
NOT_COUNTED = "could not arm: 0 receiver connected, must be 1 and only 1\n"
METRICS_TYPE = "text/plain; version=0.0.4"


def binary():
    path = os.environ.get("NORVALE_BIN")
    assert path, "NORVALE_BIN must name the built norvale binary"
    return path


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def __repr__(self):
        return f"Reply({self.status}, {self.body!r})"


class Service(norvale_serve.ServeProcess):
    """One norvale process (norvale_serve.ServeProcess: its log lines, waits,
    life) with the raw HTTP and ZeroMQ clients the black-box tests check
    bytes with."""

    def __init__(self, binary, args, env, **options):
        super().__init__(binary, args, env, **options)
        self._zmq = zmq.Context()

    def lines_during(self, action):
        """Runs action(); returns (its result, the log messages it caused).

        Marker requests bound the lines. The one before it: its log line
        comes after every line logged earlier, read from the pipe yet or not.
        The one after it: its line comes after every line the action caused."""
        self._marks = getattr(self, "_marks", 0) + 1
        opening = f"GET /state?e2e-mark={self._marks}-before"
        marker = f"GET /state?e2e-mark={self._marks}"
        self.get(opening.split(" ", 1)[1])
        self.wait_log("^" + re.escape(opening) + "$")
        before = self.messages().index(opening) + 1
        result = action()
        self.get(marker.split(" ", 1)[1])
        self.wait_log("^" + re.escape(marker) + "$", after=before)
        added = self.messages()[before:]
        return result, added[:added.index(marker)]

    def kill(self):
        super().kill()
        self._zmq.destroy(linger=0)

    # --- control ---
    def request(self, method, path, body=None, conn=None):
        own = conn is None
        conn = conn or http.client.HTTPConnection("127.0.0.1", self.control_port, timeout=DEADLINE)
        try:
            conn.request(method, path, body=body)
            r = conn.getresponse()
            return Reply(r.status, dict(r.getheaders()), r.read().decode())
        finally:
            if own:
                conn.close()

    def fetch(self, path):
        """GET with the body as bytes (images)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.control_port, timeout=DEADLINE)
        try:
            conn.request("GET", path)
            r = conn.getresponse()
            return Reply(r.status, dict(r.getheaders()), r.read())
        finally:
            conn.close()

    def fetch_preview(self, path):
        """fetch(path) of a preview route, asked again while it answers 503
        (busy: its worker is at low priority, slow on a loaded machine), as
        its Retry-After tells a client to."""
        deadline = time.monotonic() + DEADLINE
        while True:
            reply = self.fetch(path)
            if reply.status != 503 or time.monotonic() > deadline:
                return reply
            time.sleep(0.05)

    def post(self, path, body=None):
        return self.request("POST", path, body)

    def get(self, path):
        return self.request("GET", path)

    def arm(self):
        """POST /arm; refused for want of a receiver while one is logged as
        connected (and not as gone), tried again once the service counts one."""
        deadline = time.monotonic() + DEADLINE
        det = self.detector()
        while True:
            reply = self.post("/arm")
            logged = (len(self.logged(r"^receiver connected$"))
                      - len(self.logged(r"^receiver disconneced$")))
            if reply.body != NOT_COUNTED or logged < 1:
                return reply
            while det.metrics()["norvale_receivers_connected"] < 1:
                if time.monotonic() > deadline:
                    return reply
                time.sleep(0.01)  # a gauge over HTTP: nothing to block on

    def state(self):
        return json.loads(self.get("/state").body)

    def configure(self, frame_count=0, lz4=False, features=(), receiver=None):
        config = {"streamer_config": {"frame_count": frame_count, "lz4_compression": lz4},
                  "detector_config": [{"feature": f, "value": v} for f, v in features]}
        if receiver is not None:
            config["receiver_config"] = receiver
        reply = self.post("/configuration", json.dumps(config))
        assert reply.status == 200, reply
        return reply

    def wait_state(self, state, timeout=DEADLINE):
        """Waits (on the log's state transitions) until the detector is in state."""
        deadline = time.monotonic() + timeout
        while True:
            current = self.state()
            if current["state"] == state:
                return current
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"state {current} is not {state}")
            # A state change always logs a transition line.
            n = len(self.logged(r"^state transition: "))
            try:
                self.wait_log(r"^state transition: ", count=n + 1, timeout=min(left, 1.0))
            except AssertionError:
                pass

    # --- stream ---
    def receiver(self):
        """A PULL socket on the data port, counted by the service before it returns."""
        n = len(self.logged(r"^receiver connected$"))
        sock = self._zmq.socket(zmq.PULL)
        sock.setsockopt(zmq.LINGER, 0)
        sock.connect(f"tcp://127.0.0.1:{self.data_port}")
        self.wait_log(r"^receiver connected$", count=n + 1)
        return sock

    def stalling_receiver(self):
        """A PULL socket that buffers next to nothing, so that the service
        soon waits for it; returned once the service counts it."""
        n = len(self.logged(r"^receiver connected$"))
        sock = self._zmq.socket(zmq.PULL)
        sock.setsockopt(zmq.LINGER, 0)
        sock.setsockopt(zmq.RCVHWM, 1)
        sock.setsockopt(zmq.RCVBUF, 1 << 16)
        sock.connect(f"tcp://127.0.0.1:{self.data_port}")
        self.wait_log(r"^receiver connected$", count=n + 1)
        return sock

    def subscriber(self):
        """A SUB socket on the meta port, subscribed to everything, returned
        once its connection is up."""
        sock = self._zmq.socket(zmq.SUB)
        sock.setsockopt(zmq.LINGER, 0)
        sock.setsockopt(zmq.SUBSCRIBE, b"")
        monitor = sock.get_monitor_socket(zmq.EVENT_HANDSHAKE_SUCCEEDED)
        sock.connect(f"tcp://127.0.0.1:{self.meta_port}")
        assert monitor.poll(int(DEADLINE * 1000)), "subscriber never connected"
        monitor.recv_multipart()
        sock.disable_monitor()
        monitor.close(linger=0)
        return sock


RECEIVER_GONE = "0 receiver connected, must be 1 and only 1"


def fail_by_leaving(svc, pull, frame_count=10):
    """Arms in SoftwareTrigger mode, takes the first frame and closes the
    receiver; once the service counts it gone, triggers the next frame, so
    that the acquisition fails with RECEIVER_GONE."""
    svc.configure(frame_count=frame_count, features=[("TriggerMode", "SoftwareTrigger")])
    assert svc.arm().status == 200
    assert svc.post("/trigger").status == 200
    recv(pull)
    pull.close(linger=0)
    svc.wait_receivers(0)
    assert svc.post("/trigger").status == 200


def recv(sock, timeout=DEADLINE):
    """The next two-frame message: (header text, payload bytes)."""
    assert sock.poll(int(timeout * 1000)), f"no message within {timeout}s"
    parts = sock.recv_multipart()
    assert len(parts) == 2, f"{len(parts)} frames"
    return parts[0].decode(), parts[1]


def recv_until_close(sock, timeout=DEADLINE):
    """Messages up to and including the close message."""
    messages = []
    while True:
        header, payload = recv(sock, timeout)
        messages.append((header, payload))
        if json.loads(header).get("frame_number") == 0 and "image_meta" in json.loads(header):
            return messages


@pytest.fixture
def norvale():
    """Starts services: norvale(*args, wait=True, file_limit=None, **env) -> Service;
    all killed at the end. file_limit: the soft limit on open files it starts with.
    With wait, returned once it answers (started again on other ports where
    one was taken before it bound it)."""
    started = []

    def start(*args, wait=True, file_limit=None, **env):
        service = norvale_serve.start(binary(), args, env, wait=wait, cls=Service,
                                      file_limit=file_limit)
        started.append(service)
        return service

    yield start
    for service in started:
        service.kill()
        # Shown by pytest when the test failed.
        print(f"--- log of norvale on control port {service.control_port}")
        print("\n".join(service.messages()))


def metrics(svc):
    """GET /metrics through the reference parser: {(name, labels): value}."""
    reply = svc.get("/metrics")
    assert reply.status == 200
    assert reply.headers["Content-Type"] == METRICS_TYPE
    out = {}
    for family in text_string_to_metric_families(reply.body):
        for s in family.samples:
            out[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return out


def metric(values, name, **labels):
    return values[(name, tuple(sorted(labels.items())))]
