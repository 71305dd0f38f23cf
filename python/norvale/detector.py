"""The service's control API as a Python object.

Every call is one or a few HTTP requests, each bounded by the timeout; a
refusal raises NorvaleError with the service's status and text. Calls from
several threads are safe (one connection per request), but the service
serves one control operation at a time.
"""
import json
import time
from dataclasses import dataclass
from typing import Optional

import numpy as np

from .errors import NorvaleError
from .http_client import HttpClient
from .metrics import parse_metrics
from .stream import Stream

DATA_PORT = 22004  # the service's default data port
RECEIVERS = "norvale_receivers_connected"


@dataclass
class DetectorState:
    """GET /state: the state ("IDLE", "RUNNING" or "ERROR"), the error's
    text in ERROR (None otherwise) and the build the service reports."""
    state: str
    error: Optional[str]
    version: str
    build_time: str
    git_url: str
    git_hash: str
    camera: str


class Detector:
    """The service at url; each request gives up after timeout seconds.

        det = Detector("http://127.0.0.1:22003")
        stack = det.acquire(10, exposure_ms=5)   # (10, 2048, 2048) uint16
    """

    def __init__(self, url="http://127.0.0.1:22003", timeout=30.0):
        self._http = HttpClient(url, timeout)
        self.url = self._http.url
        self.timeout = timeout
        self._features = None  # GET /features, once read

    def __repr__(self):
        return f"Detector({self.url!r})"

    def state(self):
        body = json.loads(self._http.get("/state"))
        build = body.get("build_meta") or {}
        return DetectorState(body["state"], body.get("error") or None,
                             *(str(build.get(k, "")) for k in
                               ("version", "build_time", "git_url", "git_hash", "camera")))

    def configuration(self):
        """The configuration as the service serves it: streamer_config,
        detector_config (feature name to value, read from the camera) and
        receiver_config (None until set)."""
        return json.loads(self._http.get("/configuration"))

    def features(self):
        """The camera features the configuration takes, from GET /features:
        {name: {"kind", "type", "unit", "min", "max", "values",
        "description"}}, ordered by name. Read once per Detector: the
        catalogue is the service's own and does not change while it runs."""
        if self._features is None:
            self._features = {f["name"]: {k: v for k, v in f.items() if k != "name"}
                              for f in json.loads(self._http.get("/features"))["features"]}
        return self._features

    def check_features(self, features):
        """ValueError for a value the catalogue's range or values refuse;
        names it does not have are left to the service's refusal."""
        try:
            catalogue = self.features()
        except NorvaleError as e:
            if e.status != 404:
                raise
            return  # a service without a catalogue checks on its own
        for name, value in features.items():
            feature = catalogue.get(name)
            if feature is None:
                continue  # the service refuses it with its own text
            if feature["type"] == "string":
                if feature["values"] and value not in feature["values"]:
                    raise ValueError(f"{name} must be one of {', '.join(feature['values'])}, "
                                     f"not {value!r}")
                continue
            if isinstance(value, bool) or not isinstance(value, (int, float, np.number)):
                raise ValueError(f"{name} must be a number, not {value!r}")
            low, high = feature["min"], feature["max"]
            if (low is not None and value < low) or (high is not None and value > high):
                unit = f" {feature['unit']}" if feature["unit"] else ""
                raise ValueError(f"{name} must be between {low:g} and {high:g}{unit}, "
                                 f"not {value:g}")

    def acquisitions(self):
        """The run history, GET /acquisitions: the newest acquisition first."""
        return json.loads(self._http.get("/acquisitions"))["acquisitions"]

    def live_image(self, size=1024):
        """The preview's newest frame as raw pixel values, binned so that its
        longer side is at most size: (2-D array, {"frame_number",
        "camera_index", "binning"}). NorvaleError "no frame yet" (404)
        before the first frame."""
        data, headers = self._http.exchange("GET", f"/preview?format=raw&size={int(size)}")
        try:
            dtype = np.dtype(headers["x-dtype"]).newbyteorder("<")
            shape = (int(headers["x-height"]), int(headers["x-width"]))
            image = np.frombuffer(data, dtype).reshape(shape)
            info = {"frame_number": int(headers["x-frame-number"]),
                    "camera_index": int(headers["x-camera-index"]),
                    "binning": int(headers["x-binning"])}
        except (KeyError, ValueError, TypeError) as e:
            raise NorvaleError(f"the service's raw image does not read: {e}") from None
        return image, info

    def configure(self, frame_count=None, lz4=None, features=None, receiver_config=None):
        """Changes only what is given. features: {feature name: value}, and
        only those features are written; a value outside the feature's
        range (features()) raises ValueError before anything is sent.
        receiver_config: a dict, passed on in every frame header.

        The service sets the frame count, compression and receiver
        configuration as a whole, so the current ones are read and sent back
        with the changes; a change another client makes in between is lost."""
        if features is not None and not isinstance(features, dict):
            raise TypeError("features must be a dict of feature names to values")
        if receiver_config is not None and not isinstance(receiver_config, dict):
            raise TypeError("receiver_config must be a dict")
        if frame_count is None and lz4 is None and receiver_config is None and not features:
            return
        if features:
            self.check_features(features)
        current = self.configuration()
        streamer = current.get("streamer_config") or {}
        body = {
            "streamer_config": {
                "frame_count": int(streamer.get("frame_count", 0) if frame_count is None
                                   else frame_count),
                "lz4_compression": bool(streamer.get("lz4_compression", False) if lz4 is None
                                        else lz4),
            },
            "detector_config": [{"feature": k, "value": v} for k, v in (features or {}).items()],
            "receiver_config": (current.get("receiver_config") if receiver_config is None
                                else receiver_config),
        }
        self._http.post("/configuration", json.dumps(body))

    def arm(self):
        self._http.post("/arm")

    def trigger(self):
        self._http.post("/trigger")

    def stop(self):
        """Returns once the acquisition has ended."""
        self._http.post("/stop")

    def reset(self):
        self._http.post("/reset")

    def metrics(self):
        """Every sample of GET /metrics: {'name' or 'name{labels}': value}."""
        return parse_metrics(self._http.get("/metrics"))

    def wait_for_receiver(self):
        """Returns once the service counts a receiver on its data port (a
        Stream just opened takes a moment); NorvaleError after the timeout."""
        self._until(self._receivers, lambda n: n > 0, "a receiver on the data port")

    def acquire(self, frames, *, lz4=False, exposure_ms=None, data_url=None):
        """One acquisition of frames frames in InternalTrigger mode, as an
        array (frames, height, width). Connects to the data port (data_url,
        by default this host's port 22004) for the run. Raises NorvaleError
        when another receiver is connected (the service's refusal), when the
        acquisition fails (the service's error) or ends short. Interrupted
        (Ctrl-C, a timeout), it stops the acquisition before raising."""
        if not isinstance(frames, (int, np.integer)) or frames < 1:
            raise ValueError(f"frames must be a whole number of at least 1, not {frames!r}")
        data_url = data_url or f"tcp://{self._http.host}:{DATA_PORT}"
        others = self._receivers()
        with Stream(data_url, self.timeout) as stream:
            counted = self._await_own_receiver(others, data_url)
            if counted > 1:
                self._refuse_arm(stream)  # the service refuses with its own text
            features = {"TriggerMode": "InternalTrigger"}
            if exposure_ms is not None:
                features["ExposureTime"] = exposure_ms
            self.configure(frame_count=frames, lz4=lz4, features=features)
            self.arm()
            try:
                stack = self._collect(stream, frames)
                self._await_end()
            except BaseException:
                self._stop_quietly()
                raise
        return stack

    def _collect(self, stream, frames):
        stack = None
        for frame in stream:
            if stack is None:
                stack = np.empty((frames, *frame.image.shape), frame.image.dtype)
            if 1 <= frame.number <= frames:
                stack[frame.number - 1] = frame.image  # the one copy
        got = stream.summary.frames
        if got != frames or stream.summary.gaps:
            state = self.state()
            if state.error:
                raise NorvaleError(state.error)
            raise NorvaleError(f"the acquisition ended after {got} of {frames} frames "
                               f"({stream.summary.gaps} gaps in the frame numbers)")
        return stack

    def _await_end(self):
        """After the close message, until the service has left RUNNING."""
        state = self._until(lambda: self.state(), lambda s: s.state != "RUNNING",
                            "the acquisition to end")
        if state.state == "ERROR":
            raise NorvaleError(state.error or "the detector is in ERROR")

    def _receivers(self):
        return int(self.metrics().get(RECEIVERS, 0))

    def _await_own_receiver(self, others, data_url):
        """Until the service counts the receiver just connected; returns the
        count. others: the receivers counted before it. Those may still
        include one that has just left (a stream closed a moment ago), so
        the fewest seen meanwhile are the others."""
        fewest = others

        def counted(n):
            nonlocal fewest
            fewest = min(fewest, n)
            return n > fewest

        return self._until(self._receivers, counted,
                           f"the service to count the receiver on {data_url}")

    def _refuse_arm(self, stream):
        """Arms while another receiver is connected, which the service refuses
        with its own text. Should that receiver have left just now, the
        acquisition started is stopped and its frames are read off."""
        self.arm()
        self.stop()
        for _ in stream:
            pass

    def _stop_quietly(self):
        try:
            self.stop()
        except NorvaleError:
            pass

    def _until(self, read, done, what):
        """read() until done(value), checking at growing intervals (up to
        50 ms) for at most the timeout; the last value."""
        deadline = None if self.timeout is None else time.monotonic() + self.timeout
        pause = 0.002
        while True:
            value = read()
            if done(value):
                return value
            if deadline is not None and time.monotonic() > deadline:
                raise NorvaleError(f"gave up waiting for {what} after {self.timeout:g} s")
            time.sleep(pause)
            pause = min(pause * 2, 0.05)

