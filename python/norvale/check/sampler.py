"""The sensor temperature, read from the service's metrics once a second on a
thread of its own for the whole check."""
import threading
import time

from ..errors import NorvaleError

TEMPERATURE = "norvale_camera_temperature_celsius"


class TemperatureSampler:
    def __init__(self, det, every=1.0):
        self._det = det
        self._every = every
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._samples = []   # (seconds since start, °C)
        self._t0 = time.monotonic()
        self._thread = threading.Thread(target=self._loop, name="check-temperature", daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()

    def samples(self):
        with self._lock:
            return list(self._samples)

    def _loop(self):
        while True:
            try:
                value = self._det.metrics().get(TEMPERATURE)
            except NorvaleError:
                value = None
            if value is not None:
                with self._lock:
                    self._samples.append((time.monotonic() - self._t0, float(value)))
            if self._stop.wait(self._every):
                return
