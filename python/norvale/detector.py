"""The service's control API as a Python object.

Every call is one or a few HTTP requests that share one deadline: the
timeout bounds the call as a whole, however slowly the service answers. A
refusal raises NorvaleError with the service's status and text, and so does
an answer that cannot be read. Calls from several threads are safe (one
connection per request), but the service serves one control operation at a
time.
"""
import json
import math
import time
from dataclasses import dataclass
from typing import Optional

import numpy as np

from .errors import NorvaleError
from .http_client import HttpClient, deadline_after
from .metrics import parse_metrics
from .stream import Stream

DATA_PORT = 22004  # the service's default data port
RECEIVERS = "norvale_receivers_connected"
# How long acquire(), once it failed or was interrupted, waits for the answer
# to its stop: the service acts on a stop it has received whether or not the
# answer is awaited, and a service that stopped answering must not hold the
# caller a second timeout.
STOP_GRACE = 0.5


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
    """The service at url; each call gives up after timeout seconds (None:
    waits for ever).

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
        return self._state(None)

    def configuration(self):
        """The configuration as the service serves it: streamer_config,
        detector_config (feature name to value, read from the camera) and
        receiver_config (None until set)."""
        return self._json("/configuration", None)

    def features(self):
        """The camera features the configuration takes, from GET /features:
        {name: {"kind", "type", "unit", "min", "max", "values",
        "description"}}, ordered by name. Read once per Detector: the
        catalogue is the service's own and does not change while it runs."""
        if self._features is None:
            body = self._json("/features", None)
            try:
                self._features = {f["name"]: {k: v for k, v in f.items() if k != "name"}
                                  for f in body["features"]}
            except (KeyError, TypeError, AttributeError) as e:
                raise self._malformed("/features", f"not a feature catalogue ({e!r})") from None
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
        body = self._json("/acquisitions", None)
        if not isinstance(body.get("acquisitions"), list):
            raise self._malformed("/acquisitions", "no list of acquisitions")
        return body["acquisitions"]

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
        if frame_count is not None and not _is_whole(frame_count):
            raise TypeError(f"frame_count must be a whole number, not {frame_count!r}")
        if frame_count is None and lz4 is None and receiver_config is None and not features:
            return
        if features:
            self.check_features(features)
        self._configure(frame_count, lz4, features, receiver_config,
                        deadline_after(self.timeout))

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
        return self._metrics(None)

    def wait_for_receiver(self):
        """Returns once the service counts a receiver on its data port (a
        Stream just opened takes a moment); NorvaleError after the timeout."""
        deadline = deadline_after(self.timeout)
        self._until(lambda: self._receivers(deadline), lambda n: n > 0,
                    "a receiver on the data port", deadline)

    def acquire(self, frames, *, lz4=False, exposure_ms=None, data_url=None):
        """One acquisition of frames frames in InternalTrigger mode, as an
        array (frames, height, width). Connects to the data port (data_url,
        by default this host's port 22004) for the run. Raises NorvaleError
        when another receiver is connected (the service's refusal), when the
        acquisition fails (the service's error) or ends short. Interrupted
        (Ctrl-C, a timeout), it stops the acquisition before raising.

        The timeout bounds each of its steps: connecting, configuring and
        arming together; each frame after the one before; the end after the
        close message."""
        if not _is_whole(frames) or frames < 1:
            raise ValueError(f"frames must be a whole number of at least 1, not {frames!r}")
        data_url = data_url or f"tcp://{self._http.host}:{DATA_PORT}"
        deadline = deadline_after(self.timeout)
        others = self._receivers(deadline)
        with Stream(data_url, self.timeout) as stream:
            counted = self._await_own_receiver(others, data_url, deadline)
            if counted > 1:
                self._refuse_arm(stream, deadline)  # the service refuses with its own text
            features = {"TriggerMode": "InternalTrigger"}
            if exposure_ms is not None:
                features["ExposureTime"] = exposure_ms
            self._configure(frames, lz4, features, None, deadline)
            self._http.post("/arm", deadline=deadline)
            try:
                stack = self._collect(stream, frames)
                self._await_end()
            except BaseException:
                self._stop_quietly()
                raise
        return stack

    # --- reading answers ---
    def _state(self, deadline):
        path = "/state"
        body = self._json(path, deadline)
        state, error, build = body.get("state"), body.get("error"), body.get("build_meta")
        if not isinstance(state, str):
            raise self._malformed(path, f"state is {_show(state)}, not a text")
        if error is not None and not isinstance(error, str):
            raise self._malformed(path, f"error is {_show(error)}, not a text")
        if build is not None and not isinstance(build, dict):
            raise self._malformed(path, f"build_meta is {_show(build)}, not an object")
        build = build or {}
        return DetectorState(state, error or None,
                             *(str(build.get(k, "")) for k in
                               ("version", "build_time", "git_url", "git_hash", "camera")))

    def _json(self, path, deadline):
        """GET path, its answer a JSON object; NorvaleError for any other."""
        text = self._http.get(path, deadline)
        try:
            body = json.loads(text)
        except (ValueError, RecursionError) as e:
            raise self._malformed(path, f"not JSON ({e})") from None
        if not isinstance(body, dict):
            raise self._malformed(path, f"{_show(body)} is not a JSON object")
        return body

    def _metrics(self, deadline):
        text = self._http.get("/metrics", deadline)
        try:
            return parse_metrics(text)
        except ValueError as e:
            raise self._malformed("/metrics", str(e)) from None

    def _receivers(self, deadline):
        count = self._metrics(deadline).get(RECEIVERS, 0)
        if not math.isfinite(count) or count < 0 or count != int(count):
            raise self._malformed("/metrics", f"{RECEIVERS} is {count!r}, not a count")
        return int(count)

    def _malformed(self, path, what):
        return NorvaleError(f"the answer of {self.url} to GET {path} does not read: {what}")

    # --- steps of the calls ---
    def _configure(self, frame_count, lz4, features, receiver_config, deadline):
        path = "/configuration"
        current = self._json(path, deadline)
        streamer = current.get("streamer_config") or {}
        if not isinstance(streamer, dict):
            raise self._malformed(path, f"streamer_config is {_show(streamer)}, not an object")
        if frame_count is None:
            frame_count = streamer.get("frame_count", 0)
            if not _is_whole(frame_count):
                raise self._malformed(path, f"streamer_config frame_count is "
                                            f"{_show(frame_count)}, not a whole number")
        if lz4 is None:
            lz4 = streamer.get("lz4_compression", False)
            if not isinstance(lz4, bool):
                raise self._malformed(path, f"streamer_config lz4_compression is "
                                            f"{_show(lz4)}, not true or false")
        body = {
            "streamer_config": {"frame_count": int(frame_count), "lz4_compression": bool(lz4)},
            "detector_config": [{"feature": k, "value": v} for k, v in (features or {}).items()],
            "receiver_config": (current.get("receiver_config") if receiver_config is None
                                else receiver_config),
        }
        try:
            text = json.dumps(body)
        except (TypeError, ValueError) as e:  # a value that has no JSON form
            raise TypeError(f"the configuration has no JSON form: {e}") from None
        self._http.post(path, text, deadline)

    def _collect(self, stream, frames):
        """The frames into one array, each decoded straight into its place."""
        stack = stream._stack(frames)
        got = stream.summary.frames
        if got != frames or stream.summary.gaps:
            state = self.state()
            if state.error:
                raise NorvaleError(state.error)
            stream.check_whole(frames)
        return stack

    def _await_end(self):
        """After the close message, until the service has left RUNNING."""
        deadline = deadline_after(self.timeout)
        state = self._until(lambda: self._state(deadline), lambda s: s.state != "RUNNING",
                            "the acquisition to end", deadline)
        if state.state == "ERROR":
            raise NorvaleError(state.error or "the detector is in ERROR")

    def _await_own_receiver(self, others, data_url, deadline):
        """Until the service counts the receiver just connected; returns the
        count. others: the receivers counted before it. Those may still
        include one that has just left (a stream closed a moment ago), so
        the fewest seen meanwhile are the others."""
        fewest = others

        def counted(n):
            nonlocal fewest
            fewest = min(fewest, n)
            return n > fewest

        return self._until(lambda: self._receivers(deadline), counted,
                           f"the service to count the receiver on {data_url}", deadline)

    def _refuse_arm(self, stream, deadline=None):
        """Arms while another receiver is connected, which the service refuses
        with its own text. Should that receiver have left just now, the
        acquisition started is stopped and its frames are read off."""
        self._http.post("/arm", deadline=deadline)
        self._http.post("/stop", deadline=deadline)
        for _ in stream:
            pass

    def _stop_quietly(self):
        try:
            self._http.post("/stop", deadline=deadline_after(
                STOP_GRACE if self.timeout is None else min(self.timeout, STOP_GRACE)))
        except NorvaleError:
            pass

    def _until(self, read, done, what, deadline):
        """read() until done(value), checking at growing intervals (up to
        50 ms) until deadline (None: for ever); the last value."""
        pause = 0.002
        while True:
            value = read()
            if done(value):
                return value
            if deadline is not None and time.monotonic() + pause > deadline:
                raise NorvaleError(f"gave up waiting for {what} after {self.timeout:g} s")
            time.sleep(pause)
            pause = min(pause * 2, 0.05)


def _is_whole(value):
    return isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_))


def _show(value):
    text = json.dumps(value)
    return text if len(text) <= 40 else text[:37] + "..."
