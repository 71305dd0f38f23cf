"""What the Python benchmarks share: /proc figures, and `norvale serve` on
the simulated camera with its log in a file, started by norvale_serve (free
ports, started again where one was taken) and driven through the norvale
package.

Imported by run.py, hdf5_writer.py, log_rate.py and acquire_bench.py from
this folder (a script's folder is first on sys.path).
"""
import json
import os
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "support"))
import norvale_serve  # noqa: E402  (puts the norvale package on the path)
from norvale import NorvaleError  # noqa: E402
from norvale_serve import free_ports  # noqa: E402,F401

PYTHON = "/usr/bin/python3"  # Debian's, with pyzmq, numpy, bitshuffle and h5py
DEADLINE = 60.0  # seconds any one wait on the service may take
CLK_TCK = os.sysconf("SC_CLK_TCK")


def usable_cores():
    """The cores this process may run on (taskset narrows them), as the
    service counts them."""
    return len(os.sched_getaffinity(0))


def cpu_seconds(pid):
    """User and system CPU a process has spent, in seconds."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime + stime


def thread_cpu_seconds(pid):
    """CPU seconds of the service's long-lived threads: "compress" (the
    compression workers) and "zmq_io" (ZeroMQ's I/O threads, which write
    every frame to the socket). The frame task is not among them: it ends
    with its acquisition, and its time then counts only in the process's."""
    groups = {"compress": 0.0, "zmq_io": 0.0}
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            name = (task / "comm").read_text().strip()
            fields = (task / "stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue  # the thread ended meanwhile
        group = "zmq_io" if name.startswith("ZMQbg/IO") else name
        if group in groups:
            groups[group] += (int(fields[11]) + int(fields[12])) / CLK_TCK
    return groups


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


class Served(norvale_serve.ServeProcess):
    """A service of serve(): a context manager that kills it on exit."""

    @property
    def control(self):
        return self.control_port

    @property
    def data(self):
        return self.data_port

    @property
    def log(self):
        return self.log_path

    def connect(self, sock):
        """Connects a ZeroMQ PULL socket to the data port; returns once the
        service has logged the receiver."""
        n = self.line_count()
        sock.connect(self.data_url())
        self.wait_log(r"receiver connected$", after=n, timeout=DEADLINE)

    def acquire(self, frames, lz4, features):
        """Configures (features: {name: value}) and arms."""
        det = self.detector(DEADLINE)
        det.configure(frame_count=frames, lz4=lz4, features=features)
        arm_counted(det)

    def stop(self):
        self.kill()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def serve(binary, log, env=None):
    """`norvale serve` on free loopback ports, answering, its log in the file
    log; env: settings added to the environment, from which the caller's
    TUCAMSIM_* and NORVALE_* are removed."""
    return norvale_serve.start(binary, env=env, log_path=log, cls=Served)


def arm_counted(det):
    """Arms, tried again while the service has not yet counted the receiver
    just connected (or still counts the one that just left)."""
    deadline = time.monotonic() + DEADLINE
    while True:
        try:
            return det.arm()
        except NorvaleError as e:
            if "receiver connected" not in e.text or time.monotonic() > deadline:
                raise
        time.sleep(0.01)
