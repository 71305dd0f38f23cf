"""Camera reads beside the operations: a failed read keeps the frame headers'
features, and no read runs beside a reopen or an apply."""
import concurrent.futures
import json
import threading

import pytest

from norvale_service import CLOSE_HEADER, norvale, recv, recv_until_close  # noqa: F401
from test_receiver_hdf5 import Tool, check_file

BUSY = "DHYANA SDK ERROR (80000202): TUCAMRET_BUSY"
FEATURES = {"BitOfDepth", "ExposureTime", "FanGear", "GlobalGain", "Resolution", "Temperature",
            "TriggerMode"}
FRAMES = 40
FAIL_AFTER = 10  # frames before the failed read


# Open reads each feature once and the configuration's read-back once more:
# the 7th call of either getter is the first GET /configuration's.
@pytest.mark.parametrize("getter", ["Prop_GetValue", "Capa_GetValue"])
def test_a_failed_read_keeps_every_feature_in_the_headers(norvale, tmp_path, getter):
    svc = norvale(TUCAMSIM_FAIL=f"{getter}=0x80000202@7-7")
    pull = svc.receiver()
    svc.configure(frame_count=FRAMES, features=[("TriggerMode", "SoftwareTrigger"),
                                                ("ExposureTime", 3), ("GlobalGain", 2)],
                  receiver={"run": 7, "sample": "Ø"})
    assert svc.arm().status == 200
    messages = []
    for n in range(1, FRAMES + 1):
        if n == FAIL_AFTER + 1:
            # A reader (the page, the Tango device) fails mid-acquisition.
            reply = svc.get("/configuration")
            assert reply.status == 500
            assert reply.body.startswith("could not read metadata: could not read feature "), reply
            assert reply.body.endswith(BUSY + "\n"), reply
        assert svc.post("/trigger").status == 200
        messages.append(recv(pull))
    messages += recv_until_close(pull)
    assert messages[-1] == (CLOSE_HEADER, b"")
    for header, _ in messages[:-1]:
        features = json.loads(header)["detector_config"]
        assert set(features) == FEATURES, (json.loads(header)["frame_number"], features)
        assert (features["ExposureTime"], features["GlobalGain"]) == (3, 2)

    # The receiver's file keeps them too.
    tool = Tool(tmp_path)
    try:
        tool.send(messages)
        assert tool.line("saved ").endswith(f"({FRAMES} frames)")
        check_file(tmp_path / "acquisition_0001.h5", messages, complete=True)
    finally:
        tool.close()


ROUNDS = 60


def test_reads_never_run_beside_a_reopen_or_an_apply(norvale):
    """GET /configuration on four clients while the camera is reopened by
    Reset and configured again, round after round: every read answers, and
    each one sees one configuration whole. (The metrics' camera readings,
    taken at most every 5 s, follow the same rule: the unit tests show it.)"""
    # Every capture stop fails: each Reset closes and reopens the camera.
    svc = norvale(TUCAMSIM_FAIL="Cap_Stop=0x80000202", TUCAMSIM_EXTERNAL_HZ="200")
    pull = svc.receiver()
    svc.configure(features=[("GlobalGain", 3), ("ExposureTime", 3)])
    done = threading.Event()
    failures = []

    def read():
        reads = 0
        while not done.is_set():
            reply = svc.get("/configuration")
            if reply.status != 200:
                failures.append(reply.body)
                continue
            features = json.loads(reply.body)["detector_config"]
            # Configured together, in one apply: a read sees both or neither.
            if features["GlobalGain"] != features["ExposureTime"]:
                failures.append(f"a read between two settings of one apply: {features}")
            reads += 1
        return reads

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        readers = [pool.submit(read) for _ in range(4)]
        try:
            for i in range(ROUNDS):
                value = 1 + i % 3
                svc.configure(frame_count=0, features=[("TriggerMode", "ExternalTrigger"),
                                                       ("GlobalGain", value),
                                                       ("ExposureTime", value)])
                assert svc.arm().status == 200
                recv(pull)
                assert svc.post("/stop").status == 500
                recv_until_close(pull)
                reply = svc.post("/reset")
                assert reply.status == 200, reply
        finally:
            done.set()
        reads = sum(r.result() for r in readers)
    assert not failures, failures[:5]
    assert reads > ROUNDS
