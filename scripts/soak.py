#!/usr/bin/python3
"""soak.py: many mixed acquisitions against the built service, on loopback.

One long-lived `norvale serve` on the simulated camera runs acquisitions in
every trigger mode, with and without compression, some ended by their frame
count and some by POST /stop, while control clients keep asking for the
state, the configuration and the metrics, and the receiver is replaced now
and then. Short-lived services with a random camera fault (TUCAMSIM_FAIL)
run a few acquisitions each. Every service ends with SIGTERM, the main one
in the middle of an acquisition.

Checks (any failure makes the exit status 1):
  frames      every acquisition's frame numbers run 1, 2, ... without a gap
              or a repeat while its receiver stays
  close       exactly one close message per acquisition (also per failed arm)
  latency     every HTTP answer within 15 s
  idle        the state is IDLE again after each acquisition (after a reset
              where the camera failed)
  flat        threads, open files and resident memory of the main service at
              the end no higher than after the warm-up (a quarter of the
              acquisitions), beyond a small margin
  shutdown    SIGTERM ends a service with status 0 within 3 s, and a running
              acquisition's receiver gets its close message
  frozen      beside a receiver that stopped reading, an arm that the camera
              fails answers within 5 s, GET /state meanwhile within 1 s, and
              SIGTERM during that arm still ends the service
  refused     a camera that refuses its capture stop once, in each trigger
              mode: POST /stop answers 500 within 6 s with the close message
              sent, Reset brings IDLE and the next acquisition runs; SIGTERM
              while such a stop is pending ends the service with status 0
              and the close message within 5 s
  flood       while 300 clients loop on GET /preview?size=2048 during an
              acquisition, GET /state, POST /stop and POST /arm from a new
              client each answer within 1 s, resident memory stays within
              FLOOD_RSS_MARGIN_MB of what it was before, and every preview
              request gets an answer (an image, or 503 with Retry-After)
  reconnect   while 2,000 idle clients connect again as soon as they are
              closed and 200 slowloris clients trickle request headers,
              GET /state, POST /arm and POST /stop from a new client each
              answer 200 within the same bound, and the idle clients the
              service takes back are answered 503

Run with Debian's Python (pyzmq):
    /usr/bin/python3 scripts/soak.py --binary build/cmd/norvale/norvale \
        [--acquisitions 1000] [--max-seconds 3600] [--fault-services 20]
It prints its figures as it ends.
"""
import argparse
import json
import os
import random
import signal
import subprocess
import sys
import threading
import time

import zmq

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import norvale_serve  # noqa: E402  (puts the norvale package on the path)
from norvale import NorvaleError  # noqa: E402
from norvale.http_client import HttpClient  # noqa: E402

HTTP_LIMIT = 15.0        # seconds an answer may take
SHUTDOWN_LIMIT = 3.0     # seconds from SIGTERM to exit
WAIT = 30.0              # seconds to wait for any one expected event
# A sample of the thread count may catch the connection thread of every
# control client and of the soak's own request, and the two tasks an ended
# acquisition keeps until the next arm: none of them is a leak.
THREADS_MARGIN = 3  # plus one per control client
FDS_MARGIN = 8
RSS_MARGIN_MB = 96.0  # a dozen frames: the frame pools fill up to their bounds
CONTROL_LIMIT = 1.0      # seconds a control request may take during the preview flood (--flood-control-limit)
FLOOD_RSS_MARGIN_MB = 300.0  # preview images in flight and kept, and the threads of 272 connections
FLOOD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e", "http_flood.py")
FAULT_FUNCTIONS = ["Buf_WaitForFrame", "Cap_DoSoftwareTrigger", "Cap_Start", "Cap_Stop",
                   "Buf_Alloc", "Buf_Release", "Prop_SetValue", "Capa_SetValue",
                   "Cap_SetTrigger", "Prop_GetValue"]
FAULT_CODES = ["0x80000208", "0x80000101", "0x80000202", "0x80000207", "0x80000311"]


class Failure(Exception):
    pass


class Figures:
    """Counts and the longest answer, shared by all threads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.requests = 0
        self.slowest = 0.0
        self.failures = []
        self.counts = {}
        self.flood = None  # (clients, slowest control answer, MiB before, MiB at most, tally)
        self.reconnect = None  # (idle clients, slowloris clients, slowest control answer, idle tally)

    def request(self, seconds):
        with self.lock:
            self.requests += 1
            self.slowest = max(self.slowest, seconds)

    def count(self, what, n=1):
        with self.lock:
            self.counts[what] = self.counts.get(what, 0) + n

    def fail(self, check, text):
        with self.lock:
            self.failures.append((check, text))
        print(f"FAIL {check}: {text}", file=sys.stderr, flush=True)


class Service(norvale_serve.ServeProcess):
    """One norvale process on free loopback ports (norvale_serve: its log,
    waits and the restart where a port was taken), asked through the
    norvale package's HTTP client, every answer timed."""

    def __init__(self, binary, args, env, figures):
        super().__init__(binary, args, env)
        self.figures = figures
        self.ctx = zmq.Context()
        self.http = HttpClient(self.url, HTTP_LIMIT + 5)

    @classmethod
    def start(cls, binary, figures, env=None):
        """Started and answering; Failure if it never answers."""
        try:
            svc = norvale_serve.start(binary, env=env, cls=cls, figures=figures)
        except norvale_serve.ServeError as e:
            raise Failure(str(e)) from None
        if svc.restarts:
            figures.count("services started again: a port was taken", svc.restarts)
        return svc

    def wait_log(self, pattern, after=0, timeout=WAIT):
        try:
            return super().wait_log(pattern, after=after, timeout=timeout)
        except norvale_serve.ServeError as e:
            raise Failure(str(e)) from None

    def request(self, method, path, body=None):
        """(status, text) of one request; ConnectionError where no answer came."""
        start = time.monotonic()
        try:
            answer = (200, self.http.request(method, path, body))
        except NorvaleError as e:
            if e.status is None:
                raise ConnectionError(e.text) from None
            answer = (e.status, e.text)
        finally:
            took = time.monotonic() - start
            self.figures.request(took)
            if took > HTTP_LIMIT:
                self.figures.fail("latency", f"{method} {path} took {took:.1f} s")
        return answer

    def configure(self, mode, frames, lz4, exposure):
        body = json.dumps({"streamer_config": {"frame_count": frames, "lz4_compression": lz4},
                           "detector_config": [{"feature": "TriggerMode", "value": mode},
                                               {"feature": "ExposureTime", "value": exposure}]})
        return self.request("POST", "/configuration", body)

    def state(self):
        status, body = self.request("GET", "/state")
        if status != 200:
            raise Failure(f"GET /state answered {status}: {body}")
        return json.loads(body)

    def receiver(self):
        """A PULL socket, returned once the service counts it."""
        n = self.line_count()
        sock = self.ctx.socket(zmq.PULL)
        sock.setsockopt(zmq.LINGER, 0)
        sock.connect(self.data_url())
        self.wait_log(r"receiver connected$", after=n)
        return sock

    def arm(self):
        """POST /arm, tried again while the receiver that was just counted is not yet."""
        deadline = time.monotonic() + WAIT
        while True:
            status, body = self.request("POST", "/arm")
            if status == 200 or "0 receiver connected" not in body or time.monotonic() > deadline:
                return status, body
            time.sleep(0.01)

    def kill(self):
        super().kill()
        self.ctx.destroy(linger=0)

    def usage(self):
        """Threads, open descriptors and resident MiB of the process."""
        pid = self.proc.pid
        with open(f"/proc/{pid}/status") as f:
            status = dict(line.split(":", 1) for line in f if ":" in line)
        return (int(status["Threads"]), len(os.listdir(f"/proc/{pid}/fd")),
                int(status["VmRSS"].split()[0]) / 1024)

    def sigterm(self, limit):
        """(seconds, exit status) from SIGTERM to the exit; killed limit + 10 s on."""
        start = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(timeout=limit + 10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = self.proc.wait()
        return time.monotonic() - start, code

    def terminate(self, pull=None):
        """SIGTERM; checks status 0 within the limit and, with pull, a close message."""
        took, code = self.sigterm(SHUTDOWN_LIMIT)
        if code != 0 or took > SHUTDOWN_LIMIT:
            self.figures.fail("shutdown", f"SIGTERM: exit status {code} after {took:.2f} s")
        closed = None
        if pull is not None:
            closed = False
            while pull.poll(int(WAIT * 1000)):
                header = json.loads(pull.recv_multipart()[0])
                if header.get("frame_number") == 0 and "image_meta" in header:
                    closed = True
                    break
            if not closed:
                self.figures.fail("shutdown", "no close message after SIGTERM")
        self.ctx.destroy(linger=0)
        return took, code, closed


def receive(pull, until_close=True, count=None):
    """Headers up to and including the close message (or count frames)."""
    headers = []
    while True:
        if not pull.poll(int(WAIT * 1000)):
            raise Failure(f"no message within {WAIT:g} s after {len(headers)}")
        parts = pull.recv_multipart()
        header = json.loads(parts[0])
        headers.append(header)
        if header.get("frame_number") == 0 and "image_meta" in header:
            return headers
        if count is not None and len(headers) == count:
            return headers


def check_stream(figures, what, headers, frames=None, closes=1):
    numbers = [h["frame_number"] for h in headers if h.get("frame_number")]
    close = sum(1 for h in headers if h.get("frame_number") == 0 and "image_meta" in h)
    if numbers != list(range(1, len(numbers) + 1)):
        figures.fail("frames", f"{what}: frame numbers {numbers[:20]}...")
    if frames is not None and len(numbers) != frames:
        figures.fail("frames", f"{what}: {len(numbers)} frames, wanted {frames}")
    if close != closes:
        figures.fail("close", f"{what}: {close} close messages")
    figures.count("frames", len(numbers))


def wait_idle(svc, figures, what):
    """Waits for IDLE; resets an ERROR first. Returns the error text or None."""
    deadline = time.monotonic() + WAIT
    error = None
    while True:
        s = svc.state()
        if s["state"] == "IDLE":
            return error
        if s["state"] == "ERROR":
            error = s.get("error")
            status, body = svc.request("POST", "/reset")
            if status != 200:
                figures.fail("idle", f"{what}: reset answered {status} {body}")
            continue
        if time.monotonic() > deadline:
            figures.fail("idle", f"{what}: still {s['state']} after {WAIT:g} s")
            return error
        time.sleep(0.01)


def acquisition(svc, pull, figures, rng, n):
    """One acquisition of a random kind; checks its stream and the state after."""
    kind = rng.choice(["internal", "software", "external-stop", "internal-stop", "zero-stop"])
    lz4 = rng.random() < 0.5
    what = f"acquisition {n} ({kind}{', lz4' if lz4 else ''})"
    if kind == "internal":
        frames = rng.randint(1, 8)
        svc.configure("InternalTrigger", frames, lz4, rng.choice([0, 1, 2]))
    elif kind == "software":
        frames = rng.randint(1, 4)
        svc.configure("SoftwareTrigger", frames, lz4, 0)
    elif kind == "external-stop":
        frames = rng.randint(1, 5)
        svc.configure("ExternalTrigger", 0, lz4, 0)
    elif kind == "internal-stop":
        frames = rng.randint(1, 3)
        svc.configure("InternalTrigger", 1000, lz4, 20)
    else:  # InternalTrigger with frame count 0: no triggers, no frames until stopped
        frames = 0
        svc.configure("InternalTrigger", 0, lz4, 0)
    status, body = svc.arm()
    if status != 200:
        figures.fail("idle", f"{what}: arm answered {status} {body}")
        headers = receive(pull)
        check_stream(figures, what, headers, 0)
        wait_idle(svc, figures, what)
        return
    figures.count("acquisitions")
    figures.count(kind)
    if kind == "internal":
        headers = receive(pull)
    elif kind == "software":
        headers = []
        for _ in range(frames):
            status, body = svc.request("POST", "/trigger")
            if status != 200:
                figures.fail("idle", f"{what}: trigger answered {status} {body}")
                break
            headers += receive(pull, count=1)
        if not headers or headers[-1].get("frame_number") != 0:
            headers += receive(pull)
    else:
        headers = receive(pull, count=frames) if frames else []
        status, body = svc.request("POST", "/stop")
        if status != 200:
            figures.fail("idle", f"{what}: stop answered {status} {body}")
        headers += receive(pull)
        frames = None  # frames already on the way when the stop came count too
    check_stream(figures, what, headers, frames)
    error = wait_idle(svc, figures, what)
    if error:
        figures.fail("idle", f"{what}: ended in ERROR: {error}")


def timed_request(svc, figures, check, method, path, limit):
    """Seconds one control request took; a failure of check unless it is
    answered 200 within limit."""
    start = time.monotonic()
    status, body = svc.request(method, path)
    took = time.monotonic() - start
    if status != 200 or took > limit:
        figures.fail(check, f"{method} {path}: {status} {body.strip()!r} after {took:.2f} s")
    return took


def preview_flood(svc, pull, figures, seconds, clients, limit):
    """An acquisition watched by `clients` preview pollers for `seconds`, while a
    new client stops it, arms it again and reads the state, each in turn."""
    svc.configure("InternalTrigger", 1_000_000, False, 50)  # 20 frames a second until stopped
    status, body = svc.arm()
    if status != 200:
        figures.fail("flood", f"arm answered {status} {body}")
        return
    receive(pull, count=1)
    before = svc.usage()[2]
    proc = subprocess.Popen(["/usr/bin/python3", FLOOD, str(svc.control_port), "--clients", str(clients)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        proc.stdout.readline()  # "flooding"
        slowest, peak = 0.0, before
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            for method, path in [("GET", "/state"), ("POST", "/stop"), ("POST", "/arm")]:
                slowest = max(slowest, timed_request(svc, figures, "flood", method, path, limit))
                for _ in range(64):  # the stream goes on: stop's close message, arm's frames
                    if not pull.poll(0):
                        break
                    pull.recv_multipart()
            figures.count("flood rounds")
            peak = max(peak, svc.usage()[2])
    finally:
        proc.stdin.close()
        tally = json.loads(proc.stdout.read().strip().splitlines()[-1])
        proc.wait()
    svc.request("POST", "/stop")
    while pull.poll(500):
        pull.recv_multipart()
    figures.flood = (clients, slowest, before, peak, tally)
    if peak > before + FLOOD_RSS_MARGIN_MB:
        figures.fail("flood", f"resident memory {before:.0f} MiB before, {peak:.0f} MiB at most")
    refused = tally["status"].get("503", 0)
    if (tally["unanswered"] or tally["retry_after"] != refused
            or not set(tally["status"]) <= {"200", "503"}):
        figures.fail("flood", f"preview pollers met {tally}")


def reconnect_flood(svc, pull, figures, seconds, idle, slow, limit):
    """`idle` clients that connect again as soon as they are closed and `slow`
    slowloris clients for `seconds`, while a new client arms, stops and reads
    the state, each in turn."""
    svc.configure("SoftwareTrigger", 0, False, 10)  # armed until stopped, no frames
    floods = [subprocess.Popen(["/usr/bin/python3", FLOOD, str(svc.control_port), "--clients", str(n), *mode],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
              for n, mode in [(idle, ["--idle"]), (slow, ["--slowloris", "--path", "/state"])]]
    slowest = 0.0
    try:
        for proc in floods:
            proc.stdout.readline()  # "flooding"
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            for method, path in [("GET", "/state"), ("POST", "/arm"), ("POST", "/stop")]:
                slowest = max(slowest, timed_request(svc, figures, "reconnect", method, path, limit))
            figures.count("reconnect rounds")
    finally:
        tallies = []
        for proc in floods:
            proc.stdin.close()
            tallies.append(json.loads(proc.stdout.read().strip().splitlines()[-1]))
            proc.wait()
    while pull.poll(100):
        pull.recv_multipart()
    figures.reconnect = (idle, slow, slowest, tallies[0])
    if not set(tallies[0]["status"]) <= {"503"} or tallies[0]["unanswered"]:
        figures.fail("reconnect", f"idle clients met {tallies[0]}")


def control_clients(svc, figures, stop, count):
    def client(path):
        while not stop.is_set():
            try:
                svc.request("GET", path)
            except OSError as e:
                figures.fail("latency", f"GET {path}: {e}")
    threads = [threading.Thread(target=client, args=(p,), daemon=True)
               for p in (["/state", "/configuration", "/metrics", "/state"] * count)[:count]]
    for t in threads:
        t.start()
    return threads


def fault_service(binary, figures, rng, k):
    """A service whose camera fails: acquisitions end in ERROR or fine, never hang."""
    fault = f"{rng.choice(FAULT_FUNCTIONS)}={rng.choice(FAULT_CODES)}@{rng.randint(1, 12)}"
    try:
        svc = Service.start(binary, figures, {"TUCAMSIM_FAIL": fault, "TUCAMSIM_EXTERNAL_HZ": "200"})
    except Failure:
        figures.count("fault services that refused to start")  # e.g. a fault while opening
        return
    figures.count("fault services")
    pull = svc.receiver()
    errors = 0
    try:
        for n in range(rng.randint(2, 5)):
            what = f"fault service {k} ({fault}), acquisition {n + 1}"
            mode = rng.choice(["InternalTrigger", "SoftwareTrigger", "ExternalTrigger"])
            frames = rng.randint(1, 4)
            status, body = svc.configure(mode, 0 if mode == "ExternalTrigger" else frames,
                                         rng.random() < 0.5, 1)
            if status != 200:
                errors += 1
                wait_idle(svc, figures, what)
                continue
            status, body = svc.arm()
            headers = []
            if status == 200:
                if mode == "SoftwareTrigger":
                    for _ in range(frames):
                        svc.request("POST", "/trigger")
                        if pull.poll(300):
                            headers += receive(pull, count=1)
                            if headers[-1].get("frame_number") == 0:
                                break
                elif mode == "ExternalTrigger":
                    if pull.poll(300):
                        headers += receive(pull, count=1)
                if not headers or headers[-1].get("frame_number") != 0:
                    if svc.state()["state"] == "RUNNING":
                        svc.request("POST", "/stop")
                    headers += receive(pull)
            else:
                headers = receive(pull)  # a failed arm still closes the stream
            check_stream(figures, what, headers)
            if wait_idle(svc, figures, what):
                errors += 1
            figures.count("fault acquisitions")
        figures.count("fault acquisitions ending in ERROR", errors)
    except (Failure, OSError) as e:
        figures.fail("idle", f"fault service {k} ({fault}): {e!r}; {svc.describe()}")
    svc.terminate()


FROZEN_ARM_LIMIT = 5.0   # seconds a failed arm may take beside a frozen receiver
FROZEN_READ_LIMIT = 1.0  # seconds GET /state may take meanwhile


def failed_arm_beside_frozen_receiver(binary, figures, fault):
    """A receiver that stopped reading (its queue full after a stopped
    acquisition), then an arm that the camera fails: the arm's close message
    cannot go out. Returns (arm seconds, state seconds, SIGTERM figures)."""
    svc = Service.start(binary, figures, {"TUCAMSIM_FAIL": fault})
    frozen = svc.ctx.socket(zmq.PULL)
    frozen.setsockopt(zmq.LINGER, 0)
    frozen.setsockopt(zmq.RCVHWM, 1)
    frozen.setsockopt(zmq.RCVBUF, 1 << 16)
    n = svc.line_count()
    frozen.connect(svc.data_url())
    svc.wait_log(r"receiver connected$", after=n)
    svc.configure("InternalTrigger", 1000, False, 0)
    if svc.arm()[0] != 200:
        raise Failure("the acquisition that fills the queue did not start")
    # Until a send waits for the frozen receiver, as the service counts it.
    try:
        svc.wait_sends_blocked(timeout=WAIT)
    except norvale_serve.ServeError as e:
        raise Failure(f"the frozen receiver's queue never filled: {e}") from None
    svc.request("POST", "/stop")

    answer = {}
    n = svc.line_count()

    def arm(answer):
        start = time.monotonic()
        try:
            answer["reply"] = svc.request("POST", "/arm")
        except OSError as e:
            answer["reply"] = (None, repr(e))
        answer["took"] = time.monotonic() - start
    armer = threading.Thread(target=arm, args=(answer,), daemon=True)
    armer.start()
    svc.wait_log(r"unexpected error when (allocating buffer|starting to capture): ", after=n)
    svc.wait_log(r"state transition: IDLE -> ERROR ", after=n)
    start = time.monotonic()
    state = svc.state()
    read = time.monotonic() - start
    if read > FROZEN_READ_LIMIT or state["state"] != "ERROR":
        figures.fail("frozen", f"{fault}: GET /state answered {state} after {read:.2f} s")
    armer.join(FROZEN_ARM_LIMIT)
    if armer.is_alive():
        figures.fail("frozen", f"{fault}: the failed arm did not answer within {FROZEN_ARM_LIMIT:g} s")
    elif answer["reply"][0] != 500:
        figures.fail("frozen", f"{fault}: the failed arm answered {answer['reply']}")
    # SIGTERM while the next failed arm waits on the close message.
    svc.request("POST", "/reset")
    n = svc.line_count()
    armer = threading.Thread(target=arm, args=({},), daemon=True)
    armer.start()
    svc.wait_log(r"unexpected error when (allocating buffer|starting to capture): ", after=n)
    shutdown = svc.terminate()
    frozen.close(linger=0)
    figures.count("frozen services")
    return answer.get("took"), read, shutdown


REFUSED_STOP_LIMIT = 6.0   # seconds a stop the camera refuses may take: the stop's 2 s grace, then a close
REFUSED_SIGTERM_LIMIT = 5.0
REFUSED_CASES = [("SoftwareTrigger", "after a trigger"), ("SoftwareTrigger", "before any trigger"),
                 ("InternalTrigger", "frame count 0"), ("ExternalTrigger", "frames flowing")]


def refused_stop(binary, figures, mode, case, sigterm):
    """A service whose camera refuses its first capture stop: the stop (or,
    with sigterm, the shutdown) answers within its bound, and Reset recovers.
    Returns the seconds the stop or the shutdown took."""
    what = f"refused stop, {mode} {case}" + (", SIGTERM" if sigterm else "")
    svc = Service.start(binary, figures, {"TUCAMSIM_FAIL": "Cap_Stop=0x80000202@1-1",
                                          "TUCAMSIM_EXTERNAL_HZ": "200"})
    pull = svc.receiver()
    try:
        svc.configure(mode, 0, False, 1)
        if svc.arm()[0] != 200:
            raise Failure("the acquisition did not start")
        headers = []
        if case == "after a trigger":
            svc.request("POST", "/trigger")
            headers += receive(pull, count=1)
        elif mode == "ExternalTrigger":
            headers += receive(pull, count=1)
        start = time.monotonic()
        if sigterm:
            took, code = svc.sigterm(REFUSED_SIGTERM_LIMIT)
            if code != 0 or took > REFUSED_SIGTERM_LIMIT:
                figures.fail("refused", f"{what}: exit status {code} after {took:.2f} s")
            check_stream(figures, what, headers + receive(pull))
            figures.count("refused stops")
            return took
        status, body = svc.request("POST", "/stop")
        took = time.monotonic() - start
        if status != 500 or took > REFUSED_STOP_LIMIT:
            figures.fail("refused", f"{what}: POST /stop answered {status} {body!r} after {took:.2f} s")
        check_stream(figures, what, headers + receive(pull))
        if svc.state()["state"] != "ERROR":
            figures.fail("refused", f"{what}: not in ERROR after the refused stop")
        wait_idle(svc, figures, what)
        # The camera, reopened or stopped again by Reset, runs the next acquisition.
        svc.configure(mode, 1, False, 1)
        if svc.arm()[0] != 200:
            raise Failure("the acquisition after the reset did not start")
        if mode == "SoftwareTrigger":
            svc.request("POST", "/trigger")
        check_stream(figures, what + ", after the reset", receive(pull), frames=1)
        wait_idle(svc, figures, what)
        figures.count("refused stops")
        return took
    except (Failure, OSError) as e:
        figures.fail("refused", f"{what}: {e!r}; {svc.describe()}")
        return None
    finally:
        if svc.proc.poll() is None:
            svc.terminate()
        else:
            svc.kill()


def settled_usage(svc, warm, clients, seconds=5.0):
    """The service's (threads, open files, MiB) once within the flat check's
    margins of warm, or as it is after seconds: a connection or a churned
    receiver's socket that is closing still counts for a moment, a leak
    stays."""
    threads, fds, rss = warm
    deadline = time.monotonic() + seconds
    while True:
        use = svc.usage()
        if (use[0] <= threads + THREADS_MARGIN + clients and use[1] <= fds + FDS_MARGIN
                and use[2] <= rss + RSS_MARGIN_MB) or time.monotonic() > deadline:
            return use
        time.sleep(0.1)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--binary", default=os.path.join(os.path.dirname(__file__), "..", "build",
                                                     "cmd", "norvale", "norvale"))
    ap.add_argument("--acquisitions", type=int, default=1000)
    ap.add_argument("--max-seconds", type=float, default=3600)
    ap.add_argument("--fault-services", type=int, default=20)
    ap.add_argument("--clients", type=int, default=4)
    ap.add_argument("--churn-every", type=int, default=10, help="new receiver every N acquisitions")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--flood-seconds", type=float, default=10, help="the preview flood's length")
    ap.add_argument("--flood-clients", type=int, default=300)
    ap.add_argument("--flood-control-limit", type=float, default=CONTROL_LIMIT,
                    help="seconds a control request may take during the floods")
    ap.add_argument("--reconnect-seconds", type=float, default=10,
                    help="the reconnecting idle clients' flood's length")
    ap.add_argument("--reconnect-idle", type=int, default=2000)
    ap.add_argument("--reconnect-slowloris", type=int, default=200)
    args = ap.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    figures = Figures()
    start = time.monotonic()
    deadline = start + args.max_seconds

    svc = Service.start(args.binary, figures, {"TUCAMSIM_EXTERNAL_HZ": "200"})
    stop_clients = threading.Event()
    clients = control_clients(svc, figures, stop_clients, args.clients)
    pull = svc.receiver()
    warm = None
    peak = (0, 0, 0.0)
    n = 0
    try:
        while n < args.acquisitions and time.monotonic() < deadline:
            n += 1
            if n % args.churn_every == 0:
                # The service learns of a closed receiver asynchronously:
                # arming before it did would meet two receivers.
                before = svc.line_count()
                pull.close(linger=0)
                svc.wait_log(r"receiver disconneced$", after=before)
                pull = svc.receiver()
                figures.count("receiver churns")
            acquisition(svc, pull, figures, rng, n)
            use = svc.usage()
            peak = tuple(max(a, b) for a, b in zip(peak, use))
            if n == max(1, args.acquisitions // 4):
                warm = use
    except (Failure, OSError) as e:
        figures.fail("idle", f"acquisition {n}: {e!r}; {svc.describe()}")
    warm = warm or svc.usage()
    end_use = settled_usage(svc, warm, args.clients)
    try:
        preview_flood(svc, pull, figures, args.flood_seconds, args.flood_clients,
                      args.flood_control_limit)
    except (Failure, OSError) as e:
        figures.fail("flood", f"{e!r}; {svc.describe()}")
    try:
        reconnect_flood(svc, pull, figures, args.reconnect_seconds, args.reconnect_idle,
                        args.reconnect_slowloris, args.flood_control_limit)
    except (Failure, OSError) as e:
        figures.fail("reconnect", f"{e!r}; {svc.describe()}")

    # The last acquisition is still running when SIGTERM comes.
    svc.configure("ExternalTrigger", 0, False, 0)
    shutdown = None
    stop_clients.set()
    for t in clients:
        t.join(HTTP_LIMIT + 5)
    if svc.arm()[0] == 200:
        receive(pull, count=1)
        shutdown = svc.terminate(pull)
    else:
        figures.fail("shutdown", "the last acquisition did not start")
        shutdown = svc.terminate()

    for k in range(args.fault_services):
        if time.monotonic() > deadline + 60:
            break
        fault_service(args.binary, figures, rng, k + 1)

    frozen = []
    for fault in ["Buf_Alloc=0x80000101@2", "Cap_Start=0x80000208@2"]:
        try:
            frozen.append((fault, failed_arm_beside_frozen_receiver(args.binary, figures, fault)))
        except (Failure, OSError) as e:
            figures.fail("frozen", f"{fault}: {e!r}")

    refused = [(mode, case, False, refused_stop(args.binary, figures, mode, case, False))
               for mode, case in REFUSED_CASES]
    refused.append(("SoftwareTrigger", "after a trigger", True,
                    refused_stop(args.binary, figures, "SoftwareTrigger", "after a trigger", True)))

    threads, fds, rss = warm
    if end_use[0] > threads + THREADS_MARGIN + args.clients:
        figures.fail("flat", f"threads {threads} after warm-up, {end_use[0]} at the end")
    if end_use[1] > fds + FDS_MARGIN:
        figures.fail("flat", f"open files {fds} after warm-up, {end_use[1]} at the end")
    if end_use[2] > rss + RSS_MARGIN_MB:
        figures.fail("flat", f"resident memory {rss:.0f} MiB after warm-up, {end_use[2]:.0f} at the end")

    took = time.monotonic() - start
    c = figures.counts
    print(f"soak: seed {seed}, {took:.0f} s")
    print(f"  acquisitions            {c.get('acquisitions', 0)} "
          f"({', '.join(f'{k} {c.get(k, 0)}' for k in ['internal', 'software', 'external-stop', 'internal-stop', 'zero-stop'])})")
    print(f"  frames received         {c.get('frames', 0)}")
    print(f"  receiver churns         {c.get('receiver churns', 0)}")
    print(f"  HTTP requests           {figures.requests}, slowest answer {figures.slowest:.2f} s")
    print(f"  fault services          {c.get('fault services', 0)} "
          f"({c.get('fault acquisitions', 0)} acquisitions, "
          f"{c.get('fault acquisitions ending in ERROR', 0)} ended in ERROR and were reset; "
          f"{c.get('fault services that refused to start', 0)} refused to start)")
    if c.get("services started again: a port was taken"):
        print(f"  port taken, restarted   {c['services started again: a port was taken']}")
    print(f"  threads                 {threads} after warm-up, {end_use[0]} at the end, {peak[0]} at most")
    print(f"  open files              {fds} after warm-up, {end_use[1]} at the end, {peak[1]} at most")
    print(f"  resident memory         {rss:.0f} MiB after warm-up, {end_use[2]:.0f} MiB at the end, "
          f"{peak[2]:.0f} MiB at most")
    if figures.flood:
        clients, slowest, before, peak, tally = figures.flood
        print(f"  preview flood           {clients} pollers, {c.get('flood rounds', 0)} rounds of state/stop/arm, "
              f"slowest {slowest:.2f} s; memory {before:.0f} MiB before, {peak:.0f} MiB at most; "
              f"previews {tally['status']}, unanswered {tally['unanswered']}")
    if figures.reconnect:
        idle, slow, slowest, tally = figures.reconnect
        print(f"  reconnect flood         {idle} idle and {slow} slowloris clients, "
              f"{c.get('reconnect rounds', 0)} rounds of state/arm/stop, slowest {slowest:.2f} s; "
              f"idle clients answered {tally['status']}, closed unanswered {tally['unanswered']}")
    if shutdown:
        print(f"  SIGTERM while running   exit status {shutdown[1]} after {shutdown[0]:.2f} s, "
              f"close message {'received' if shutdown[2] else 'MISSING'}")
    for fault, (arm, read, (took, code, _)) in frozen:
        arm_text = f"{arm:.2f} s" if arm is not None else "never"
        print(f"  frozen receiver, {fault.split('=')[0]} failing: arm answered after {arm_text}, "
              f"GET /state after {read:.2f} s, SIGTERM exit status {code} after {took:.2f} s")
    for mode, case, sigterm, took in refused:
        took_text = f"{took:.2f} s" if took is not None else "never"
        print(f"  capture stop refused    {mode}, {case}: "
              f"{'SIGTERM exited' if sigterm else 'POST /stop answered'} after {took_text}")
    if figures.failures:
        print(f"  FAILED: {len(figures.failures)} check(s):")
        for check, text in figures.failures[:30]:
            print(f"    {check}: {text}")
        return 1
    print("  all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
