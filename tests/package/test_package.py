"""The Debian package of this build tree: made with CPack as scripts/package.sh
makes it, then read with dpkg-deb, checked with lintian, its unit checked with
systemd-analyze, its maintainer scripts run against stand-ins, and its binary
run from the unpacked tree."""
import os
import re
import shutil
import socket
import subprocess
import threading
from pathlib import Path

import pytest

BUILD = Path(os.environ.get("NORVALE_BUILD_DIR", ""))
VENDOR = os.environ.get("NORVALE_VENDOR_SDK") == "1"
UNIT = "usr/lib/systemd/system/norvale.service"
# Built with Debian's hardening flags (scripts/package.sh's tree): lintian
# then finds nothing to say about hardening either.
HARDENED = "_FORTIFY_SOURCE" in next(
    (l for l in (BUILD / "CMakeCache.txt").read_text().splitlines() if l.startswith("CMAKE_CXX_FLAGS:")),
    "") if (BUILD / "CMakeCache.txt").exists() else False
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
    # The libraries the binary links, from dpkg-shlibdeps, and what the
    # maintainer scripts and the receiver tool run.
    for want in ("libc6", "libstdc++6", "libzmq5", "libspdlog", "libfmt", "liblz4-1", "adduser",
                 "python3", "python3-numpy", "python3-zmq"):
        assert want in depends or any(d.startswith(want) for d in depends), (want, depends)
    assert not any(d.startswith(("bitshuffle", "libhdf5")) for d in depends), depends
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
        "/usr/bin/norvale-check", f"{PYTHON_PACKAGE}/check/__main__.py",
        f"{PYTHON_PACKAGE}/__init__.py", f"{PYTHON_PACKAGE}/receiver.py",
        f"{PYTHON_PACKAGE}/_version.py",
        f"{PYTHON_PACKAGE}/tango_server.py",
        "/usr/lib/systemd/system/norvale-tango@.service",
        "/usr/share/doc/norvale/README.md", "/usr/share/doc/norvale/deployment.md",
        "/usr/share/doc/norvale/openapi.json",
        "/usr/lib/systemd/system/norvale.service", "/etc/default/norvale",
        "/usr/lib/systemd/system/norvale@.service", "/usr/share/doc/norvale/examples/instance.env",
        "/usr/share/doc/norvale/copyright", "/usr/share/doc/norvale/changelog.gz",
        "/usr/share/man/man1/norvale.1.gz", "/usr/share/man/man1/norvale-receiver.1.gz",
        "/usr/share/man/man1/norvale-tango.1.gz", "/usr/share/man/man1/norvale-check.1.gz",
        "/usr/share/norvale/prometheus/norvale-alerts.yml",
    }
    simulator = "/usr/lib/norvale/libFLAT_TUCamApi.so"
    assert expected <= files, expected - files
    assert (simulator in files) != VENDOR, "the simulated camera ships exactly when it is built"
    allowed = ("/usr/bin/", "/usr/lib/norvale/", f"{PYTHON_PACKAGE}/", "/usr/share/doc/norvale/",
               "/usr/share/man/man1/", "/usr/lib/systemd/system/", "/etc/default/",
               "/usr/share/norvale/")
    assert all(p.startswith(allowed) for p in files), sorted(p for p in files if not p.startswith(allowed))
    assert all(owner == "root/root" for _, owner, _ in entries.values())
    assert entries["/usr/bin/norvale"][0] == "-rwxr-xr-x"
    assert entries["/usr/bin/norvale-receiver"][0] == "-rwxr-xr-x"
    assert entries["/usr/bin/norvale-tango"][0] == "-rwxr-xr-x"
    assert entries["/usr/bin/norvale-check"][0] == "-rwxr-xr-x"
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
    # The package keeps the journal small; the program's own default logs every frame.
    assert env["NORVALE_QUIET_FRAMES"] == "1"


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
    dynamic = run("readelf", "-d", binary).stdout
    assert str(BUILD) not in dynamic, "build tree in RUNPATH"
    # A camera service that writes no files loads no HDF5, and nothing of
    # what HDF5 brings: curl, TLS, LDAP, SSH. Kerberos only as Debian's
    # libzmq5 loads it (its GSSAPI mechanism), never for anything of ours.
    assert "hdf5" not in dynamic, dynamic
    loaded = re.findall(r"^\s*(\S+\.so[.\d]*)", ldd, re.M)
    unwanted = re.compile(r"hdf5|h5bshuf|curl|gnutls|ssl|libcrypto|nettle|hogweed|ldap|ssh|rtmp")
    assert not [lib for lib in loaded if unwanted.search(lib)], loaded
    zmq = re.search(r"libzmq\.so\.\d+ => (\S+)", ldd).group(1)
    by_zmq = set(re.findall(r"^\s*(\S+\.so[.\d]*)", run("ldd", zmq).stdout, re.M))
    kerberos = [lib for lib in loaded if re.search(r"krb5|gssapi|k5crypto", lib)]
    assert set(kerberos) <= by_zmq, (kerberos, by_zmq)



def test_lintian_accepts_it(deb):
    """No error and no warning at any level lintian has; infos are shown."""
    r = subprocess.run(["lintian", "-I", "-E", "--pedantic", "--tag-display-limit", "0", str(deb)],
                       capture_output=True, text=True, timeout=600)
    tags = [line for line in r.stdout.splitlines() if re.match(r"^[EW]: ", line)]
    assert not tags, r.stdout
    assert "hardening" not in r.stdout or not HARDENED, r.stdout


def test_exposure_score_at_most_2(unpacked):
    r = subprocess.run(["systemd-analyze", "security", "--offline=yes", f"--root={unpacked}",
                        "norvale.service"], capture_output=True, text=True, timeout=120)
    score = re.search(r"Overall exposure level for norvale.service: ([0-9.]+)", r.stdout + r.stderr)
    assert score, r.stdout + r.stderr
    assert float(score.group(1)) <= 2.0, r.stdout


def test_manual_pages_follow_the_usage_texts(unpacked):
    """Every sub-command and flag that norvale's usage pages name, and every
    option of the receiver's, is on its manual page; man reads both cleanly."""
    binary = str(unpacked / "usr/bin/norvale")
    env = {"PATH": "/usr/bin:/bin"}
    top = subprocess.run([binary], capture_output=True, text=True, timeout=60, env=env).stdout
    names = re.findall(r"^  (\S+)\s+- ", top, re.M)
    flags = set()
    for name in names:
        listing = subprocess.run([binary, name, "-h"], capture_output=True, text=True, timeout=60,
                                 env=env).stderr
        flags |= set(re.findall(r"^  (-[\w-]+)", listing, re.M))
    receiver = run("/usr/bin/python3", str(unpacked / "usr/bin/norvale-receiver"), "--help",
                   env={"PATH": "/usr/bin:/bin",
                        "PYTHONPATH": str(unpacked / PYTHON_PACKAGE.lstrip("/") / "..")}).stdout
    options = set(re.findall(r"^  (?:-\w, )?(--[\w-]+)", receiver, re.M))
    check = run("/usr/bin/python3", str(unpacked / "usr/bin/norvale-check"), "--help",
                env={"PATH": "/usr/bin:/bin",
                     "PYTHONPATH": str(unpacked / PYTHON_PACKAGE.lstrip("/") / "..")}).stdout
    check_options = set(re.findall(r"^  (?:-\w, )?(--[\w-]+)", check, re.M))
    pages = (("norvale", set(names) | flags), ("norvale-receiver", options),
             ("norvale-check", check_options),
             ("norvale-tango", {"NORVALE_URL", "ServiceUrl", "nodb", "NorvaleDetector"}))
    for page, words in pages:
        path = unpacked / f"usr/share/man/man1/{page}.1.gz"
        r = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", str(path)],
                           capture_output=True, text=True, timeout=60,
                           env={"PATH": "/usr/bin:/bin", "MANWIDTH": "80", "LC_ALL": "C.UTF-8"})
        assert r.returncode == 0 and not r.stderr, r.stderr
        text = re.sub(r".\x08", "", r.stdout)  # overstrike (bold) to plain text
        assert words and not [w for w in words if w not in text], (page, words, text)


def test_purge_keeps_the_system_user(tmp_path, deb):
    """postrm on remove and purge, with every command it may run replaced by
    a stand-in that records its call: the unit's state is cleared, the
    norvale account is left alone."""
    run("dpkg-deb", "-e", str(deb), str(tmp_path / "control"))
    stubs = tmp_path / "bin"
    stubs.mkdir()
    calls = tmp_path / "calls"
    for name in ("deb-systemd-helper", "deb-systemd-invoke", "systemctl", "deluser", "delgroup",
                 "userdel", "groupdel", "getent"):
        (stubs / name).write_text(f'#!/bin/sh\necho "{name} $*" >> {calls}\n')
        (stubs / name).chmod(0o755)
    env = {"PATH": f"{stubs}:/usr/bin:/bin"}
    for action in ("remove", "purge"):
        run("sh", str(tmp_path / "control" / "postrm"), action, env=env)
    recorded = calls.read_text().splitlines()
    assert "deb-systemd-helper purge norvale.service" in recorded, recorded
    assert not [c for c in recorded if c.split()[0] in ("deluser", "delgroup", "userdel", "groupdel")]


TEMPLATE = "usr/lib/systemd/system/norvale@.service"


def test_instance_unit_verifies_and_reads_its_own_file(unpacked, tmp_path):
    """The template, verified as an instance would run (norvale@cam1), reads
    /etc/norvale/cam1.env; the example file there sets every variable it uses."""
    root = tmp_path / "root"
    shutil.copytree(unpacked, root, symlinks=True)
    shutil.copytree("/usr/lib/systemd/system", root / "usr/lib/systemd/system", symlinks=True,
                    dirs_exist_ok=True, ignore=lambda d, names: {n for n in names if n.startswith("norvale")})
    instance = root / "usr/lib/systemd/system/norvale@cam1.service"
    instance.symlink_to("norvale@.service")
    r = subprocess.run(["systemd-analyze", "verify", f"--root={root}", str(instance)],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "norvale@" not in r.stderr, r.stderr  # no warning about the unit
    unit = (unpacked / TEMPLATE).read_text()
    assert "EnvironmentFile=/etc/norvale/%i.env" in unit.splitlines()
    example = (unpacked / "usr/share/doc/norvale/examples/instance.env").read_text()
    env = dict(re.findall(r"^(NORVALE_\w+)=(.*)$", example, re.M))
    used = set(re.findall(r"\$\{?(NORVALE_\w+)", unit))
    assert used and used <= env.keys(), used - env.keys()
    assert "NORVALE_CAMERA" in env
    # Beside the single-camera unit, the same service with the same hardening.
    single = (unpacked / UNIT).read_text()
    service = lambda text: text[text.index("[Service]"):].replace("/etc/norvale/%i.env", "")  # noqa: E731
    assert service(unit) == service(single).replace("/etc/default/norvale", "")

def test_both_units_keep_the_configuration_in_their_state_directory(unpacked):
    """Each unit has systemd make /var/lib/norvale for the service, and its
    environment file points NORVALE_STATE_DIR there: a restart comes back
    with the configuration last applied, one file per camera."""
    for unit, env_file in ((UNIT, "etc/default/norvale"),
                           (TEMPLATE, "usr/share/doc/norvale/examples/instance.env")):
        lines = (unpacked / unit).read_text().splitlines()
        assert "StateDirectory=norvale" in lines, unit
        env = dict(re.findall(r"^(NORVALE_\w+)=(.*)$", (unpacked / env_file).read_text(), re.M))
        assert env.get("NORVALE_STATE_DIR") == "/var/lib/norvale", env_file


def test_python_dependencies_declared(deb):
    depends = {d.split()[0] for d in field(deb, "Depends").split(", ")}
    recommends = {d.split()[0] for d in field(deb, "Recommends").split(", ")}
    assert {"python3", "python3-zmq", "python3-numpy"} <= depends, depends
    assert {"python3-h5py", "python3-tango", "bitshuffle"} <= recommends, recommends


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
           "NORVALE_URL": f"http://127.0.0.1:{control}", "PYTHONDONTWRITEBYTECODE": "1",
           # The Tango server says "Ready to accept request" from Python: unbuffered, or
           # it waits in a pipe buffer.
           "PYTHONUNBUFFERED": "1"}
    procs = []

    def start(*argv):
        procs.append(subprocess.Popen(argv, env=env, stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, text=True))
        return procs[-1]

    try:
        service = start(str(unpacked / "usr/bin/norvale"), "serve", "--control-port", str(control),
                        "--data-port", str(data), "--meta-port", str(meta))
        wait_line(service, "serving control port")
        # Its log goes on (a line a frame): read off, or the pipe fills and the service waits.
        threading.Thread(target=service.stdout.read, daemon=True).start()
        shape = run("/usr/bin/python3", "-c", "import norvale; print(norvale.Detector("
                    f"'http://127.0.0.1:{control}').acquire(2, data_url='tcp://127.0.0.1:{data}')"
                    ".shape)", env=env).stdout
        assert shape.strip() == "(2, 2048, 2048)"
        # The package's version is the binary's.
        built = run(str(unpacked / "usr/bin/norvale"), "version", "--structured").stdout
        version = run("/usr/bin/python3", "-c", "import norvale; print(norvale.__version__)",
                      env=env).stdout.strip()
        assert version and version != "unknown" and f'"version":"{version}"' in built, (version, built)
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
        report = unpacked.parent / "check-report"
        checked = subprocess.run(
            [str(unpacked / "usr/bin/norvale-check"), "--url", f"http://127.0.0.1:{control}",
             "--data", f"tcp://127.0.0.1:{data}", "--report", str(report), "--frames", "2",
             "--seconds", "1", "--skip", "external"],
            env=env, capture_output=True, text=True, timeout=300)
        assert checked.returncode == 0, checked.stdout + checked.stderr
        assert (report / "report.html").is_file() and (report / "report.json").is_file()
    finally:
        for p in procs:
            p.kill()
            p.wait(60)
