"""One acquisition of norvale's stream written to an HDF5 file.

The file, DIR/acquisition_NNNN.h5 (numbered from 1, after the highest number
already in DIR, never overwriting), is written as acquisition_NNNN.h5.part
and renamed when finished, so a file under its final name is always whole.
Layout, with NeXus classes:

    /                         default="entry"
    /entry                    NX_class=NXentry, default="data", complete
                              (true when the close message ended it),
                              detector_config and receiver_config (JSON
                              texts from the first frame's header)
    /entry/data               NX_class=NXdata, signal="data"
    /entry/data/data          (frames, height, width) uint16, a chunk a frame
    /entry/data/frame_number  int64, from the headers
    /entry/data/timestamp     int64, the headers' microseconds since 1970
    /entry/data/frame_index   int64, the camera's running frame index

Bitshuffle-LZ4 payloads are stored as they arrive (direct chunk write)
under the bitshuffle filter 32008 in LZ4 mode; raw ones unfiltered.
Not thread-safe: one owner calls add() and finish().
"""
import json
import os
import re
import struct

import h5py
import numpy as np

from .frames import BadPayload, default_block_size, frame_index, image_format

BITSHUFFLE_FILTER = 32008
BITSHUFFLE_LZ4 = 2  # the filter's option for LZ4 after the block size
GROW_FRAMES = 64  # frames the data set grows by at a time
NAME = re.compile(r"^acquisition_(\d+)\.h5(\.part)?$")


def next_number(directory):
    """One more than the highest acquisition number in directory, finished or not."""
    numbers = [int(m.group(1)) for m in map(NAME.match, os.listdir(directory)) if m]
    return max(numbers, default=0) + 1


class AcquisitionFile:
    """The file of one acquisition, created with its first frame."""

    def __init__(self, directory, meta):
        self.directory = directory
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
        except BaseException:
            self._file.close()
            os.unlink(self.temp_path)
            raise

    def _create(self):
        number = next_number(self.directory)
        while True:
            path = os.path.join(self.directory, f"acquisition_{number:04d}.h5.part")
            try:
                return number, path, h5py.File(path, "w-")  # w-: never an existing file
            except FileExistsError:
                number += 1

    def _layout(self, meta):
        height, width, dtype, lz4 = self.format
        f = self._file
        f.attrs["default"] = "entry"
        f.attrs["creator"] = "norvale receiver.py"
        entry = f.create_group("entry")
        entry.attrs["NX_class"] = "NXentry"
        entry.attrs["default"] = "data"
        entry.attrs["complete"] = False
        entry.attrs["detector_config"] = json.dumps(meta.get("detector_config"), sort_keys=True)
        entry.attrs["receiver_config"] = json.dumps(meta.get("receiver_config"), sort_keys=True)
        data = entry.create_group("data")
        data.attrs["NX_class"] = "NXdata"
        data.attrs["signal"] = "data"
        # Block size 0 in the filter's options: each chunk's header carries it.
        options = {"compression": BITSHUFFLE_FILTER,
                   "compression_opts": (0, BITSHUFFLE_LZ4)} if lz4 else {}
        self._data = data.create_dataset(
            "data", shape=(0, height, width), maxshape=(None, height, width), dtype=dtype,
            chunks=(1, height, width), **options)

    def add(self, meta, payload):
        """Appends one frame and returns its camera frame index. Raises
        BadPayload for a frame unlike the first or a payload that does not
        hold it; the file is then unchanged."""
        if image_format(meta) != self.format:
            raise BadPayload(f"frame {meta.get('frame_number')} differs in shape, type or "
                             "compression from the acquisition's first frame")
        lz4 = self.format[3]
        if not lz4 and len(payload) != self.frame_bytes:
            raise BadPayload(f"raw payload of {len(payload)} bytes, expected {self.frame_bytes}")
        index = frame_index(meta, payload)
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
        self.frames += 1
        self._columns["frame_number"].append(int(meta.get("frame_number", 0)))
        self._columns["timestamp"].append(int(meta["image_meta"].get("timestamp", 0)))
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

    def finish(self, complete):
        """Writes the per-frame datasets, closes the file and gives it its
        final name; returns that path. complete: the close message came."""
        attrs = {"timestamp": {"units": "us",
                               "long_name": "microseconds since 1970-01-01 00:00:00 UTC"},
                 "frame_index": {"long_name": "camera frame index (first 8 bytes of the image)"}}
        try:
            self._data.resize(self.frames, axis=0)
            data = self._file["entry/data"]
            for name, values in self._columns.items():
                ds = data.create_dataset(name, data=np.asarray(values, dtype=np.int64))
                for k, v in attrs.get(name, {}).items():
                    ds.attrs[k] = v
            self._file["entry"].attrs["complete"] = bool(complete)
        finally:
            self._file.close()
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
