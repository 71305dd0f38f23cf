"""The service's frame stream as Python objects.

Stream connects a PULL socket to the data port (the one receiver the service
accepts) or, with Stream.meta, a SUB socket to the meta port (headers only,
any number of listeners). Iterating over it yields one Frame per frame
message of an acquisition and ends at the acquisition's close message;
heartbeats are skipped. Not thread-safe: one thread iterates.
"""
import json
from dataclasses import dataclass
from typing import Optional

import numpy as np
import zmq

from .errors import NorvaleError
from .frames import BadPayload, decode, image_format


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


class Stream:
    """The data port at url; a wait for a message gives up after timeout
    seconds (None: waits for ever) with NorvaleError.

    camera_index: the images carry the camera's frame index in their first 8
    bytes, as the simulated camera's do; False for a camera whose do not.
    summary: the acquisition being read or read last.

        with Stream("tcp://127.0.0.1:22004") as stream:
            for frame in stream:          # one acquisition
                use(frame.image)
            print(stream.summary)
    """

    def __init__(self, url="tcp://127.0.0.1:22004", timeout=30.0, *, camera_index=True,
                 _meta=False):
        self.url = url
        self.timeout = timeout
        self._meta = _meta
        self._camera_index = camera_index and not _meta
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
        self._ctx.destroy(linger=0)

    def __iter__(self):
        """One acquisition: its frames, up to its close message."""
        self.summary = self._new_summary()
        last_number = None
        expected_index = 0
        while True:
            header, payload = self._receive()
            if header.get("type") == "heartbeat":
                continue
            number = int(header.get("frame_number", 0))
            if number == 0:
                self.summary.closed = True
                return
            if number == 1 and last_number is not None:
                # A new acquisition began without the last one's close message.
                self.summary = self._new_summary()
                expected_index = 0
            elif last_number is not None and number != last_number + 1:
                self.summary.gaps += 1
            last_number = number
            frame = self._frame(number, header, payload)
            self.summary.frames += 1
            if frame.camera_index is not None:
                self.summary.camera_frames_lost += max(frame.camera_index - expected_index, 0)
                expected_index = frame.camera_index + 1
            yield frame

    def _new_summary(self):
        return Summary(camera_frames_lost=0 if self._camera_index else None)

    def _receive(self):
        """The next message as (header dict, payload memoryview)."""
        try:
            if self.timeout is not None and not self._sock.poll(int(self.timeout * 1000)):
                raise NorvaleError(f"no message from {self.url} for {self.timeout:g} s")
            parts = self._sock.recv_multipart(copy=False)  # by reference: no copy
        except zmq.ZMQError as e:
            raise NorvaleError(f"cannot receive from {self.url}: {e}") from None
        try:
            header = json.loads(parts[0].bytes)
        except ValueError as e:
            raise NorvaleError(f"message from {self.url} without a JSON header: {e}") from None
        payload = parts[1].buffer if len(parts) > 1 else memoryview(b"")
        return header, payload

    def _frame(self, number, header, payload):
        if self._meta:
            return Frame(number, header, None, None, payload)
        if image_format(header) is None:
            raise BadPayload(f"frame {number}: the header describes no image")
        try:
            image = decode(header, payload)
            if image is None:
                raise BadPayload("empty payload")
        except BadPayload as e:
            raise BadPayload(f"frame {number}: {e}") from None
        index = None
        if self._camera_index:  # the first 8 bytes, little-endian
            index = int.from_bytes(image.reshape(-1)[:8].tobytes()[:8], "little")
        return Frame(number, header, image, index, payload)
