"""The Tango device server of norvale: the device class NorvaleDetector over
the service's HTTP API.

    norvale-tango INSTANCE [Tango options]
    /usr/bin/python3 -m norvale.tango_server INSTANCE [Tango options]
    ... INSTANCE -nodb -port 45450 -dlist norvale/detector/1   (no database)

The service's address is the device property ServiceUrl, or the environment
variable NORVALE_URL where it is set. State: IDLE is ON, RUNNING is RUNNING,
ERROR is FAULT (the service's error as Status), no answer is UNKNOWN.

Threads: Tango's request threads run the attributes and commands, one at a
time per device (Tango's monitor serialises them); each makes its own
bounded HTTP requests. A watcher thread, owned by the device and joined in
delete_device, reads the state and the frames sent every WatchPeriod
seconds (at once after a command) and is the only one to push change
events. State and Status are the state last set, by either; reading them
never waits for the service.
"""
import json
import os
import sys
import threading

import tango
from tango import AttrWriteType, DevState
from tango.server import Device, attribute, command, device_property, run

from .detector import Detector
from .errors import NorvaleError

SERVER = "norvale-tango"  # the server's name in a Tango database: norvale-tango/INSTANCE
TRIGGER_MODES = ("SoftwareTrigger", "InternalTrigger", "ExternalTrigger")
STATES = {"IDLE": DevState.ON, "RUNNING": DevState.RUNNING, "ERROR": DevState.FAULT}
STATUS = {"IDLE": "The detector is idle.", "RUNNING": "An acquisition is running."}

# The metrics the read-only counters come from.
FRAMES_SENT = "norvale_frames_sent_total"
CAMERA_FRAMES_LOST = "norvale_camera_frames_lost_total"
ACQUISITIONS = "norvale_acquisitions_total"
STATE_METRIC = "norvale_state"  # {state="IDLE"} 1 for the current state
RECEIVERS = "norvale_receivers_connected"


def _fail(e, origin):
    """A NorvaleError as the DevFailed a client sees: the service's text as
    its description."""
    reason = "NorvaleRefused" if e.status is not None else "NorvaleUnavailable"
    tango.Except.throw_exception(reason, e.text, origin)


def _service(method):
    """Runs an attribute or command method; a NorvaleError becomes DevFailed."""
    def call(self, *args):
        try:
            return method(self, *args)
        except NorvaleError as e:
            _fail(e, f"NorvaleDetector.{method.__name__}")
    call.__name__ = method.__name__
    call.__doc__ = method.__doc__
    return call


def _feature_attribute(feature, kind, **options):
    """A read-write attribute for a camera feature of that name: float for a
    property, int for a capability. A write sends only that feature."""
    def read(self):
        return kind(self._feature(feature))

    def write(self, value):
        self._set(features={feature: kind(value)})

    read.__name__, write.__name__ = feature, feature
    dtype = float if kind is float else tango.DevLong
    return attribute(fget=_service(read), dtype=dtype, access=AttrWriteType.READ_WRITE,
                     **options).write(_service(write))


class NorvaleDetector(Device):
    """One norvale service, that is one Dhyana camera."""

    ServiceUrl = device_property(dtype=str, default_value="http://127.0.0.1:22003",
                                 doc="the service's HTTP address; NORVALE_URL overrides it")
    Timeout = device_property(dtype=float, default_value=5.0,
                              doc="seconds an HTTP request to the service may take")
    WatchPeriod = device_property(dtype=float, default_value=0.2,
                                  doc="seconds between two reads of the state for events")

    # --- life ---

    def init_device(self):
        super().init_device()
        url = os.environ.get("NORVALE_URL") or self.ServiceUrl
        self._detector = Detector(url, self.Timeout)
        self._shown = (None, None)  # (state, status) last pushed
        self._error = None  # the service's error text, read once per ERROR
        self._frames_sent = None
        self._readings = {}  # the configuration and metrics of one read request
        self.set_change_event("State", True, False)
        self.set_change_event("Status", True, False)
        self.set_change_event("FramesSent", True, False)
        self._show(*self._read_service()[:2])
        self._quitting = False
        self._wake = threading.Event()
        self._watcher = threading.Thread(target=self._watch, name="norvale-watch", daemon=True)
        self._watcher.start()

    def delete_device(self):
        self._quitting = True
        self._wake.set()
        self._watcher.join()

    def _watch(self):
        """The watcher's loop: the only thread that pushes events. A push
        waits for the device's monitor, which a running command holds."""
        with tango.EnsureOmniThread():
            while True:
                self._wake.wait(self.WatchPeriod)
                self._wake.clear()
                if self._quitting:
                    return
                state, status, sent = self._read_service()
                self._show(state, status)
                try:
                    self._push(state, status, sent)
                except tango.DevFailed as e:  # the monitor stayed taken: next round
                    self.warn_stream(f"change event not pushed: {e.args[0].desc}")

    def _read_service(self):
        """(device state, status, frames sent or None) from GET /metrics, which
        the service does not log, and GET /state once per ERROR for its text."""
        try:
            metrics = self._detector.metrics()
            service = next((k[len(STATE_METRIC) + 8:-2] for k, v in metrics.items()
                            if k.startswith(STATE_METRIC + '{state="') and v == 1), None)
            if service != "ERROR":
                self._error = None
            elif self._error is None:
                state = self._detector.state()
                self._error = state.error if state.state == "ERROR" else None
            status = self._error or STATUS.get(service, f"The service reports {service}.")
            sent = metrics.get(FRAMES_SENT)
            return (STATES.get(service, DevState.UNKNOWN), status,
                    None if sent is None else int(sent))
        except NorvaleError as e:
            return DevState.UNKNOWN, f"The service does not answer: {e.text}", None

    def _show(self, state, status):
        """What State and Status read from now on; never waits."""
        self.set_state(state)
        self.set_status(status)

    def _push(self, state, status, sent):
        # Recorded once pushed: a push that failed is tried again next round.
        if (state, status) != self._shown:
            self.push_change_event("State")
            self.push_change_event("Status")
            self._shown = (state, status)
        if sent is not None and sent != self._frames_sent:
            self.push_change_event("FramesSent", sent)
            self._frames_sent = sent

    # --- reading: one configuration and one metrics request per client read ---

    def read_attr_hardware(self, attr_list):
        self._readings = {}

    def _reading(self, key, read):
        """One request per source and client read; a service that did not
        answer is not asked again within the same read."""
        if "silent" in self._readings:
            raise self._readings["silent"]
        if key not in self._readings:
            try:
                self._readings[key] = read()
            except NorvaleError as e:
                if e.status is None:
                    self._readings["silent"] = e
                raise
        return self._readings[key]

    def _configuration(self):
        return self._reading("configuration", self._detector.configuration)

    def _metric(self, name):
        return self._reading("metrics", self._detector.metrics).get(name, 0)

    def _streamer(self, key):
        return self._configuration()["streamer_config"][key]

    def _feature(self, name):
        features = self._configuration().get("detector_config") or {}
        if name not in features:
            raise NorvaleError(f"the service reports no feature {name}")
        return features[name]

    def _set(self, **change):
        self._detector.configure(**change)

    # --- attributes ---

    @attribute(dtype=tango.DevLong64, access=AttrWriteType.READ_WRITE,
               doc="frames per acquisition; 0: no limit (see the trigger mode)")
    @_service
    def FrameCount(self):
        return int(self._streamer("frame_count"))

    @FrameCount.write
    @_service
    def FrameCount(self, value):
        self._set(frame_count=int(value))

    @attribute(dtype=bool, access=AttrWriteType.READ_WRITE,
               doc="frames compressed with bitshuffle-LZ4")
    @_service
    def Lz4Compression(self):
        return bool(self._streamer("lz4_compression"))

    @Lz4Compression.write
    @_service
    def Lz4Compression(self, value):
        self._set(lz4=bool(value))

    @attribute(dtype=tango.DevEnum, enum_labels=list(TRIGGER_MODES),
               access=AttrWriteType.READ_WRITE)
    @_service
    def TriggerMode(self):
        mode = self._feature("TriggerMode")
        if mode not in TRIGGER_MODES:
            raise NorvaleError(f"the service reports an unknown trigger mode {mode!r}")
        return TRIGGER_MODES.index(mode)

    @TriggerMode.write
    @_service
    def TriggerMode(self, value):
        self._set(features={"TriggerMode": TRIGGER_MODES[value]})

    ExposureTime = _feature_attribute("ExposureTime", float, unit="ms")
    GlobalGain = _feature_attribute("GlobalGain", float)
    BitOfDepth = _feature_attribute("BitOfDepth", int, unit="bit")
    FanGear = _feature_attribute("FanGear", int)
    Resolution = _feature_attribute("Resolution", int,
                                    doc="the camera's resolution setting (an index)")

    @attribute(dtype=float, unit="°C", doc="the sensor's temperature")
    @_service
    def Temperature(self):
        return float(self._feature("Temperature"))

    @attribute(dtype=float, access=AttrWriteType.WRITE, unit="°C",
               doc="the sensor's temperature set point")
    def TemperatureSetPoint(self):
        pass  # write-only: Tango reads back the value last written

    @TemperatureSetPoint.write
    @_service
    def TemperatureSetPoint(self, value):
        self._set(features={"Temperature": value})

    @attribute(dtype=str, access=AttrWriteType.READ_WRITE,
               doc="JSON object passed on in every frame header; null until set")
    @_service
    def ReceiverConfig(self):
        return json.dumps(self._configuration().get("receiver_config"), sort_keys=True)

    @ReceiverConfig.write
    @_service
    def ReceiverConfig(self, value):
        try:
            config = json.loads(value)
        except ValueError as e:
            raise NorvaleError(f"ReceiverConfig is not JSON: {e}") from None
        if not isinstance(config, dict):
            raise NorvaleError("ReceiverConfig must be a JSON object")
        self._set(receiver_config=config)

    @attribute(dtype=tango.DevLong64, doc="frames sent since the service started")
    @_service
    def FramesSent(self):
        return int(self._metric(FRAMES_SENT))

    @attribute(dtype=tango.DevLong64,
               doc="frames the camera made that never reached the service, since it started")
    @_service
    def CameraFramesLost(self):
        return int(self._metric(CAMERA_FRAMES_LOST))

    @attribute(dtype=tango.DevLong64, doc="acquisitions started since the service started")
    @_service
    def Acquisitions(self):
        return int(self._metric(ACQUISITIONS))

    @attribute(dtype=bool, doc="a receiver is connected to the data port")
    @_service
    def ReceiverConnected(self):
        return self._metric(RECEIVERS) > 0

    # --- commands: the state is read again at once, so events follow ---

    def _command(self, operation):
        """Runs the operation, then shows the state it left at once; the
        watcher pushes the events once the command has returned."""
        try:
            operation()
        except NorvaleError as e:
            if e.status is None:  # no answer: asking again would wait as long once more
                self._show(DevState.UNKNOWN, f"The service does not answer: {e.text}")
                self._wake.set()
                raise
            self._after_command()
            raise
        self._after_command()

    def _after_command(self):
        state, status, _ = self._read_service()
        self._show(state, status)
        self._wake.set()

    @command
    @_service
    def Arm(self):
        self._command(self._detector.arm)

    @command
    @_service
    def Trigger(self):
        self._command(self._detector.trigger)

    @command
    @_service
    def Stop(self):
        self._command(self._detector.stop)

    @command
    @_service
    def Reset(self):
        self._command(self._detector.reset)


def main(args=None):
    """Runs the server; args: INSTANCE and Tango's own options."""
    args = sys.argv[1:] if args is None else args
    return run((NorvaleDetector,), args=[SERVER, *args])


if __name__ == "__main__":
    main()
