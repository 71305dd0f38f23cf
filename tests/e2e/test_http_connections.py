"""Hostile or careless HTTP clients: idle connections by the thousand."""
import resource
import socket

import pytest

from norvale_service import norvale  # noqa: F401  (fixture)

IDLE = 2000


def open_files_limit(pid):
    with open(f"/proc/{pid}/limits") as f:
        line = next(l for l in f if l.startswith("Max open files"))
    soft, hard = line.split()[3:5]
    return int(soft), int(hard)


def threads(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(next(l for l in f if l.startswith("Threads:")).split()[1])


@pytest.fixture
def many_files():
    """Lets this test hold a few thousand sockets."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < IDLE + 200:
        pytest.skip(f"hard open file limit {hard} is too low for {IDLE} connections")
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_api_answers_under_2000_idle_connections(norvale, many_files):
    # Started the way a shell or a unit starts it: soft limit 1024.
    service = norvale(file_limit=1024)
    soft, hard = open_files_limit(service.proc.pid)
    assert soft == hard
    assert service.logged(r"^open file limit raised from 1024 to ")

    idle = []
    try:
        for _ in range(IDLE):
            idle.append(socket.create_connection(("127.0.0.1", service.control_port)))
        reply = service.get("/state")
        assert reply.status == 200, reply
        assert service.post("/stop").status == 200
        # One thread per connection served, and a cap on those.
        assert threads(service.proc.pid) < 300
    finally:
        for s in idle:
            s.close()
    assert service.get("/state").status == 200
