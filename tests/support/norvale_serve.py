"""`norvale serve` as a child process on free loopback ports: the one way the
black-box tests, the Python package's tests, scripts/soak.py and bench/*.py
start the service.

    svc = start(binary, env={"TUCAMSIM_EXTERNAL_HZ": "10"})
    svc.wait_log(r"^serving control port ")     # already waited for by start()
    det = svc.detector()                         # norvale.Detector on its control port
    svc.kill()

Rules:
- Only what the caller sets reaches the simulator and the service: TUCAMSIM_*
  and NORVALE_* of the caller's environment are removed.
- Ports are picked free and never handed out twice in one process. A port
  found free can still be taken before the service binds it (by another
  program, or as the source port of a client connection): start() then sees
  the service end with "Address already in use" and starts it again on
  other ports.
- The log (standard error) is read by one thread as it comes, from a pipe or,
  with log_path, from a file the service writes itself (a benchmark's service
  never waits for a reader that lags); every wait is for a log line or an
  answer, with a deadline.
- Readiness is an answer to GET /state through the norvale package, not a
  connection alone, which could reach another program holding the port.

Importable from anywhere in the tree: it puts python/ (the package) on
sys.path.
"""
import os
import re
import resource
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent
if str(ROOT / "python") not in sys.path:
    sys.path.insert(0, str(ROOT / "python"))

import norvale  # noqa: E402

DEADLINE = 30.0  # seconds any one wait on the service may take; generous for a loaded machine
PORT_FLAGS = ("--control-port", "--data-port", "--meta-port")
PORT_TAKEN = re.compile(r"(?i)address already in use")
# The date, time and source of a line; after its priority where the
# service writes to the journal's stream (JOURNAL_STREAM).
PREFIX = re.compile(r"^(?:<[0-7]>)?\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} \S+:\d+: ")
START_ATTEMPTS = 3

_handed_out = set()
_ports_lock = threading.Lock()


def free_ports(n):
    """n distinct TCP ports nothing listens on right now, none handed out
    before in this process. All n are held at once while they are picked."""
    with _ports_lock:
        socks = []
        try:
            while len(socks) < n:
                if len(socks) + len(_handed_out) > 20000:
                    raise RuntimeError("no free port found")
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.bind(("", 0))  # every address: the service binds them all
                if s.getsockname()[1] in _handed_out:
                    s.close()
                    continue
                socks.append(s)
            ports = [s.getsockname()[1] for s in socks]
            _handed_out.update(ports)
            return ports
        finally:
            for s in socks:
                s.close()


def free_port():
    return free_ports(1)[0]


class ServeError(AssertionError):
    """The service did not do what a wait expected of it (an AssertionError,
    so that pytest shows it as a failed check)."""


def clean_environment(env=None):
    full = {k: v for k, v in os.environ.items() if not k.startswith(("TUCAMSIM_", "NORVALE_"))}
    full.update({k: str(v) for k, v in (env or {}).items()})
    return full


class ServeProcess:
    """One `norvale serve` process; started, not yet waited for.

    args: further arguments of serve; a port flag given there is used as
    given, the others get free ports. env: added to the cleaned environment.
    log_path: the service writes its log to this file (read from it as it
    grows) instead of a pipe. file_limit: the soft limit on open files it
    starts with."""

    def __init__(self, binary, args=(), env=None, log_path=None, file_limit=None):
        args = [str(a) for a in args]
        self.picked_ports = sum(1 for f in PORT_FLAGS if f not in args)
        picked = iter(free_ports(self.picked_ports))
        ports = {}
        argv = [str(binary), "serve"]
        for flag in PORT_FLAGS:
            if flag in args:  # the caller's, which may be meant to be refused
                given = args[args.index(flag) + 1:args.index(flag) + 2]
                ports[flag] = int(given[0]) if given and given[0].isdigit() else None
            else:
                ports[flag] = next(picked)
                argv += [flag, str(ports[flag])]
        argv += args
        self.argv = argv
        self.control_port, self.data_port, self.meta_port = (ports[f] for f in PORT_FLAGS)
        self.log_path = Path(log_path) if log_path else None

        def limit_files():
            hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(file_limit, hard), hard))

        self._lines = []
        self._ended = False
        self._cond = threading.Condition()
        self._stdout = []
        log_file = open(self.log_path, "wb") if self.log_path else None
        try:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=log_file or subprocess.PIPE,
                                         env=clean_environment(env),
                                         preexec_fn=limit_files if file_limit else None)
        finally:
            if log_file:
                log_file.close()
        # A log that is not a file (/dev/null: what the log lines cost) has
        # no lines to follow: the service is then waited for by its answers.
        self.log_followed = self.log_path is None or self.log_path.is_file()
        source = self._follow_file if self.log_path else self._follow_pipe
        self._readers = [threading.Thread(target=self._read_stdout, daemon=True)]
        if self.log_followed:
            self._readers.append(threading.Thread(target=source, daemon=True))
        for t in self._readers:
            t.start()

    # --- reading ---
    def _add(self, raw):
        with self._cond:
            self._lines.append(raw.decode(errors="replace").rstrip("\n"))
            self._cond.notify_all()

    def _end(self):
        with self._cond:
            self._ended = True
            self._cond.notify_all()

    def _follow_pipe(self):
        for raw in self.proc.stderr:
            self._add(raw)
        self._end()

    def _follow_file(self):
        """Lines of the log file as the service appends them; at its end,
        looks again a moment later (a file has nothing to block on)."""
        pause = 0.005
        with open(self.log_path, "rb") as f:
            partial = b""
            while True:
                chunk = f.readline()
                if chunk:
                    pause = 0.005
                    partial += chunk
                    if partial.endswith(b"\n"):
                        self._add(partial)
                        partial = b""
                    continue
                if self.proc.poll() is not None:
                    rest = f.read()
                    for raw in (partial + rest).splitlines():
                        self._add(raw)
                    break
                time.sleep(pause)
                pause = min(pause * 2, 0.05)
        self._end()

    def _read_stdout(self):
        data = self.proc.stdout.read()
        with self._cond:
            self._stdout.append(data.decode(errors="replace"))

    # --- log ---
    def lines(self):
        """The log's lines so far, as written."""
        with self._cond:
            return list(self._lines)

    def line_count(self):
        with self._cond:
            return len(self._lines)

    def messages(self):
        """Log messages without the date, time and source prefix."""
        return [PREFIX.sub("", line) for line in self.lines()]

    def logged(self, pattern, after=0):
        rx = re.compile(pattern)
        return [m for m in self.messages()[after:] if rx.search(m)]

    def wait_log(self, pattern, count=1, after=0, timeout=DEADLINE):
        """Waits until `count` log messages from line `after` on match the
        regex; returns the last of them. ServeError when the log ends or the
        deadline passes first."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        found, scanned = 0, after
        with self._cond:
            while True:
                while scanned < len(self._lines):
                    message = PREFIX.sub("", self._lines[scanned])
                    scanned += 1
                    if rx.search(message):
                        found += 1
                        if found == count:
                            return message
                if self._ended:
                    raise ServeError(f"service ended before logging {pattern!r}; {self.describe()}")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise ServeError(f"no log line {pattern!r} within {timeout:g} s; "
                                     f"{self.describe()}")
                self._cond.wait(left)

    def describe(self, lines=8):
        """Whether it still runs, its ports and its last log lines: for a failure's text."""
        tail = "\n".join(self.lines()[-lines:])
        return (f"exit status {self.proc.poll()}, ports {self.control_port}/{self.data_port}/"
                f"{self.meta_port}, last log lines:\n{tail}")

    # --- life ---
    @property
    def url(self):
        return f"http://127.0.0.1:{self.control_port}"

    def data_url(self):
        return f"tcp://127.0.0.1:{self.data_port}"

    def meta_url(self):
        return f"tcp://127.0.0.1:{self.meta_port}"

    def detector(self, timeout=DEADLINE):
        """A norvale.Detector on this service's control port."""
        return norvale.Detector(self.url, timeout)

    def wait_serving(self, timeout=DEADLINE):
        """Until the service answers GET /state; ServeError if it ends first."""
        deadline = time.monotonic() + timeout
        if self.log_followed:
            self.wait_log(r"^serving control port ", timeout=timeout)
        det = self.detector(timeout=max(1.0, deadline - time.monotonic()))
        while True:
            try:
                det.state()
                if self.proc.poll() is None and not self.log_followed:
                    return self
                if self.proc.poll() is None:
                    # Its log line was written before the answer; read here,
                    # it is not counted as a later request's.
                    self.wait_log(r"^GET /state$", timeout=max(1.0, deadline - time.monotonic()))
                    return self
            except norvale.NorvaleError:
                pass
            with self._cond:
                if self._ended or self.proc.poll() is not None:
                    raise ServeError(f"the service ended before it answered; {self.describe()}")
                if time.monotonic() > deadline:
                    raise ServeError(f"the service never answered on its control port; "
                                     f"{self.describe()}")
                self._cond.wait(0.02)  # or sooner, when it logs (its end)

    # --- conditions, read through the norvale package ---
    def wait_receivers(self, count, timeout=DEADLINE):
        """Until the service counts `count` receivers on its data port (the
        count an arm and every frame check)."""
        det = self.detector()
        deadline = time.monotonic() + timeout
        while (n := det.metrics()["norvale_receivers_connected"]) != count:
            if time.monotonic() > deadline:
                raise ServeError(f"{n} receivers counted after {timeout:g} s, not {count}")
            time.sleep(0.01)  # a gauge over HTTP: nothing to block on

    def wait_sends_blocked(self, held=1.0, timeout=DEADLINE):
        """Until a frame send has waited `held` seconds for the receiver,
        by the service's own count, with no frame sent meanwhile: the
        receiver's queue is full and stays so while it does not read. (A
        busy machine that only slows the sends down never meets this.)"""
        det = self.detector()
        deadline = time.monotonic() + timeout
        since = None  # (frames sent, seconds blocked) when the count last moved
        while True:
            m = det.metrics()
            now = (m["norvale_frames_sent_total"], m["norvale_send_blocked_seconds_total"])
            if since is None or now[0] != since[0]:
                since = now
            elif now[1] - since[1] >= held:
                return
            if time.monotonic() > deadline:
                raise ServeError(f"the send queue never filled: {now}")
            time.sleep(0.05)  # a counter over HTTP: nothing to block on

    def port_taken(self):
        """Whether it ended because a port of its was taken."""
        with self._cond:
            texts = self._lines + self._stdout
        return self.proc.poll() is not None and any(PORT_TAKEN.search(t) for t in texts)

    @property
    def stdout(self):
        """Its standard output, once it has ended ("" before)."""
        with self._cond:
            return "".join(self._stdout)

    def wait_exit(self, timeout=DEADLINE):
        """Its exit status, once it has ended and both its outputs are read."""
        code = self.proc.wait(timeout=timeout)
        for t in self._readers:
            t.join(timeout)
        return code

    def terminate(self, timeout=DEADLINE):
        """SIGTERM, then its exit status (SIGKILL after timeout seconds)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.wait_exit(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            return self.proc.returncode

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.wait_exit()


def start(binary, args=(), env=None, wait=True, cls=ServeProcess, **options):
    """A service started with cls(binary, args, env, **options); with wait,
    returned once it answers, started again on other ports (up to
    START_ATTEMPTS times) where one of its picked ports was taken."""
    for attempt in range(START_ATTEMPTS):
        svc = cls(binary, args, env, **options)
        svc.restarts = attempt  # starts before this one that met a taken port
        if not wait:
            return svc
        try:
            return svc.wait_serving()
        except ServeError:
            svc.kill()
            if attempt + 1 == START_ATTEMPTS or not (svc.picked_ports and svc.port_taken()):
                raise
