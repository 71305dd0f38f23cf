"""What the Python benchmarks share: free ports, /proc figures, the service's
HTTP API, and `norvale serve` on the simulated camera with its log in a file.

Imported by run.py, hdf5_writer.py and log_rate.py from this folder (a
script's folder is first on sys.path).
"""
import json
import os
import socket
import subprocess
import time
import urllib.error
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PYTHON = "/usr/bin/python3"  # Debian's, with pyzmq, numpy, bitshuffle and h5py
DEADLINE = 60.0  # seconds any one wait on the service may take
CLK_TCK = os.sysconf("SC_CLK_TCK")


def free_ports(n):
    """n distinct free TCP ports on loopback."""
    socks = []
    try:
        for _ in range(n):
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            socks.append(s)
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def cpu_seconds(pid):
    """User and system CPU a process has spent, in seconds."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime + stime


def http(port, method, path, body=None):
    """(status, text) of one request to the service; urllib.error.HTTPError
    for an answer that is not 2xx."""
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method,
                                 data=body.encode() if body else None)
    with urllib.request.urlopen(req, timeout=DEADLINE) as r:
        return r.status, r.read().decode()


def wait_in_log(path, text):
    """Waits until the log file at path holds text (bytes)."""
    deadline = time.monotonic() + DEADLINE
    pause = 0.005
    while text not in path.read_bytes():
        if time.monotonic() > deadline:
            raise SystemExit(f"no {text!r} in the service's log {path}")
        time.sleep(pause)  # a file: nothing to block on
        pause = min(pause * 2, 0.1)


def until_close(pull):
    """Yields the messages of one acquisition from a PULL socket, as (header,
    payload) bytes, the close message last."""
    while True:
        if not pull.poll(int(DEADLINE * 1000)):
            raise SystemExit("no frame from the service")
        header, payload = pull.recv_multipart()
        yield header, payload
        if json.loads(header)["frame_number"] == 0:
            return


class Serve:
    """`norvale serve` on free loopback ports, its log in a file; a context
    manager that kills it on exit. env: settings added to the environment,
    from which the caller's TUCAMSIM_* and NORVALE_* are removed."""

    def __init__(self, binary, log, env=None):
        self.control, self.data, self.meta = free_ports(3)
        self.log = Path(log)
        environ = {k: v for k, v in os.environ.items()
                   if not k.startswith(("TUCAMSIM_", "NORVALE_"))}
        environ.update(env or {})
        with open(self.log, "wb") as err:  # a file, never a pipe that could fill up
            self.proc = subprocess.Popen(
                [binary, "serve", "--control-port", str(self.control), "--data-port",
                 str(self.data), "--meta-port", str(self.meta)],
                stdout=subprocess.DEVNULL, stderr=err, env=environ)
        try:
            wait_in_log(self.log, b"serving control port")
        except BaseException:
            self.stop()
            raise

    def connect(self, sock):
        """Connects a ZeroMQ PULL socket to the data port; returns once the
        service has logged the receiver."""
        sock.connect(f"tcp://127.0.0.1:{self.data}")
        wait_in_log(self.log, b"receiver connected")

    def acquire(self, config):
        """Posts the configuration (a JSON text) and arms."""
        http(self.control, "POST", "/configuration", config)
        deadline = time.monotonic() + DEADLINE
        while True:  # the receiver is counted a moment after its log line
            try:
                http(self.control, "POST", "/arm")
                return
            except urllib.error.HTTPError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.01)

    def stop(self):
        self.proc.kill()
        self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
