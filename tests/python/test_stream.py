"""norvale.Stream on the real service's ports, and on a PUSH socket of the
test's own for what the service never sends (gaps, bad payloads)."""
import json

import bitshuffle
import numpy as np
import pytest
import zmq

from norvale import BadPayload, NorvaleError, Stream
from norvale_service import CLOSE_HEADER, DEADLINE, norvale  # noqa: F401


def header(number, lz4=False, height=2048, width=2048):
    return json.dumps({"frame_number": number, "image_meta": {
        "compression": "none", "dtype": "uint16", "height": height, "lz4_compression": lz4,
        "timestamp": 1, "width": width}, "receiver_config": None, "detector_config": {}})


def image(index, height=4, width=8):
    pixels = np.arange(height * width, dtype="<u2").reshape(height, width)
    pixels.reshape(-1)[:4] = np.frombuffer(index.to_bytes(8, "little"), "<u2")
    return pixels


@pytest.fixture
def pusher():
    """A PUSH socket the test binds; push(messages) sends (header, payload)s."""
    ctx = zmq.Context()
    sock = ctx.socket(zmq.PUSH)
    sock.setsockopt(zmq.LINGER, 0)
    port = sock.bind_to_random_port("tcp://127.0.0.1")

    def push(messages):
        for h, p in messages:
            sock.send_multipart([h.encode(), p])
    push.url = f"tcp://127.0.0.1:{port}"
    yield push
    ctx.destroy(linger=0)


@pytest.mark.parametrize("lz4", [False, True], ids=["raw", "lz4"])
def test_frames_of_one_acquisition_then_the_next(norvale, lz4):
    svc = norvale()
    with Stream(f"tcp://127.0.0.1:{svc.data_port}", DEADLINE) as stream, \
            Stream.meta(f"tcp://127.0.0.1:{svc.meta_port}", DEADLINE) as meta:
        svc.wait_log(r"^receiver connected$")
        svc.configure(frame_count=3, lz4=lz4, features=[("TriggerMode", "InternalTrigger")],
                      receiver={"run": 1})
        for run in range(2):
            assert svc.arm().status == 200
            frames = list(stream)
            assert [f.number for f in frames] == [1, 2, 3]
            assert [f.camera_index for f in frames] == [0, 1, 2]
            for f in frames:
                assert f.image.shape == (2048, 2048) and f.image.dtype == np.uint16
                assert f.header["receiver_config"] == {"run": 1}
                assert f.header["image_meta"]["lz4_compression"] is lz4
                raw = (bitshuffle.decompress_lz4(np.frombuffer(f.payload, np.uint8), (2048, 2048),
                                                 np.dtype("<u2"), 0) if lz4
                       else np.frombuffer(f.payload, "<u2").reshape(2048, 2048))
                assert np.array_equal(f.image, raw)
            assert (stream.summary.frames, stream.summary.gaps, stream.summary.camera_frames_lost,
                    stream.summary.closed) == (3, 0, 0, True)
            headers = list(meta)
            assert [f.number for f in headers] == [1, 2, 3]
            assert all(f.image is None and f.camera_index is None for f in headers)
            assert meta.summary.frames == 3 and meta.summary.camera_frames_lost is None
            svc.wait_state("IDLE")


def test_gaps_and_camera_losses_are_counted(pusher):
    # frame numbers 1, 2, 4 (one gap); camera indexes 0, 3, 4 (two lost)
    sent = [(header(1, height=4, width=8), image(0).tobytes()),
            (header(2, height=4, width=8), image(3).tobytes()),
            ('{"type":"heartbeat","time":1}', b""),
            (header(4, height=4, width=8), image(4).tobytes()),
            (CLOSE_HEADER, b"")]
    with Stream(pusher.url, DEADLINE) as stream:
        pusher(sent)
        frames = list(stream)
    assert [(f.number, f.camera_index) for f in frames] == [(1, 0), (2, 3), (4, 4)]
    assert np.array_equal(frames[1].image, image(3))
    s = stream.summary
    assert (s.frames, s.gaps, s.camera_frames_lost, s.closed) == (3, 1, 2, True)


@pytest.mark.parametrize("lz4, payload, says", [
    (False, b"\0" * 10, "frame 1: raw payload of 10 bytes, expected 8388608"),
    (True, b"\0" * 10, "frame 1: compressed payload of 10 bytes ends inside its blocks"),
    (False, b"", "frame 1: empty payload"),
], ids=["raw-short", "lz4-garbage", "empty"])
def test_a_payload_unlike_its_header_names_the_frame(pusher, lz4, payload, says):
    with Stream(pusher.url, DEADLINE) as stream:
        pusher([(header(1, lz4), payload)])
        with pytest.raises(BadPayload) as e:
            next(iter(stream))
    assert str(e.value).startswith(says), e.value
    assert isinstance(e.value, NorvaleError)


def test_a_quiet_stream_gives_up_after_its_timeout(pusher):
    with Stream(pusher.url, timeout=0.2) as stream:
        with pytest.raises(NorvaleError) as e:
            list(stream)
    assert str(e.value) == f"no message from {pusher.url} for 0.2 s"
