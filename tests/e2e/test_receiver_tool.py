"""tools/receiver.py against a running service, as the README shows it."""
import json
import os
import re
import subprocess

import numpy as np
import zmq

from norvale_service import CLOSE_HEADER, DEADLINE, norvale  # noqa: F401

TOOL = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "receiver.py")


def test_receiver_prints_decodes_checks_and_saves(norvale, tmp_path):
    svc = norvale()
    n = len(svc.logged(r"^receiver connected$"))
    tool = subprocess.Popen(["/usr/bin/python3", TOOL, "--port", str(svc.data_port),
                             "--exit-on-close", "--timeout", str(DEADLINE),
                             "--save", str(tmp_path)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        svc.wait_log(r"^receiver connected$", count=n + 1)
        svc.configure(frame_count=3, lz4=True, features=[("TriggerMode", "InternalTrigger")])
        assert svc.arm().status == 200
        out, err = tool.communicate(timeout=DEADLINE)
    finally:
        tool.kill()
    assert tool.returncode == 0, err
    lines = out.splitlines()
    assert lines[0] == f"connected to tcp://localhost:{svc.data_port} (data)"
    for number, line in enumerate(lines[1:4], start=1):
        assert re.match(rf"^frame +{number} +\d+ bytes  ratio +\d+\.\d\d  index +{number - 1} ", line), line
        assert "GAP" not in line
    assert lines[4] == "close      acquisition 1 ended after 3 frames, 0 gaps, 0 frames lost"
    saved = sorted(os.listdir(tmp_path))
    assert saved == [f"acq001_frame{n:06d}.npy" for n in (1, 2, 3)]
    frame = np.load(tmp_path / saved[1])
    assert frame.shape == (2048, 2048) and frame.dtype == np.uint16
    assert int.from_bytes(frame.tobytes()[:8], "little") == 1


def test_receiver_names_a_header_it_cannot_read_and_goes_on(tmp_path):
    """From a PUSH socket of the test's own: what the service never sends."""
    def frame(number, timestamp):
        return json.dumps({"frame_number": number, "image_meta": {
            "dtype": "uint16", "height": 2, "width": 4, "lz4_compression": False,
            "timestamp": timestamp}}).encode()

    ctx = zmq.Context()
    try:
        push = ctx.socket(zmq.PUSH)
        push.setsockopt(zmq.LINGER, 0)
        port = push.bind_to_random_port("tcp://127.0.0.1")
        tool = subprocess.Popen(["/usr/bin/python3", TOOL, "--host", "127.0.0.1", "--port", str(port),
                                 "--exit-on-close", "--timeout", str(DEADLINE), "--hdf5", str(tmp_path)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            for header in (b"[1, 2]", b'{"frame_number": "x"}',
                           json.dumps({"frame_number": 1, "image_meta": "2x4"}).encode(),
                           frame(1, 1), frame(2, "x"), CLOSE_HEADER.encode()):
                push.send_multipart([header, bytes(16)])
            out, err = tool.communicate(timeout=DEADLINE)
        finally:
            tool.kill()
    finally:
        ctx.destroy(linger=0)
    assert tool.returncode == 0, err
    lines = out.splitlines()
    assert lines[1:4] == ["bad        message 1: header is a JSON list, not an object",
                          'bad        message 2: frame_number "x" is not a frame number',
                          "bad        message 3: image_meta is a JSON string, not an object"]
    assert re.match(r"^frame +1 +16 bytes  ratio  1.00  index +0 ", lines[4]), lines[4]
    assert re.match(r'^frame +2 +16 bytes  BAD PAYLOAD: image_meta timestamp "x" is not a time '
                    r"in microseconds ", lines[5]), lines[5]
    assert lines[6] == "close      acquisition 1 ended after 2 frames, 0 gaps, 0 frames lost"
    assert lines[7] == f"saved      {tmp_path}/acquisition_0001.h5 (1 frames)"
