"""One acquisition of norvale's stream written to an HDF5 file.

The file, DIR/acquisition_NNNN.h5 (numbered from 1, after the highest number
already in DIR, never overwriting), is written as acquisition_NNNN.h5.part
and renamed when finished, so a file under its final name is always whole.
Layout, with NeXus classes (times in ISO 8601):

    /                         NX_class=NXroot, default="entry", file_time,
                              creator
    /entry                    NX_class=NXentry, default="data", complete
                              (1 when the close message ended it, else 0),
                              detector_config and receiver_config (JSON
                              texts from the first frame's header)
    /entry/title              receiver_config's "title", else the file's name
    /entry/sample             NX_class=NXsample: name (receiver_config's
                              "sample", where it gives one)
    /entry/start_time         the first frame's timestamp
    /entry/end_time           the last frame's; duration, in s, between them
    /entry/instrument         NX_class=NXinstrument
      /detector               NX_class=NXdetector: count_time (s, from the
                              exposure time), bit_depth_readout, temperature,
                              gain_setting, trigger_mode, fan_gear,
                              resolution (those the header has), layout;
                              saturation_value (the top of the bit depth);
                              with the camera (model and index, asked of the
                              service by the receiver): description (the
                              model), camera_index, and x_pixel_size and
                              y_pixel_size (um: the model's pixel pitch
                              times the binning) for a model in PIXEL_PITCH_UM
        /module               NX_class=NXdetector_module: data_origin,
                              data_size (the frame's height and width)
    /entry/data               NX_class=NXdata, signal="data",
                              axes=["frame_number", ".", "."]
    /entry/data/data          (frames, height, width) of the header's dtype
                              (uint16, or uint8 for 8-bit frames), a chunk a
                              frame, interpretation="image"
    /entry/data/frame_number  int64, from the headers
    /entry/data/timestamp     int64, the headers' microseconds since 1970
    /entry/data/frame_index   int64, the camera's running frame index

Of the receiver configuration (the free-form object the service passes
through in every header), two keys are read: "title" and "sample", each a
text (a number is written as its text); the whole object is kept in
/entry's receiver_config attribute.

Bitshuffle-LZ4 payloads are stored as they arrive (direct chunk write)
under the bitshuffle filter 32008 in LZ4 mode; raw ones unfiltered.

A full disk: a frame is stored only while RESERVE_BYTES (and a little per
frame) stay free beside it, so that the file can still be finished, under
its .part name, with the frames it has. Where the disk fills anyway (another
writer, a quota, an I/O error), HDF5 is left with a file it may not be able
to close. Both raise WriteFailed and end the file.

Not thread-safe: one owner calls add() and finish().
"""
import datetime
import errno
import json
import math
import os
import re
import struct

import h5py
import numpy as np

from .errors import NorvaleError
from .frames import (BadHeader, BadPayload, check_blocks, default_block_size, frame_index,
                     frame_number, image_format)

BITSHUFFLE_FILTER = 32008
BITSHUFFLE_LZ4 = 2  # the filter's option for LZ4 after the block size
GROW_FRAMES = 64  # frames the data set grows by at a time
NAME = re.compile(r"^acquisition_(\d+)\.h5(\.part)?$")
# Room left free for finishing a file cut short by a full disk: HDF5's own
# records, and the three int64 columns with their share of the chunk index.
RESERVE_BYTES = 1 << 20
RESERVE_PER_FRAME = 64
FULL = (errno.ENOSPC, errno.EDQUOT)
# The sensor's pixel pitch in micrometres, by the start of the camera's
# model text (the longest match wins).
PIXEL_PITCH_UM = {"Dhyana 400BSI": 6.5, "Dhyana 400D": 6.5, "Dhyana 95": 11.0, "Dhyana 4040": 9.0}
# The Resolution feature's binning: 0 and 1 the whole sensor (normal,
# enhanced), 2 the 2 x 2 binned frame.
BINNING = {0: 1, 1: 1, 2: 2}


class WriteFailed(NorvaleError):
    """The file cannot be written on: the disk is full, or an I/O error.
    It is no longer written and keeps its .part name. path: that file, None
    where no file was left. frames: those stored in it. closed: HDF5 closed
    it in order, with its frames readable; False where HDF5 failed on it:
    it may be unreadable, and the library may crash when it tries to close
    it again at the process's exit (end the process with os._exit then)."""

    def __init__(self, reason, path, frames, closed):
        self.reason = reason
        self.path = path
        self.frames = frames
        self.closed = closed
        if path is None:  # no file was left
            super().__init__(reason)
            return
        readable = "" if closed else "; it may not be readable"
        super().__init__(f"{reason}\n{path} is incomplete ({frames} frames stored) and keeps "
                         f"its .part name{readable}")


def next_number(directory):
    """One more than the highest acquisition number in directory, finished or not."""
    numbers = [int(m.group(1)) for m in map(NAME.match, os.listdir(directory)) if m]
    return max(numbers, default=0) + 1


class AcquisitionFile:
    """The file of one acquisition, created with its first frame. camera:
    the service's camera as {"index": int, "model": str}, None where
    unknown (the detector then names neither, nor its pixel size)."""

    def __init__(self, directory, meta, camera=None):
        self.directory = directory
        self.camera = camera
        self.format = image_format(meta)
        height, width, dtype, lz4 = self.format
        self.frame_bytes = height * width * dtype.itemsize
        # The filter expects each chunk to start with the frame's size (u64)
        # and the block size in bytes (u32), big-endian; the stream follows.
        self._chunk_header = struct.pack(
            ">QI", self.frame_bytes, default_block_size(dtype.itemsize) * dtype.itemsize)
        # Header and payload go to HDF5 as one buffer: this one, reused, so
        # each payload is copied once into memory that is already mapped.
        self._chunk = bytearray()
        self.frames = 0
        self._capacity = 0  # frames the dataset has room for
        self._columns = {"frame_number": [], "timestamp": [], "frame_index": []}
        self.number, self.temp_path, self._file = self._create()
        try:
            self._layout(meta)
        except BaseException as e:
            self._file.close()
            os.unlink(self.temp_path)
            if isinstance(e, OSError):
                raise WriteFailed(f"could not create {self.temp_path}: {reason(e)}",
                                  None, 0, True) from None
            raise

    def _create(self):
        number = next_number(self.directory)
        while True:
            path = os.path.join(self.directory, f"acquisition_{number:04d}.h5.part")
            try:
                return number, path, h5py.File(path, "w-")  # w-: never an existing file
            except FileExistsError:
                number += 1
            except OSError as e:
                if os.path.exists(path):  # made by this call (w-), then not written
                    os.unlink(path)
                raise WriteFailed(f"could not create {path}: {reason(e)}", None, 0, True) from None

    def _layout(self, meta):
        height, width, dtype, lz4 = self.format
        f = self._file
        f.attrs["NX_class"] = "NXroot"
        f.attrs["default"] = "entry"
        f.attrs["creator"] = "norvale receiver.py"
        f.attrs["file_time"] = iso_time(datetime.datetime.now().astimezone())
        entry = f.create_group("entry")
        entry.attrs["NX_class"] = "NXentry"
        entry.attrs["default"] = "data"
        entry.attrs["complete"] = 0
        entry.attrs["detector_config"] = json.dumps(meta.get("detector_config"), sort_keys=True)
        entry.attrs["receiver_config"] = json.dumps(meta.get("receiver_config"), sort_keys=True)
        receiver = meta.get("receiver_config")
        receiver = receiver if isinstance(receiver, dict) else {}  # another kind: as a text only
        title = text_of(receiver.get("title"))
        entry["title"] = title or f"acquisition_{self.number:04d}"
        entry["start_time"] = iso_time(micros(meta))
        sample = entry.create_group("sample")
        sample.attrs["NX_class"] = "NXsample"
        if (name := text_of(receiver.get("sample"))) is not None:
            sample["name"] = name
        self._detector(entry, meta.get("detector_config") or {}, height, width, dtype, self.camera)
        data = entry.create_group("data")
        data.attrs["NX_class"] = "NXdata"
        data.attrs["signal"] = "data"
        data.attrs["axes"] = np.array([b"frame_number", b".", b"."])
        data.attrs["frame_number_indices"] = 0
        # Block size 0 in the filter's options: each chunk's header carries it.
        options = {"compression": BITSHUFFLE_FILTER,
                   "compression_opts": (0, BITSHUFFLE_LZ4)} if lz4 else {}
        self._data = data.create_dataset(
            "data", shape=(0, height, width), maxshape=(None, height, width), dtype=dtype,
            chunks=(1, height, width), **options)
        self._data.attrs["interpretation"] = "image"

    @staticmethod
    def _detector(entry, features, height, width, dtype, camera):
        """/entry/instrument/detector from the camera features of the header
        and the camera the service opened."""
        instrument = entry.create_group("instrument")
        instrument.attrs["NX_class"] = "NXinstrument"
        detector = instrument.create_group("detector")
        detector.attrs["NX_class"] = "NXdetector"
        detector["layout"] = "area"
        fields = [("ExposureTime", "count_time", lambda ms: float(ms) / 1000, "s"),
                  ("BitOfDepth", "bit_depth_readout", int, None),
                  ("Temperature", "temperature", float, "degC"),
                  ("GlobalGain", "gain_setting", str, None),
                  ("TriggerMode", "trigger_mode", str, None),
                  ("FanGear", "fan_gear", int, None),
                  ("Resolution", "resolution", int, None)]
        for feature, name, kind, units in fields:
            if feature not in features:
                continue
            try:
                detector[name] = kind(features[feature])
            except (TypeError, ValueError):
                continue  # a value of another kind than the camera's: in detector_config only
            if units:
                detector[name].attrs["units"] = units
        # The camera's bit depth, within what the frame's pixel type holds.
        bits = min(max(as_int(features.get("BitOfDepth")) or 0, 1) if "BitOfDepth" in features
                   else dtype.itemsize * 8, dtype.itemsize * 8)
        detector["saturation_value"] = np.uint64((1 << bits) - 1)
        if camera:
            detector["description"] = camera["model"]
            detector["camera_index"] = np.int32(camera["index"])
            pitch = pixel_pitch_um(camera["model"])
            binning = BINNING.get(as_int(features.get("Resolution")), 1)
            if pitch is not None:
                for axis in ("x_pixel_size", "y_pixel_size"):
                    detector[axis] = pitch * binning
                    detector[axis].attrs["units"] = "um"
        module = detector.create_group("module")
        module.attrs["NX_class"] = "NXdetector_module"
        module["data_origin"] = np.array([0, 0], dtype=np.int32)
        module["data_size"] = np.array([height, width], dtype=np.int32)

    def add(self, meta, payload):
        """Appends one frame and returns its camera frame index. Raises
        BadPayload for a frame unlike the first or a payload that does not
        hold it; the file is then unchanged."""
        if image_format(meta) != self.format:
            raise BadPayload(f"frame {meta.get('frame_number')} differs in shape, type or "
                             "compression from the acquisition's first frame")
        height, width, dtype, lz4 = self.format
        if not lz4 and len(payload) != self.frame_bytes:
            raise BadPayload(f"raw payload of {len(payload)} bytes, expected {self.frame_bytes}")
        if lz4:  # stored as it is: a reader's filter would meet a broken one
            check_blocks(payload, height * width, dtype.itemsize)
        index = frame_index(meta, payload)
        number = frame_number(meta)
        stamp = micros(meta)
        self._make_room(number, len(payload) + len(self._chunk_header))
        try:
            if self.frames == self._capacity:
                # Grown in steps, cut to the frames written in finish(): resizing
                # for every frame costs as much as a small part of the write.
                self._data.resize(self._capacity + GROW_FRAMES, axis=0)
                self._capacity += GROW_FRAMES
            if lz4:
                with self._with_header(payload) as chunk:
                    self._data.id.write_direct_chunk((self.frames, 0, 0), chunk)
            else:
                self._data.id.write_direct_chunk((self.frames, 0, 0), payload)
        except (OSError, RuntimeError) as e:
            self._abandon(f"could not store frame {number}: {reason(e)}")
        self.frames += 1
        self._columns["frame_number"].append(number)
        self._columns["timestamp"].append(stamp)
        self._columns["frame_index"].append(index)
        return index

    def _with_header(self, payload):
        """The chunk for a compressed payload: the filter's header, then the
        payload, as a view into the reused buffer (release it after use)."""
        size = len(self._chunk_header) + len(payload)
        if len(self._chunk) < size:
            self._chunk = bytearray(size + size // 16)  # room for larger frames to come
            self._chunk[:len(self._chunk_header)] = self._chunk_header
        view = memoryview(self._chunk)[:size]
        view[len(self._chunk_header):] = payload
        return view

    def _make_room(self, number, size):
        """Ends the file, finished with the frames it has, when storing size
        more bytes would leave less than the reserve free."""
        try:
            st = os.statvfs(self.directory)
        except OSError:
            return  # no figure: the write itself will tell
        free = st.f_bavail * st.f_frsize
        if free >= size + RESERVE_BYTES + RESERVE_PER_FRAME * (self.frames + 1):
            return
        try:
            self._close(complete=False)
        except (OSError, RuntimeError) as e:  # h5py raises either for HDF5's failures
            self._abandon(f"disk full: no room for frame {number} in {self.directory}, "
                          f"and finishing the file failed: {reason(e)}")
        raise WriteFailed(f"disk full: no room for frame {number} in {self.directory} "
                          f"({free} bytes free)", self.temp_path, self.frames, True)

    def _abandon(self, why):
        """After HDF5 failed to write: closes the file if HDF5 still can and
        raises WriteFailed."""
        try:
            self._file.close()
            closed = True
        except Exception:  # whatever HDF5 raises: the file is given up either way
            closed = False
        raise WriteFailed(why, self.temp_path, self.frames, closed)

    def _close(self, complete):
        """Writes the per-frame datasets and closes the file (left open when
        that fails: _abandon closes it if HDF5 still can)."""
        attrs = {"timestamp": {"units": "us",
                               "long_name": "microseconds since 1970-01-01 00:00:00 UTC"},
                 "frame_index": {"long_name": "camera frame index (first 8 bytes of the image)"}}
        self._data.resize(self.frames, axis=0)
        data = self._file["entry/data"]
        for name, values in self._columns.items():
            ds = data.create_dataset(name, data=np.asarray(values, dtype=np.int64))
            for k, v in attrs.get(name, {}).items():
                ds.attrs[k] = v
        entry = self._file["entry"]
        entry.attrs["complete"] = int(bool(complete))
        if self._columns["timestamp"]:
            first, last = self._columns["timestamp"][0], self._columns["timestamp"][-1]
            entry["end_time"] = iso_time(last)
            entry["duration"] = (last - first) / 1e6
            entry["duration"].attrs["units"] = "s"
        self._file.close()

    def finish(self, complete):
        """Writes the per-frame datasets, closes the file and gives it its
        final name; returns that path. complete: the close message came.
        WriteFailed when that cannot be written."""
        try:
            self._close(complete)
        except (OSError, RuntimeError) as e:
            self._abandon(f"could not finish the file: {reason(e)}")
        number = self.number
        while True:
            path = os.path.join(self.directory, f"acquisition_{number:04d}.h5")
            try:
                os.link(self.temp_path, path)  # fails rather than replace a file
                os.unlink(self.temp_path)
                return path
            except FileExistsError:
                number = next_number(self.directory)
            except OSError:  # a file system without hard links
                if not os.path.exists(path):
                    os.rename(self.temp_path, path)
                    return path
                number = next_number(self.directory)


def text_of(value):
    """A receiver-configuration value as a text: a text as it is, a number
    as its digits; None for anything else (absent, empty, null, a list)."""
    if isinstance(value, bool):
        return None
    if isinstance(value, str):
        return value or None
    if isinstance(value, (int, float)):
        return str(value)
    return None


def as_int(value):
    """A feature value as an integer; None where it is none."""
    if isinstance(value, bool):
        return None
    try:
        return int(value)
    except (TypeError, ValueError):
        return None


def pixel_pitch_um(model):
    """The pitch of the model's sensor in um, None for a model not known."""
    known = [m for m in PIXEL_PITCH_UM if model.startswith(m)]
    return PIXEL_PITCH_UM[max(known, key=len)] if known else None


def reason(e):
    """A failed write as a short text: 'disk full (No space left on device)'.
    HDF5's own messages run over lines; the system's text says it all."""
    code = getattr(e, "errno", None)
    if code:
        text = os.strerror(code)
        return f"disk full ({text})" if code in FULL else text
    return str(e).splitlines()[0]


def micros(meta):
    """The header's timestamp: microseconds since 1970; BadHeader for one
    that is not a number."""
    stamp = (meta.get("image_meta") or {}).get("timestamp", 0)
    if isinstance(stamp, bool) or not isinstance(stamp, (int, float)) or not math.isfinite(stamp):
        raise BadHeader(f"image_meta timestamp {json.dumps(stamp)} is not a time in microseconds")
    return int(stamp)


def iso_time(when):
    """ISO 8601 with the offset: a datetime, or microseconds since 1970 (UTC)."""
    if not isinstance(when, datetime.datetime):
        when = datetime.datetime.fromtimestamp(when / 1e6, datetime.timezone.utc)
    return when.isoformat()
