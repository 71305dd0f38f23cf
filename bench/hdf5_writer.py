#!/usr/bin/python3
"""HDF5 writer benchmark: `tools/receiver.py --hdf5` beside the least program.

Takes a run of bitshuffle-LZ4 (or raw) frames from `norvale serve` on the
simulated camera into memory, then pushes the same messages as fast as
ZeroMQ takes them to
  1. the receiver tool writing an HDF5 file (direct chunk writes), and
  2. the least program: a PULL socket appending each payload to one file,
each in its own process with Debian's Python, and prints frames/s of both and
their ratio, and the CPU each spends per frame. The rate counts from the first message pushed to the moment the
program reports its file finished.

  bench/hdf5_writer.py                # 200 lz4 frames (about 750 MB in memory)
  bench/hdf5_writer.py --mode raw     # raw frames
  bench/hdf5_writer.py --smoke        # 3 frames: checks the harness only
"""
import argparse
import json
import os
import shutil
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
PYTHON = "/usr/bin/python3"
DEADLINE = 60.0

# The least program that stores the frames: payloads appended to one file.
LEAST = r"""
import sys, json, zmq
ctx = zmq.Context(); s = ctx.socket(zmq.PULL); s.connect(sys.argv[1])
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


def free_ports(n):
    socks = [socket.socket() for _ in range(n)]
    try:
        for s in socks:
            s.bind(("127.0.0.1", 0))
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def http(port, method, path, body=None):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method,
                                 data=body.encode() if body else None)
    with urllib.request.urlopen(req, timeout=DEADLINE) as r:
        return r.status, r.read().decode()


def take_frames(binary, frames, lz4):
    """frames frame messages and the close message from the service."""
    control, data, meta = free_ports(3)
    env = {k: v for k, v in os.environ.items() if not k.startswith("TUCAMSIM_")}
    env["TUCAMSIM_EXTERNAL_HZ"] = "0"
    svc = subprocess.Popen([binary, "serve", "--control-port", str(control), "--data-port",
                            str(data), "--meta-port", str(meta)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env)
    ctx = zmq.Context()
    try:
        for line in svc.stderr:  # the control port listens right after this line
            if "serving control port" in line:
                break
        else:
            raise SystemExit("norvale serve ended before serving")
        pull = ctx.socket(zmq.PULL)
        pull.connect(f"tcp://127.0.0.1:{data}")
        for line in svc.stderr:
            if line.rstrip().endswith("receiver connected"):
                break
        config = {"streamer_config": {"frame_count": frames, "lz4_compression": lz4},
                  "detector_config": [{"feature": "TriggerMode", "value": "ExternalTrigger"},
                                      {"feature": "ExposureTime", "value": 0}]}
        http(control, "POST", "/configuration", json.dumps(config))
        deadline = time.monotonic() + DEADLINE
        while True:  # the receiver is counted a moment after its log line
            try:
                http(control, "POST", "/arm")
                break
            except urllib.error.HTTPError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.01)
        messages = []
        while True:
            if not pull.poll(int(DEADLINE * 1000)):
                raise SystemExit("no frame from the service")
            header, payload = pull.recv_multipart()
            messages.append((header, payload))
            if json.loads(header)["frame_number"] == 0:
                return messages
    finally:
        svc.kill()
        svc.wait()
        ctx.destroy(linger=0)


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime + stime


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
    messages = take_frames(binary, frames, args.mode == "lz4")
    payload = sum(len(p) for _, p in messages) / frames
    work = Path(tempfile.mkdtemp(prefix="hdf5-bench-", dir=args.dir))
    try:
        writer, wcpu, wline = push_to([PYTHON, str(ROOT / "tools" / "receiver.py"), "--host",
                                 "127.0.0.1", "--port", "{port}", "--hdf5", str(work / "h5"),
                                 "--exit-on-close"], messages)
        least, lcpu, lline = push_to([PYTHON, "-c", LEAST, "{endpoint}", str(work / "least.bin")],
                               messages)
    finally:
        shutil.rmtree(work)
    print(f"HDF5 writer: {frames} {args.mode} frames of {payload / 1e6:.2f} MB payload, "
          f"{os.cpu_count()} cores")
    print(f"{'':20}{'receiver --hdf5':>16}{'least program':>16}{'ratio':>8}")
    print(f"{'frames/s':20}{writer:16.1f}{least:16.1f}{writer / least:7.2f}x")
    print(f"{'MB/s (payload)':20}{writer * payload / 1e6:16.1f}{least * payload / 1e6:16.1f}")
    print(f"{'CPU ms/frame':20}{wcpu:16.2f}{lcpu:16.2f}{wcpu / lcpu:7.2f}x")
    print(f"writer: {wline}\nleast:  {lline}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
