"""What the Tango device last saw of the service, and the State and Status
it gives: the service's state as the device state, turned ALARM by the
alarm limits clients set on the readings the watcher keeps.

Threads: the watcher and the commands record what they saw (`Seen.record`),
State and Status reads, the polling thread and the watcher's events read it
(`Seen.shown`); one small lock guards it and is never held across a call
to the service, so a read of State never waits for the service.
"""
import threading

from tango import DevState

from .errors import NorvaleError

STATES = {"IDLE": DevState.ON, "RUNNING": DevState.RUNNING, "ERROR": DevState.FAULT}
STATUS = {"IDLE": "The detector is idle.", "RUNNING": "An acquisition is running."}

# The metrics the watcher reads, and the attributes they are kept as.
STATE_METRIC = "norvale_state"  # {state="IDLE"} 1 for the current state
METRICS = {
    "FramesSent": "norvale_frames_sent_total",
    "CameraFramesLost": "norvale_camera_frames_lost_total",
    "Acquisitions": "norvale_acquisitions_total",
    "ReceiverConnected": "norvale_receivers_connected",
    "Temperature": "norvale_camera_temperature_celsius",
}
# Tango's words for an attribute property nobody set.
UNSET = ("Not specified", "", None)


def read_service(detector, error):
    """(service state word or None, device state, status, readings) from
    GET /metrics, which the service does not log, and GET /state when it
    is in ERROR and its text is not known yet (error: the text known)."""
    try:
        metrics = detector.metrics()
        service = next((k[len(STATE_METRIC) + 8:-2] for k, v in metrics.items()
                        if k.startswith(STATE_METRIC + '{state="') and v == 1), None)
        if service == "ERROR" and error is None:
            state = detector.state()
            error = state.error if state.state == "ERROR" else None
        status = (error if service == "ERROR" and error else
                  STATUS.get(service, f"The service reports {service}."))
        readings = {}
        for name, metric in METRICS.items():
            if metric in metrics:
                value = metrics[metric]
                readings[name] = (value > 0 if name == "ReceiverConnected" else
                                  value if name == "Temperature" else int(value))
        return service, STATES.get(service, DevState.UNKNOWN), status, readings
    except NorvaleError as e:
        return None, DevState.UNKNOWN, f"The service does not answer: {e.text}", {}


class Seen:
    """The device's last view of the service, and its alarms."""

    def __init__(self, alarm_limits):
        """alarm_limits(name) -> {"min_alarm": float or None, ...}: the
        limits a client set on that attribute."""
        self._lock = threading.Lock()
        self._alarm_limits = alarm_limits
        self._service = None
        self._state = DevState.UNKNOWN
        self._status = "The device has not read the service yet."
        self._readings = {}

    def record(self, service, state, status, readings):
        with self._lock:
            self._service, self._state, self._status = service, state, status
            if readings or state == DevState.UNKNOWN:
                self._readings = dict(readings)

    def unreachable(self, text):
        self.record(None, DevState.UNKNOWN, f"The service does not answer: {text}", {})

    @property
    def service(self):
        """The service's state word last read, None when it did not answer."""
        with self._lock:
            return self._service

    @property
    def error(self):
        with self._lock:
            return self._status if self._state == DevState.FAULT else None

    def reading(self, name):
        with self._lock:
            return self._readings.get(name)

    def shown(self):
        """(State, Status) as a client reads them: ON becomes ALARM while a
        reading is beyond an alarm or warning limit a client set."""
        with self._lock:
            state, status, readings = self._state, self._status, dict(self._readings)
        if state != DevState.ON:
            return state, status
        beyond = [line for name, value in sorted(readings.items())
                  if not isinstance(value, bool)
                  for line in [_beyond(name, value, self._alarm_limits(name))] if line]
        if not beyond:
            return state, status
        return DevState.ALARM, "\n".join([status, *beyond])


def _beyond(name, value, limits):
    for key, word in (("max_alarm", "above"), ("min_alarm", "below"),
                      ("max_warning", "above"), ("min_warning", "below")):
        limit = limits.get(key)
        if limit is not None and (value > limit if word == "above" else value < limit):
            return f"Alarm: {name} {value:g} is {word} its {key} {limit:g}."
    return None
