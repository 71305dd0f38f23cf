"""Who counts as a receiver on the data port: ZeroMQ peers, not TCP connections."""
import json
import socket

from norvale_service import CLOSE_HEADER, norvale, recv, recv_until_close  # noqa: F401


def test_a_port_scan_never_blocks_an_arm_nor_takes_frames(norvale):
    svc = norvale()
    silent = socket.create_connection(("127.0.0.1", svc.data_port))
    probe = socket.create_connection(("127.0.0.1", svc.data_port))
    probe.sendall(b"GET / HTTP/1.0\r\n\r\n")
    pull = svc.receiver()
    svc.configure(frame_count=4, features=[("TriggerMode", "InternalTrigger")])
    reply = svc.arm()
    assert (reply.status, reply.body) == (200, "")
    numbers = [json.loads(h)["frame_number"] for h, _ in recv_until_close(pull)]
    assert numbers == [1, 2, 3, 4, 0]
    svc.wait_log(r"^acquisition ended: ")
    assert svc.logged(r"^receiver connected$") == ["receiver connected"]

    # The scan leaving uncounts nobody; the receiver leaving after it does.
    silent.close()
    probe.close()
    pull.close(linger=0)
    svc.wait_log(r"^receiver disconneced$")
    reply = svc.post("/arm")
    assert reply.body == "could not arm: 0 receiver connected, must be 1 and only 1\n"
    assert svc.logged(r"^receiver disconneced$") == ["receiver disconneced"]


# A ZMTP 3.0 greeting (signature, version, the NULL mechanism, as-server 0,
# filler): a peer that sends this and nothing more never shakes hands.
GREETING = b"\xff" + bytes(8) + b"\x7f" + b"\x03\x00" + b"NULL".ljust(20, b"\0") + b"\0" + bytes(31)


def test_a_stalled_handshake_takes_no_receivers_place(norvale):
    svc = norvale(TUCAMSIM_EXTERNAL_HZ="20")
    stalled = socket.create_connection(("127.0.0.1", svc.data_port))
    stalled.sendall(GREETING)
    assert len(GREETING) == 64
    pull = svc.receiver()
    svc.configure(frame_count=0, features=[("TriggerMode", "ExternalTrigger")])
    reply = svc.arm()
    assert (reply.status, reply.body) == (200, "")
    assert json.loads(recv(pull)[0])["frame_number"] == 1
    # The stalled peer gives up (as its handshake times out): the receiver
    # that is still reading stays counted and the acquisition goes on.
    stalled.close()
    numbers = [json.loads(recv(pull)[0])["frame_number"] for _ in range(6)]
    assert numbers == [2, 3, 4, 5, 6, 7]
    assert svc.post("/stop").status == 200
    assert svc.state()["state"] == "IDLE"
    assert recv_until_close(pull)[-1] == (CLOSE_HEADER, b"")
    assert not svc.logged(r"^receiver disconneced$")
