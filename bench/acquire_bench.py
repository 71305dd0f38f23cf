#!/usr/bin/python3
"""Python client benchmark: `Detector.acquire(N)` beside the receiver tool and
the least program, on `norvale serve` with the simulated camera.

Each case takes the same N frames of one InternalTrigger acquisition
(exposure time 0: frames as fast as they are asked for), in its own process
with Debian's Python:
  1. acquire: `norvale.Detector(url).acquire(N)`, which connects, configures,
     arms and decodes every frame into one (N, 2048, 2048) array;
  2. receiver: `tools/receiver.py --exit-on-close`, already connected; the
     benchmark configures and arms; it checks every frame's index and keeps
     none;
  3. least (with --least): a PULL socket, already connected, that copies
     (lz4: decodes with the bitshuffle module's call) each payload into one
     preallocated array; the benchmark configures and arms.
The time runs from the first request to the last frame in hand (acquire: the
call), CPU is the process's own. Cases run in alternating order, --runs
rounds, raw and lz4; the medians are printed, with acquire's ratio to the
receiver tool beside its goal (at most 1.2 times raw, 1.5 times lz4).

bench/run.py runs compare() as one of its sections.

  bench/acquire_bench.py                # 100 frames raw and lz4, 3 rounds
  bench/acquire_bench.py --modes lz4 --least
  bench/acquire_bench.py --smoke        # 3 frames, 1 round: checks the harness only
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from common import PYTHON, ROOT, serve, usable_cores

GOALS = {"raw": 1.2, "lz4": 1.5}  # acquire's time / the receiver tool's, at most

ACQUIRE = """
import sys, time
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
os.environ.setdefault("OMP_NUM_THREADS", "1")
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


class Failed(Exception):
    pass


def _timed(argv):
    """Runs argv; (its output, its CPU seconds)."""
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise Failed(f"{argv[:3]} failed with status {os.waitstatus_to_exitcode(status)}:\n{out}")
    return out, usage.ru_utime + usage.ru_stime


def _acquire(svc, frames, lz4):
    out, cpu = _timed([PYTHON, "-c", ACQUIRE, str(ROOT / "python"), str(svc.control),
                       str(frames), "1" if lz4 else "0", str(svc.data)])
    return float(out.split("took ")[1].split()[0]), cpu


def _connected(svc, frames, lz4, argv, ready):
    """A receiver process that connects first; timed from the configuration
    to its exit."""
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
    try:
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
    finally:
        if proc.poll() is None and proc.returncode is None:
            proc.kill()
        proc.stdout.close()
    if os.waitstatus_to_exitcode(status) != 0:
        raise Failed(f"{argv[:3]} failed with status {status}")
    return took, usage.ru_utime + usage.ru_stime


def _cases(frames, least):
    cases = {
        "acquire": lambda svc, lz4: _acquire(svc, frames, lz4),
        "receiver": lambda svc, lz4: _connected(
            svc, frames, lz4,
            [PYTHON, str(ROOT / "tools" / "receiver.py"), "--host", "127.0.0.1", "--port",
             str(svc.data), "--exit-on-close", "--timeout", "60"], "connected to"),
    }
    if least:
        cases["least"] = lambda svc, lz4: _connected(
            svc, frames, lz4, [PYTHON, "-c", LEAST, f"tcp://127.0.0.1:{svc.data}",
                               str(frames), "1" if lz4 else "0"], "connected")
    return cases


def compare(binary, frames=100, runs=3, modes=("raw", "lz4"), least=False, log=None):
    """acquire(frames) against the receiver tool (and the least program) on
    one service, runs rounds per mode in alternating order. Returns
    {"frames", "runs", "cpus", "load_before", "load_after", mode: {case:
    {"seconds", "cpu_ms_per_frame", "all"}, "ratio", "goal"}} with medians;
    ratio is acquire's time over the receiver tool's."""
    cases = _cases(frames, least)
    res = {"frames": frames, "runs": runs, "cpus": usable_cores(),
           "load_before": os.getloadavg()[0]}
    with tempfile.TemporaryDirectory() as work, \
            serve(binary, log or Path(work) / "service.log", {"TUCAMSIM_EXTERNAL_HZ": "0"}) as svc:
        # The process's first arm readies the camera's frame memory: not measured.
        _cases(1, False)["receiver"](svc, False)
        for mode in modes:
            lz4 = mode == "lz4"
            figures = {name: [] for name in cases}
            names = list(cases)
            for run in range(runs):
                for name in (names if run % 2 == 0 else names[::-1]):
                    svc.wait_receivers(0)
                    figures[name].append(cases[name](svc, lz4))
            out = {}
            for name, done in figures.items():
                out[name] = {"seconds": statistics.median(t for t, _ in done),
                             "cpu_ms_per_frame": statistics.median(c for _, c in done) * 1000 / frames,
                             "all": [t for t, _ in done]}
            out["ratio"] = out["acquire"]["seconds"] / out["receiver"]["seconds"]
            out["goal"] = GOALS[mode]
            res[mode] = out
    res["load_after"] = os.getloadavg()[0]
    return res


def table(res):
    modes = [m for m in ("raw", "lz4") if m in res]
    rounds = f"median of {res['runs']} round{'s' if res['runs'] > 1 else ''}"
    lines = [f"acquire({res['frames']}) beside the receiver tool on the same frames of 2048 x 2048, "
             f"{rounds}, {res['cpus']} cores (load average {res['load_before']:.1f} before, "
             f"{res['load_after']:.1f} after)",
             f"{'':8}{'case':10}{'seconds':>9}{'frames/s':>10}{'CPU ms/frame':>14}{'all seconds':>26}"]
    for mode in modes:
        for name, f in res[mode].items():
            if not isinstance(f, dict):
                continue
            lines.append(f"{mode:8}{name:10}{f['seconds']:9.3f}{res['frames'] / f['seconds']:10.1f}"
                         f"{f['cpu_ms_per_frame']:14.1f}  " + " ".join(f"{t:.3f}" for t in f["all"]))
    lines.append("acquire / receiver tool: " + "; ".join(
        f"{mode} {res[mode]['ratio']:.2f}x (goal: at most {res[mode]['goal']:g}x)" for mode in modes))
    return "\n".join(lines)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--frames", type=int, default=100)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--modes", default="raw,lz4", help="raw, lz4 or both (default raw,lz4)")
    p.add_argument("--least", action="store_true", help="also the least program")
    p.add_argument("--smoke", action="store_true", help="3 frames, 1 round: the harness only")
    p.add_argument("--build-dir", default=str(ROOT / "build"))
    args = p.parse_args()
    if args.smoke:
        args.frames, args.runs = 3, 1
    modes = [m for m in ("raw", "lz4") if m in args.modes.split(",")]
    if not modes or set(args.modes.split(",")) - {"raw", "lz4"}:
        p.error("--modes takes raw, lz4 or raw,lz4")
    binary = Path(args.build_dir) / "cmd" / "norvale" / "norvale"
    try:
        print(table(compare(binary, args.frames, args.runs, modes, args.least)))
    except Failed as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
