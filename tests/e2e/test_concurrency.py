"""Several clients at once: each connection is served on its own."""
import http.client
import json
import threading

from norvale_service import DEADLINE, norvale, recv_until_close  # noqa: F401


def test_requests_on_other_connections_while_stop_runs(norvale):
    svc = norvale(TUCAMSIM_EXTERNAL_HZ="20")
    pull = svc.receiver()
    svc.configure(frame_count=0, features=[("TriggerMode", "ExternalTrigger")])
    assert svc.arm().status == 200

    # Kept-alive connections, opened before the stop.
    conns = [http.client.HTTPConnection("127.0.0.1", svc.control_port, timeout=DEADLINE)
             for _ in range(3)]
    for c in conns:
        assert svc.request("GET", "/state", conn=c).status == 200
    stopping, reading = conns[0], conns[1:]

    replies = {}
    start = threading.Barrier(3)

    def run(name, method, path, conn):
        start.wait()
        replies[name] = svc.request(method, path, conn=conn)

    threads = [threading.Thread(target=run, args=("stop", "POST", "/stop", stopping)),
               threading.Thread(target=run, args=("configuration", "GET", "/configuration",
                                                  reading[0])),
               threading.Thread(target=run, args=("state", "GET", "/state", reading[1]))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(DEADLINE)
        assert not t.is_alive(), "a request hung"

    assert (replies["stop"].status, replies["stop"].body) == (200, "")
    assert replies["configuration"].status == 200
    assert json.loads(replies["configuration"].body)["detector_config"]["TriggerMode"] == \
        "ExternalTrigger"
    # A state query waits for a running stop, so it reads either state.
    assert json.loads(replies["state"].body)["state"] in ("RUNNING", "IDLE")
    # Right after the stop: IDLE, on any connection.
    assert json.loads(svc.request("GET", "/state", conn=stopping).body)["state"] == "IDLE"
    assert recv_until_close(pull)[-1][1] == b""
    for c in conns:
        c.close()


def test_many_clients_at_once(norvale):
    svc = norvale()
    results = []

    def client():
        conn = http.client.HTTPConnection("127.0.0.1", svc.control_port, timeout=DEADLINE)
        for _ in range(20):
            results.append(svc.request("GET", "/configuration", conn=conn).status)
        conn.close()

    threads = [threading.Thread(target=client) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(DEADLINE)
    assert results == [200] * 160
