"""A real Tango database for the tests, started and stopped by them: a
MariaDB server of its own (its own data folder and socket, a free loopback
port, no system service touched) with tango-db's schema, Debian's
DataBaseds on a free port in front of it, and device servers registered
with tango_admin and run with TANGO_HOST naming it.

Every wait is for a line a program prints or a condition, with a deadline.
"""
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

import pytest

from norvale_service import DEADLINE, free_port

SCHEMA = "/usr/share/dbconfig-common/data/tango-db/install/mysql"
DATABASEDS = "/usr/lib/tango/DataBaseds"
PYTHON_DIR = str(Path(__file__).resolve().parent.parent.parent / "python")


class Process:
    """A program whose output lines are kept, read by a thread of its own."""

    def __init__(self, argv, env, name):
        self.name = name
        self.lines = []
        self._changed = threading.Condition()
        self.proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, errors="replace")
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self._changed:
                self.lines.append(line.rstrip("\n"))
                self._changed.notify_all()
        with self._changed:
            self._changed.notify_all()

    def wait_line(self, text, timeout=DEADLINE):
        """Until a line holds text; AssertionError if the program ends first."""
        def seen():
            return any(text in line for line in self.lines) or self.proc.poll() is not None
        with self._changed:
            self._changed.wait_for(seen, timeout)
            if not any(text in line for line in self.lines):
                raise AssertionError(f"{self.name}: no {text!r} within {timeout}s "
                                     f"(exit {self.proc.poll()}): {self.lines[-15:]}")

    def stop(self, timeout=DEADLINE):
        """SIGTERM, then SIGKILL after timeout; the exit status."""
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout)
        self._reader.join(timeout)
        return self.proc.returncode


class TangoDatabase:
    """MariaDB and DataBaseds in folder; stop() ends both."""

    def __init__(self, folder):
        self.folder = Path(folder)
        self.processes = []
        self.socket = str(self.folder / "mysqld.sock")
        self.password = secrets.token_hex(12)
        try:
            self._begin()
        except BaseException:
            self.stop()
            raise

    def _begin(self):
        data = self.folder / "data"
        # Its temporary tables in a folder of its own too: files that others
        # clean out of /tmp would be its tables.
        scratch = self.folder / "tmp"
        scratch.mkdir()
        made = subprocess.run(["mariadb-install-db", "--no-defaults", f"--datadir={data}",
                               f"--tmpdir={scratch}",
                               "--auth-root-authentication-method=normal", "--skip-test-db",
                               "--user=root" if os.geteuid() == 0 else f"--user={os.getlogin()}"],
                              capture_output=True, timeout=120, text=True)
        assert made.returncode == 0, made.stderr[-3000:] or made.stdout[-3000:]
        self.mysql_port = free_port()
        self.mariadb = self._start(
            ["mariadbd", "--no-defaults", f"--datadir={data}", f"--tmpdir={scratch}",
             f"--socket={self.socket}",
             f"--port={self.mysql_port}", "--bind-address=127.0.0.1", "--skip-name-resolve",
             f"--pid-file={self.folder / 'mysqld.pid'}", "--innodb-buffer-pool-size=32M",
             *(["--user=root"] if os.geteuid() == 0 else [])],
            os.environ.copy(), "mariadbd")
        self.mariadb.wait_line("ready for connections")
        self.sql(f"CREATE DATABASE tango; "
                 f"CREATE USER 'tango'@'127.0.0.1' IDENTIFIED BY '{self.password}'; "
                 f"GRANT ALL ON tango.* TO 'tango'@'127.0.0.1';")
        self.sql(f"source {SCHEMA}", database="tango")
        self.port = free_port()
        self.host = f"127.0.0.1:{self.port}"
        env = dict(os.environ, TANGO_HOST=self.host, MYSQL_HOST=f"127.0.0.1:{self.mysql_port}",
                   MYSQL_USER="tango", MYSQL_PASSWORD=self.password, MYSQL_DATABASE="tango")
        self.databaseds = self._start(
            [DATABASEDS, "2", "-ORBendPoint", f"giop:tcp:127.0.0.1:{self.port}"], env, "DataBaseds")
        self.databaseds.wait_line("Ready to accept request")

    def _start(self, argv, env, name):
        process = Process(argv, env, name)
        self.processes.append(process)
        return process

    def sql(self, statements, database=None):
        subprocess.run(["mariadb", "--no-defaults", f"--socket={self.socket}", "-uroot",
                        *([database] if database else []), "-e", statements],
                       check=True, capture_output=True, text=True, timeout=120)

    def env(self, **extra):
        """The environment of a Tango client or server of this database."""
        env = dict(os.environ, TANGO_HOST=self.host, **extra)
        env["PYTHONPATH"] = os.pathsep.join(p for p in (PYTHON_DIR, env.get("PYTHONPATH")) if p)
        return env

    def admin(self, *args):
        """tango_admin with this database, as docs/tango.md runs it."""
        return subprocess.run(["tango_admin", *args], env=self.env(), check=True,
                              capture_output=True, text=True, timeout=DEADLINE)

    def register(self, instance, device, **properties):
        self.admin("--add-server", f"norvale-tango/{instance}", "NorvaleDetector", device)
        for name, value in properties.items():
            self.admin("--add-property", device, name, str(value))

    def start_process(self, argv, name, **env):
        """A program of this database (a Starter), stopped with it."""
        return self._start(argv, self.env(PYTHONUNBUFFERED="1", **env), name)

    def start_server(self, instance, argv=None, **env):
        """norvale-tango INSTANCE (argv: the program, by default the
        source tree's), once it is ready."""
        argv = argv or [sys.executable, "-m", "norvale.tango_server"]
        server = self._start([*argv, instance], self.env(PYTHONUNBUFFERED="1", **env),
                             f"norvale-tango/{instance}")
        server.wait_line("Ready to accept request")
        return server

    def stop(self):
        for process in reversed(self.processes):
            process.stop()
        self.processes.clear()


@pytest.fixture(scope="module")
def tango_db():
    """A Tango database for the module's tests; TANGO_HOST names it for the
    test process's clients. Its folder is its own, not pytest's: pytest
    removes its older temporary folders when other sessions start, and the
    database lives for the whole module."""
    missing = [p for p in ("mariadbd", "mariadb-install-db", "tango_admin", DATABASEDS)
               if not shutil.which(p)]
    assert not missing, f"missing {missing}: scripts/setup.sh installs them"
    folder = tempfile.mkdtemp(prefix="norvale-tangodb-")
    try:
        db = TangoDatabase(folder)
    except BaseException:
        shutil.rmtree(folder, ignore_errors=True)
        raise
    saved = os.environ.get("TANGO_HOST")
    os.environ["TANGO_HOST"] = db.host
    try:
        yield db
    finally:
        db.stop()
        shutil.rmtree(folder, ignore_errors=True)
        if saved is None:
            os.environ.pop("TANGO_HOST", None)
        else:
            os.environ["TANGO_HOST"] = saved
