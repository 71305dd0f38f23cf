"""Heartbeats on a quiet stream, none while frames flow."""
import json
import re
import time

from norvale_service import DEADLINE, norvale, recv  # noqa: F401

HEARTBEAT = re.compile(r'^\{"time":(\d+),"type":"heartbeat","version":1\}$')


def test_heartbeats_on_a_quiet_stream(norvale):
    svc = norvale("--heartbeat", "--heartbeat-interval", "1")
    sub = svc.subscriber()
    pull = svc.receiver()
    times = []
    for _ in range(3):
        header, payload = recv(pull)
        match = HEARTBEAT.match(header)
        assert match, header
        assert payload == b""
        times.append(int(match.group(1)))
    assert abs(times[0] - time.time_ns()) < 600e9
    # One quiet interval (1 s) apart, and later by a tick of 250 ms or by a
    # busy machine, never by several intervals.
    gaps = [b - a for a, b in zip(times, times[1:])]
    assert all(0.9e9 <= g <= 5e9 for g in gaps), gaps
    # The meta socket republishes them with an empty second frame.
    header, payload = recv(sub)
    assert HEARTBEAT.match(header) and payload == b""


def test_no_heartbeat_while_frames_flow(norvale):
    svc = norvale("--heartbeat", "--heartbeat-interval", "1", TUCAMSIM_EXTERNAL_HZ="20")
    pull = svc.receiver()
    header, _ = recv(pull)  # the first heartbeat: the stream was quiet
    assert HEARTBEAT.match(header)
    svc.configure(frame_count=40, features=[("TriggerMode", "ExternalTrigger")])
    assert svc.arm().status == 200
    # Two seconds of frames at 20 Hz: a heartbeat between two frames only
    # where the stream was quiet for a whole interval after the first (a
    # busy machine stalling the service), by the service's own clock: the
    # frame's timestamp is taken as it is sent.
    kinds, last_sent = [], None
    while True:
        header, _ = recv(pull)
        match = HEARTBEAT.match(header)
        if match:
            if last_sent is not None:
                quiet = int(match.group(1)) / 1e3 - last_sent  # microseconds
                assert quiet >= 0.9e6, f"a heartbeat {quiet / 1e3:.0f} ms after a frame"
            kinds.append("heartbeat")
            continue
        meta = json.loads(header)
        kinds.append(meta["frame_number"])
        if meta["frame_number"] == 0:
            break
        last_sent = meta["image_meta"]["timestamp"]
    frames_on = [k for k in kinds[kinds.index(1):] if k != "heartbeat"]
    assert frames_on == list(range(1, 41)) + [0], kinds
    # Quiet again: heartbeats resume.
    header, _ = recv(pull)
    assert HEARTBEAT.match(header)
