#!/usr/bin/python3
"""Log volume of `norvale serve` at a camera's frame rate.

Runs the built service on the simulated camera in ExternalTrigger mode at
--hz frames/s (TUCAMSIM_EXTERNAL_HZ), with a PULL receiver taking every frame,
for raw and bitshuffle-LZ4 payloads, with and without NORVALE_QUIET_FRAMES=1,
and prints the log lines and bytes the service wrote per frame, per second
and per day at that rate: what journald receives under systemd.

  bench/log_rate.py                  # 500 frames per case at 100 frames/s
  bench/log_rate.py --smoke          # 5 frames per case
"""
import argparse
import sys
import tempfile
import time
from pathlib import Path

import zmq

from common import ROOT, serve, until_close


def log_size(path):
    data = path.read_bytes()
    return data.count(b"\n"), len(data)


def one_case(binary, frames, hz, lz4, quiet, work):
    env = {"TUCAMSIM_EXTERNAL_HZ": str(hz)}
    if quiet:
        env["NORVALE_QUIET_FRAMES"] = "1"
    ctx = zmq.Context()
    try:
        with serve(binary, work / f"log-{lz4}-{quiet}.txt", env) as svc:
            pull = ctx.socket(zmq.PULL)
            svc.connect(pull)
            svc.acquire(frames, lz4, {"TriggerMode": "ExternalTrigger"})
            lines0, bytes0 = log_size(svc.log)
            start = time.monotonic()
            received = sum(1 for _ in until_close(pull)) - 1  # not the close message
            seconds = time.monotonic() - start
            svc.wait_log(r"-> IDLE")
            lines, size = log_size(svc.log)
            return received, seconds, lines - lines0, size - bytes0
    finally:
        ctx.destroy(linger=0)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--frames", type=int, default=500, help="frames per case (default 500)")
    ap.add_argument("--hz", type=float, default=100, help="camera frame rate (default 100)")
    ap.add_argument("--build-dir", type=Path, default=ROOT / "build")
    ap.add_argument("--smoke", action="store_true", help="5 frames per case: checks the harness only")
    args = ap.parse_args()
    frames = 5 if args.smoke else args.frames
    binary = str(args.build_dir / "cmd" / "norvale" / "norvale")
    print(f"norvale log volume: {frames} frames per case, ExternalTrigger at {args.hz:g} frames/s")
    print(f"{'case':28}{'frames/s':>9}{'lines/frame':>12}{'bytes/frame':>12}"
          f"{'lines/s':>9}{'KB/s':>8}{'GB/day':>8}")
    with tempfile.TemporaryDirectory(prefix="log-rate-") as work:
        for quiet in (False, True):
            for lz4 in (False, True):
                n, secs, lines, size = one_case(binary, frames, args.hz, lz4, quiet, Path(work))
                rate = n / secs
                name = ("lz4" if lz4 else "raw") + (", NORVALE_QUIET_FRAMES=1" if quiet else "")
                print(f"{name:28}{rate:9.1f}{lines / n:12.2f}{size / n:12.0f}"
                      f"{lines / n * args.hz:9.0f}{size / n * args.hz / 1e3:8.1f}"
                      f"{size / n * args.hz * 86400 / 1e9:8.2f}")
    print("per second and per day: at the camera rate given, from the figures per frame")
    return 0


if __name__ == "__main__":
    sys.exit(main())
