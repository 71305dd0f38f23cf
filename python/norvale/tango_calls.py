"""How the Tango device calls the service: every client call (a read of
attributes, a write, a command) under one deadline, its errors as the
DevFailed a client sees, and the values it sends checked before they go.

Threads: the device runs without Tango's per-device monitor, so client
calls, the polling thread and the watcher meet here. Writes and commands
take the device's `Calls.lock` (one change at a time, as the service serves
one control operation at a time), waiting no longer than their deadline;
reads take no lock. A client call's deadline and cache are its thread's own.
"""
import json
import re
import threading
import time

import tango

from .detector import Detector
from .errors import NorvaleError

# A receiver configuration travels inside the body of POST /configuration,
# which the service reads up to 1 MiB and 100 levels deep; the rest of the
# body takes a few hundred bytes and two levels.
RECEIVER_CONFIG_MAX_BYTES = 1024 * 1024 - 4096
RECEIVER_CONFIG_MAX_DEPTH = 98


class Refusal(NorvaleError):
    """A value the device refuses before anything is sent."""

    def __init__(self, text):
        super().__init__(text, status=0)


class Busy(NorvaleError):
    """Another change through this device held the service past the deadline."""


def fail(e, origin):
    """A NorvaleError as the DevFailed a client sees, with its text as the
    description: NorvaleRefused for a refusal (the service's or ours),
    NorvaleBusy when another call of this device held it, NorvaleUnavailable
    when the service could not be reached or did not answer."""
    if isinstance(e, Busy):
        reason = "NorvaleBusy"
    elif e.status is not None:
        reason = "NorvaleRefused"
    else:
        reason = "NorvaleUnavailable"
    tango.Except.throw_exception(reason, e.text, origin)


def service_call(method):
    """Runs an attribute or command method; a NorvaleError becomes DevFailed."""
    def call(self, *args):
        try:
            return method(self, *args)
        except NorvaleError as e:
            fail(e, f"NorvaleDetector.{method.__name__}")
    call.__name__ = method.__name__
    call.__doc__ = method.__doc__
    return call


class Calls:
    """The service at url, each client call bounded by timeout seconds."""

    def __init__(self, url, timeout):
        self.url = url
        self.timeout = timeout
        self.lock = threading.Lock()
        # Per thread, by its id: Tango's threads are not Python's, and a
        # threading.local of theirs is gone between two calls into Python.
        self._calls = {}  # thread id -> _Call

    def _call(self):
        return self._calls.get(threading.get_ident())

    def start(self):
        """A client call begins on this thread: a fresh deadline and cache."""
        call = _Call(time.monotonic() + self.timeout)
        self._calls[threading.get_ident()] = call
        return call

    def remaining(self):
        call = self._call()
        if call is None:
            return self.timeout
        left = call.deadline - time.monotonic()
        if left <= 0:
            raise NorvaleError(f"no answer from {self.url} within {self.timeout:g} s")
        return left

    def detector(self):
        """A Detector whose requests end by this call's deadline."""
        return Detector(self.url, self.remaining())

    def reading(self, key, read):
        """One request per source and client read; a service that did not
        answer is not asked again within the same read."""
        readings = (self._call() or self.start()).readings
        if "silent" in readings:
            raise readings["silent"]
        if key not in readings:
            try:
                readings[key] = read(self.detector())
            except NorvaleError as e:
                if e.status is None:
                    readings["silent"] = e
                raise
        return readings[key]

    def change(self, operation):
        """Runs operation(detector) as this device's one change at a time,
        all of it within one deadline from now."""
        self.start()
        if not self.lock.acquire(timeout=self.timeout):
            raise Busy(f"another call of this device to {self.url} took the "
                       f"whole {self.timeout:g} s")
        try:
            return operation(self.detector())
        finally:
            self.lock.release()


class _Call:
    def __init__(self, deadline):
        self.deadline = deadline
        self.readings = {}


def receiver_config(text):
    """The JSON object a ReceiverConfig write gives, or Refusal: not JSON,
    not an object, too large or too deep for the service to read."""
    size = len(text.encode("utf-8"))
    if size > RECEIVER_CONFIG_MAX_BYTES:
        raise Refusal(f"ReceiverConfig is {size} bytes; the service takes at most "
                      f"{RECEIVER_CONFIG_MAX_BYTES}")
    depth = nesting(text)
    if depth > RECEIVER_CONFIG_MAX_DEPTH:
        raise Refusal(f"ReceiverConfig is nested {depth} levels deep; the service takes "
                      f"at most {RECEIVER_CONFIG_MAX_DEPTH}")
    try:
        config = json.loads(text)
    except ValueError as e:
        raise Refusal(f"ReceiverConfig is not JSON: {e}") from None
    if not isinstance(config, dict):
        raise Refusal("ReceiverConfig must be a JSON object")
    return config


def nesting(text):
    """The deepest nesting of arrays and objects in JSON text, counted
    without recursion (strings, with their escapes, left out)."""
    depth = deepest = 0
    for c in _BRACKETS.findall(_STRINGS.sub("", text)):
        if c in "[{":
            depth += 1
            deepest = max(deepest, depth)
        else:
            depth -= 1
    return deepest


_STRINGS = re.compile(r'"(?:[^"\\]|\\.)*"')
_BRACKETS = re.compile(r"[][{}]")
