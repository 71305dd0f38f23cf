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
        header, payload = recv(pull, timeout=5)
        match = HEARTBEAT.match(header)
        assert match, header
        assert payload == b""
        times.append(int(match.group(1)))
    assert abs(times[0] - time.time_ns()) < 600e9
    # One quiet interval (1 s) apart, give or take a tick of 250 ms.
    gaps = [b - a for a, b in zip(times, times[1:])]
    assert all(0.9e9 <= g <= 3e9 for g in gaps), gaps
    # The meta socket republishes them with an empty second frame.
    header, payload = recv(sub, timeout=5)
    assert HEARTBEAT.match(header) and payload == b""


def test_no_heartbeat_while_frames_flow(norvale):
    svc = norvale("--heartbeat", "--heartbeat-interval", "1", TUCAMSIM_EXTERNAL_HZ="20")
    pull = svc.receiver()
    header, _ = recv(pull, timeout=5)  # the first heartbeat: the stream was quiet
    assert HEARTBEAT.match(header)
    svc.configure(frame_count=40, features=[("TriggerMode", "ExternalTrigger")])
    assert svc.arm().status == 200
    # Two seconds of frames at 20 Hz: the stream is never quiet for 1 s.
    kinds = []
    while True:
        header, _ = recv(pull)
        meta = json.loads(header)
        if meta.get("type") == "heartbeat":
            kinds.append("heartbeat")
            continue
        kinds.append(meta["frame_number"])
        if meta["frame_number"] == 0:
            break
    frames_on = kinds[kinds.index(1):]
    assert "heartbeat" not in frames_on, kinds
    assert frames_on == list(range(1, 41)) + [0]
    # Quiet again: heartbeats resume.
    header, _ = recv(pull, timeout=5)
    assert HEARTBEAT.match(header)
