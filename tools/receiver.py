#!/usr/bin/python3
"""Receives norvale's stream and prints one line per message.

Connects a PULL socket to the data port (the one receiver the service
accepts) or, with --meta, a SUB socket to the meta port (headers only).
Decodes bitshuffle-LZ4 payloads, checks the simulated camera's frame index
(the first 8 bytes of every raw frame, a little-endian u64 counted from 0 at
each capture start) for gaps, and can save every frame as a NumPy file.

Run it with Debian's Python, which has pyzmq, numpy and bitshuffle:
    /usr/bin/python3 tools/receiver.py --port 22004 [--save DIR]
"""
import argparse
import json
import os
import sys
import time

import numpy as np
import zmq

try:
    import bitshuffle
except ImportError:  # only needed for compressed payloads
    bitshuffle = None


def decode(meta, payload):
    """The frame as a 2-D uint16 array, or None when the payload is not a frame."""
    image = meta.get("image_meta") or {}
    if not payload or not image:
        return None
    shape = (int(image.get("height", 2048)), int(image.get("width", 2048)))
    dtype = np.dtype(image.get("dtype", "uint16")).newbyteorder("<")
    if image.get("lz4_compression"):
        if bitshuffle is None:
            raise RuntimeError("compressed payload, but the bitshuffle module is missing")
        raw = np.frombuffer(payload, dtype=np.uint8)
        return bitshuffle.decompress_lz4(raw, shape, dtype, 0)
    return np.frombuffer(payload, dtype=dtype).reshape(shape)


def frame_index(frame):
    """The simulator's running frame index from the first 8 bytes."""
    return int.from_bytes(frame.tobytes()[:8], "little")


class Stats:
    def __init__(self):
        self.acquisition = 0
        self.frames = 0
        self.gaps = 0
        self.lost = 0
        self.expected_index = 0
        self.last_time = None
        self.first_time = None

    def start_acquisition(self):
        self.acquisition += 1
        self.frames = 0
        self.expected_index = 0
        self.first_time = None
        self.last_time = None


def run(args, out=sys.stdout):
    ctx = zmq.Context()
    if args.meta:
        sock = ctx.socket(zmq.SUB)
        sock.setsockopt(zmq.SUBSCRIBE, b"")
        port = args.port or 22005
    else:
        sock = ctx.socket(zmq.PULL)
        port = args.port or 22004
    sock.setsockopt(zmq.LINGER, 0)
    sock.connect(f"tcp://{args.host}:{port}")
    print(f"connected to tcp://{args.host}:{port} ({'meta' if args.meta else 'data'})",
          file=out, flush=True)
    if args.save:
        os.makedirs(args.save, exist_ok=True)

    stats = Stats()
    in_acquisition = False
    received = 0
    try:
        while args.count <= 0 or received < args.count:
            if args.timeout > 0 and not sock.poll(int(args.timeout * 1000)):
                print(f"no message for {args.timeout:g} s, giving up", file=out, flush=True)
                return 1
            parts = sock.recv_multipart()
            received += 1
            now = time.monotonic()
            header = parts[0]
            payload = parts[1] if len(parts) > 1 else b""
            meta = json.loads(header)

            if meta.get("type") == "heartbeat":
                print(f"heartbeat  time {meta.get('time')}", file=out, flush=True)
                continue
            number = meta.get("frame_number", 0)
            if number == 0:
                print(f"close      acquisition {stats.acquisition} ended after "
                      f"{stats.frames} frames, {stats.gaps} gaps, {stats.lost} frames lost",
                      file=out, flush=True)
                in_acquisition = False
                if args.exit_on_close:
                    return 0 if stats.lost == 0 else 2
                continue

            if not in_acquisition or number == 1:
                stats.start_acquisition()
                in_acquisition = True
            stats.frames += 1
            fps = 0.0
            if stats.last_time is not None and now > stats.first_time:
                fps = (stats.frames - 1) / (now - stats.first_time)
            if stats.first_time is None:
                stats.first_time = now
            stats.last_time = now

            line = f"frame {number:6d}  {len(payload):9d} bytes"
            frame = decode(meta, payload)
            if frame is not None:
                ratio = frame.nbytes / len(payload) if payload else 0.0
                index = frame_index(frame)
                line += f"  ratio {ratio:5.2f}  index {index:6d}"
                if index != stats.expected_index:
                    stats.gaps += 1
                    missing = index - stats.expected_index
                    stats.lost += max(missing, 0)
                    line += f"  GAP: expected index {stats.expected_index}"
                stats.expected_index = index + 1
                if args.save:
                    path = os.path.join(args.save,
                                        f"acq{stats.acquisition:03d}_frame{number:06d}.npy")
                    np.save(path, frame)
            line += f"  {fps:7.1f} fps"
            print(line, file=out, flush=True)
    except KeyboardInterrupt:
        pass
    finally:
        sock.close()
        ctx.term()
    return 0


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--host", default="localhost", help="service host (default localhost)")
    p.add_argument("--port", type=int, default=0,
                   help="data port (default 22004), or meta port with --meta (default 22005)")
    p.add_argument("--meta", action="store_true",
                   help="listen to the meta socket (headers only) instead of the data socket")
    p.add_argument("--save", metavar="DIR", help="save every frame as DIR/acqNNN_frameNNNNNN.npy")
    p.add_argument("--count", type=int, default=0, help="stop after this many messages")
    p.add_argument("--exit-on-close", action="store_true",
                   help="stop after the first close message (status 2 when frames were lost)")
    p.add_argument("--timeout", type=float, default=0,
                   help="give up after this many quiet seconds (default: wait for ever)")
    return run(p.parse_args(argv))


if __name__ == "__main__":
    sys.exit(main())
