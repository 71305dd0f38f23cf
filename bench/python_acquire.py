#!/usr/bin/python3
"""Python client benchmark: `Detector.acquire(N)` beside the receiver tool and
the least program, on `norvale serve` with the simulated camera.

Each case takes the same N frames of one InternalTrigger acquisition
(exposure time 0: frames as fast as they are asked for), in its own process
with Debian's Python:
  1. acquire: `norvale.Detector(url).acquire(N)`, which connects, configures,
     arms and copies every frame into one (N, 2048, 2048) array;
  2. receiver: `tools/receiver.py --exit-on-close`, already connected; the
     benchmark configures and arms; it decodes and checks every frame;
  3. least: a PULL socket, already connected, that copies (lz4: decodes) each
     payload into one preallocated array; the benchmark configures and arms.
The time runs from the first request to the last frame in hand (acquire: the
call), CPU is the process's own. Cases run in alternating order, --runs
rounds; the medians are printed, with each case's ratio to the least.

  bench/python_acquire.py               # 100 raw frames, 3 rounds
  bench/python_acquire.py --lz4         # bitshuffle-LZ4 frames
  bench/python_acquire.py --smoke       # 3 frames, 1 round: checks the harness only
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from common import PYTHON, ROOT, serve

ACQUIRE = """
import sys, time, resource
sys.path.insert(0, sys.argv[1])
import norvale
det = norvale.Detector(f"http://127.0.0.1:{sys.argv[2]}")
start = time.monotonic()
stack = det.acquire(int(sys.argv[3]), lz4=sys.argv[4] == "1", exposure_ms=0,
                    data_url=f"tcp://127.0.0.1:{sys.argv[5]}")
took = time.monotonic() - start
assert stack.shape == (int(sys.argv[3]), 2048, 2048), stack.shape
print("took", took, flush=True)
"""

LEAST = """
import os, sys, json, zmq, numpy as np
os.environ.setdefault("OMP_NUM_THREADS", "1")  # as the package decodes: one thread
lz4 = sys.argv[3] == "1"
if lz4:
    import bitshuffle
ctx = zmq.Context(); s = ctx.socket(zmq.PULL); s.connect(sys.argv[1])
n = int(sys.argv[2]); stack = np.empty((n, 2048, 2048), np.uint16)
print("connected", flush=True)
while True:
    header, payload = s.recv_multipart(copy=False)
    number = json.loads(header.bytes)["frame_number"]
    if number == 0:
        break
    if lz4:
        stack[number - 1] = bitshuffle.decompress_lz4(
            np.frombuffer(payload.buffer, np.uint8), (2048, 2048), np.dtype(np.uint16), 0)
    else:
        stack[number - 1] = np.frombuffer(payload.buffer, np.uint16).reshape(2048, 2048)
print("received", flush=True)
"""


def timed(argv):
    """Runs argv; (its output, its CPU seconds)."""
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise SystemExit(f"{argv[:3]} failed with status {proc.returncode}:\n{out}")
    return out, usage.ru_utime + usage.ru_stime


def run_acquire(svc, frames, lz4):
    out, cpu = timed([PYTHON, "-c", ACQUIRE, str(ROOT / "python"), str(svc.control), str(frames),
                      "1" if lz4 else "0", str(svc.data)])
    return float(out.split("took ")[1].split()[0]), cpu


def run_connected(svc, frames, lz4, argv, ready):
    """A receiver process that connects first; timed from the configuration
    to its exit."""
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
    for line in proc.stdout:
        if ready in line:
            break
    svc.wait_receivers(1)
    det = svc.detector()
    start = time.monotonic()
    det.configure(frame_count=frames, lz4=lz4,
                  features={"TriggerMode": "InternalTrigger", "ExposureTime": 0})
    det.arm()
    proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    took = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{argv[:3]} failed with status {status}")
    return took, usage.ru_utime + usage.ru_stime


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--frames", type=int, default=100)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--lz4", action="store_true")
    p.add_argument("--smoke", action="store_true")
    p.add_argument("--build-dir", default=str(ROOT / "build"))
    args = p.parse_args()
    if args.smoke:
        args.frames, args.runs = 3, 1
    binary = str(Path(args.build_dir) / "cmd" / "norvale" / "norvale")
    cases = {
        "acquire": lambda svc: run_acquire(svc, args.frames, args.lz4),
        "receiver": lambda svc: run_connected(
            svc, args.frames, args.lz4,
            [PYTHON, str(ROOT / "tools" / "receiver.py"), "--host", "127.0.0.1", "--port",
             str(svc.data), "--exit-on-close", "--timeout", "60"], "connected to"),
        "least": lambda svc: run_connected(
            svc, args.frames, args.lz4, [PYTHON, "-c", LEAST, f"tcp://127.0.0.1:{svc.data}",
                                         str(args.frames), "1" if args.lz4 else "0"], "connected"),
    }
    figures = {name: [] for name in cases}
    with tempfile.TemporaryDirectory() as work, \
            serve(binary, Path(work) / "service.log", {"TUCAMSIM_EXTERNAL_HZ": "0"}) as svc:
        names = list(cases)
        for run in range(args.runs):
            for name in (names if run % 2 == 0 else names[::-1]):
                svc.wait_receivers(0)
                figures[name].append(cases[name](svc))
    least = statistics.median(t for t, _ in figures["least"])
    kind = "bitshuffle-LZ4" if args.lz4 else "raw"
    print(f"{args.frames} {kind} frames of 2048 x 2048, median of {args.runs} "
          f"run{'s' if args.runs > 1 else ''}")
    print(f"{'case':10} {'seconds':>8} {'frames/s':>9} {'CPU ms/frame':>13} {'vs least':>9}")
    for name, runs in figures.items():
        took = statistics.median(t for t, _ in runs)
        cpu = statistics.median(c for _, c in runs)
        print(f"{name:10} {took:8.2f} {args.frames / took:9.1f} {cpu * 1000 / args.frames:13.1f} "
              f"{took / least:8.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
