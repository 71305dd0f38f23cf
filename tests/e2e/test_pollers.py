"""Floods of pollers and reconnecting idle clients: the control routes keep
answering at once, memory stays bounded, and no request goes unanswered."""
import contextlib
import json
import os
import subprocess
import time

import pytest

from norvale_service import norvale, recv  # noqa: F401  (fixture)

FLOOD = os.path.join(os.path.dirname(__file__), "http_flood.py")
# Seconds a control request from a new client may take. The goal is 1 s, met
# with room on a quiet machine (docs/reliability.md has the figures); this
# bound tells a served request from a locked-out one on a loaded test machine.
CONTROL_LIMIT = 3.0


@contextlib.contextmanager
def flood(svc, clients, *args):
    """Runs http_flood.py against the service; yields a dict that holds the
    flood's tally once the block has ended."""
    proc = subprocess.Popen(["/usr/bin/python3", FLOOD, str(svc.control_port),
                             "--clients", str(clients), *args],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    tally = {}
    try:
        assert proc.stdout.readline().strip() == "flooding"
        yield tally
    finally:
        proc.stdin.close()
        out = proc.stdout.read()
        proc.wait(timeout=30)
    tally.update(json.loads(out.strip().splitlines()[-1]))


def timed(svc, method, path):
    start = time.monotonic()
    reply = svc.request(method, path)
    return reply, time.monotonic() - start


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(next(l for l in f if l.startswith("VmRSS:")).split()[1]) / 1024


@pytest.mark.parametrize("path", ["/preview?size=2048", "/metrics"])
def test_a_flood_of_pollers_leaves_room_for_stop_arm_and_state(norvale, path):
    svc = norvale(TUCAMSIM_EXTERNAL_HZ="20")
    pull = svc.receiver()
    svc.configure(frame_count=0, features=[("TriggerMode", "ExternalTrigger")])
    assert svc.arm().status == 200
    recv(pull)  # the first frame, whose preview the service took before it sent it

    slowest, peak = {}, 0.0
    with flood(svc, 300, "--path", path) as tally:
        deadline = time.monotonic() + 8
        while time.monotonic() < deadline:
            for method, path in [("GET", "/state"), ("POST", "/stop"), ("POST", "/arm")]:
                reply, took = timed(svc, method, path)
                assert reply.status == 200, (method, path, reply)
                slowest[path] = max(slowest.get(path, 0.0), took)
                while pull.poll(0):
                    pull.recv_multipart()
            peak = max(peak, rss_mib(svc.proc.pid))
    print(f"slowest control answers {slowest}, peak memory {peak:.0f} MiB, flood {tally}")
    assert all(t < CONTROL_LIMIT for t in slowest.values()), slowest
    assert peak < 600, f"resident memory reached {peak:.0f} MiB"
    # Images (none while the flood leaves the idle-priority worker no CPU),
    # and beyond the bounded work 503 with Retry-After: never a dropped request.
    assert set(tally["status"]) <= {"200", "503"}, tally
    assert tally["retry_after"] == tally["status"].get("503", 0), tally
    assert tally["unanswered"] == 0, tally
    assert svc.post("/stop").status == 200


def test_reconnecting_idle_clients_never_cost_a_request_its_answer(norvale):
    svc = norvale()
    with flood(svc, 600, "--idle") as idle:
        with flood(svc, 20, "--path", "/state") as polls:
            # Long enough for idle clients to be taken back (silent past 500 ms).
            deadline = time.monotonic() + 3
            while time.monotonic() < deadline:
                reply, took = timed(svc, "GET", "/state")
                assert reply.status == 200, reply
                assert took < CONTROL_LIMIT, f"GET /state took {took:.2f} s"
    print(f"idle clients {idle}, pollers {polls}")
    assert polls["unanswered"] == 0, polls
    assert set(polls["status"]) <= {"200", "503"}, polls
    # An idle client that is taken back before it asked anything is told why.
    assert idle["unanswered"] == 0 and set(idle["status"]) == {"503"}, idle


def test_reconnecting_idle_clients_and_slowloris_leave_a_new_client_served_at_once(norvale):
    # 2,000 idle clients that connect again as soon as they are closed, and
    # 200 that trickle a request header byte by byte and never end it: a new
    # client's control requests are still answered at once, not after the
    # idle clients queued before them.
    svc = norvale()
    pull = svc.receiver()
    svc.wait_receivers(1)
    slowest = {}
    with flood(svc, 2000, "--idle") as idle, \
            flood(svc, 200, "--slowloris", "--path", "/state") as slow:
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            for method, path in [("GET", "/state"), ("POST", "/arm"), ("POST", "/stop")]:
                reply, took = timed(svc, method, path)
                assert reply.status == 200, (method, path, reply)
                slowest[path] = max(slowest.get(path, 0.0), took)
    print(f"slowest control answers {slowest}, idle clients {idle}, slowloris {slow}")
    pull.close()
    assert all(t < CONTROL_LIMIT for t in slowest.values()), slowest
    # Idle clients taken back are told why; the slow ones were never answered early.
    assert set(idle["status"]) <= {"503"}, idle
    assert svc.get("/state").status == 200
