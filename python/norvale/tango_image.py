"""The Tango device's live image: the preview's newest frame as raw pixels
(GET /preview?format=raw), and the thread that pushes it as change events
of `Image`, at most `rate` times a second and only while someone is
subscribed.

Threads: `ImageEvents` owns one thread, started by the device and joined in
delete_device; it asks the service for an image only when Tango counts a
subscriber, and only it pushes Image events.
"""
import threading

import numpy as np
import tango

from .detector import Detector
from .errors import NorvaleError

# The Tango types of the frame's pixel types.
TANGO_TYPES = {"uint8": tango.DevUChar, "uint16": tango.DevUShort}


def pixel_type(bit_depth):
    """The pixel type of the camera's frames at that BitOfDepth."""
    return "uint8" if bit_depth is not None and int(bit_depth) <= 8 else "uint16"


def as_type(image, dtype):
    """image as the Image attribute's type: 8-bit pixels widen to 16 bits;
    16-bit ones do not fit an 8-bit attribute (NorvaleError)."""
    if image.dtype == dtype:
        return image
    if image.dtype == np.uint8 and dtype == np.uint16:
        return image.astype(np.uint16)
    raise NorvaleError(f"the frame's pixels are {image.dtype}, the Image attribute was made "
                       f"for {np.dtype(dtype).name} when the device started: run Init to "
                       f"follow the camera's bit depth")


class ImageEvents:
    """Pushes Image change events for device, whose live_image(detector)
    gives (image as the attribute's type, info) and whose push(image)
    pushes one."""

    def __init__(self, device, url, timeout, rate):
        self._device = device
        self._url = url
        self._timeout = timeout
        self._period = 1.0 / rate if rate > 0 else None
        self._quitting = False
        self._wake = threading.Event()
        self._last = None  # (frame number, image) last pushed
        self._thread = threading.Thread(target=self._run, name="norvale-image", daemon=True)

    def start(self):
        if self._period is not None:
            self._thread.start()

    def stop(self):
        self._quitting = True
        self._wake.set()
        if self._thread.is_alive():
            self._thread.join()

    def _run(self):
        with tango.EnsureOmniThread():
            while not self._quitting:
                self._wake.wait(self._period)
                if self._quitting:
                    return
                try:
                    if not self._device.is_there_subscriber("Image", tango.EventType.CHANGE_EVENT):
                        self._last = None
                        continue
                    image, info = self._device.live_image(Detector(self._url, self._timeout))
                except (NorvaleError, tango.DevFailed):
                    continue  # no frame yet, or the service away: the next round tells
                last = self._last
                if last and last[0] == info["frame_number"] and np.array_equal(last[1], image):
                    continue
                try:
                    self._device.push_image(image)
                    self._last = (info["frame_number"], image)
                except tango.DevFailed as e:
                    self._device.warn_stream(f"Image event not pushed: {e.args[0].desc}")
