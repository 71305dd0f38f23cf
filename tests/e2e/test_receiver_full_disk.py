"""tools/receiver.py --hdf5 and --save on a disk that fills and on a folder it
cannot write: a small tmpfs mounted by the test (skipped where it may not
mount), fed by a PUSH socket of the test's own."""
import json
import os
import subprocess

import h5py
import numpy as np
import pytest
import zmq

from norvale_service import CLOSE_HEADER, DEADLINE

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
TOOL = os.path.join(ROOT, "tools", "receiver.py")
FRAME_BYTES = 2048 * 2048 * 2


def header(number):
    return json.dumps({"frame_number": number, "image_meta": {
        "compression": "none", "dtype": "uint16", "height": 2048, "lz4_compression": False,
        "timestamp": number, "width": 2048}, "receiver_config": None, "detector_config": {}})


def frame(index):
    pixels = np.random.default_rng(index).integers(0, 4000, (2048, 2048), dtype="<u2")
    pixels.reshape(-1)[:4] = np.frombuffer(index.to_bytes(8, "little"), "<u2")
    return pixels


@pytest.fixture
def mount(tmp_path):
    """mount(options) -> a fresh tmpfs folder mounted with those options,
    unmounted at the end."""
    mounted = []

    def make(options):
        path = tmp_path / f"fs{len(mounted)}"
        path.mkdir()
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(path)],
                           capture_output=True, text=True)
        if r.returncode != 0:
            pytest.skip(f"cannot mount a tmpfs here (needs root): {r.stderr.strip()}")
        mounted.append(path)
        return path

    yield make
    for path in mounted:
        subprocess.run(["umount", "-l", str(path)], check=False)


def run_tool(args, messages, python_code=None):
    """The tool fed messages on a PUSH socket; (exit status, stdout)."""
    ctx = zmq.Context()
    try:
        push = ctx.socket(zmq.PUSH)
        push.setsockopt(zmq.LINGER, 0)
        port = push.bind_to_random_port("tcp://127.0.0.1")
        argv = ["--host", "127.0.0.1", "--port", str(port), "--timeout", str(DEADLINE), *args]
        if python_code:  # the package's command line with something changed first
            cmd = ["/usr/bin/python3", "-c", python_code, *argv]
        else:
            cmd = ["/usr/bin/python3", TOOL, *argv]
        env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"))
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=env)
        # The tool may end (a full disk) before it took every message: a
        # PUSH socket without its peer then waits for ever, so sends give up.
        push.setsockopt(zmq.SNDTIMEO, int(DEADLINE * 1000))
        for h, p in messages:
            try:
                push.send_multipart([h.encode(), p])
            except zmq.Again:
                break
        out, err = proc.communicate(timeout=DEADLINE * 3)
        return proc.returncode, out, err
    finally:
        ctx.destroy(linger=0)


def five_frames():
    return [(header(n), frame(n - 1).tobytes()) for n in range(1, 6)] + [(CLOSE_HEADER, b"")]


def test_full_disk_keeps_a_readable_part_file_and_exits_1(mount):
    """20 MiB hold two 8 MiB frames and the reserve for finishing the file."""
    disk = mount("size=20m")
    status, out, err = run_tool(["--hdf5", str(disk)], five_frames())
    part = disk / "acquisition_0001.h5.part"
    lines = out.splitlines()
    assert status == 1, (out, err)
    assert "Traceback" not in err, err
    assert lines[-2].startswith(f"error      disk full: no room for frame 3 in {disk} ("), lines
    assert lines[-1] == (f"error      {part} is incomplete (2 frames stored) "
                         "and keeps its .part name")
    assert os.listdir(disk) == [part.name]
    with h5py.File(part, "r") as f:
        assert bool(f["entry"].attrs["complete"]) is False
        assert f["entry/data/data"].shape == (2, 2048, 2048)
        assert np.array_equal(f["entry/data/data"][1], frame(1))
        assert list(f["entry/data/frame_number"]) == [1, 2]


def test_a_disk_filled_under_the_writer_ends_without_a_crash(mount):
    """No room kept in reserve: HDF5 itself meets the full disk (as when
    another program fills it), which used to end in a segmentation fault."""
    disk = mount("size=20m")
    code = ("import sys, norvale.hdf5, norvale.receiver; "
            "norvale.hdf5.RESERVE_BYTES = -(1 << 40); "
            "sys.exit(norvale.receiver.main(sys.argv[1:]))")
    status, out, err = run_tool(["--hdf5", str(disk)], five_frames(), python_code=code)
    lines = out.splitlines()
    assert status == 1, (status, out, err)
    assert "Traceback" not in err, err
    assert "error      could not store frame 3: disk full (No space left on device)" in lines
    assert lines[-1].startswith(f"error      {disk / 'acquisition_0001.h5.part'} is incomplete "
                                "(2 frames stored) and keeps its .part name"), lines


@pytest.mark.parametrize("flag", ["--hdf5", "--save"])
def test_an_unwritable_folder_is_refused_at_start(mount, flag):
    folder = mount("size=1m,ro")
    status, out, err = run_tool([flag, str(folder)], [])
    assert status == 1, (out, err)
    assert out.splitlines() == [f"error      {flag} {folder}: cannot write there: "
                                "Read-only file system"], out


def test_save_on_a_full_disk_exits_1_naming_the_frame(mount):
    disk = mount("size=20m")
    status, out, err = run_tool(["--save", str(disk)], five_frames())
    assert status == 1, (out, err)
    assert "Traceback" not in err, err
    assert out.splitlines()[-1].startswith(
        f"error      could not save frame 3 to {disk / 'acq001_frame000003.npy'}: "
        "disk full ("), out
    # no partial file under a whole one's name
    assert sorted(os.listdir(disk)) == ["acq001_frame000001.npy", "acq001_frame000002.npy"]
