"""Orderly shutdown on SIGTERM, SIGINT and SIGHUP; a second signal ends it at once."""
import concurrent.futures
import json
import signal
import time

import pytest

from norvale_service import CLOSE_HEADER, DEADLINE, norvale, recv, recv_until_close  # noqa: F401
from test_stops import GIVEN_UP, GRACE, blocked_acquisition


@pytest.mark.parametrize("signo", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP], ids=lambda s: s.name)
def test_idle_service_exits_0(norvale, signo):
    svc = norvale()
    svc.proc.send_signal(signo)
    assert svc.wait_exit() == 0
    name = signal.Signals(signo).name
    svc.wait_log(rf"^received {name}, shutting down$")
    assert svc.messages()[-1] == "shut down"


@pytest.mark.parametrize("signo", [signal.SIGTERM, signal.SIGHUP], ids=lambda s: s.name)
def test_a_running_acquisition_ends_with_its_close_message(norvale, signo):
    svc = norvale()
    pull = svc.receiver()
    svc.configure(frame_count=0, features=[("TriggerMode", "ExternalTrigger")])
    assert svc.arm().status == 200
    assert json.loads(recv(pull)[0])["frame_number"] == 1
    svc.proc.send_signal(signo)
    assert svc.wait_exit() == 0
    assert recv_until_close(pull)[-1] == (CLOSE_HEADER, b"")
    messages = svc.messages()
    # Stopped as POST /stop does, then the camera closed, then the end.
    order = ["stopped by stopChan", "cleaning up", "closing the camera", "shut down"]
    assert [messages.index(m) for m in order] == sorted(messages.index(m) for m in order)
    assert not svc.logged(r"^error when ")


def test_a_frozen_receiver_holds_the_shutdown_for_the_stops_grace_only(norvale):
    svc = norvale()
    pull = blocked_acquisition(svc)  # noqa: F841  (held open)
    start = time.monotonic()
    svc.proc.send_signal(signal.SIGTERM)
    # Status 0: not ended by the watchdog (status 1, 10 s after the signal),
    # but by the stop giving up on the receiver.
    assert svc.wait_exit() == 0
    took = time.monotonic() - start
    assert svc.logged(GIVEN_UP)
    assert took < 5 * GRACE, f"shutdown took {took:.1f}s"


def test_a_second_signal_ends_it_at_once(norvale):
    svc = norvale()
    pull = blocked_acquisition(svc)  # noqa: F841  (held open)
    svc.proc.send_signal(signal.SIGTERM)
    svc.wait_log(r"^received SIGTERM, shutting down$")
    svc.proc.send_signal(signal.SIGINT)
    assert svc.wait_exit() == -signal.SIGINT
    assert svc.logged(r"^received SIGINT again, exiting at once$")
    assert not svc.logged(r"^shut down$")


def test_a_stop_in_progress_is_answered_before_the_service_exits(norvale):
    svc = norvale()
    pull = blocked_acquisition(svc)  # noqa: F841  (held open: the stop waits for it)
    stopping = concurrent.futures.ThreadPoolExecutor(1).submit(svc.post, "/stop")
    svc.wait_log(r"^POST /stop$")
    svc.proc.send_signal(signal.SIGTERM)
    reply = stopping.result(timeout=DEADLINE)
    assert (reply.status, reply.body) == (200, "")
    assert svc.wait_exit() == 0
    svc.wait_log(r"^self\.application\.Stop\(\) has returned$")


def test_a_hanging_arm_does_not_keep_the_service_from_shutting_down(norvale):
    # The receiver's queue is full from a stopped acquisition; the next Arm
    # fails in the camera and must still send its close message.
    svc = norvale(TUCAMSIM_FAIL="Buf_Alloc=0x80000101@2")
    pull = blocked_acquisition(svc)  # noqa: F841  (held open, never read)
    assert svc.post("/stop").status == 200
    arming = concurrent.futures.ThreadPoolExecutor(1).submit(svc.post, "/arm")
    svc.wait_log(r"^state transition: IDLE -> ERROR ")  # the arm now sends its close message
    start = time.monotonic()
    svc.proc.send_signal(signal.SIGTERM)
    code = svc.wait_exit(timeout=30)
    took = time.monotonic() - start
    assert took < 20, f"shutdown took {took:.1f}s"  # 10 s at the most, and a margin for a loaded machine
    assert code == 0, "\n".join(svc.messages()[-10:])
    assert arming.result(timeout=DEADLINE).status == 500
    assert svc.logged(r"^closing the camera$")
