"""The service's frame stream as Python objects.

Stream connects a PULL socket to the data port (the one receiver the service
accepts) or, with Stream.meta, a SUB socket to the meta port (headers only,
any number of listeners). Iterating over it yields one Frame per frame
message of an acquisition and ends at the acquisition's close message;
heartbeats are skipped. stack() reads one acquisition into one array.
Not thread-safe: one thread iterates; the stream's decoding threads are its
own and only ever write into arrays the stream hands out.

Each payload arrives by reference (no copy out of ZeroMQ's message): a raw
frame is a view of it, a compressed one is decompressed into the array it
is handed out in, on a few threads at once while the next messages are read.
"""
import collections
import ctypes
import os
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Optional

import numpy as np
import zmq

from .errors import NorvaleError
from .frames import (BadHeader, BadPayload, check_payload, decode_checked, frame_number,
                     image_format, parse_header)


def _cores():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


# Threads that decompress frames at once, by default. One decompresses a
# 2048 x 2048 frame of the simulated camera in about 5.5 ms, and the service
# sends up to about 700 such frames a second: eight keep up with it where the
# cores are free, and beyond that a frame's decoding waits for memory more
# than for a thread.
DECODE_THREADS = max(1, min(8, _cores()))
# Raw frames copied into a stack at once: a copy waits for memory, not for a
# core; four are as fast as eight here and spend less.
RAW_COPIES = 4

_malloc_lock = threading.Lock()
_malloc_set = False


def _reuse_frame_memory():
    """Lets glibc reuse a freed frame's memory for the next frame.

    ZeroMQ receives each message into a fresh buffer of a few MiB. glibc at
    first maps such a buffer afresh from the kernel and later gives freed
    heap tops back above twice the largest block it has unmapped, so that
    frame after frame lands in memory never touched before: its first touch
    cost a third of acquire()'s time here. The settings below are the most
    that glibc's own adjustment reaches (blocks up to 32 MiB from the heap,
    64 MiB of free heap top kept), set at once. Once a process, only where
    the environment sets none of glibc's own (no effect without glibc)."""
    global _malloc_set
    with _malloc_lock:
        if _malloc_set:
            return
        _malloc_set = True
        if any(k in os.environ for k in ("MALLOC_MMAP_THRESHOLD_", "MALLOC_TRIM_THRESHOLD_",
                                         "GLIBC_TUNABLES")):
            return
        try:
            mallopt = ctypes.CDLL(None).mallopt
        except (OSError, AttributeError):
            return
        M_TRIM_THRESHOLD, M_MMAP_THRESHOLD = -1, -3
        mallopt(M_MMAP_THRESHOLD, 32 << 20)
        mallopt(M_TRIM_THRESHOLD, 64 << 20)


@dataclass
class Frame:
    """One frame message.

    number: the frame number, from 1. header: the JSON header as a dict.
    image: (height, width) pixels, decoded when compressed; a read-only view
    of the message for a raw payload (copy() it to change it); None on the
    meta port. camera_index: the camera's running frame index from the
    image's first 8 bytes, None where the image does not carry it.
    payload: the bytes as they arrived (a memoryview), for writing them
    unchanged (norvale.hdf5)."""
    number: int
    header: dict
    image: Optional[np.ndarray]
    camera_index: Optional[int]
    payload: memoryview


@dataclass
class Summary:
    """What one acquisition brought. gaps: steps in the frame numbers other
    than 1. camera_frames_lost: frames missing from the camera's index
    (None where the images do not carry it). closed: its close message came."""
    frames: int = 0
    gaps: int = 0
    camera_frames_lost: Optional[int] = None
    closed: bool = False


class _Message:
    """A frame or close message as read, before it is handed out. error: the
    fault to raise when its turn comes (a header that cannot be read).
    job: its decoding, where a thread of the stream's does it."""
    __slots__ = ("number", "header", "payload", "format", "error", "job", "image")

    def __init__(self, number=0, header=None, payload=None, fmt=None, error=None):
        self.number, self.header, self.payload, self.format = number, header, payload, fmt
        self.error = error
        self.job = None
        self.image = None


class Stream:
    """The data port at url; a wait for a frame gives up after timeout
    seconds (None: waits for ever) with NorvaleError, whether heartbeats
    came meanwhile or not.

    camera_index: the images carry the camera's frame index in their first 8
    bytes, as the simulated camera's do; False for a camera whose do not.
    threads: how many frames are decompressed at once (default: up to 8,
    no more than the cores).
    summary: the acquisition being read or read last.

        with Stream("tcp://127.0.0.1:22004") as stream:
            for frame in stream:          # one acquisition
                use(frame.image)
            print(stream.summary)
    """

    def __init__(self, url="tcp://127.0.0.1:22004", timeout=30.0, *, camera_index=True,
                 threads=None, _meta=False):
        self.url = url
        self.timeout = timeout
        self._meta = _meta
        self._camera_index = camera_index and not _meta
        self._threads = DECODE_THREADS if threads is None else int(threads)
        if self._threads < 1:
            raise ValueError(f"threads must be at least 1, not {threads!r}")
        self._pool = None
        self._in_flight = self._threads + 1  # frames being decoded into a stack at once
        self._pending = collections.deque()  # read, not yet handed out
        _reuse_frame_memory()
        self.summary = self._new_summary()
        self._ctx = zmq.Context()
        try:
            self._sock = self._ctx.socket(zmq.SUB if _meta else zmq.PULL)
            self._sock.setsockopt(zmq.LINGER, 0)
            if _meta:
                self._sock.setsockopt(zmq.SUBSCRIBE, b"")
                self._connect_subscriber()
            else:
                self._sock.connect(url)
        except zmq.ZMQError as e:
            self.close()
            raise NorvaleError(f"cannot connect to {url}: {e}") from None
        except NorvaleError:
            self.close()
            raise

    def _connect_subscriber(self):
        """Connects and waits for the connection: the meta port drops what
        it publishes before a listener's connection is up."""
        monitor = self._sock.get_monitor_socket(zmq.EVENT_HANDSHAKE_SUCCEEDED)
        try:
            self._sock.connect(self.url)
            wait = -1 if self.timeout is None else int(self.timeout * 1000)
            if not monitor.poll(wait):
                raise NorvaleError(f"no connection to {self.url} within {self.timeout:g} s")
        finally:
            self._sock.disable_monitor()
            monitor.close(linger=0)

    @classmethod
    def meta(cls, url="tcp://127.0.0.1:22005", timeout=30.0):
        """The meta port at url: every header, frames with image None.
        Returns once connected (NorvaleError after timeout seconds)."""
        return cls(url, timeout, _meta=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        """Disconnects; the service counts the receiver gone."""
        if self._pool is not None:
            self._pool.shutdown(wait=True)  # no thread writes into an array after this
            self._pool = None
        self._pending.clear()
        self._ctx.destroy(linger=0)

    # --- one acquisition, frame by frame ---
    def __iter__(self):
        """One acquisition: its frames, up to its close message."""
        self.summary = self._new_summary()
        tally = _Tally(self)
        while True:
            message = self._next()
            if message.number == 0:
                self.summary.closed = True
                return
            frame = self._frame(message)
            tally.count(frame.number)
            tally.index(frame.camera_index)
            yield frame

    def _next(self):
        """The next message to hand out. While compressed frames come, those
        that have already arrived behind it are read too, and their
        decompression started, up to one a thread."""
        if not self._pending:
            self._pending.append(self._start(self._receive()))
        while len(self._pending) <= self._threads and self._pending[-1].job is not None:
            message = self._receive(wait=False)
            if message is None:
                break
            self._pending.append(self._start(message))
        return self._pending.popleft()

    def _start(self, message):
        """Checks a frame's payload and starts decompressing a compressed one
        into an array of its own."""
        if self._check(message) and message.format.lz4:
            fmt = message.format
            message.image = np.empty((fmt.height, fmt.width), fmt.dtype)
            message.job = self._submit(fmt, message.payload, message.image)
        return message

    def _check(self, message):
        """Whether a frame's payload can hold its frame; where it cannot, the
        fault is kept for the frame's turn. Here, not on a decoding thread,
        so that a fault is known before the next message is waited for."""
        if message.error is not None or message.format is None or self._meta:
            return False
        try:
            if not len(message.payload):
                raise BadPayload("empty payload")
            check_payload(message.format, message.payload)
        except BadPayload as e:
            message.error = BadPayload(f"frame {message.number}: {e}")
            return False
        return True

    def _frame(self, message):
        if message.error is not None:
            raise message.error
        if self._meta:
            return Frame(message.number, message.header, None, None, message.payload)
        if message.job is not None:
            self._await(message)
        elif message.image is None:  # raw: a view, the message's bytes are the frame's
            fmt = message.format
            message.image = np.frombuffer(message.payload, fmt.dtype).reshape(
                fmt.height, fmt.width)
        return Frame(message.number, message.header, message.image,
                     self._index_of(message.image), message.payload)

    @staticmethod
    def _await(message):
        """Waits for a message's decoding; its fault, if any, raised with
        the frame's number."""
        job, message.job = message.job, None
        try:
            job.result()
        except BadPayload as e:
            raise BadPayload(f"frame {message.number}: {e}") from None

    def _index_of(self, image):
        if not self._camera_index:
            return None
        return int.from_bytes(image.reshape(-1).view(np.uint8)[:8].tobytes(), "little")

    # --- one acquisition into one array ---
    def stack(self, frames, out=None):
        """One acquisition of frames frames as one (frames, height, width)
        array of the frames' type, allocated once at the first frame (or
        out, an array of that shape and type), each frame decoded straight
        into its place, several at once. Returns it after the close message;
        NorvaleError when the acquisition brings another number of frames,
        gaps in their numbers, or frames of different shapes."""
        if not isinstance(frames, (int, np.integer)) or isinstance(frames, bool) or frames < 1:
            raise ValueError(f"frames must be a whole number of at least 1, not {frames!r}")
        array = self._stack(frames, out)
        self.check_whole(frames)
        return array

    def check_whole(self, frames):
        """NorvaleError unless the summary shows frames frames without gaps."""
        got = self.summary.frames
        if got != frames or self.summary.gaps:
            raise NorvaleError(f"the acquisition ended after {got} of {frames} frames "
                               f"({self.summary.gaps} gaps in the frame numbers)")

    def _stack(self, frames, out=None):
        """stack() without the check of the count: the array as far as it
        was filled (None when no frame came); summary tells."""
        if self._meta:
            raise NorvaleError("the meta port carries no frames")
        self.summary = self._new_summary()
        tally = _Tally(self)
        stack, first = out, None
        writing = collections.deque()  # messages being decoded, in the order they came
        try:
            while True:
                message = self._pending.popleft() if self._pending else self._receive()
                if message.number == 0:
                    self.summary.closed = True
                    break
                if message.error is not None:
                    raise message.error
                if message.number == 1 and tally.last is not None:
                    self._retire(writing, tally, 0)  # a new acquisition: its slots anew
                tally.count(message.number)
                fmt = message.format
                if first is None:
                    first = fmt
                    stack = self._allocate(frames, fmt, out)
                elif fmt != first:
                    raise BadPayload(f"frame {message.number}: {_describe(fmt)}, unlike the "
                                     f"acquisition's first frame ({_describe(first)})")
                if not 1 <= message.number <= frames:
                    continue  # counted: the count then differs
                slot = stack[message.number - 1]
                if message.image is not None:  # read ahead by a for loop
                    slot[...] = self._frame(message).image
                else:
                    if not self._check(message):
                        raise message.error
                    message.job = self._submit(fmt, message.payload, slot)
                message.image = slot
                writing.append(message)
                self._retire(writing, tally, self._in_flight if fmt.lz4
                             else min(self._in_flight, RAW_COPIES))
            self._retire(writing, tally, 0)
        finally:
            for message in writing:  # no thread writes into the array after this
                if message.job is not None:
                    message.job.exception()
        return stack

    def _allocate(self, frames, fmt, out):
        shape = (frames, fmt.height, fmt.width)
        if out is not None:
            if out.shape != shape or out.dtype != fmt.dtype or not out.flags.c_contiguous \
                    or not out.flags.writeable:
                raise NorvaleError(f"out is a {out.shape} {out.dtype} array, the frames need "
                                   f"a writable C-contiguous {shape} {fmt.dtype.name} one")
            return out
        try:
            return np.empty(shape, fmt.dtype)
        except (MemoryError, ValueError):
            raise NorvaleError(f"no memory for {frames} frames of {_describe(fmt)} "
                               f"({frames * fmt.nbytes / 2**20:.0f} MiB)") from None

    def _retire(self, writing, tally, keep):
        """Waits for the oldest frames' decoding until at most keep are left,
        and counts the camera frames they show lost."""
        while len(writing) > keep:
            message = writing[0]
            if message.job is not None:
                self._await(message)
            writing.popleft()
            tally.index(self._index_of(message.image))

    # --- messages ---
    def _submit(self, fmt, payload, out):
        if self._pool is None:
            self._pool = ThreadPoolExecutor(self._threads, thread_name_prefix="norvale-decode")
        return self._pool.submit(decode_checked, fmt, payload, out)

    def _new_summary(self):
        return Summary(camera_frames_lost=0 if self._camera_index else None)

    def _receive(self, wait=True):
        """The next frame or close message as a _Message, heartbeats skipped;
        None when wait is False and none has arrived. NorvaleError when no
        frame or close message comes within the timeout."""
        deadline = None if self.timeout is None or not wait else time.monotonic() + self.timeout
        heartbeats = 0
        while True:
            parts = self._read(deadline, wait, heartbeats)
            if parts is None:
                return None
            message = self._parse(parts)
            if message is not None:
                return message
            heartbeats += 1

    def _read(self, deadline, wait, heartbeats):
        """One ZeroMQ message, by reference; None when wait is False and
        none is there."""
        try:
            while True:
                try:
                    return self._sock.recv_multipart(zmq.NOBLOCK, copy=False)
                except zmq.Again:
                    pass
                if not wait:
                    return None
                if deadline is None:
                    self._sock.poll()
                    continue
                left = deadline - time.monotonic()
                if left <= 0 or not self._sock.poll(max(1, int(left * 1000))):
                    if heartbeats:
                        raise NorvaleError(f"no frame from {self.url} for {self.timeout:g} s, "
                                           f"only {heartbeats} heartbeats")
                    raise NorvaleError(f"no message from {self.url} for {self.timeout:g} s")
        except zmq.ZMQError as e:
            raise NorvaleError(f"cannot receive from {self.url}: {e}") from None

    def _parse(self, parts):
        """A _Message, or None for a heartbeat. A fault of the header is kept
        in the message, to be raised when its turn comes."""
        payload = parts[1].buffer if len(parts) > 1 else memoryview(b"")
        try:
            header = parse_header(parts[0].bytes)
        except BadHeader as e:
            return _Message(-1, error=BadHeader(f"message from {self.url}: {e}"))
        number = None
        try:
            if header.get("type") == "heartbeat":
                return None
            number = frame_number(header)
            if number == 0:
                return _Message(0, header, payload)
            fmt = image_format(header)
            if fmt is None and not self._meta:
                raise BadHeader("the header describes no image")
        except BadPayload as e:
            where = f"frame {number}" if number else f"message from {self.url}"
            return _Message(-1, header, payload, error=type(e)(f"{where}: {e}"))
        return _Message(number, header, payload, fmt)


class _Tally:
    """The summary of the acquisition being read: frames, gaps in their
    numbers, camera frames lost."""

    def __init__(self, stream):
        self.stream = stream
        self.last = None
        self.expected_index = 0

    def count(self, number):
        summary = self.stream.summary
        if number == 1 and self.last is not None:
            # A new acquisition began without the last one's close message.
            self.stream.summary = summary = self.stream._new_summary()
            self.expected_index = 0
        elif self.last is not None and number != self.last + 1:
            summary.gaps += 1
        self.last = number
        summary.frames += 1

    def index(self, index):
        if index is not None:
            self.stream.summary.camera_frames_lost += max(index - self.expected_index, 0)
            self.expected_index = index + 1


def _describe(fmt):
    kind = " lz4" if fmt.lz4 else ""
    return f"{fmt.height} x {fmt.width} {fmt.dtype.name}{kind}"
