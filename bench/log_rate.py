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
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
from pathlib import Path

import zmq

ROOT = Path(__file__).resolve().parent.parent
DEADLINE = 60.0


def free_ports(n):
    socks = [socket.socket() for _ in range(n)]
    try:
        for s in socks:
            s.bind(("127.0.0.1", 0))
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def post(port, path, body=None):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method="POST",
                                 data=body.encode() if body else None)
    with urllib.request.urlopen(req, timeout=DEADLINE) as r:
        return r.read()


def log_size(path):
    data = path.read_bytes()
    return data.count(b"\n"), len(data)


def wait_for(path, text):
    deadline = time.monotonic() + DEADLINE
    pause = 0.005
    while text not in path.read_bytes():
        if time.monotonic() > deadline:
            raise SystemExit(f"no {text!r} in the service's log")
        time.sleep(pause)  # the log is a file: nothing to block on
        pause = min(pause * 2, 0.1)


def one_case(binary, frames, hz, lz4, quiet, work):
    control, data, meta = free_ports(3)
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("TUCAMSIM_", "NORVALE_"))}
    env["TUCAMSIM_EXTERNAL_HZ"] = str(hz)
    if quiet:
        env["NORVALE_QUIET_FRAMES"] = "1"
    log = work / f"log-{lz4}-{quiet}.txt"
    ctx = zmq.Context()
    with open(log, "wb") as err:
        svc = subprocess.Popen([binary, "serve", "--control-port", str(control), "--data-port",
                                str(data), "--meta-port", str(meta)],
                               stdout=subprocess.DEVNULL, stderr=err, env=env)
    try:
        wait_for(log, b"serving control port")
        pull = ctx.socket(zmq.PULL)
        pull.connect(f"tcp://127.0.0.1:{data}")
        wait_for(log, b"receiver connected")
        config = {"streamer_config": {"frame_count": frames, "lz4_compression": lz4},
                  "detector_config": [{"feature": "TriggerMode", "value": "ExternalTrigger"}]}
        post(control, "/configuration", json.dumps(config))
        deadline = time.monotonic() + DEADLINE
        while True:  # the receiver is counted a moment after its log line
            try:
                post(control, "/arm")
                break
            except urllib.error.HTTPError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.01)
        lines0, bytes0 = log_size(log)
        start = time.monotonic()
        received = 0
        while True:
            if not pull.poll(int(DEADLINE * 1000)):
                raise SystemExit("no frame from the service")
            header, _ = pull.recv_multipart()
            if json.loads(header)["frame_number"] == 0:
                break
            received += 1
        seconds = time.monotonic() - start
        wait_for(log, b"-> IDLE")
        lines, size = log_size(log)
        return received, seconds, lines - lines0, size - bytes0
    finally:
        svc.kill()
        svc.wait()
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
