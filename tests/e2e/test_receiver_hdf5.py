"""tools/receiver.py --hdf5 against a running service.

The test is the service's receiver and relays what it received to the tool
on a PUSH socket of its own, so it knows the exact frames the tool was given.
Files are read back with h5py and h5dump through Debian's bitshuffle plugin
(HDF5's default plugin directory; hdf5plugin is not imported).
"""
import json
import os
import signal
import subprocess
from datetime import datetime

import bitshuffle
import h5py
import numpy as np
import pytest
import zmq

from norvale_service import DEADLINE, norvale, recv_until_close  # noqa: F401

TOOL = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "receiver.py")
FRAMES = 3
MANY = 65  # past the writer's first step of 64 frames: the data set grows again


RECEIVER = {"run": 7, "sample": "Ø"}


def acquire(svc, lz4, frames=FRAMES, features=(), receiver=RECEIVER):
    """One InternalTrigger acquisition of frames frames; all its messages."""
    sock = svc.receiver()
    svc.configure(frame_count=frames, lz4=lz4,
                  features=[("TriggerMode", "InternalTrigger"), *features],
                  receiver=receiver)
    assert svc.arm().status == 200
    return recv_until_close(sock)


def shape(header):
    """(height, width) and the little-endian dtype the header gives."""
    image = json.loads(header)["image_meta"]
    return (image["height"], image["width"]), np.dtype(image["dtype"]).newbyteorder("<")


def pixels(header, payload):
    side, dtype = shape(header)
    if json.loads(header)["image_meta"]["lz4_compression"]:
        return bitshuffle.decompress_lz4(np.frombuffer(payload, np.uint8), side, dtype, 0)
    return np.frombuffer(payload, dtype).reshape(side)


class Tool:
    """receiver.py --hdf5 DIR fed by the test through a PUSH socket.
    control_port: the service it asks for its camera (0: none)."""

    def __init__(self, directory, control_port=0):
        self.ctx = zmq.Context()
        self.push = self.ctx.socket(zmq.PUSH)
        self.push.setsockopt(zmq.LINGER, 0)
        port = self.push.bind_to_random_port("tcp://127.0.0.1")
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", TOOL, "--host", "127.0.0.1", "--port", str(port),
             "--hdf5", str(directory), "--timeout", str(DEADLINE),
             "--control-port", str(control_port)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def send(self, messages):
        for header, payload in messages:
            self.push.send_multipart([header.encode(), payload])

    def line(self, prefix):
        """The next output line that starts with prefix."""
        for line in self.proc.stdout:
            if line.startswith(prefix):
                return line.rstrip("\n")
        raise AssertionError(f"tool ended without a {prefix!r} line: {self.proc.stderr.read()}")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        out, err = self.proc.communicate(timeout=DEADLINE)
        return out, err

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(DEADLINE)
        self.ctx.destroy(linger=0)


@pytest.fixture
def tool(tmp_path):
    t = Tool(tmp_path)
    yield t
    t.close()


def check_file(path, messages, complete):
    """The file holds exactly the frames of messages, in order, with their metadata."""
    frames = [(h, p) for h, p in messages if json.loads(h)["frame_number"] > 0]
    first = json.loads(frames[0][0])
    with h5py.File(path, "r") as f:
        assert f.attrs["default"] == "entry"
        entry = f["entry"]
        assert entry.attrs["NX_class"] == "NXentry" and entry.attrs["default"] == "data"
        assert bool(entry.attrs["complete"]) is complete
        assert json.loads(entry.attrs["detector_config"]) == first["detector_config"]
        assert json.loads(entry.attrs["receiver_config"]) == RECEIVER
        data = entry["data"]
        assert data.attrs["NX_class"] == "NXdata" and data.attrs["signal"] == "data"
        ds = data["data"]
        side, dtype = shape(frames[0][0])
        assert ds.shape == (len(frames), *side) and ds.dtype == dtype
        assert ds.chunks == (1, *side)
        lz4 = first["image_meta"]["lz4_compression"]
        plist = ds.id.get_create_plist()
        filters = [plist.get_filter(i)[:2] for i in range(plist.get_nfilters())]
        assert filters == ([(32008, 1)] if lz4 else []), filters  # 1: mandatory
        if lz4:
            assert plist.get_filter(0)[2][4] == 2, "bitshuffle's LZ4 mode"
        for i, (header, payload) in enumerate(frames):
            assert np.array_equal(ds[i], pixels(header, payload)), f"frame {i + 1}"
        assert list(data["frame_number"]) == [json.loads(h)["frame_number"] for h, _ in frames]
        assert list(data["timestamp"]) == [json.loads(h)["image_meta"]["timestamp"] for h, _ in frames]
        assert list(data["frame_index"]) == list(range(len(frames)))
        check_nexus(f, frames)


def check_nexus(f, frames):
    """What NeXus readers look for, beside the frames."""
    first, last = (json.loads(frames[i][0]) for i in (0, -1))
    assert f.attrs["NX_class"] == "NXroot"
    assert datetime.fromisoformat(f.attrs["file_time"]).tzinfo is not None
    entry = f["entry"]
    assert entry.attrs["complete"].dtype.kind == "i"  # a plain integer, not HDF5's enum
    assert entry["title"][()].decode().startswith("acquisition_")  # no title in receiver_config
    assert entry["sample"].attrs["NX_class"] == "NXsample"
    assert entry["sample/name"][()].decode() == "Ø"
    for name, header in (("start_time", first), ("end_time", last)):
        when = datetime.fromisoformat(entry[name][()].decode())
        assert round(when.timestamp() * 1e6) == header["image_meta"]["timestamp"], name
    detector = entry["instrument/detector"]
    assert entry["instrument"].attrs["NX_class"] == "NXinstrument"
    assert detector.attrs["NX_class"] == "NXdetector"
    features = first["detector_config"]
    assert detector["count_time"][()] == features["ExposureTime"] / 1000
    assert detector["count_time"].attrs["units"] == "s"
    assert detector["bit_depth_readout"][()] == features["BitOfDepth"]
    assert detector["trigger_mode"][()].decode() == features["TriggerMode"]
    assert detector["saturation_value"][()] == (1 << features["BitOfDepth"]) - 1
    # The camera was not asked for: no model, index nor pixel size.
    assert not {"description", "camera_index", "x_pixel_size"} & set(detector)
    assert list(detector["module/data_size"]) == [first["image_meta"]["height"],
                                                  first["image_meta"]["width"]]
    data = entry["data"]
    assert [a.decode() for a in data.attrs["axes"]] == ["frame_number", ".", "."]
    assert data["data"].attrs["interpretation"] == "image"


@pytest.mark.parametrize("lz4, frames", [(False, FRAMES), (True, FRAMES), (True, MANY)],
                         ids=["raw", "lz4", f"lz4-{MANY}"])
def test_acquisition_is_written_and_reads_back(norvale, tool, tmp_path, lz4, frames):
    messages = acquire(norvale(), lz4, frames)
    tool.send(messages)
    saved = tool.line("saved ")
    path = tmp_path / "acquisition_0001.h5"
    assert saved == f"saved      {path} ({frames} frames)"
    check_file(path, messages, complete=True)
    # h5dump reads the chunks through the same plugin: the first pixels of
    # the second frame hold its camera frame index, 1.
    dump = subprocess.run(["h5dump", "-d", "/entry/data/data", "-s", "1,0,0", "-c", "1,1,4",
                           str(path)], capture_output=True, text=True, timeout=DEADLINE)
    assert dump.returncode == 0, dump.stderr
    assert "(1,0,0): 1, 0, 0, 0" in dump.stdout, dump.stdout
    tool.stop()
    assert sorted(os.listdir(tmp_path)) == ["acquisition_0001.h5"]


def test_cut_short_numbered_on_never_overwritten(norvale, tool, tmp_path):
    """Frames without their close message still make a readable file when the
    tool is stopped; files already there keep their content and number."""
    (tmp_path / "acquisition_0001.h5").write_bytes(b"earlier")
    messages = acquire(norvale(), lz4=True)
    tool.send(messages)                            # acquisition_0002, closed
    assert tool.line("saved ").endswith(f"acquisition_0002.h5 ({FRAMES} frames)")
    tool.send(messages[:2])                        # a second one, cut short
    assert tool.line("frame      2 ")
    out, _ = tool.stop()
    assert f"saved      {tmp_path / 'acquisition_0003.h5'} (2 frames, no close message)" in out
    assert (tmp_path / "acquisition_0001.h5").read_bytes() == b"earlier"
    assert sorted(os.listdir(tmp_path)) == [f"acquisition_000{n}.h5" for n in (1, 2, 3)]
    check_file(tmp_path / "acquisition_0002.h5", messages, complete=True)
    check_file(tmp_path / "acquisition_0003.h5", messages[:2], complete=False)


# silx, where Debian's python3-silx cannot be installed beside the build's
# packages, unpacked by scripts/setup.sh.
SILX_DIRS = ["/opt/norvale-test/python3-silx/usr/lib/python3/dist-packages"]
SILX_CHECK = """
import sys, silx.io, silx.io.nxdata as nxdata
with silx.io.open(sys.argv[1]) as f:
    data = nxdata.get_default(f)
    print(data.signal.name, data.signal.shape, data.interpretation, data.axes_names[0],
          data.axes[0][()].tolist())
"""
NXSUMMARY_FIELDS = ["/entry/title", "/entry/start_time", "/entry/end_time", "/entry/duration",
                    "/entry/sample/name",
                    "/entry/instrument/detector/count_time",
                    "/entry/instrument/detector/bit_depth_readout",
                    "/entry/instrument/detector/saturation_value",
                    "/entry/instrument/detector/x_pixel_size",
                    "/entry/instrument/detector/description",
                    "/entry/instrument/detector/camera_index",
                    "/entry/instrument/detector/module/data_size"]


@pytest.mark.parametrize("resolution, side, pixel_um", [(0, 2048, 6.5), (2, 1024, 13.0)],
                         ids=["whole sensor", "2x2 binned"])
def test_nexus_readers_find_the_stack(norvale, tmp_path, resolution, side, pixel_um):
    """nxsummary (Debian's nexus-tools) shows the title and the sample the
    receiver configuration gave and reads every field it is asked for; the
    detector names the camera the service drives, with its pixel size; silx
    finds the default image stack with its frame-number axis."""
    svc = norvale()
    tool = Tool(tmp_path, svc.control_port)
    try:
        messages = acquire(svc, lz4=True, features=[("Resolution", resolution)],
                           receiver={"sample": "S12", "title": "flat field, 20 ms"})
        tool.send(messages)
        tool.line("saved ")
    finally:
        tool.close()
    path = str(tmp_path / "acquisition_0001.h5")
    with h5py.File(path, "r") as f:
        detector = f["entry/instrument/detector"]
        assert detector["description"][()].decode() == "Dhyana 400BSI V3 (simulated)"
        assert detector["camera_index"][()] == 0
        for axis in ("x_pixel_size", "y_pixel_size"):
            assert (detector[axis][()], detector[axis].attrs["units"]) == (pixel_um, "um")

    plain = subprocess.run(["nxsummary", path], capture_output=True, text=True, timeout=DEADLINE)
    assert plain.returncode == 0, plain.stderr
    assert "TITLE:flat field, 20 ms" in plain.stdout, plain.stdout
    assert "SAMPLE:\n  NAME:S12" in plain.stdout, plain.stdout
    config = tmp_path / "fields.xml"
    config.write_text("<nxsummary>" + "".join(f'<item path="{p}" label="{p}"/>'
                                              for p in NXSUMMARY_FIELDS) + "</nxsummary>")
    # Without --verbose nxsummary leaves out the fields it could not open.
    summary = subprocess.run(["nxsummary", "--verbose", "--config", str(config), path],
                             capture_output=True, text=True, timeout=DEADLINE)
    assert summary.returncode == 0 and "ERROR" not in summary.stdout, summary.stdout
    assert all(f"{p}:" in summary.stdout for p in NXSUMMARY_FIELDS), summary.stdout
    assert "/entry/instrument/detector/count_time:0.01 s" in summary.stdout, summary.stdout
    assert f"/entry/instrument/detector/x_pixel_size:{pixel_um:g} um" in summary.stdout, summary.stdout

    env = dict(os.environ)
    found = [d for d in SILX_DIRS if os.path.isdir(d)]
    if found:
        env["PYTHONPATH"] = found[0]
    silx = subprocess.run(["/usr/bin/python3", "-c", SILX_CHECK, path], capture_output=True,
                          text=True, timeout=DEADLINE * 3, env=env)
    if "No module named 'silx'" in silx.stderr:
        pytest.skip("silx is neither installed nor unpacked (scripts/setup.sh unpacks it)")
    assert silx.returncode == 0, silx.stderr
    assert silx.stdout.split("\n")[0] == \
        f"/entry/data/data ({FRAMES}, {side}, {side}) image frame_number {list(range(1, FRAMES + 1))}"
