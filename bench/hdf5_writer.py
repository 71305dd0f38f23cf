#!/usr/bin/python3
"""HDF5 writer benchmark: `tools/receiver.py --hdf5` beside the least program.

Takes a run of bitshuffle-LZ4 (or raw) frames from `norvale serve` on the
simulated camera into memory, then pushes the same messages as fast as
ZeroMQ takes them to
  1. the receiver tool writing an HDF5 file (direct chunk writes), and
  2. the least program: a PULL socket appending each payload to one file,
each in its own process with Debian's Python, and prints frames/s of both and
their ratio, and the CPU each spends per frame. The rate counts from the
first message pushed to the moment the program reports its file finished.
A warm-up pass runs first, and each case's file is deleted before the
next case runs.

  bench/hdf5_writer.py                # 200 lz4 frames (about 750 MB in memory)
  bench/hdf5_writer.py --mode raw     # raw frames
  bench/hdf5_writer.py --smoke        # 3 frames: checks the harness only
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import zmq

from common import PYTHON, ROOT, cpu_seconds, serve, until_close

# The least program that stores the frames: payloads appended to one file,
# with the receiver's allocator setting (freed frame buffers kept for reuse).
LEAST = r"""
import ctypes, sys, json, zmq
ctx = zmq.Context(); s = ctx.socket(zmq.PULL); s.connect(sys.argv[1])
ctypes.CDLL(None).mallopt(-3, 32 << 20); ctypes.CDLL(None).mallopt(-1, 1 << 30)
print("connected", flush=True)
frames = 0
with open(sys.argv[2], "wb") as out:
    while True:
        header, payload = s.recv_multipart(copy=False)
        if json.loads(header.bytes).get("frame_number") == 0:
            break
        out.write(payload.buffer)
        frames += 1
print(f"saved {frames} frames", flush=True)
"""


def take_frames(binary, frames, lz4, work):
    """frames frame messages and the close message from the service."""
    ctx = zmq.Context()
    try:
        with serve(binary, work / "service.log", {"TUCAMSIM_EXTERNAL_HZ": "0"}) as svc:
            pull = ctx.socket(zmq.PULL)
            svc.connect(pull)
            svc.acquire(frames, lz4, {"TriggerMode": "ExternalTrigger", "ExposureTime": 0})
            return list(until_close(pull))
    finally:
        ctx.destroy(linger=0)


def push_to(argv, messages):
    """Runs a storing program on a fresh PUSH socket; returns (frames/s, CPU
    ms/frame, its last line)."""
    ctx = zmq.Context()
    push = ctx.socket(zmq.PUSH)
    port = push.bind_to_random_port("tcp://127.0.0.1")
    proc = subprocess.Popen([a.replace("{endpoint}", f"tcp://127.0.0.1:{port}")
                             .replace("{port}", str(port)) for a in argv],
                            stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().startswith("connected")
        cpu = cpu_seconds(proc.pid)
        start = time.monotonic()
        for header, payload in messages:
            push.send_multipart([header, payload], copy=False)
        for line in proc.stdout:
            if line.startswith("saved"):
                elapsed = time.monotonic() - start
                frames = len(messages) - 1
                cpu = cpu_seconds(proc.pid) - cpu
                return frames / elapsed, cpu * 1000 / frames, line.strip()
        raise SystemExit(f"{argv} ended without saving")
    finally:
        proc.kill()
        proc.wait()
        ctx.destroy(linger=0)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--frames", type=int, default=200, help="frames per case (default 200)")
    ap.add_argument("--mode", choices=["lz4", "raw"], default="lz4")
    ap.add_argument("--build-dir", type=Path, default=ROOT / "build")
    ap.add_argument("--dir", type=Path, help="where the files go (default: a temporary directory)")
    ap.add_argument("--smoke", action="store_true", help="3 frames: checks the harness only")
    args = ap.parse_args()
    frames = 3 if args.smoke else args.frames
    binary = str(args.build_dir / "cmd" / "norvale" / "norvale")
    work = Path(tempfile.mkdtemp(prefix="hdf5-bench-", dir=args.dir))
    try:
        messages = take_frames(binary, frames, args.mode == "lz4", work)
        payload = sum(len(p) for _, p in messages) / frames
        # Whichever case ran first was about 40% slower than when it ran
        # second: a warm-up pass, its frames thrown away, goes first.
        push_to([PYTHON, "-c", LEAST, "{endpoint}", os.devnull], messages)
        writer, wcpu, wline = push_to([PYTHON, str(ROOT / "tools" / "receiver.py"), "--host",
                                       "127.0.0.1", "--port", "{port}", "--hdf5", str(work / "h5"),
                                       "--exit-on-close"], messages)
        # Deleted before the next case, whose writes would otherwise wait for
        # this file's pages to reach the disk.
        shutil.rmtree(work / "h5")
        least, lcpu, lline = push_to([PYTHON, "-c", LEAST, "{endpoint}", str(work / "least.bin")],
                                     messages)
    finally:
        shutil.rmtree(work)
    print(f"HDF5 writer: {frames} {args.mode} frames of {payload / 1e6:.2f} MB payload, "
          f"{os.cpu_count()} cores")
    print(f"{'':20}{'receiver --hdf5':>16}{'least program':>16}{'ratio':>8}")
    print(f"{'frames/s':20}{writer:16.1f}{least:16.1f}{writer / least:7.2f}x")
    print(f"{'MB/s (payload)':20}{writer * payload / 1e6:16.1f}{least * payload / 1e6:16.1f}")
    # A smoke run's few frames may cost the least program less than a clock tick.
    cpu_ratio = f"{wcpu / lcpu:7.2f}x" if lcpu > 0 else f"{'-':>8}"
    print(f"{'CPU ms/frame':20}{wcpu:16.2f}{lcpu:16.2f}{cpu_ratio}")
    print(f"writer: {wline}\nleast:  {lline}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
