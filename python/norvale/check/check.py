"""One run of the check: what it found at the start (to restore it), the
stream it reads, the steps' shared findings, and the order of it all."""
import json
import time

from ..detector import Detector
from ..errors import NorvaleError
from ..stream import Stream
from . import catalogue, steps
from .results import FAILED, SKIPPED, Failed, Skipped, StepResult
from .runner import Runner
from .sampler import TemperatureSampler

RECEIVERS = "norvale_receivers_connected"


class Refused(Exception):
    """The check cannot start; the text says why (the service's own where
    it has one)."""


class Check:
    def __init__(self, options, progress):
        self.options = options
        self.progress = progress
        self.det = Detector(options.url, timeout=options.timeout)
        self.initial = None
        self.features = []
        self.catalogue_source = ""
        self.acquisitions = []      # (step name, Seen), for the header check
        self.rates = []             # (step name, Seen) of the timed runs
        self.external_frames = 0
        self.results = []
        self.stream = None
        self.runner = None
        self.temperatures = None
        self.interrupted = False
        self.started = False
        self.restore_error = None

    # ---- what the steps share ----

    def set_point(self):
        """The temperature set point: the service's where it reports one,
        else --set-point, else None."""
        metrics = self.det.metrics()
        for key, value in metrics.items():
            name = key.split("{")[0]
            if "temperature" in name and ("set_point" in name or "setpoint" in name):
                return float(value)
        return self.options.set_point

    def fast_exposure(self):
        """The shortest exposure the catalogue allows."""
        f = next((f for f in self.features if f.name == "ExposureTime"), None)
        return {} if f is None or f.min is None else {"ExposureTime": f.min}

    def rate_mode(self):
        if self.options.rate_trigger != "auto":
            return {"internal": "InternalTrigger", "external": "ExternalTrigger"}[
                self.options.rate_trigger]
        return "ExternalTrigger" if self.external_frames else "InternalTrigger"

    def run(self, r, progress=None, **kwargs):
        """One acquisition for step r, kept for the header check."""
        start = time.monotonic()
        on_frame = None
        if progress:
            def on_frame(seen):
                self.progress.bar(time.monotonic() - start, progress, seen.count)
        seen = self.runner.run(on_frame=on_frame, **kwargs)
        self.acquisitions.append((r.name, seen))
        return seen

    # ---- the run ----

    def start(self):
        """Reads what is there and refuses to go on while an acquisition runs
        or another receiver is connected."""
        self.initial = self.det.configuration()
        state = self.det.state()
        if state.state == "ERROR":
            raise Refused(f"the detector is in ERROR ({state.error}): Reset it first")
        try:
            # Sends back what is set (no camera feature): refused while running.
            self.det._http.post("/configuration", json.dumps({
                "streamer_config": self.initial.get("streamer_config") or {},
                "detector_config": [],
                "receiver_config": self.initial.get("receiver_config")}))
        except NorvaleError as e:
            raise Refused(e.text) from None
        self.features, self.catalogue_source = catalogue.load(self.det._http)
        self.saved_set_point = self.set_point()
        others = self._receivers()
        self.stream = Stream(self.options.data, timeout=self.options.timeout)
        self.runner = Runner(self.det, self.stream)
        if self._await_own_receiver(others) > 1:
            try:
                self.det._refuse_arm(self.stream)  # the service refuses with its own text
            except NorvaleError as e:
                raise Refused(e.text) from None
        self.started = True

    def _receivers(self):
        return int(self.det.metrics().get(RECEIVERS, 0))

    def _await_own_receiver(self, others):
        """Until the service counts the stream just opened; the count. The
        receivers counted before may include one leaving just now: the
        fewest seen meanwhile are the others."""
        fewest = others
        deadline = time.monotonic() + self.options.timeout
        while True:
            n = self._receivers()
            fewest = min(fewest, n)
            if n > fewest:
                return n
            if time.monotonic() > deadline:
                raise Refused(f"the service counts no receiver on {self.options.data} "
                              f"after {self.options.timeout:g} s: is --data the service's "
                              "data port?")
            time.sleep(0.05)

    def steps(self):
        chosen = steps.ALL
        self.progress.total = len(chosen)
        with TemperatureSampler(self.det) as self.temperatures:
            for i, (name, title, step) in enumerate(chosen, 1):
                r = StepResult(name, title)
                self.progress.begin(i, title)
                t0 = time.monotonic()
                try:
                    step(self, r)
                except Failed as e:
                    r.fail(str(e))
                except Skipped as e:
                    r.skip(str(e))
                except NorvaleError as e:
                    r.fail(e.text)
                    self.runner.stop_quietly()
                finally:
                    r.seconds = time.monotonic() - t0
                    self.results.append(r)
                self.progress.end(r)

    def restore(self):
        """Puts back the configuration found at the start: frame count,
        compression, receiver configuration and every feature (the set
        point where it is known)."""
        if not self.started:
            return  # refused or never reached the service: nothing of it changed
        self.runner.stop_quietly()
        detector = self.initial.get("detector_config") or {}
        restored = [{"feature": k, "value": v} for k, v in sorted(detector.items())
                    if k != "Temperature"]
        if self.saved_set_point is not None:
            restored.append({"feature": "Temperature", "value": self.saved_set_point})
        try:
            if self.det.state().state == "ERROR":
                self.det.reset()
            self.det._http.post("/configuration", json.dumps({
                "streamer_config": self.initial.get("streamer_config") or {},
                "detector_config": restored,
                "receiver_config": self.initial.get("receiver_config")}))
        except NorvaleError as e:
            self.restore_error = e.text

    def close(self):
        if self.stream is not None:
            self.stream.close()

    def failed(self):
        return any(r.status == FAILED for r in self.results) or self.restore_error is not None

    def summary(self):
        counts = {}
        for r in self.results:
            counts[r.status] = counts.get(r.status, 0) + 1
        return counts

    saved_set_point = None
    SKIPPED = SKIPPED
