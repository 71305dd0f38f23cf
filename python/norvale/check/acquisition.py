"""One acquisition as the check runs it: arm, read frames off the one stream
until the close message, and keep per frame what the later steps need
(number, camera index, arrival and build times, sizes, header faults)."""
import time
from dataclasses import dataclass, field
from typing import Optional

import numpy as np

from ..errors import NorvaleError
from ..frames import BadPayload

ITEM_BYTES = {"uint8": 1, "uint16": 2}


@dataclass
class Seen:
    """The frames of one acquisition, as arrays of equal length."""
    numbers: list = field(default_factory=list)
    camera_index: list = field(default_factory=list)
    arrived: list = field(default_factory=list)       # time.time() at arrival
    built: list = field(default_factory=list)          # header timestamp, seconds
    image_bytes: list = field(default_factory=list)    # uncompressed image size
    payload_bytes: list = field(default_factory=list)
    header_faults: list = field(default_factory=list)  # (frame number, text)
    closed: bool = False
    receiver_cpu: float = 0.0                           # this process's CPU seconds
    wall: float = 0.0

    @property
    def count(self):
        return len(self.numbers)

    def camera_losses(self):
        """Frames missing from the camera's index between the first frame
        seen and the last, as the service counts them."""
        idx = [i for i in self.camera_index if i is not None]
        return sum(max(b - a - 1, 0) for a, b in zip(idx, idx[1:]))

    def first_camera_index(self):
        return next((i for i in self.camera_index if i is not None), None)

    def number_gaps(self):
        return sum(1 for a, b in zip(self.numbers, self.numbers[1:]) if b != a + 1) + \
            (1 if self.numbers and self.numbers[0] != 1 else 0)

    def latencies_ms(self):
        return [(a - b) * 1000 for a, b in zip(self.arrived, self.built) if b]

    def rate_series(self):
        """(bin starts in seconds since the first frame, frames a second in
        each bin); about 20 bins, from 0.1 s to 1 s wide. The last bin is
        partial and left out."""
        if len(self.arrived) < 2:
            return [], []
        t = np.array(self.arrived) - self.arrived[0]
        width = float(np.clip(t[-1] / 20, 0.1, 1.0))
        counts = np.bincount(np.floor(t / width).astype(int))[:-1]
        return (np.arange(len(counts)) * width).tolist(), (counts / width).tolist()


def header_fault(frame):
    """What is wrong with a frame's header against its payload, or None."""
    meta = frame.header.get("image_meta")
    if not isinstance(meta, dict):
        return "no image_meta"
    try:
        shape = (int(meta["height"]), int(meta["width"]))
        dtype = str(meta["dtype"])
    except (KeyError, TypeError, ValueError) as e:
        return f"image_meta unreadable: {e!r}"
    image = frame.image
    if image is None:
        return "no image"
    if image.shape != shape:
        return f"image {image.shape[1]}x{image.shape[0]}, header {shape[1]}x{shape[0]}"
    if str(image.dtype) != dtype:
        return f"pixels {image.dtype}, header {dtype}"
    lz4 = bool(meta.get("lz4_compression"))
    size = shape[0] * shape[1] * ITEM_BYTES.get(dtype, image.itemsize)
    if not lz4 and len(frame.payload) != size:
        return f"raw payload {len(frame.payload)} bytes, header says {size}"
    return None


def read(stream, *, until=None, frames=None, on_frame=None):
    """Reads the stream's next acquisition up to its close message. until: a
    callable that, once true, makes the caller stop the acquisition (checked
    between frames); frames: the frames expected. Returns Seen."""
    seen = Seen()
    cpu0, wall0 = time.process_time(), time.monotonic()
    try:
        for frame in stream:
            seen.numbers.append(frame.number)
            seen.camera_index.append(frame.camera_index)
            seen.arrived.append(time.time())
            meta = frame.header.get("image_meta") or {}
            stamp = meta.get("timestamp") if isinstance(meta, dict) else None
            seen.built.append(stamp / 1e6 if isinstance(stamp, (int, float)) else 0)
            seen.payload_bytes.append(len(frame.payload))
            if frame.image is not None:
                seen.image_bytes.append(frame.image.nbytes)
            fault = header_fault(frame)
            if fault:
                seen.header_faults.append((frame.number, fault))
            if on_frame:
                on_frame(seen)
        seen.closed = stream.summary.closed
    except BadPayload as e:
        seen.header_faults.append((seen.count + 1, f"payload not decoded: {e}"))
        raise NorvaleError(f"a payload could not be decoded: {e}") from None
    finally:
        seen.receiver_cpu = time.process_time() - cpu0
        seen.wall = time.monotonic() - wall0
    return seen
