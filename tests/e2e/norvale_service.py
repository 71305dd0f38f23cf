"""A running `norvale serve` on the simulated camera, with real clients.

Start it through the `norvale` fixture: each call starts the built binary on
free loopback ports and the fixture kills it at the end of the test. Every
wait is for a condition with a deadline.
"""
import http.client
import json
import os
import re
import resource
import socket
import subprocess
import threading
import time

import pytest
import zmq
from prometheus_client.parser import text_string_to_metric_families

FRAME_BYTES = 2048 * 2048 * 2
CLOSE_HEADER = '{"frame_number":0,"image_meta":null,"receiver_config":null,"detector_config":{}}'
NOT_COUNTED = "could not arm: 0 receiver connected, must be 1 and only 1\n"
DEADLINE = 20.0  # seconds; generous for a loaded machine
METRICS_TYPE = "text/plain; version=0.0.4"


def binary():
    path = os.environ.get("NORVALE_BIN")
    assert path, "NORVALE_BIN must name the built norvale binary"
    return path


_handed_out = set()


def free_port():
    """A TCP port nothing listens on right now, never handed out twice in a
    session: the three ports of one service are picked before it binds any."""
    for _ in range(100):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.bind(("", 0))
            port = s.getsockname()[1]
        if port not in _handed_out:
            _handed_out.add(port)
            return port
    raise RuntimeError("no free port found")


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def __repr__(self):
        return f"Reply({self.status}, {self.body!r})"


class Service:
    """One norvale process; its log lines are collected as they come."""

    def __init__(self, args, env, file_limit=None):
        self.control_port = free_port()
        self.data_port = free_port()
        self.meta_port = free_port()
        ports = {"--control-port": self.control_port, "--data-port": self.data_port,
                 "--meta-port": self.meta_port}
        argv = [binary(), "serve"]
        for flag, port in ports.items():
            if flag not in args:
                argv += [flag, str(port)]
        argv += list(args)
        # Only what the test sets reaches the simulator and the service.
        full_env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("TUCAMSIM_", "NORVALE_"))}
        full_env.update(env)
        def limit_files():
            hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(file_limit, hard), hard))

        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=full_env, text=True,
                                     preexec_fn=limit_files if file_limit else None)
        self._lines = []
        self._cond = threading.Condition()
        self._readers = [threading.Thread(target=self._read, args=(self.proc.stderr,), daemon=True)]
        self._readers[0].start()
        self.stdout = ""
        self._zmq = zmq.Context()

    def _read(self, stream):
        for line in stream:
            with self._cond:
                self._lines.append(line.rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._lines.append(None)  # end of the log
            self._cond.notify_all()

    # --- log ---
    def messages(self):
        """Log messages without the date, time and source prefix."""
        with self._cond:
            lines = [l for l in self._lines if l is not None]
        return [re.sub(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} \S+:\d+: ", "", l) for l in lines]

    def wait_log(self, pattern, count=1, timeout=DEADLINE):
        """Waits until `count` log messages match the regex; returns the last one."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [m for m in self.messages() if rx.search(m)]
                if len(found) >= count:
                    return found[count - 1]
                if self._lines and self._lines[-1] is None:
                    raise AssertionError(f"service ended before logging {pattern!r}:\n" +
                                         "\n".join(self.messages()))
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no log line {pattern!r} within {timeout}s:\n" +
                                         "\n".join(self.messages()))
                self._cond.wait(left)

    def lines_during(self, action):
        """Runs action(); returns (its result, the log messages it caused).

        A marker request after it bounds the wait: its own log line comes
        after every line the action caused."""
        self._marks = getattr(self, "_marks", 0) + 1
        marker = f"GET /state?e2e-mark={self._marks}"
        before = len(self.messages())
        result = action()
        self.get(marker.split(" ", 1)[1])
        self.wait_log("^" + re.escape(marker) + "$")
        added = self.messages()[before:]
        return result, added[:added.index(marker)]

    def logged(self, pattern):
        rx = re.compile(pattern)
        return [m for m in self.messages() if rx.search(m)]

    # --- life ---
    def wait_serving(self):
        """Waits until the control port answers."""
        self.wait_log(r"^serving control port ")
        deadline = time.monotonic() + DEADLINE
        pause = 0.005
        while True:
            try:
                with socket.create_connection(("127.0.0.1", self.control_port), timeout=1):
                    return self
            except ConnectionRefusedError:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise
                time.sleep(pause)  # the listener comes up right after the log line
                pause = min(pause * 2, 0.1)

    def wait_exit(self, timeout=DEADLINE):
        code = self.proc.wait(timeout=timeout)
        self.stdout = self.proc.stdout.read()
        self._readers[0].join(timeout)
        return code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=DEADLINE)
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

    def post(self, path, body=None):
        return self.request("POST", path, body)

    def get(self, path):
        return self.request("GET", path)

    def arm(self):
        """POST /arm once the service counts the receiver that was just connected.

        The monitor logs "receiver connected" a moment before it counts the
        receiver; an arm in between is refused and is tried again."""
        deadline = time.monotonic() + DEADLINE
        pause = 0.001
        while True:
            reply = self.post("/arm")
            if (reply.body != NOT_COUNTED or not self.logged(r"^receiver connected$")
                    or time.monotonic() > deadline):
                return reply
            time.sleep(pause)
            pause = min(pause * 2, 0.05)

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
    """Arms in ExternalTrigger mode and closes the receiver after the first
    frame, so that the acquisition fails with RECEIVER_GONE. Start the service
    with TUCAMSIM_EXTERNAL_HZ="4": 250 ms between frames, time enough for it
    to count the receiver gone before the next one."""
    svc.configure(frame_count=frame_count, features=[("TriggerMode", "ExternalTrigger")])
    assert svc.arm().status == 200
    recv(pull)
    pull.close(linger=0)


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
    all killed at the end. file_limit: the soft limit on open files it starts with."""
    started = []

    def start(*args, wait=True, file_limit=None, **env):
        service = Service(args, env, file_limit)
        started.append(service)
        return service.wait_serving() if wait else service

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
