"""norvale.Stream on the real service's ports, and on a PUSH socket of the
test's own for what the service never sends (gaps, bad payloads)."""
import json
import re
import threading
import time

import bitshuffle
import numpy as np
import pytest
import zmq

from norvale import BadHeader, BadPayload, NorvaleError, Stream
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
            sock.send_multipart([h.encode() if isinstance(h, str) else h, p])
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


def frame_header(number=1, **image):
    meta = {"compression": "none", "dtype": "uint16", "height": 4, "lz4_compression": False,
            "timestamp": 1, "width": 8}
    meta.update(image)
    return json.dumps({"frame_number": number, "image_meta": meta, "receiver_config": None,
                       "detector_config": {}})


GOOD = (frame_header(2), image(0).tobytes())


BAD_HEADERS = [
    (b"not json", "header is not JSON: "),
    (b"\xff\xfe{", "header is not JSON: "),
    (b"[" * 100000, "header is not JSON: "),
    (b"[1, 2]", "header is a JSON list, not an object"),
    (b'"frame"', "header is a JSON string, not an object"),
    (json.dumps({"frame_number": "x"}), 'frame_number "x" is not a frame number'),
    (json.dumps({"frame_number": 1.5}), "frame_number 1.5 is not a frame number"),
    (json.dumps({"frame_number": True}), "frame_number true is not a frame number"),
    (json.dumps({"frame_number": -1}), "frame_number -1 is not a frame number"),
    (json.dumps({"frame_number": 1, "image_meta": "2048x2048"}),
     "image_meta is a JSON string, not an object"),
    (json.dumps({"frame_number": 1, "image_meta": [2048, 2048]}),
     "image_meta is a JSON list, not an object"),
    (json.dumps({"frame_number": 1}), "frame 1: the header describes no image"),
    (frame_header(dtype="uint17"), 'image_meta dtype "uint17" is not a pixel type'),
    (frame_header(dtype="object"), 'image_meta dtype "object" is not a pixel type'),
    (frame_header(dtype="U8"), 'image_meta dtype "U8" is not a pixel type'),
    (frame_header(dtype=16), "image_meta dtype 16 is not a pixel type"),
    (frame_header(width="wide"), 'image_meta width "wide" is not a size in pixels'),
    (frame_header(width=8.0), "image_meta width 8.0 is not a size in pixels"),
    (frame_header(height=0), "image_meta height 0 is not a size in pixels"),
    (frame_header(height=-4), "image_meta height -4 is not a size in pixels"),
    (frame_header(lz4_compression="no"), 'image_meta lz4_compression "no" is not true or false'),
]


@pytest.mark.parametrize("raw_header, says", BAD_HEADERS, ids=[says for _, says in BAD_HEADERS])
def test_a_header_that_does_not_describe_a_frame_names_what_is_wrong(pusher, raw_header, says):
    """Raised in its turn, by a for loop and by stack(); the stream reads on after it."""
    with Stream(pusher.url, DEADLINE) as stream:
        for read in (lambda: next(iter(stream)), lambda: stream.stack(1)):
            pusher([(raw_header, image(0).tobytes()), GOOD, (CLOSE_HEADER, b"")])
            with pytest.raises(BadHeader) as e:
                read()
            assert says in str(e.value), e.value
            assert isinstance(e.value, NorvaleError) and isinstance(e.value, BadPayload)
            rest = list(stream)
            assert [f.number for f in rest] == [2] and stream.summary.closed


def test_stack_decodes_every_frame_into_one_array(pusher):
    pixels = [image(i, 16, 64) for i in range(6)]
    compressed = [bitshuffle.compress_lz4(p, 0).tobytes() for p in pixels]
    with Stream(pusher.url, DEADLINE, threads=3) as stream:
        for lz4 in (False, True):
            payloads = compressed if lz4 else [p.tobytes() for p in pixels]
            pusher([(frame_header(n + 1, height=16, width=64, lz4_compression=lz4), p)
                    for n, p in enumerate(payloads)] + [(CLOSE_HEADER, b"")])
            stack = stream.stack(6)
            assert stack.shape == (6, 16, 64) and stack.dtype == np.uint16
            assert np.array_equal(stack, np.stack(pixels))
            s = stream.summary
            assert (s.frames, s.gaps, s.camera_frames_lost, s.closed) == (6, 0, 0, True)

        out = np.zeros((2, 16, 64), np.uint16)  # into the caller's array
        pusher([(frame_header(n + 1, height=16, width=64), pixels[n].tobytes()) for n in (0, 1)]
               + [(CLOSE_HEADER, b"")])
        assert stream.stack(2, out=out) is out and np.array_equal(out, np.stack(pixels[:2]))


@pytest.mark.parametrize("messages, says", [
    ([(frame_header(1), image(0).tobytes()), (CLOSE_HEADER, b"")],
     "the acquisition ended after 1 of 2 frames (0 gaps in the frame numbers)"),
    ([(frame_header(1), image(0).tobytes()), (frame_header(3), image(1).tobytes()),
      (CLOSE_HEADER, b"")], "the acquisition ended after 2 of 2 frames (1 gaps in the frame numbers)"),
    ([(frame_header(1), image(0).tobytes()), (frame_header(2, width=4), image(1, 4, 4).tobytes()),
      (CLOSE_HEADER, b"")], "frame 2: 4 x 4 uint16, unlike the acquisition's first frame (4 x 8 uint16)"),
    ([(frame_header(1, lz4_compression=True), bitshuffle.compress_lz4(image(0), 0).tobytes()),
      (frame_header(2, lz4_compression=True), b"\0" * 10)],
     "frame 2: compressed payload of 10 bytes, its blocks take 4"),
    ([(frame_header(1), b"")], "frame 1: empty payload"),
], ids=["short", "gap", "other-shape", "bad-payload", "empty"])
def test_stack_refuses_an_acquisition_it_cannot_hold_whole(pusher, messages, says):
    with Stream(pusher.url, DEADLINE) as stream:
        pusher(messages)
        with pytest.raises(NorvaleError) as e:
            stream.stack(2)
    assert str(e.value) == says


def test_compressed_frames_read_ahead_come_in_order_and_fault_in_their_turn(pusher):
    """Frames decoded ahead of the loop on the stream's threads: a bad one is
    raised when the loop reaches it, and the next loop goes on after it."""
    pixels = [image(i, 64, 64) for i in range(8)]
    sent = [(frame_header(n + 1, height=64, width=64, lz4_compression=True),
             bitshuffle.compress_lz4(p, 0).tobytes()) for n, p in enumerate(pixels)]
    sent[4] = (sent[4][0], sent[4][1][:-3])  # frame 5 cut short
    with Stream(pusher.url, DEADLINE, threads=4) as stream:
        pusher(sent + [(CLOSE_HEADER, b"")])
        got = []
        with pytest.raises(BadPayload) as e:
            for f in stream:
                got.append(f)
        assert str(e.value).startswith("frame 5: compressed payload of ")
        got += list(stream)
    assert [f.number for f in got] == [1, 2, 3, 4, 6, 7, 8]
    for f in got:
        assert np.array_equal(f.image, pixels[f.number - 1])
        assert f.camera_index == f.number - 1


def test_heartbeats_do_not_hold_a_wait_for_a_frame_past_its_timeout(pusher):
    with Stream(pusher.url, timeout=0.5) as stream:
        beats = threading.Event()

        def beat():  # every 0.1 s, until the stream gave up
            while not beats.wait(0.1):
                pusher([('{"type":"heartbeat","time":1}', b"")])
        t = threading.Thread(target=beat)
        t.start()
        start = time.monotonic()
        try:
            with pytest.raises(NorvaleError) as e:
                next(iter(stream))
        finally:
            beats.set()
            t.join()
    assert time.monotonic() - start < 1.5
    assert re.fullmatch(rf"no frame from {re.escape(pusher.url)} for 0.5 s, only \d+ heartbeats",
                        str(e.value)), e.value
