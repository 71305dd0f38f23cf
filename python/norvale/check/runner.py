"""Runs acquisitions for the check: arm, a watcher thread that stops the run
when its time is up or no frame came for a while (the stop waits for the
close message, so it cannot be sent from the thread that reads the stream),
and the reading itself."""
import threading
import time

from ..errors import NorvaleError
from . import acquisition


class Runner:
    def __init__(self, det, stream):
        self.det = det
        self.stream = stream

    def configure(self, mode, frame_count, lz4=False, features=None):
        wanted = {"TriggerMode": mode, **(features or {})}
        self.det.configure(frame_count=frame_count, lz4=lz4, features=wanted)

    def run(self, *, stop_after=None, stop_idle=None, triggers=None, on_frame=None):
        """One acquisition, armed here, read to its close message; returns
        acquisition.Seen. stop_after: seconds after which it is stopped;
        stop_idle: stopped once no frame came for that long; triggers: one
        software trigger first and one after each frame, that many in all."""
        activity, ended = threading.Event(), threading.Event()
        state = {"fired": 0, "stop_error": None}

        def frame_seen(seen):
            activity.set()
            if on_frame:
                on_frame(seen)
            if triggers and state["fired"] < triggers:
                self._trigger(state)

        watcher = threading.Thread(target=self._watch, name="check-stop", daemon=True,
                                   args=(activity, ended, stop_after, stop_idle, state))
        self.det.arm()
        if stop_after is not None or stop_idle is not None:
            watcher.start()
        try:
            if triggers:
                self._trigger(state)
            seen = acquisition.read(self.stream, on_frame=frame_seen)
        finally:
            ended.set()
            activity.set()
            if watcher.is_alive():
                watcher.join()
        if state["stop_error"]:
            raise state["stop_error"]
        return seen

    def _trigger(self, state):
        state["fired"] += 1
        self.det.trigger()

    @staticmethod
    def _next_wait(deadline, stop_idle):
        waits = [w for w in (stop_idle, None if deadline is None else deadline - time.monotonic())
                 if w is not None]
        return max(min(waits), 0.0) if waits else None

    def _watch(self, activity, ended, stop_after, stop_idle, state):
        deadline = None if stop_after is None else time.monotonic() + stop_after
        while True:
            woke = activity.wait(self._next_wait(deadline, stop_idle))
            if ended.is_set():
                return
            activity.clear()
            if woke and (deadline is None or time.monotonic() < deadline):
                continue
            break
        try:
            self.det.stop()
        except NorvaleError as e:
            state["stop_error"] = e

    def stop_quietly(self):
        """Ends whatever acquisition runs and reads it off to its close
        message, for a check that ends early (Ctrl-C, a failure)."""
        stopper = threading.Thread(target=self._stop_ignoring, daemon=True)
        stopper.start()
        saved = self.stream.timeout
        self.stream.timeout = 3.0
        try:
            for _ in self.stream:
                pass
        except NorvaleError:
            pass  # nothing (more) came: no acquisition ran
        finally:
            self.stream.timeout = saved
        stopper.join(timeout=10)

    def _stop_ignoring(self):
        try:
            if self.det.state().state == "RUNNING":
                self.det.stop()
        except NorvaleError:
            pass
