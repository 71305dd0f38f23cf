"""Frames of another shape than the full sensor's 16 bits: 2 x 2 binning
(Resolution 2) and one byte a pixel (BitOfDepth 8). The header says what the
camera delivered, and everything downstream follows it: the payload, raw and
compressed, the preview and its figures, the receiver tool's HDF5 file."""
import io
import json
import time

import bitshuffle
import h5py
import numpy as np
import pytest
from PIL import Image

from norvale_service import DEADLINE, norvale, recv_until_close  # noqa: F401
from test_receiver_hdf5 import acquire, check_file, tool  # noqa: F401

# (Resolution, BitOfDepth): the side of a frame and its pixel type.
SHAPES = {(2, 16): (1024, "uint16"), (0, 8): (2048, "uint8"), (2, 8): (1024, "uint8")}


def preview_stats(svc):
    """GET /preview/stats, asked again while the preview worker is busy (503)."""
    deadline = time.monotonic() + DEADLINE
    while True:
        reply = svc.get("/preview/stats")
        if reply.status != 503:
            assert reply.status == 200, reply
            return json.loads(reply.body)
        assert time.monotonic() < deadline, "the preview's figures never came"
        time.sleep(0.05)


@pytest.mark.parametrize("lz4", [False, True], ids=["raw", "lz4"])
@pytest.mark.parametrize("resolution, bits", list(SHAPES), ids=["binned", "8-bit", "binned-8-bit"])
def test_the_stream_and_the_preview_follow_the_cameras_frames(norvale, resolution, bits, lz4):
    side, dtype = SHAPES[(resolution, bits)]
    svc = norvale()
    messages = acquire(svc, lz4, frames=2, features=[("Resolution", resolution), ("BitOfDepth", bits)])
    assert len(messages) == 3
    frames = []
    for n, (header, payload) in enumerate(messages[:-1], start=1):
        meta = json.loads(header)
        image = meta["image_meta"]
        assert (image["dtype"], image["height"], image["width"]) == (dtype, side, side)
        assert image["lz4_compression"] is lz4
        assert (meta["detector_config"]["Resolution"], meta["detector_config"]["BitOfDepth"]) == \
            (resolution, bits)
        want = np.dtype(dtype).newbyteorder("<")
        if lz4:
            # Debian's decoder, with the element size the header's type has.
            pixels = bitshuffle.decompress_lz4(np.frombuffer(payload, np.uint8), (side, side), want, 0)
        else:
            assert len(payload) == side * side * want.itemsize
            pixels = np.frombuffer(payload, want).reshape(side, side)
        assert int.from_bytes(pixels.tobytes()[:8], "little") == n - 1, "the camera's frame index"
        body = pixels.reshape(-1)[16 // want.itemsize:]  # past the frame and camera indexes
        # Looks like the camera's data: binned pixels keep the dark level,
        # 8-bit ones a sixteenth of it.
        assert (110 < body.mean() < 1000) if bits == 16 else (5 < body.mean() < 64), body.mean()
        frames.append(pixels)
    if lz4:
        svc.wait_log(rf"^Raw: {side * side * np.dtype(dtype).itemsize}, Compressed: \d+, "
                     r"Rate: \d+\.\d\d%$")

    # The preview of the finished acquisition is its last frame, at its size.
    stats = preview_stats(svc)
    last = frames[-1]
    assert stats["frame_number"] == 2
    assert (stats["width"], stats["height"]) == (side, side)
    assert (stats["min"], stats["max"]) == (int(last.min()), int(last.max()))
    assert stats["mean"] == pytest.approx(float(last.astype(np.float64).mean()))
    assert stats["saturation_level"] == (1 << bits) - 1
    assert stats["saturated"] == int((last >= (1 << bits) - 1).sum())
    assert stats["histogram"]["first"] == int(last.min())
    reply = svc.fetch_preview("/preview?size=2048")
    assert reply.status == 200 and reply.headers["X-Frame-Number"] == "2"
    assert reply.headers["X-Preview-Binning"] == "1"
    assert Image.open(io.BytesIO(reply.body)).size == (side, side)


@pytest.mark.parametrize("lz4", [False, True], ids=["raw", "lz4"])
def test_the_receivers_file_holds_binned_8_bit_frames(norvale, tool, tmp_path, lz4):  # noqa: F811
    messages = acquire(norvale(), lz4, features=[("Resolution", 2), ("BitOfDepth", 8)])
    tool.send(messages)
    tool.line("saved ")
    path = tmp_path / "acquisition_0001.h5"
    check_file(path, messages, complete=True)
    with h5py.File(path, "r") as f:
        data = f["entry/data/data"]
        assert data.shape == (3, 1024, 1024) and data.dtype == np.dtype("u1")
        detector = f["entry/instrument/detector"]
        assert detector["bit_depth_readout"][()] == 8
        assert detector["resolution"][()] == 2
        assert list(detector["module/data_size"]) == [1024, 1024]
        assert [int.from_bytes(data[i].tobytes()[:8], "little") for i in range(3)] == [0, 1, 2]
    tool.stop()
