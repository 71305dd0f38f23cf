"""The command line of the built binary: usage pages, messages, exit statuses."""
import json
import re

import pytest

TOP = (
    "Name: norvale\n"
    "Usage: norvale <sub-command>\n"
    "Sub commands:\n"
    "  version - Outputs build version\n"
    "  serve   - Starts the server (main functionality)\n"
    "  devices - List devices\n"
)
NO_SUB = "error: valid subcommand expected\n" + TOP

VERSION_PAGE = "Outputs build version\nUsage: version [options] \n\nOptions:\n"
VERSION_FLAGS = "  -structured\n    \toutput build version as structured data\n"
SERVE_PAGE = "Starts the server (main functionality)\nUsage: serve [options] \n\nOptions:\n"
SERVE_FLAGS = (
    "  -control-port int\n    \tControl port (HTTP) (default 22003)\n"
    "  -data-port int\n    \tData port (Quorvel ZMQ PUSH) (default 22004)\n"
    "  -heartbeat\n    \tMakes the streamer send heartbeat pulses. Can be good to keep networks alive\n"
    "  -heartbeat-interval int\n    \tHow often to send heartbea message in seconds (default 10)\n"
    "  -meta-port int\n    \tMeta port (Quorvel ZMQ PUB) (default 22005)\n"
)
DEVICES_PAGE = "List devices\nUsage: devices \n"


@pytest.mark.parametrize(
    "args, status, stdout, stderr",
    [
        ((), 2, NO_SUB, ""),
        (("-h",), 0, TOP, ""),
        (("-help",), 0, TOP, ""),
        (("--h",), 0, TOP, ""),
        (("--help",), 0, TOP, ""),
        (("-h", "version"), 0, TOP, ""),
        (("-x",), 2, TOP, "flag provided but not defined: -x\n"),
        (("--x=1", "version"), 2, TOP, "flag provided but not defined: -x\n"),
        (("---x",), 2, TOP, "bad flag syntax: ---x\n"),
        (("Serve",), 2, NO_SUB, ""),
        (("bogus", "-h"), 2, NO_SUB, ""),
        (("-",), 2, NO_SUB, ""),
        (("--", "version"), 2, NO_SUB, ""),
        (("version", "-h"), 0, VERSION_PAGE, VERSION_FLAGS),
        (("version", "--help"), 0, VERSION_PAGE, VERSION_FLAGS),
        (("serve", "-h"), 0, SERVE_PAGE, SERVE_FLAGS),
        (("serve", "-data-port", "1", "-h"), 0, SERVE_PAGE, SERVE_FLAGS),
        (("devices", "-h"), 0, DEVICES_PAGE, ""),
        (("serve", "-control-port", "abc"), 2, SERVE_PAGE,
         'invalid value "abc" for flag -control-port: parse error\n' + SERVE_FLAGS),
        (("serve", "--data-port=99999999999999999999"), 2, SERVE_PAGE,
         'invalid value "99999999999999999999" for flag -data-port: value out of range\n' + SERVE_FLAGS),
        (("serve", "-meta-port"), 2, SERVE_PAGE, "flag needs an argument: -meta-port\n" + SERVE_FLAGS),
        (("serve", "-heartbeat=yes"), 2, SERVE_PAGE,
         'invalid boolean value "yes" for -heartbeat: parse error\n' + SERVE_FLAGS),
        (("serve", "-nope"), 2, SERVE_PAGE, "flag provided but not defined: -nope\n" + SERVE_FLAGS),
        (("serve", "-=1"), 2, SERVE_PAGE, "bad flag syntax: -=1\n" + SERVE_FLAGS),
        (("version", "-structured=\"x\n"), 2, VERSION_PAGE,
         'invalid boolean value "\\"x\\n" for -structured: parse error\n' + VERSION_FLAGS),
        (("serve", "extra"), 2, "error: unknown argument(s): extra\n" + SERVE_PAGE, SERVE_FLAGS),
        (("serve", "-heartbeat", "a", "b"), 2, "error: unknown argument(s): a, b\n" + SERVE_PAGE, SERVE_FLAGS),
        (("devices", "x"), 2, "error: unknown argument(s): x\n" + DEVICES_PAGE, ""),
        (("version", "--", "-h"), 2, "error: unknown argument(s): -h\n" + VERSION_PAGE, VERSION_FLAGS),
        (("version", "-", "x"), 2, "error: unknown argument(s): -, x\n" + VERSION_PAGE, VERSION_FLAGS),
    ],
)
def test_command_line(run_norvale, args, status, stdout, stderr):
    ran = run_norvale(*args)
    assert (ran.stdout, ran.stderr, ran.status) == (stdout, stderr, status)


def version_lines(ran):
    assert ran.status == 0 and ran.stderr == ""
    lines = ran.stdout.split("\n")
    assert lines[-1] == "" and len(lines) == 6, ran.stdout
    labels = ["Version:", "Build time:", "Git URL:", "Git hash:", "Camera:"]
    values = []
    for label, line in zip(labels, lines):
        assert line.startswith(f"{label:<12} "), line
        values.append(line[13:])
    return values


@pytest.mark.parametrize("flags", [(), ("-structured=false",), ("--structured=0",), ("-structured=F",)])
def test_version_plain(run_norvale, flags):
    version, build_time, _url, git_hash, camera = version_lines(run_norvale("version", *flags))
    assert camera == "Dhyana"
    assert version == version.strip() and git_hash == git_hash.strip()
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4} \S+", build_time), build_time


def test_version_in_utc(run_norvale):
    """The build time shows in the local zone; in UTC the offset reads +0000."""
    _, build_time, _, _, _ = version_lines(run_norvale("version", env={"TZ": "UTC"}))
    assert build_time.endswith(" +0000 UTC")


@pytest.mark.parametrize("flags", [("-structured",), ("--structured",), ("-structured=true",), ("-structured=1",)])
def test_version_structured(run_norvale, flags):
    plain = version_lines(run_norvale("version", env={"TZ": "UTC"}))
    ran = run_norvale("version", *flags, env={"TZ": "UTC"})
    assert (ran.status, ran.stderr) == (0, "")
    assert ran.stdout.endswith("}\n") and ran.stdout.count("\n") == 1 and ": " not in ran.stdout
    meta = json.loads(ran.stdout)
    assert list(meta) == ["version", "build_time", "git_url", "git_hash", "camera"]
    assert [meta["version"], meta["git_url"], meta["git_hash"], meta["camera"]] == [
        plain[0], plain[2], plain[3], plain[4]]
    # 2006-01-02 15:04:05 +0000 UTC -> 2006-01-02T15:04:05Z
    assert meta["build_time"] == plain[1].replace(" ", "T", 1).replace(" +0000 UTC", "Z")

