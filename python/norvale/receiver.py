"""Receives norvale's stream and prints one line per message.

Connects a PULL socket to the data port (the one receiver the service
accepts) or, with --meta, a SUB socket to the meta port (headers only).
Checks the simulated camera's frame index (the first 8 bytes of every image,
a little-endian u64 counted from 0 at each capture start) for gaps, and can
save every frame as a NumPy file (--save) and every acquisition as an HDF5
file (--hdf5, see norvale.hdf5). For the files' detector it asks the
service's control port (--control-port) which camera it drives.

Run it with Debian's Python, which has pyzmq, numpy, bitshuffle and h5py:
    norvale-receiver --port 22004 [--save DIR] [--hdf5 DIR]
    /usr/bin/python3 tools/receiver.py ...      (from the source tree)
    /usr/bin/python3 -m norvale.receiver ...    (with the package on the path)
"""
import argparse
import contextlib
import ctypes
import os
import re
import shutil
import signal
import sys
import tempfile
import time
import urllib.request

import numpy as np
import zmq

from .frames import BadHeader, BadPayload, decode, frame_index, frame_number, image_format, \
    parse_header
from .metrics import parse_metrics

CAMERA_INFO = re.compile(r'^norvale_camera_info\{index="(\d+)",model="((?:[^"\\]|\\.)*)"\}$')


def keep_freed_memory():
    """Lets glibc keep freed memory for reuse instead of giving it back.

    Each frame arrives in a fresh buffer of several MB from the ZeroMQ
    library. By default glibc returns such a buffer to the kernel when it is
    freed, and the next frame's buffer is then faulted in page by page, which
    costs more than writing the frame to a file. Buffers up to 32 MiB (the
    most glibc allows) now come from the heap, which is not trimmed: the
    receiver keeps a few frames' worth of memory. No effect without glibc."""
    try:
        mallopt = ctypes.CDLL(None).mallopt
    except (OSError, AttributeError):
        return
    M_TRIM_THRESHOLD, M_MMAP_THRESHOLD = -1, -3
    mallopt(M_MMAP_THRESHOLD, 32 << 20)
    mallopt(M_TRIM_THRESHOLD, 1 << 30)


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


class Unwritable(Exception):
    """A folder given on the command line that cannot be written."""


def writable_folder(flag, directory):
    """Makes directory if needed and tries a file in it, so that a folder
    that cannot take the files fails at start, not at the first frame."""
    try:
        os.makedirs(directory, exist_ok=True)
        with tempfile.TemporaryFile(dir=directory):
            pass
    except OSError as e:
        raise Unwritable(f"{flag} {directory}: cannot write there: "
                         f"{e.strerror or e}") from None


class StoreFailed(Exception):
    """A frame or file that could not be stored; closed: see hdf5.WriteFailed."""

    def __init__(self, text, closed=True):
        super().__init__(text)
        self.closed = closed


def save_frame(path, pixels, number):
    """np.save, with no partial file left behind (StoreFailed then)."""
    try:
        np.save(path, pixels)
    except OSError as e:
        with contextlib.suppress(OSError):
            os.unlink(path)
        why = os.strerror(e.errno) if e.errno else str(e)  # numpy's short write has none
        with contextlib.suppress(OSError):
            free = shutil.disk_usage(os.path.dirname(path) or ".").free
            if e.errno is None and free < pixels.nbytes:
                why = f"disk full ({free} bytes free)"
        raise StoreFailed(f"could not save frame {number} to {path}: {why}") from None


def opened_camera(host, port, timeout=1.0):
    """The camera the service on host:port drives, from its metrics
    (norvale_camera_info): {"index": int, "model": str}; None where the
    service does not answer or names none."""
    try:
        with urllib.request.urlopen(f"http://{host}:{port}/metrics", timeout=timeout) as reply:
            text = reply.read().decode("utf-8", errors="replace")
        samples = parse_metrics(text)
    except (OSError, ValueError):  # refused, timed out, not HTTP, not metrics
        return None
    for sample in samples:
        if m := CAMERA_INFO.match(sample):
            model = re.sub(r"\\(.)", lambda e: "\n" if e.group(1) == "n" else e.group(1), m.group(2))
            return {"index": int(m.group(1)), "model": model}
    return None


class Hdf5Files:
    """The HDF5 file of the acquisition in progress, when --hdf5 is given.
    add() and finish() raise StoreFailed when the disk fills: that file is
    then given up."""

    def __init__(self, directory, out, camera=lambda: None):
        from . import hdf5  # h5py is only needed here
        self._writer = hdf5
        self.directory = directory
        self.out = out
        self.current = None
        self._camera = camera  # asked at each file until it answers
        self._found = None
        writable_folder("--hdf5", directory)

    def add(self, meta, payload):
        try:
            if self.current is None:
                self._found = self._found or self._camera()
                self.current = self._writer.AcquisitionFile(self.directory, meta, self._found)
            return self.current.add(meta, payload)
        except self._writer.WriteFailed as e:
            self.current = None
            raise StoreFailed(str(e), e.closed) from None

    def finish(self, complete):
        """Closes and names the file; an acquisition cut short keeps its frames."""
        if self.current is None:
            return
        current, self.current = self.current, None
        try:
            path = current.finish(complete)
        except self._writer.WriteFailed as e:
            raise StoreFailed(str(e), e.closed) from None
        how = "" if complete else ", no close message"
        print(f"saved      {path} ({current.frames} frames{how})", file=self.out, flush=True)


def run(args, out=sys.stdout):
    """Receives until the end asked for; the exit status. A frame that
    cannot be stored (full disk) ends it with status 1."""
    if args.meta and args.hdf5:
        print("--hdf5 needs the data port: the meta port carries no frames", file=out, flush=True)
        return 1
    try:
        camera = (lambda: opened_camera(args.host, args.control_port)) if args.control_port else (
            lambda: None)
        files = Hdf5Files(args.hdf5, out, camera) if args.hdf5 else None
        if args.save:
            writable_folder("--save", args.save)
    except Unwritable as e:
        print(f"error      {e}", file=out, flush=True)
        return 1
    try:
        return receive(args, files, out)
    except StoreFailed as e:
        for line in str(e).splitlines():
            print(f"error      {line}", file=out, flush=True)
        if not e.closed:
            # HDF5 holds a file it could not close; it would try again, and
            # may crash, when the interpreter exits.
            os._exit(1)
        return 1


def receive(args, files, out):
    keep_freed_memory()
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

    stats = Stats()
    in_acquisition = False
    received = 0
    try:
        while args.count <= 0 or received < args.count:
            if args.timeout > 0 and not sock.poll(int(args.timeout * 1000)):
                print(f"no message for {args.timeout:g} s, giving up", file=out, flush=True)
                return 1
            # Frames by reference: no copy here (an lz4 payload is copied once,
            # behind the filter's chunk header, on its way to an HDF5 file).
            parts = sock.recv_multipart(copy=False)
            received += 1
            now = time.monotonic()
            payload = parts[1].buffer if len(parts) > 1 else b""
            try:
                meta = parse_header(parts[0].bytes)
                if meta.get("type") == "heartbeat":
                    print(f"heartbeat  time {meta.get('time')}", file=out, flush=True)
                    continue
                number = frame_number(meta)
                fmt = image_format(meta)
            except BadHeader as e:
                print(f"bad        message {received}: {e}", file=out, flush=True)
                continue
            if number == 0:
                print(f"close      acquisition {stats.acquisition} ended after "
                      f"{stats.frames} frames, {stats.gaps} gaps, {stats.lost} frames lost",
                      file=out, flush=True)
                in_acquisition = False
                if files:
                    files.finish(complete=True)
                if args.exit_on_close:
                    return 0 if stats.lost == 0 else 2
                continue

            if not in_acquisition or number == 1:
                if files:
                    files.finish(complete=False)  # its close message never came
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
            if fmt is not None and len(payload):
                height, width, dtype, _ = fmt
                try:
                    if files:
                        index = files.add(meta, payload)
                    else:
                        index = frame_index(meta, payload)
                    if args.save:
                        path = os.path.join(args.save,
                                            f"acq{stats.acquisition:03d}_frame{number:06d}.npy")
                        save_frame(path, decode(meta, payload), number)
                except BadPayload as e:
                    line += f"  BAD PAYLOAD: {e}"
                    index = None
                if index is not None:
                    ratio = height * width * dtype.itemsize / len(payload)
                    line += f"  ratio {ratio:5.2f}  index {index:6d}"
                    if index != stats.expected_index:
                        stats.gaps += 1
                        missing = index - stats.expected_index
                        stats.lost += max(missing, 0)
                        line += f"  GAP: expected index {stats.expected_index}"
                    stats.expected_index = index + 1
            line += f"  {fps:7.1f} fps"
            print(line, file=out, flush=True)
    except KeyboardInterrupt:
        pass
    finally:
        sock.close()
        ctx.term()
        if files:
            files.finish(complete=False)
    return 0


def _interrupt(signum, frame):
    raise KeyboardInterrupt  # SIGTERM ends the receiver like Ctrl-C: files are finished


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--host", default="localhost", help="service host (default localhost)")
    p.add_argument("--port", type=int, default=0,
                   help="data port (default 22004), or meta port with --meta (default 22005)")
    p.add_argument("--meta", action="store_true",
                   help="listen to the meta socket (headers only) instead of the data socket")
    p.add_argument("--save", metavar="DIR", help="save every frame as DIR/acqNNN_frameNNNNNN.npy")
    p.add_argument("--hdf5", metavar="DIR",
                   help="write every acquisition to DIR/acquisition_NNNN.h5 (NeXus/HDF5)")
    p.add_argument("--control-port", type=int, default=22003,
                   help="the service's control port, asked for its camera's model and index "
                        "for the HDF5 files (default 22003; 0: do not ask)")
    p.add_argument("--count", type=int, default=0, help="stop after this many messages")
    p.add_argument("--exit-on-close", action="store_true",
                   help="stop after the first close message (status 2 when frames were lost)")
    p.add_argument("--timeout", type=float, default=0,
                   help="give up after this many quiet seconds (default: wait for ever)")
    signal.signal(signal.SIGTERM, _interrupt)
    return run(p.parse_args(argv))


if __name__ == "__main__":
    sys.exit(main())
