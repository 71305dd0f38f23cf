"""The Tango device server of norvale: the device class NorvaleDetector over
the service's HTTP API.

    norvale-tango INSTANCE [Tango options]
    /usr/bin/python3 -m norvale.tango_server INSTANCE [Tango options]
    ... INSTANCE -nodb -port 45450 -dlist norvale/detector/1   (no database)

The service's address is the device property ServiceUrl, or the environment
variable NORVALE_URL where it is set. State: IDLE is ON (ALARM while a
reading is beyond an alarm limit), RUNNING is RUNNING, ERROR is FAULT (the
service's error as Status), no answer is UNKNOWN.

Threads: the server runs without Tango's per-device monitor (serial model
NO_SYNC), so that State and Status, answered from what the device last saw
(tango_state.Seen), never wait behind a call to the service. Client reads,
writes and commands run on Tango's request threads, each under one deadline
of Timeout seconds (tango_calls.Calls); writes and commands take one at a
time. The watcher thread reads the state and the counters every WatchPeriod
(at once after a command) and pushes State, Status and FramesSent events;
the image thread (tango_image.ImageEvents) pushes Image events. Both are
owned by the device and joined in delete_device.
"""
import json
import os
import sys
import threading
import time

import numpy as np
import tango
from tango import AttrQuality, AttrWriteType
from tango.server import Device, attribute, command, device_property, run

from .detector import Detector
from .errors import NorvaleError
from .tango_calls import Calls, receiver_config, service_call
from .tango_image import TANGO_TYPES, ImageEvents, as_type, pixel_type
from .tango_state import UNSET, Seen, read_service

SERVER = "norvale-tango"  # the server's name in a Tango database: norvale-tango/INSTANCE
TRIGGER_MODES = ("SoftwareTrigger", "InternalTrigger", "ExternalTrigger")
SET_POINT = "norvale_camera_temperature_setpoint_celsius"  # once one is applied
FRAME_COUNT_MAX = 2 ** 53  # the largest count a JSON number carries exactly
IMAGE_SIZES = (64, 2048)  # the sizes the service bins the live image to
# Attributes that take their range, unit and description from the
# service's feature catalogue, and the feature each shows.
CATALOGUED = {"ExposureTime": "ExposureTime", "GlobalGain": "GlobalGain",
              "BitOfDepth": "BitOfDepth", "FanGear": "FanGear", "Resolution": "Resolution",
              "TriggerMode": "TriggerMode", "Temperature": "Temperature",
              "TemperatureSetPoint": "Temperature"}
READ_ONLY = {"Temperature"}  # a range means nothing on a reading


def _feature_attribute(feature, kind, **options):
    """A read-write attribute for a camera feature of that name: float for a
    property, int for a capability. A write sends only that feature."""
    def read(self):
        return kind(self._feature(feature))

    def write(self, value):
        self._change(features={feature: kind(value)})

    read.__name__, write.__name__ = feature, feature
    dtype = float if kind is float else tango.DevLong
    return attribute(fget=service_call(read), dtype=dtype, access=AttrWriteType.READ_WRITE,
                     **options).write(service_call(write))


class NorvaleDetector(Device):
    """One norvale service, that is one Dhyana camera."""

    ServiceUrl = device_property(dtype=str, default_value="http://127.0.0.1:22003",
                                 doc="the service's HTTP address; NORVALE_URL overrides it")
    Timeout = device_property(dtype=float, default_value=2.5,
                              doc="seconds a client call that needs the service may take; "
                                  "below a Tango client's 3 s")
    WatchPeriod = device_property(dtype=float, default_value=0.2,
                                  doc="seconds between two reads of the state for events")
    ImageMaxSize = device_property(dtype=int, default_value=1024,
                                   doc="the live image's longer side at most, in pixels "
                                       "(64 to 2048); the frame is binned to fit")
    ImageEventRate = device_property(dtype=float, default_value=2.0,
                                     doc="Image change events a second at most, while "
                                         "someone is subscribed; 0: none")

    # --- life ---

    def init_device(self):
        super().init_device()
        tango.Util.instance().set_serial_model(tango.SerialModel.NO_SYNC)
        url = os.environ.get("NORVALE_URL") or self.ServiceUrl
        self._calls = Calls(url, self.Timeout)
        self._image_size = min(max(int(self.ImageMaxSize), IMAGE_SIZES[0]), IMAGE_SIZES[1])
        self._seen = Seen(self._alarm_limits)
        self._shown = (None, None)  # (State, Status) last pushed
        self._frames_sent = None  # FramesSent last pushed
        self._catalogued = False  # the catalogue's ranges applied
        self._image_dtype = np.uint16  # until the Image attribute is made
        self._image_made = getattr(self, "_image_made", False)
        for name in ("State", "Status", "FramesSent"):
            self.set_change_event(name, True, False)
        self._seen.record(*read_service(Detector(url, self.Timeout), None))
        if self._seen.service is not None:
            # The set points before the first client can read one; the
            # watcher does it again (with the ranges) once the server runs.
            detector = Detector(url, self.Timeout)
            try:
                self._init_write_values(detector.configuration(), detector.metrics().get(SET_POINT))
            except (NorvaleError, tango.DevFailed):
                pass
        self._quitting = False
        self._wake = threading.Event()
        self._wake.set()  # the catalogue and set points at once, once the server runs
        self._watcher = threading.Thread(target=self._watch, name="norvale-watch", daemon=True)
        self._watcher.start()
        self._image_events = ImageEvents(self, url, self.Timeout, float(self.ImageEventRate))
        self._image_events.start()
        if self._image_made:  # Init: Image follows the camera's bit depth now
            self.remove_attribute("Image")
            self._add_image()

    def initialize_dynamic_attributes(self):
        """At the device's making; Init makes Image again (init_device)."""
        self._add_image()

    def delete_device(self):
        self._quitting = True
        self._wake.set()
        self._watcher.join()
        self._image_events.stop()

    def dev_state(self):
        return self._seen.shown()[0]

    def dev_status(self):
        return self._seen.shown()[1]

    def _watch(self):
        """The watcher's loop: reads the service and pushes State, Status and
        FramesSent events whenever they change."""
        with tango.EnsureOmniThread():
            while True:
                self._wake.wait(self.WatchPeriod)
                self._wake.clear()
                if self._quitting:
                    return
                was = self._seen.service
                self._refresh(Detector(self._calls.url, self.Timeout))
                if was is None and self._seen.service is not None:
                    self._initialise()  # the service is back: its set points may have changed
                try:
                    self._push()
                except tango.DevFailed as e:
                    self.warn_stream(f"change event not pushed: {e.args[0].desc}")

    def _refresh(self, detector):
        """Reads the state and the counters into what the device has seen;
        the first time the service answers, the catalogue and set points."""
        error = self._seen.error if self._seen.service == "ERROR" else None
        self._seen.record(*read_service(detector, error))
        if self._seen.service is not None and not self._catalogued:
            self._initialise()

    def _push(self):
        # Recorded once pushed: a push that failed is tried again next round.
        state, status = self._seen.shown()
        if (state, status) != self._shown:
            # The pushes send what set_state and set_status hold.
            self.set_state(state)
            self.set_status(status)
            self.push_change_event("State")
            self.push_change_event("Status")
            self._shown = (state, status)
        sent = self._seen.reading("FramesSent")
        if sent is not None and sent != self._frames_sent:
            self.push_change_event("FramesSent", sent)
            self._frames_sent = sent

    # --- the catalogue's ranges and the set points ---

    def _initialise(self):
        """The catalogue's ranges, units and descriptions on the attributes
        that have none of their own, and every write value from the
        service; what fails is tried again when the service is back."""
        detector = Detector(self._calls.url, self.Timeout)
        try:  # first: a client that sees the ranges sees the set points too
            self._init_write_values(detector.configuration(), detector.metrics().get(SET_POINT))
        except NorvaleError as e:
            self.warn_stream(f"set points not read: {e.text}")
        except tango.DevFailed as e:
            self.error_stream(f"set points not applied: {e.args[0].desc}")
        if self._catalogued:
            return
        try:
            try:
                catalogue = detector.features()
            except NorvaleError as e:
                if e.status is None:
                    raise
                catalogue = {}  # a service without a catalogue
            self._apply_catalogue(catalogue)
            self._catalogued = True
        except NorvaleError as e:
            self.warn_stream(f"attribute ranges not read: {e.text}")
        except tango.DevFailed as e:
            self._catalogued = True  # not tried again: it would fail again
            self.error_stream(f"attribute ranges not applied: {e.args[0].desc}")

    def _apply_catalogue(self, catalogue):
        """Tango 9.3 keeps an attribute's configuration only with a database
        (or a file in its place); a server run with -nodb alone has none to
        keep it in and keeps Tango's defaults."""
        if not (tango.Util._UseDb or tango.Util._FileDb):
            return
        attributes = self.get_device_attr()
        for name, feature in CATALOGUED.items():
            entry = catalogue.get(feature)
            if entry is None:
                continue
            attr = attributes.get_attr_by_name(name)
            config = attr.get_properties()
            changed = False
            given = {"unit": entry.get("unit") or "", "description": entry.get("description")}
            if name not in READ_ONLY and name != "TriggerMode":
                given.update(min_value=entry.get("min"), max_value=entry.get("max"))
            for key, value in given.items():
                if value in (None, ""):
                    continue
                if key == "description" and config.description != "No description":
                    continue
                if key != "description" and getattr(config, key) not in UNSET:
                    continue
                setattr(config, key, value if isinstance(value, str) else f"{value:g}")
                changed = True
            if changed:
                attr.set_properties(config)

    def _init_write_values(self, configuration, set_point):
        """The set points clients see: what the service has now."""
        streamer = configuration.get("streamer_config") or {}
        features = configuration.get("detector_config") or {}
        values = {"FrameCount": streamer.get("frame_count"),
                  "Lz4Compression": streamer.get("lz4_compression"),
                  "ReceiverConfig": json.dumps(configuration.get("receiver_config"),
                                               sort_keys=True)}
        for name in ("ExposureTime", "GlobalGain", "BitOfDepth", "FanGear", "Resolution"):
            values[name] = features.get(name)
        if features.get("TriggerMode") in TRIGGER_MODES:
            values["TriggerMode"] = TRIGGER_MODES.index(features["TriggerMode"])
        values["TemperatureSetPoint"] = set_point
        attributes = self.get_device_attr()
        for name, value in values.items():
            if value is not None:
                attributes.get_w_attr_by_name(name).set_write_value(value)

    # --- alarm limits, as clients set them ---

    def _alarm_limits(self, name):
        """{"min_alarm": float or None, ...} of attribute name."""
        try:
            config = self.get_device_attr().get_attr_by_name(name).get_properties()
        except (tango.DevFailed, RuntimeError):
            return {}
        limits = {}
        for key in ("min_alarm", "max_alarm", "min_warning", "max_warning"):
            value = getattr(config, key, "Not specified")
            try:
                limits[key] = None if value in UNSET else float(value)
            except ValueError:
                limits[key] = None
        return limits

    # --- reading: one request per source and client read ---

    def read_attr_hardware(self, attr_list):
        self._calls.start()

    def _configuration(self):
        return self._calls.reading("configuration", Detector.configuration)

    def _metric(self, name):
        return self._calls.reading("metrics", Detector.metrics).get(name, 0)

    def _streamer(self, key):
        return self._configuration()["streamer_config"][key]

    def _feature(self, name):
        features = self._configuration().get("detector_config") or {}
        if name not in features:
            raise NorvaleError(f"the service reports no feature {name}")
        return features[name]

    def _acquisition(self):
        """The newest acquisition of the run history, the running one while
        one runs; None before the first."""
        runs = self._calls.reading("acquisitions", Detector.acquisitions)
        return runs[0] if runs else None

    def _image(self):
        return self._calls.reading("image", self.live_image)

    def live_image(self, detector):
        """(the newest frame binned to ImageMaxSize as the Image attribute's
        type, its info with "dtype"); "no frame yet" before the first."""
        image, info = detector.live_image(self._image_size)
        info = dict(info, dtype=str(image.dtype))
        return as_type(image, self._image_dtype), info

    def _change(self, **change):
        """A configuration change through the service, then every write
        value as the service has it (it may round or refuse)."""
        def apply(detector):
            detector.configure(**change)
            self._init_write_values(detector.configuration(), detector.metrics().get(SET_POINT))
        try:
            self._calls.change(apply)
        except ValueError as e:  # out of the catalogue's range
            raise NorvaleError(str(e), status=0) from None

    # --- attributes: configuration ---

    @attribute(dtype=tango.DevLong64, access=AttrWriteType.READ_WRITE,
               min_value=0, max_value=FRAME_COUNT_MAX,
               doc="frames per acquisition; 0: no limit (see the trigger mode)")
    @service_call
    def FrameCount(self):
        return int(self._streamer("frame_count"))

    @FrameCount.write
    @service_call
    def FrameCount(self, value):
        if value < 0:  # Tango's min_value is the client's to change; this is not
            raise NorvaleError(f"FrameCount must be 0 (no limit) or more, not {value}", 0)
        self._change(frame_count=int(value))

    @attribute(dtype=bool, access=AttrWriteType.READ_WRITE,
               doc="frames compressed with bitshuffle-LZ4")
    @service_call
    def Lz4Compression(self):
        return bool(self._streamer("lz4_compression"))

    @Lz4Compression.write
    @service_call
    def Lz4Compression(self, value):
        self._change(lz4=bool(value))

    @attribute(dtype=tango.DevEnum, enum_labels=list(TRIGGER_MODES),
               access=AttrWriteType.READ_WRITE, doc="how frames are triggered")
    @service_call
    def TriggerMode(self):
        mode = self._feature("TriggerMode")
        if mode not in TRIGGER_MODES:
            raise NorvaleError(f"the service reports an unknown trigger mode {mode!r}")
        return TRIGGER_MODES.index(mode)

    @TriggerMode.write
    @service_call
    def TriggerMode(self, value):
        self._change(features={"TriggerMode": TRIGGER_MODES[value]})

    ExposureTime = _feature_attribute("ExposureTime", float, unit="ms")
    GlobalGain = _feature_attribute("GlobalGain", float)
    BitOfDepth = _feature_attribute("BitOfDepth", int, unit="bits")
    FanGear = _feature_attribute("FanGear", int)
    Resolution = _feature_attribute("Resolution", int)

    @attribute(dtype=float, unit="°C", doc="the sensor's temperature")
    @service_call
    def Temperature(self):
        return float(self._feature("Temperature"))

    @attribute(dtype=float, access=AttrWriteType.READ_WRITE, unit="°C",
               doc="the sensor's temperature set point as last applied by a configuration "
                   "(the camera does not read it back); invalid until one is")
    @service_call
    def TemperatureSetPoint(self):
        point = self._calls.reading("metrics", Detector.metrics).get(SET_POINT)
        if point is None:
            return 0.0, time.time(), AttrQuality.ATTR_INVALID
        return float(point)

    @TemperatureSetPoint.write
    @service_call
    def TemperatureSetPoint(self, value):
        self._change(features={"Temperature": float(value)})

    @attribute(dtype=str, access=AttrWriteType.READ_WRITE,
               doc="JSON object passed on in every frame header; null until set")
    @service_call
    def ReceiverConfig(self):
        return json.dumps(self._configuration().get("receiver_config"), sort_keys=True)

    @ReceiverConfig.write
    @service_call
    def ReceiverConfig(self, value):
        self._change(receiver_config=receiver_config(value))

    # --- attributes: counters ---

    @attribute(dtype=tango.DevLong64, doc="frames sent since the service started")
    @service_call
    def FramesSent(self):
        return int(self._metric("norvale_frames_sent_total"))

    @attribute(dtype=tango.DevLong64,
               doc="frames the camera made that never reached the service, since it started")
    @service_call
    def CameraFramesLost(self):
        return int(self._metric("norvale_camera_frames_lost_total"))

    @attribute(dtype=tango.DevLong64, doc="acquisitions started since the service started")
    @service_call
    def Acquisitions(self):
        return int(self._metric("norvale_acquisitions_total"))

    @attribute(dtype=bool, doc="a receiver is connected to the data port")
    @service_call
    def ReceiverConnected(self):
        return self._metric("norvale_receivers_connected") > 0

    @attribute(dtype=tango.DevLong64,
               doc="frames sent by the current acquisition (the last one when none runs)")
    @service_call
    def AcquisitionFramesSent(self):
        run = self._acquisition()
        return int(run["frames_sent"]) if run else 0

    @attribute(dtype=tango.DevLong64,
               doc="frames the current acquisition was armed for (0: no limit)")
    @service_call
    def AcquisitionFrameCount(self):
        run = self._acquisition()
        return int(run["frame_count"]) if run else 0

    # --- attributes: the live image ---

    def _add_image(self):
        """Image, of the pixel type the camera's bit depth gives now."""
        self._image_dtype = np.uint16
        try:
            features = Detector(self._calls.url, self.Timeout).configuration()["detector_config"]
            self._image_dtype = np.dtype(pixel_type(features.get("BitOfDepth"))).type
        except (NorvaleError, KeyError, TypeError, ValueError):
            pass  # the service away: 16 bits, the camera's widest
        attr = tango.ImageAttr("Image", TANGO_TYPES[np.dtype(self._image_dtype).name],
                               AttrWriteType.READ, self._image_size, self._image_size)
        props = tango.UserDefaultAttrProp()
        props.set_description("the newest frame of the live view, binned so that its longer "
                              "side is at most ImageMaxSize; change events while subscribed")
        props.set_unit("counts")
        attr.set_default_properties(props)
        self.add_attribute(attr, self._read_image)
        self.set_change_event("Image", True, False)
        self._image_made = True

    @service_call
    def _read_image(self, attr):
        attr.set_value(self._image()[0])

    def push_image(self, image):
        self.push_change_event("Image", image)

    @attribute(dtype=tango.DevLong, unit="px", doc="the Image's width")
    @service_call
    def ImageWidth(self):
        return int(self._image()[0].shape[1])

    @attribute(dtype=tango.DevLong, unit="px", doc="the Image's height")
    @service_call
    def ImageHeight(self):
        return int(self._image()[0].shape[0])

    @attribute(dtype=tango.DevLong,
               doc="the factor the frame was binned by for Image (mean of each bin)")
    @service_call
    def ImageBinning(self):
        return int(self._image()[1]["binning"])

    @attribute(dtype=str, doc="the frame's pixel type: uint8 or uint16")
    @service_call
    def ImageType(self):
        return self._image()[1]["dtype"]

    @attribute(dtype=tango.DevLong64, doc="the frame number of the Image")
    @service_call
    def LastFrameNumber(self):
        return int(self._image()[1]["frame_number"])

    # --- commands: the state is read again at once, so events follow ---

    def _command(self, operation):
        """Runs operation(detector), then records the state it left; the
        watcher pushes the events."""
        def run_it(detector):
            try:
                operation(detector)
            except NorvaleError as e:
                if e.status is None:  # no answer: asking again would wait as long once more
                    self._seen.unreachable(e.text)
                    self._wake.set()
                    raise
                self._after_command()
                raise
            self._after_command()
        self._calls.change(run_it)

    def _after_command(self):
        try:
            self._refresh(self._calls.detector())
        except NorvaleError:  # the deadline is spent: the watcher reads it next
            pass
        self._wake.set()

    @command(doc_in="Starts an acquisition (POST /arm): the configured frames go to the one "
                    "receiver connected to the data port.", doc_out="nothing")
    @service_call
    def Arm(self):
        self._command(Detector.arm)

    @command(doc_in="Fires the software triggers of a SoftwareTrigger acquisition "
                    "(POST /trigger).", doc_out="nothing")
    @service_call
    def Trigger(self):
        self._command(Detector.trigger)

    @command(doc_in="Stops the running acquisition (POST /stop); returns once it has ended.",
             doc_out="nothing")
    @service_call
    def Stop(self):
        self._command(Detector.stop)

    @command(doc_in="Clears the service's error and reopens the camera (POST /reset); "
                    "FAULT becomes ON.", doc_out="nothing")
    @service_call
    def Reset(self):
        self._command(Detector.reset)


def main(args=None):
    """Runs the server until it is stopped (SIGTERM, SIGINT); args: INSTANCE
    and Tango's own options. Returns 0, the exit status."""
    args = sys.argv[1:] if args is None else args
    run((NorvaleDetector,), args=[SERVER, *args])
    return 0


if __name__ == "__main__":
    sys.exit(main())
