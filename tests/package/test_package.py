"""The Debian package of this build tree: made with CPack as scripts/package.sh
makes it, then read with dpkg-deb, its unit checked with systemd-analyze, and
its binary run from the unpacked tree."""
import os
import re
import shutil
import socket
import subprocess
from pathlib import Path

import pytest

BUILD = Path(os.environ.get("NORVALE_BUILD_DIR", ""))
VENDOR = os.environ.get("NORVALE_VENDOR_SDK") == "1"
UNIT = "usr/lib/systemd/system/norvale.service"
PYTHON_PACKAGE = "/usr/lib/python3/dist-packages/norvale"


def run(*argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, timeout=300, check=True, **kw)


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    if not (BUILD / "CPackConfig.cmake").exists():
        pytest.fail("NORVALE_BUILD_DIR must name a configured build tree: run through ctest")
    out = tmp_path_factory.mktemp("cpack")
    run("cpack", "-G", "DEB", "-B", str(out), "--config", str(BUILD / "CPackConfig.cmake"))
    debs = list(out.glob("*.deb"))
    assert len(debs) == 1, debs
    return debs[0]


@pytest.fixture(scope="module")
def unpacked(deb, tmp_path_factory):
    root = tmp_path_factory.mktemp("root")
    run("dpkg-deb", "-x", str(deb), str(root))
    return root


def field(deb, name):
    return run("dpkg-deb", "-f", str(deb), name).stdout.strip()


def test_name_version_and_control(deb, tmp_path):
    version = field(deb, "Version")
    assert deb.name == f"norvale_{version}_amd64.deb"
    assert re.match(r"^[0-9][0-9A-Za-z.+~]*$", version), version
    assert field(deb, "Package") == "norvale" and field(deb, "Architecture") == "amd64"
    depends = {d.split()[0] for d in field(deb, "Depends").split(", ")}
    # The libraries the binary links, from dpkg-shlibdeps, and the two named.
    for want in ("libc6", "libstdc++6", "libzmq5", "libspdlog", "libfmt", "bitshuffle", "adduser"):
        assert any(d.startswith(want) for d in depends), (want, depends)
    run("dpkg-deb", "-e", str(deb), str(tmp_path / "control"))
    assert (tmp_path / "control" / "conffiles").read_text().split() == ["/etc/default/norvale"]
    for script in ("postinst", "prerm", "postrm"):
        assert os.access(tmp_path / "control" / script, os.X_OK), script
        run("sh", "-n", str(tmp_path / "control" / script))


def test_file_list(deb):
    listing = run("dpkg-deb", "-c", str(deb)).stdout.splitlines()
    entries = {}
    for line in listing:
        mode, owner, _size, _date, _time, path, *link = line.split()
        entries[path.lstrip(".")] = (mode, owner, link)
    files = {p for p, (mode, _, _) in entries.items() if not mode.startswith("d")}
    expected = {
        "/usr/bin/norvale", "/usr/bin/norvale-receiver", "/usr/bin/norvale-tango",
        f"{PYTHON_PACKAGE}/__init__.py", f"{PYTHON_PACKAGE}/receiver.py",
        f"{PYTHON_PACKAGE}/tango_server.py",
        "/usr/lib/systemd/system/norvale-tango@.service",
        "/usr/share/doc/norvale/README.md", "/usr/share/doc/norvale/deployment.md",
        "/usr/share/doc/norvale/openapi.json",
        "/usr/lib/systemd/system/norvale.service", "/etc/default/norvale",
    }
    simulator = "/usr/lib/norvale/libFLAT_TUCamApi.so"
    assert expected <= files, expected - files
    assert (simulator in files) != VENDOR, "the simulated camera ships exactly when it is built"
    allowed = ("/usr/bin/", "/usr/lib/norvale/", f"{PYTHON_PACKAGE}/", "/usr/share/doc/norvale/",
               "/usr/lib/systemd/system/", "/etc/default/")
    assert all(p.startswith(allowed) for p in files), sorted(p for p in files if not p.startswith(allowed))
    assert all(owner == "root/root" for _, owner, _ in entries.values())
    assert entries["/usr/bin/norvale"][0] == "-rwxr-xr-x"
    assert entries["/usr/bin/norvale-receiver"][0] == "-rwxr-xr-x"
    assert entries["/usr/bin/norvale-tango"][0] == "-rwxr-xr-x"
    assert entries["/etc/default/norvale"][0] == "-rw-r--r--"
    assert not any("__pycache__" in p for p in files)


def test_unit_verifies(unpacked, tmp_path):
    """Verified inside the unpacked tree (where its binary is), beside this
    machine's own units (the targets it is ordered after)."""
    root = tmp_path / "root"
    shutil.copytree(unpacked, root, symlinks=True)
    shutil.copytree("/usr/lib/systemd/system", root / "usr/lib/systemd/system", symlinks=True,
                    dirs_exist_ok=True, ignore=lambda d, names: {"norvale.service"})
    unit = root / UNIT
    r = subprocess.run(["systemd-analyze", "verify", f"--root={root}", str(unit)],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "norvale.service" not in r.stderr, r.stderr  # no warning about the unit


def test_unit_and_environment_file_agree(unpacked, tmp_path):
    """Every variable the unit uses is set in the environment file, and the
    ports there are the binary's own defaults."""
    unit = (unpacked / UNIT).read_text()
    env = dict(re.findall(r"^(NORVALE_\w+)=(.*)$", (unpacked / "etc/default/norvale").read_text(), re.M))
    used = set(re.findall(r"\$\{?(NORVALE_\w+)", unit))
    assert used and used <= env.keys(), used - env.keys()
    usage = subprocess.run([str(unpacked / "usr/bin/norvale"), "serve", "-h"], capture_output=True,
                           text=True, timeout=60, env={"PATH": "/usr/bin:/bin"}).stderr
    for flag, var in (("control-port", "NORVALE_CONTROL_PORT"), ("data-port", "NORVALE_DATA_PORT"),
                      ("meta-port", "NORVALE_META_PORT")):
        default = re.search(rf"-{flag} int\n.*\(default (\d+)\)", usage).group(1)
        assert env[var] == default, (var, env[var], default)


def test_unpacked_binary_runs_without_library_path(unpacked):
    binary = str(unpacked / "usr/bin/norvale")
    env = {"PATH": "/usr/bin:/bin"}  # no LD_LIBRARY_PATH, no simulator knobs
    version = run(binary, "version", env=env).stdout
    assert version.startswith("Version:"), version
    ldd = run("ldd", binary, env=env).stdout
    if not VENDOR:
        # The camera library comes from the package's own tree, not the build's.
        lib = re.search(r"libFLAT_TUCamApi\.so => (\S+)", ldd).group(1)
        assert Path(lib).resolve() == (unpacked / "usr/lib/norvale/libFLAT_TUCamApi.so").resolve(), ldd
        devices = run(binary, "devices", env=env).stdout
        assert "Dhyana" in devices, devices
    assert "not found" not in ldd, ldd
    assert str(BUILD) not in run("readelf", "-d", binary).stdout, "build tree in RUNPATH"


def test_python_dependencies_declared(deb):
    depends = {d.split()[0] for d in field(deb, "Depends").split(", ")}
    recommends = {d.split()[0] for d in field(deb, "Recommends").split(", ")}
    assert {"python3", "python3-zmq", "python3-numpy", "bitshuffle"} <= depends, depends
    assert {"python3-h5py", "python3-tango"} <= recommends, recommends


def free_ports(n):
    socks = [socket.socket() for _ in range(n)]
    try:
        for s in socks:
            s.bind(("127.0.0.1", 0))
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def wait_line(proc, text):
    for line in proc.stdout:
        if text in line:
            return
    raise AssertionError(f"{proc.args[0]} ended before printing {text!r}")


def test_unpacked_python_package_drives_the_unpacked_service(unpacked):
    """The package's Python, commands and service together, as installed:
    the client acquires, the receiver tool runs, the Tango server answers."""
    if VENDOR:
        pytest.skip("a vendor-SDK package carries no simulated camera to run")
    control, data, meta, tango_port = free_ports(4)
    env = {"PATH": "/usr/bin:/bin",
           "PYTHONPATH": str(unpacked / PYTHON_PACKAGE.lstrip("/") / ".."),
           "NORVALE_URL": f"http://127.0.0.1:{control}", "PYTHONDONTWRITEBYTECODE": "1"}
    procs = []

    def start(*argv):
        procs.append(subprocess.Popen(argv, env=env, stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, text=True))
        return procs[-1]

    try:
        wait_line(start(str(unpacked / "usr/bin/norvale"), "serve", "--control-port", str(control),
                        "--data-port", str(data), "--meta-port", str(meta)), "serving control port")
        shape = run("/usr/bin/python3", "-c", "import norvale; print(norvale.Detector("
                    f"'http://127.0.0.1:{control}').acquire(2, data_url='tcp://127.0.0.1:{data}')"
                    ".shape)", env=env).stdout
        assert shape.strip() == "(2, 2048, 2048)"
        usage = run(str(unpacked / "usr/bin/norvale-receiver"), "--help", env=env).stdout
        assert usage.startswith("usage: norvale-receiver "), usage
        wait_line(start("/usr/bin/python3", str(unpacked / "usr/bin/norvale-tango"), "pkg",
                        "-nodb", "-port", str(tango_port), "-dlist", "norvale/detector/1"),
                  "Ready to accept request")
        probe = ("import tango; d = tango.DeviceProxy("
                 f"'tango://127.0.0.1:{tango_port}/norvale/detector/1#dbase=no'); "
                 "print(d.state(), d.FramesSent, d.info().server_id)")
        assert run("/usr/bin/python3", "-c", probe, env=env).stdout.split() == \
            ["ON", "2", "norvale-tango/pkg"]
    finally:
        for p in procs:
            p.kill()
            p.wait(60)
