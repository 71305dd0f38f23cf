"""The log's priorities for the journal.

systemd connects a service's standard output and error to journald and
names that stream in JOURNAL_STREAM ("device:inode"). The tests give the
service a file as its standard error and name that file's device and inode,
as systemd names its socket: every line must then start with its priority,
and with any other value, or none, stay as it always was.
"""
import http.client
import os
import re
import subprocess

from norvale_service import (DEADLINE, Service, binary, fail_by_leaving, norvale,  # noqa: F401
                             norvale_serve, recv)

DATE = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} \S+:\d+: "


def stream_of(path):
    """JOURNAL_STREAM naming the file at path."""
    st = os.stat(path)
    return f"{st.st_dev}:{st.st_ino}"


def failed_acquisition(svc):
    """A request from another origin refused, an arm refused for want of a
    receiver, then an acquisition whose receiver leaves after the first
    frame; back to IDLE by a reset."""
    conn = http.client.HTTPConnection("127.0.0.1", svc.control_port, timeout=DEADLINE)
    try:
        conn.request("POST", "/stop", headers={"Origin": "http://evil.example"})
        assert conn.getresponse().status == 403
    finally:
        conn.close()
    assert svc.arm().status == 500
    pull = svc.receiver()
    svc.wait_receivers(1)
    fail_by_leaving(svc, pull)
    svc.wait_state("ERROR")
    assert svc.post("/reset").status == 200
    svc.wait_state("IDLE")


def run_logging_to(tmp_path, journal_stream):
    """Lines of a service whose standard error is a file, with JOURNAL_STREAM
    as given (None: unset), after a failed acquisition and a stop."""
    log = tmp_path / "stderr.log"
    log.touch()  # opened again by the service's start, same inode
    env = {} if journal_stream is None else {"JOURNAL_STREAM": journal_stream(log)}
    svc = norvale_serve.start(binary(), (), env, cls=Service, log_path=log)
    try:
        failed_acquisition(svc)
        assert svc.terminate() == 0
        return svc.lines()
    finally:
        svc.kill()


def test_priorities_where_stderr_is_the_journal(tmp_path):
    lines = run_logging_to(tmp_path, stream_of)
    assert lines and all(re.match(r"<[346]>" + DATE, line) for line in lines), lines
    failures = [re.sub("^<3>" + DATE, "", line) for line in lines if line.startswith("<3>")]
    # What `journalctl -p err -u norvale` shows of it, in order.
    gone = "0 receiver connected, must be 1 and only 1"
    assert failures == [
        f"unable to Arm: could not arm: {gone}",
        f"receiver disconnected: {gone}",
        f"state transition: RUNNING -> ERROR ({gone})",
        "error when sending the close message: sender could not send close message: "
        f"zmq socket cannot deliver message: {gone}",
    ], failures
    warnings = [re.sub("^<4>" + DATE, "", line) for line in lines if line.startswith("<4>")]
    assert warnings == ['refused cross-origin request: origin "http://evil.example", '
                        f'host "127.0.0.1:{svc_port(lines)}"'], warnings
    assert any(re.match("<6>" + DATE + "serving control port ", line) for line in lines)
    assert any(re.match("<6>" + DATE + "state transition: ERROR -> IDLE$", line) for line in lines)


def svc_port(lines):
    """The control port the service's log says it serves."""
    return next(re.search(r"serving control port (\d+) ", line).group(1)
                for line in lines if "serving control port " in line)


def test_lines_unchanged_elsewhere(tmp_path):
    """JOURNAL_STREAM of another stream (inherited by a child whose stderr
    was redirected), or none: the lines as they always were."""
    def other(path):
        dev, ino = stream_of(path).split(":")
        return f"{dev}:{int(ino) + 1}"

    for journal_stream in (other, None):
        lines = run_logging_to(tmp_path, journal_stream)
        assert lines and all(re.match(DATE, line) for line in lines), lines
        assert any(re.match(DATE + "unable to Arm: could not arm: ", line) for line in lines)


def test_the_line_a_failed_start_ends_with(tmp_path):
    """serve's failure, on standard output, is a failure in the journal too
    (systemd connects both outputs to the same stream)."""
    out = tmp_path / "output.log"
    out.touch()
    ports = norvale_serve.free_ports(3)
    argv = [binary(), "serve", "--control-port", str(ports[0]), "--data-port", str(ports[1]),
            "--meta-port", str(ports[2])]
    env = norvale_serve.clean_environment({"JOURNAL_STREAM": stream_of(out),
                                           "TUCAMSIM_CAMERAS": "1", "NORVALE_CAMERA": "3"})
    with open(out, "wb") as f:
        code = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=f, stderr=f, env=env,
                              timeout=DEADLINE).returncode
    lines = out.read_text().splitlines()
    assert code == 1
    assert lines[-1] == "<3>error: unable to open Dhyana camera: no camera at index 3: 1 camera found"
    assert all(re.match(r"<[346]>" + DATE, line) for line in lines[:-1]), lines
