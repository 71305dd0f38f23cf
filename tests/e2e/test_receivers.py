"""Who counts as a receiver on the data port: ZeroMQ peers, not TCP connections."""
import json
import socket

from norvale_service import norvale, recv_until_close  # noqa: F401  (fixture)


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
    assert svc.logged(r"^receiver connected$") == ["receiver connected"]

    # The scan leaving uncounts nobody; the receiver leaving after it does.
    silent.close()
    probe.close()
    pull.close(linger=0)
    svc.wait_log(r"^receiver disconneced$")
    reply = svc.post("/arm")
    assert reply.body == "could not arm: 0 receiver connected, must be 1 and only 1\n"
    assert svc.logged(r"^receiver disconneced$") == ["receiver disconneced"]
