#!/usr/bin/python3
"""Frame-path benchmark: `norvale serve` beside the least program.

One command builds the tree (scripts/build.sh build), then, on the simulated
camera at full speed:
  1. moves 8 MiB blocks over raw TCP on loopback (the ceiling);
  2. for raw and for bitshuffle-LZ4 payloads, streams a fixed number of
     frames through the service (driven over HTTP) and through the least
     program, each into the same receiver (bench_receiver) in its own process;
  3. repeats each service case while a client polls GET /preview five times
     a second and GET /metrics once a second (the operator's page and a
     scraper), in polled/unpolled pairs of alternating order, and compares
     the frame rates (median of the pairs' ratios);
  4. measures the CPU of an idle service and of an armed one that waits for
     a software trigger;
  5. runs two services side by side on the simulator's two cameras, each at
     the camera's 100 frames/s into a receiver of its own, beside one
     service alone at the same rate: frames lost in each, CPU per frame;
  6. on a busy computer: lz4 at the camera's 100 frames/s, quiet and with
     every core busy with other work at the service's priority (camera
     frames lost, CPU per frame), beside compress_bench's one-thread CPU per
     frame in the same run; the compressor's scaling with threads; raw with
     the camera paced at 1.2 times the unpaced rate (faster than the link
     carries), quiet and with half the cores busy: delivered against
     unpaced, and every frame not taken counted.
  7. times the Python package's `Detector.acquire(100)` beside the receiver
     tool on the same frames, raw and lz4 (acquire_bench.py).
It prints a table with every service figure beside the least program's as a
ratio, and writes the figures as JSON and as a PNG plot.

  bench/run.py                 # full run, 1000 frames per case
  bench/run.py --smoke         # a few frames; checks the harness, asserts no figure
  bench/run.py --two-services-only   # only case 5
  bench/run.py --busy-only           # only case 6
"""
import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
from contextlib import ExitStack
from pathlib import Path

import acquire_bench
from common import ROOT, arm_counted, cpu_seconds, free_ports, norvale_serve, thread_cpu_seconds, usable_cores
from norvale import NorvaleError

FRAME_BYTES = 2048 * 2048 * 2


class BenchError(Exception):
    pass


def wait_until(cond, timeout, what, interval=0.02):
    deadline = time.monotonic() + timeout
    while True:
        value = cond()
        if value:
            return value
        if time.monotonic() > deadline:
            raise BenchError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


class Proc:
    """A child process of ours: /proc figures, a bounded wait, and a stop."""

    def __init__(self, args, env=None, stderr=None, popen=None):
        self.args = [str(a) for a in args]
        self.p = popen or subprocess.Popen(self.args, stdout=subprocess.PIPE, stderr=stderr,
                                           env=env, text=True)

    def cpu_seconds(self):
        return cpu_seconds(self.p.pid)

    def status_kib(self, key):
        with open(f"/proc/{self.p.pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        return 0

    def reset_peak_rss(self):
        """Restarts VmHWM from the current RSS (Linux clear_refs 5)."""
        try:
            with open(f"/proc/{self.p.pid}/clear_refs", "w") as f:
                f.write("5")
        except OSError:
            pass  # the peak then covers the process's whole life

    def json_result(self, timeout):
        try:
            out, _ = self.p.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.stop()
            raise BenchError(f"{Path(self.args[0]).name} did not finish within {timeout:.0f} s")
        lines = [l for l in out.splitlines() if l.strip()]
        result = json.loads(lines[-1]) if lines else {}
        if self.p.returncode != 0:
            raise BenchError(f"{Path(self.args[0]).name} exited {self.p.returncode}: {result}")
        return result

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        if self.p.stdout:
            self.p.stdout.close()


class Service:
    """`norvale serve` on free ports (norvale_serve: started again where a
    port was taken), with the simulator at full speed, its log in a file;
    driven through the norvale package."""

    def __init__(self, binary, log_path, env):
        self.serve = norvale_serve.start(binary, env=env, log_path=log_path)
        self.control, self.data = self.serve.control_port, self.serve.data_port
        self.env = env
        self.proc = Proc(self.serve.argv, popen=self.serve.proc)
        self.detector = self.serve.detector()

    def configure(self, frames, compress, trigger_mode):
        self.detector.configure(frame_count=frames, lz4=compress,
                                features={"TriggerMode": trigger_mode, "ExposureTime": 0})

    def arm(self):
        """Arms once the receiver's connection has been counted."""
        try:
            arm_counted(self.detector)
        except NorvaleError as e:
            raise BenchError(f"POST /arm: {e.status} {e.text}") from None

    def state(self):
        return self.detector.state()

    def receiver(self, bins, timeout_ms=30000):
        """A receiver on the data port, started once the service no longer
        counts the last case's: an arm that counted the receiver leaving
        as the one just started would send to it and fail."""
        wait_until(lambda: self.detector.metrics()["norvale_receivers_connected"] == 0, 30,
                   "the last receiver to leave")
        return receiver(bins, self.data, timeout_ms)

    def camera_frames_lost(self):
        """The service's own count of frames the camera made that never
        reached it (gaps in the camera's frame index), raw or lz4 alike."""
        return int(self.detector.metrics()["norvale_camera_frames_lost_total"])

    def wait_idle(self):
        state = wait_until(lambda: (s := self.state()).state != "RUNNING" and s, 30,
                           "the acquisition to end")
        if state.state != "IDLE":
            raise BenchError(f"service ended in {state.state}: {state.error or ''}")

    def stop(self):
        self.serve.terminate(timeout=5)


def receiver(bins, port, timeout_ms=30000):
    return Proc([bins["receiver"], "--endpoint", f"tcp://127.0.0.1:{port}",
                 "--idle-timeout-ms", timeout_ms])


class RssSampler:
    """Samples a process's VmRSS in the background while a case runs. Past
    limit_kib it stops the case's receiver, so that a sender queueing frames
    without bound cannot take the machine's memory."""

    def __init__(self, proc, limit_kib, receiver, interval=0.05):
        self.proc, self.limit, self.receiver, self.interval = proc, limit_kib, receiver, interval
        self.samples, self.exceeded = [], False
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.done.wait(self.interval):
            try:
                rss = self.proc.status_kib("VmRSS")
            except OSError:
                return  # the process has ended
            self.samples.append(rss)
            if rss > self.limit:
                self.exceeded = True
                self.receiver.p.kill()
                return

    def finish(self):
        self.done.set()
        self.thread.join()
        if self.exceeded:
            raise BenchError(f"{Path(self.proc.args[0]).name} passed {self.limit // 1024} MiB resident "
                             "(see --max-rss-mib); stopped the case")

    def drift_kib(self):
        """RSS at the end minus RSS once a tenth of the run is over (warm-up)."""
        if len(self.samples) < 10:
            return None
        return self.samples[-1] - self.samples[len(self.samples) // 10]


def figures(recv, cpu_seconds, peak_rss_kib, rss_drift_kib=None):
    frames = recv["frames"]
    return {
        "frames": frames,
        "fps": recv["fps"],
        "gbps": recv["gbps"],
        "cpu_ms_per_frame": 1000 * cpu_seconds / frames if frames else 0,
        "peak_rss_mib": peak_rss_kib / 1024,
        "rss_drift_mib": None if rss_drift_kib is None else rss_drift_kib / 1024,
        "latency_median_ms": recv["latency_median_us"] / 1000,
        "latency_p99_ms": recv["latency_p99_us"] / 1000,
        "lost": recv["number_gaps"] + recv["index_gaps"],
        "receiver_cpu_ms_per_frame": 1000 * recv.get("cpu_seconds", 0) / frames if frames else 0,
        "payload_ratio": recv["payload_bytes"] / (frames * FRAME_BYTES) if frames else 0,
        "camera_index_span": recv.get("camera_index_span", 0),
    }


class Poller:
    """What an open operator page and a scraper ask of the service: GET
    /preview five times a second and GET /metrics once a second, each answer
    read whole, in a thread of the benchmark's own."""

    def __init__(self, svc, preview_hz=5, metrics_hz=1):
        self.svc, self.preview_every, self.metrics_every = svc, 1 / preview_hz, 1 / metrics_hz
        self.previews = self.metrics = self.not_ok = self.busy = 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _get(self, path):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.svc.control}{path}", timeout=30) as r:
                r.read()
                return r.status == 200
        except urllib.error.HTTPError as e:
            e.read()
            # Before the first frame; or "preview busy, try again", which a
            # loaded machine may answer (a viewer asks again later).
            self.busy += e.code == 503 and path.startswith("/preview")
            return e.code in (404, 503) and path.startswith("/preview")
        except OSError:
            return False

    def _run(self):
        start = time.monotonic()
        next_preview, next_metrics = start, start
        while not self.done.is_set():
            now = time.monotonic()
            if now >= next_preview:
                self.previews += 1
                self.not_ok += not self._get("/preview?size=1024")
                next_preview += self.preview_every
            if now >= next_metrics:
                self.metrics += 1
                self.not_ok += not self._get("/metrics")
                next_metrics += self.metrics_every
            self.done.wait(max(0, min(next_preview, next_metrics) - time.monotonic()))

    def finish(self):
        self.done.set()
        self.thread.join()
        if self.not_ok:
            raise BenchError(f"{self.not_ok} of {self.previews + self.metrics} monitoring requests failed")
        return {"previews": self.previews, "metrics": self.metrics, "previews_busy": self.busy}


def run_service(svc, bins, frames, compress, trigger_mode, wait_timeout, limit_kib, poll=False):
    svc.configure(frames, compress, trigger_mode)
    recv = svc.receiver(bins)
    svc.proc.reset_peak_rss()
    cpu0 = svc.proc.cpu_seconds()
    threads0 = thread_cpu_seconds(svc.proc.p.pid)
    sampler = RssSampler(svc.proc, limit_kib, recv)
    poller = Poller(svc) if poll else None
    try:
        svc.arm()
        try:
            result = recv.json_result(wait_timeout)
        finally:
            sampler.finish()
            polled = poller.finish() if poller else None
        cpu = svc.proc.cpu_seconds() - cpu0
        threads1 = thread_cpu_seconds(svc.proc.p.pid)
        peak = svc.proc.status_kib("VmHWM")
    finally:
        recv.stop()
    svc.wait_idle()
    if result["frames"] != frames or not result["closed"]:
        raise BenchError(f"service delivered {result['frames']} of {frames} frames: {result}")
    out = figures(result, cpu, peak, sampler.drift_kib())
    spent = {g: 1000 * (threads1[g] - threads0[g]) / frames for g in threads0}
    spent["rest"] = out["cpu_ms_per_frame"] - sum(spent.values())  # the frame task and the others
    out["threads_cpu_ms_per_frame"] = spent
    if polled:
        out.update(polled)
    return out


def run_polled_pairs(svc, bins, args, compress, trigger_mode, wait_timeout, limit_kib):
    """The polled case against the unpolled one, in pairs whose order
    alternates (unpolled first, then polled first, ...), so that over an even
    number of pairs a machine that speeds up or slows down during the run
    weighs on both sides alike. Every pair runs both of its cases (not the
    table's unpolled case, the service's first and coldest). Returns the
    first polled case's figures, each pair's rate ratio and their median."""
    mode = "lz4" if compress else "raw"
    ratios, first = [], None
    for pair in range(args.poll_pairs):
        print(f"{mode}: service polled for previews and metrics, pair {pair + 1} of {args.poll_pairs} ...",
              file=sys.stderr)
        run = lambda poll: run_service(svc, bins, args.frames, compress, trigger_mode, wait_timeout, limit_kib,
                                       poll=poll)
        if pair % 2:
            with_ = run(True)
            without = run(False)
        else:
            without = run(False)
            with_ = run(True)
        first = first or with_
        ratios.append(with_["fps"] / without["fps"])
    return dict(first, pair_ratios=ratios, ratio_median=statistics.median(ratios))


def run_least(bins, env, frames, compress, least_trigger, wait_timeout, limit_kib):
    (port,) = free_ports(1)
    least = Proc([bins["least"], "--port", port, "--frames", frames, "--trigger", least_trigger]
                 + (["--compress"] if compress else []), env=env)
    recv = receiver(bins, port)
    sampler = RssSampler(least, limit_kib, recv)
    try:
        try:
            result = recv.json_result(wait_timeout)
        finally:
            sampler.finish()
        own = least.json_result(wait_timeout)
    finally:
        recv.stop()
        least.stop()
    if result["frames"] != frames or not result["closed"]:
        raise BenchError(f"least program delivered {result['frames']} of {frames} frames")
    return figures(result, own["cpu_seconds"], own["max_rss_kib"])


def cpu_percent(proc, seconds):
    cpu0, t0 = proc.cpu_seconds(), time.monotonic()
    time.sleep(seconds)  # the measurement window
    return 100 * (proc.cpu_seconds() - cpu0) / (time.monotonic() - t0)


def idle_figures(svc, bins, seconds):
    idle = cpu_percent(svc.proc, seconds)
    svc.configure(0, False, "SoftwareTrigger")
    recv = svc.receiver(bins)
    try:
        svc.arm()
        armed = cpu_percent(svc.proc, seconds)
        svc.detector.stop()
        recv.json_result(30)
    finally:
        recv.stop()
    return idle, armed


def run_side_by_side(services, bins, frames, compress, wait_timeout, limit_kib):
    """Every service streams `frames` frames in ExternalTrigger mode at once,
    each into its own receiver; the figures of each, in the services' order."""
    cases = []
    try:
        for svc in services:
            svc.configure(frames, compress, "ExternalTrigger")
            recv = svc.receiver(bins)
            cases.append((svc, recv, RssSampler(svc.proc, limit_kib, recv), svc.proc.cpu_seconds(),
                          svc.camera_frames_lost()))
        for svc, *_ in cases:
            svc.arm()
        results = []
        for svc, recv, sampler, cpu0, _ in cases:
            try:
                result = recv.json_result(wait_timeout)
            finally:
                sampler.finish()
            results.append((result, svc.proc.cpu_seconds() - cpu0, svc.proc.status_kib("VmHWM")))
    finally:
        for _, recv, *_ in cases:
            recv.stop()
    out = []
    for (svc, *_, lost0), (result, cpu, peak) in zip(cases, results):
        svc.wait_idle()
        if result["frames"] != frames or not result["closed"]:
            raise BenchError(f"camera {svc.env['NORVALE_CAMERA']}: service delivered "
                             f"{result['frames']} of {frames} frames: {result}")
        out.append(dict(figures(result, cpu, peak), camera_frames_lost=svc.camera_frames_lost() - lost0))
    return out


def two_services(bins, args, modes, out, wait_timeout, limit_kib):
    """One service alone, then two side by side, on the simulator's two
    cameras at args.two_hz frames/s each, per mode."""
    frames = args.two_frames
    env = dict(os.environ, TUCAMSIM_EXTERNAL_HZ=f"{args.two_hz:g}", TUCAMSIM_CAMERAS="2")
    res = {"frames": frames, "camera_hz": args.two_hz, "alone": {}, "pair": {},
           "load_before": os.getloadavg()[0]}
    with ExitStack() as stack:
        services = []
        for camera in (0, 1):
            svc = Service(bins["norvale"], out / f"service-camera{camera}.log",
                          dict(env, NORVALE_CAMERA=str(camera)))
            stack.callback(svc.stop)
            services.append(svc)
        # Each process's first Arm readies its frame memory; not measured.
        run_side_by_side(services, bins, 10, False, wait_timeout, limit_kib)
        for mode in modes:
            compress = mode == "lz4"
            print(f"{mode}: one service alone at {args.two_hz:g} frames/s ...", file=sys.stderr)
            res["alone"][mode] = run_side_by_side(services[:1], bins, frames, compress, wait_timeout,
                                                  limit_kib)[0]
            print(f"{mode}: two services side by side at {args.two_hz:g} frames/s each ...", file=sys.stderr)
            res["pair"][mode] = run_side_by_side(services, bins, frames, compress, wait_timeout, limit_kib)
    res["load_after"] = os.getloadavg()[0]
    return res


class CpuLoad:
    """Other work on the computer: `count` processes that each keep a core
    busy, at the priority of whoever starts them (the service's), until
    stopped."""

    def __init__(self, count):
        self.procs = [subprocess.Popen(["/bin/sh", "-c", "while :; do :; done"]) for _ in range(count)]

    def stop(self):
        for p in self.procs:
            p.terminate()
        for p in self.procs:
            p.wait()


def compress_bench(bins, ways, frames):
    """compress_bench's figures per way: {way: {threads, wall_ms, cpu_ms}}."""
    out = subprocess.run([str(bins["compress"]), "--ways", ",".join(ways), "--frames", str(frames),
                          "--check=false", "--json"],
                         capture_output=True, text=True, timeout=600, check=True).stdout
    return {w["way"]: w for w in json.loads(out.splitlines()[-1])["ways"]}


def paced_case(svc, bins, frames, compress, wait_timeout, limit_kib, load=0):
    """One acquisition of the service (its camera paced by the environment it
    was started with), with `load` cores kept busy meanwhile; adds the
    service's own count of camera frames lost and the load average."""
    lost0 = svc.camera_frames_lost()
    busy = CpuLoad(load) if load else None
    try:
        load0 = os.getloadavg()[0]
        f = run_service(svc, bins, frames, compress, "ExternalTrigger", wait_timeout, limit_kib)
        f["load_average"] = (load0, os.getloadavg()[0])
    finally:
        if busy:
            busy.stop()
    f["camera_frames_lost"] = svc.camera_frames_lost() - lost0
    f["busy_cores"] = load
    return f


def busy_computer(bins, args, out, wait_timeout, limit_kib):
    """Case 6: the frame path at a camera's pace on a quiet and a busy
    computer, the compressor's scaling, and raw paced above the link."""
    cores = usable_cores()
    res = {"cores": cores, "load_before": os.getloadavg()[0]}
    # lz4 at 100 frames/s, quiet then with every core busy; compress_bench's
    # own one thread beside it.
    env = dict(os.environ, TUCAMSIM_EXTERNAL_HZ=f"{args.busy_hz:g}")
    with ExitStack() as stack:
        svc = Service(bins["norvale"], out / "service-paced.log", env)
        stack.callback(svc.stop)
        run_service(svc, bins, 10, True, "ExternalTrigger", wait_timeout, limit_kib)  # frame memory readied
        print(f"lz4 at {args.busy_hz:g} frames/s, quiet ...", file=sys.stderr)
        res["lz4_quiet"] = paced_case(svc, bins, args.busy_frames, True, wait_timeout, limit_kib)
        print(f"lz4 at {args.busy_hz:g} frames/s, {cores} cores busy with other work ...", file=sys.stderr)
        res["lz4_busy"] = paced_case(svc, bins, args.busy_loaded_frames, True, wait_timeout, limit_kib, load=cores)
    print("compress_bench: one thread, and the scaling with threads ...", file=sys.stderr)
    ways = ["own1"] + [f"own{n}" for n in sorted({2, 4, 6, 8, 10, 12, cores}) if n <= cores] + ["own"]
    res["compress"] = compress_bench(bins, ways, args.compress_frames)
    # Raw paced at 1.2 times the unpaced rate of the same load, quiet and with
    # half the cores busy: unpaced, then paced, per pair.
    res["raw_paced"] = []
    for load in (0, cores // 2):
        for pair in range(args.paced_pairs):
            busy = CpuLoad(load) if load else None
            try:
                load0 = os.getloadavg()[0]
                with ExitStack() as stack:
                    print(f"raw unpaced, {load} cores busy, pair {pair + 1} ...", file=sys.stderr)
                    svc = Service(bins["norvale"], out / "service-unpaced.log",
                                  dict(os.environ, TUCAMSIM_EXTERNAL_HZ="0"))
                    stack.callback(svc.stop)
                    run_service(svc, bins, 10, False, "ExternalTrigger", wait_timeout, limit_kib)
                    unpaced = run_service(svc, bins, args.paced_frames, False, "ExternalTrigger", wait_timeout,
                                          limit_kib)
                hz = round(args.paced_factor * unpaced["fps"])
                with ExitStack() as stack:
                    print(f"raw paced at {hz} frames/s, {load} cores busy, pair {pair + 1} ...", file=sys.stderr)
                    svc = Service(bins["norvale"], out / "service-overpaced.log",
                                  dict(os.environ, TUCAMSIM_EXTERNAL_HZ=str(hz)))
                    stack.callback(svc.stop)
                    run_service(svc, bins, 10, False, "ExternalTrigger", wait_timeout, limit_kib)
                    paced = paced_case(svc, bins, args.paced_frames, False, wait_timeout, limit_kib)
            finally:
                if busy:
                    busy.stop()
            res["raw_paced"].append({"busy_cores": load, "camera_hz": hz, "unpaced": unpaced, "paced": paced,
                                     "load_average": (load0, os.getloadavg()[0])})
    res["load_after"] = os.getloadavg()[0]
    return res


def busy_table(busy):
    lines = [f"on a busy computer ({busy['cores']} cores; load average {busy['load_before']:.1f} before, "
             f"{busy['load_after']:.1f} after)"]
    own1 = busy["compress"]["own1"]["cpu_ms"]
    for key, label in (("lz4_quiet", "quiet"), ("lz4_busy", "every core busy")):
        f = busy[key]
        lines.append(f"lz4 at 100 frames/s, {label:16}: {f['frames']} frames, camera frames lost "
                     f"{f['camera_frames_lost']} (goal 0), stream gaps {f['lost']}, CPU ms/frame "
                     f"{f['cpu_ms_per_frame']:.2f} = {f['cpu_ms_per_frame'] / own1:.2f}x compress_bench own1 "
                     f"{own1:.2f} (goal at most 1.5x), load average {f['load_average'][0]:.1f} to "
                     f"{f['load_average'][1]:.1f}")
    lines.append("compressor, one 8 MiB frame back to back (compress_bench), per thread count:")
    lines.append(f"{'  threads':10}" + "".join(f"{w['threads']:>7}" for w in busy["compress"].values()))
    lines.append(f"{'  wall ms':10}" + "".join(f"{w['wall_ms']:>7.2f}" for w in busy["compress"].values()))
    lines.append(f"{'  CPU ms':10}" + "".join(f"{w['cpu_ms']:>7.2f}" for w in busy["compress"].values()))
    lines.append("  (the last column: the default limit)")
    for r in busy["raw_paced"]:
        u, p = r["unpaced"], r["paced"]
        made = p.get("camera_index_span", 0)
        not_taken = made - p["frames"] if made else None
        counted = "-" if not_taken is None else ("yes" if not_taken == p["camera_frames_lost"] else "NO")
        lines.append(f"raw paced at {r['camera_hz']} frames/s, {r['busy_cores']:2} cores busy: delivered "
                     f"{p['fps']:.1f} against {u['fps']:.1f} unpaced = {p['fps'] / u['fps']:.3f}x (goal at least "
                     f"0.95x); not taken {not_taken}, counted {p['camera_frames_lost']} ({counted}); load average "
                     f"{r['load_average'][0]:.1f} to {r['load_average'][1]:.1f}")
    return "\n".join(lines)


def two_services_table(two):
    lines = [f"two services side by side, each on its own simulated camera at {two['camera_hz']:g} frames/s, "
             f"{two['frames']} frames each per case; beside one service alone at that rate "
             f"(load average {two['load_before']:.1f} before, {two['load_after']:.1f} after)",
             f"{'':14}{'camera frames lost':>20}{'stream gaps':>13}{'CPU ms/frame':>14}{'vs alone':>10}"
             f"{'frames/s':>10}"]
    for mode in two["alone"]:
        alone = two["alone"][mode]
        rows = [(f"{mode} alone", alone)] + [(f"{mode} camera {i}", f) for i, f in enumerate(two["pair"][mode])]
        for label, f in rows:
            lines.append(f"{label:14}{f['camera_frames_lost']:>20}{f['lost']:>13}{f['cpu_ms_per_frame']:>14.2f}"
                         f"{ratio(f['cpu_ms_per_frame'], alone['cpu_ms_per_frame']):>10}{f['fps']:>10.1f}")
    lines.append("camera frames lost: the service's own count (gaps in the camera's frame index); stream gaps: "
                 "the receiver's (frame numbers, and camera indexes of raw frames); goal: none")
    return "\n".join(lines)


ROWS = [  # key, label, format
    ("fps", "frames/s", "{:.1f}"),
    ("gbps", "GB/s (payload)", "{:.2f}"),
    ("cpu_ms_per_frame", "CPU ms/frame", "{:.2f}"),
    ("peak_rss_mib", "peak RSS MiB", "{:.0f}"),
    ("rss_drift_mib", "RSS drift MiB", "{:+.1f}"),
    ("latency_median_ms", "latency median ms", "{:.2f}"),
    ("latency_p99_ms", "latency p99 ms", "{:.2f}"),
]


def ratio(a, b):
    return f"{a / b:.2f}x" if a is not None and b else "-"


def fig(res, who, mode, key):
    """A figure of the results, or None where that case did not run."""
    return res[who].get(mode, {}).get(key)


def cell(fmt, value):
    return "-" if value is None else fmt.format(value)


def table(res):
    rate = f" at {res['camera_hz']:g} Hz" if res["camera_hz"] else ""
    lines = [f"norvale frame path: {res['frames']} frames of 8 MiB per case, trigger {res['trigger']}{rate}, "
             f"{res['cpus']} cores; ratio = service / least program",
             f"{'':20}{'raw':^32}{'lz4':^32}",
             f"{'':20}" + f"{'service':>12}{'least':>10}{'ratio':>8}  " * 2]
    for key, label, fmt in ROWS:
        cells = []
        for mode in ("raw", "lz4"):
            s, l = fig(res, "service", mode, key), fig(res, "least", mode, key)
            cells.append(f"{cell(fmt, s):>12}{cell(fmt, l):>10}{ratio(s, l):>8}  ")
        lines.append(f"{label:20}" + "".join(cells))
    lost = [cell("{}", fig(res, who, mode, "lost")) for mode in ("raw", "lz4") for who in ("service", "least")]
    lines.append(f"{'frames lost (gaps)':20}{lost[0]:>12}{lost[1]:>10}{'':10}{lost[2]:>12}{lost[3]:>10}")
    tcp = res["tcp"]
    lines += [
        f"lz4 payload: {cell('{:.0%}', fig(res, 'least', 'lz4', 'payload_ratio'))} of the raw frame",
        f"raw TCP loopback: {tcp['fps']:.1f} blocks/s of 8 MiB, {tcp['gbps']:.2f} GB/s; "
        f"service raw / TCP = {ratio(fig(res, 'service', 'raw', 'fps'), tcp['fps'])}, "
        f"least raw / TCP = {ratio(fig(res, 'least', 'raw', 'fps'), tcp['fps'])}",
    ]
    # What the machine's two cores spend per frame: the sender, the receiver
    # beside it, and raw TCP loopback's two ends for one block.
    spent = []
    for mode in ("raw", "lz4"):
        s_cpu, r_cpu = fig(res, "service", mode, "cpu_ms_per_frame"), fig(res, "service", mode, "receiver_cpu_ms_per_frame")
        fps = fig(res, "service", mode, "fps")
        if s_cpu is not None and r_cpu:
            spent.append(f"{mode} {s_cpu:.2f} + receiver {r_cpu:.2f} ms, "
                         f"{(s_cpu + r_cpu) * fps / 1000:.2f} cores busy at {fps:.0f} frames/s")
    if spent and tcp.get("cpu_seconds"):
        lines.append("CPU per frame, service + receiver: " + "; ".join(spent) +
                     f"; raw TCP loopback {1000 * tcp['cpu_seconds'] / tcp['blocks']:.2f} ms per block, both ends")
    by_thread = [(mode, fig(res, "service", mode, "threads_cpu_ms_per_frame")) for mode in ("raw", "lz4")]
    by_thread = [(mode, t) for mode, t in by_thread if t]
    if by_thread:
        lines.append("service CPU ms/frame by thread: " + "; ".join(
            f"{mode} compression workers {t['compress']:.2f}, ZeroMQ I/O {t['zmq_io']:.2f}, "
            f"the frame task and the rest {t['rest']:.2f}" for mode, t in by_thread))
    polled = [(mode, res["service_polled"][mode]) for mode in ("raw", "lz4") if mode in res["service_polled"]]
    if polled:
        lines.append("while GET /preview 5/s and GET /metrics 1/s, polled / unpolled rate, median of "
                     f"{len(polled[0][1]['pair_ratios'])} alternating pairs: " + "; ".join(
                         f"{mode} {p['ratio_median']:.3f}x ({', '.join(f'{r:.3f}' for r in p['pair_ratios'])})"
                         for mode, p in polled) + " (goal: at least 0.97x)")
    if "idle_cpu_pct" in res:
        lines.append(f"service CPU, idle: {res['idle_cpu_pct']:.1f}% of a core; armed and waiting for a "
                     f"trigger: {res['armed_cpu_pct']:.1f}% of a core")
    else:
        lines.append("service: not run (--least-only)")
    return "\n".join(lines)


def floor_line(res):
    """lz4 at full speed: the service's CPU a frame beside the least any way
    of sending the same stream could spend here: one thread's compression
    (compress_bench own1, no hand-off between threads) and ZeroMQ's I/O
    thread writing the compressed frame to the socket."""
    svc, least = res["service"].get("lz4"), res["least"].get("lz4")
    own1 = res.get("busy", {}).get("compress", {}).get("own1")
    if not svc or not least or not own1 or "threads_cpu_ms_per_frame" not in svc:
        return None
    io = svc["threads_cpu_ms_per_frame"]["zmq_io"]
    floor, spent, ref = own1["cpu_ms"] + io, svc["cpu_ms_per_frame"], least["cpu_ms_per_frame"]
    return (f"lz4 at full speed, CPU a frame: service {spent:.2f} ms = {spent / ref:.2f}x the least program's "
            f"{ref:.2f} (goal at most 0.6x); its floor, compress_bench own1 {own1['cpu_ms']:.2f} + ZeroMQ's I/O "
            f"thread {io:.2f} = {floor:.2f} ms = {floor / ref:.2f}x")


def plot(res, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    plotted = [row for row in ROWS if row[0] != "rss_drift_mib"]
    figure, axes = plt.subplots(2, 3, figsize=(13, 7))
    for ax, (key, label, _) in zip(axes.flat, plotted):
        series = (("service", "service", "tab:blue"), ("service_polled", "service, polled", "tab:cyan"),
                  ("least", "least", "tab:gray"))
        for i, (who, label, colour) in enumerate(series):
            if not res[who]:
                continue
            values = [fig(res, who, m, key) or 0 for m in ("raw", "lz4")]
            bars = ax.bar([x + (i - 1) * 0.27 for x in (0, 1)], values, 0.27, label=label, color=colour)
            ax.bar_label(bars, fmt="%.3g", fontsize=8)
        if key == "fps":
            ax.axhline(res["tcp"]["fps"], color="tab:red", linestyle="--", label="raw TCP")
        ax.set_xticks([0, 1], ["raw", "lz4"])
        ax.set_title(label)
        ax.margins(y=0.15)
    axes.flat[0].legend(fontsize=8, loc="upper right")
    title = f"norvale vs least program: {res['frames']} frames of 8 MiB, {res['trigger']}"
    if "idle_cpu_pct" in res:
        title += f"; service CPU idle {res['idle_cpu_pct']:.1f}%, armed {res['armed_cpu_pct']:.1f}% of a core"
    figure.suptitle(title)
    figure.tight_layout()
    figure.savefig(path, dpi=90)
    plt.close(figure)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--frames", type=int, default=1000, help="frames per case (default 1000)")
    ap.add_argument("--trigger", choices=["external", "internal"], default="external",
                    help="service ExternalTrigger (simulator frames on demand) or InternalTrigger "
                         "with exposure 0; the least program uses the matching camera mode")
    ap.add_argument("--modes", default="raw,lz4", help="cases to run: raw, lz4 or both (default raw,lz4)")
    ap.add_argument("--max-rss-mib", type=int, default=4096,
                    help="stop a case whose sender passes this resident memory (default 4096)")
    ap.add_argument("--camera-hz", type=float, default=0,
                    help="simulated frame rate in ExternalTrigger (default 0: a frame whenever one is "
                         "waited for); e.g. 100 to check memory at the camera's real rate")
    ap.add_argument("--idle-seconds", type=float, default=5, help="window of each idle CPU figure")
    ap.add_argument("--smoke", action="store_true", help="a few frames: checks the harness only")
    ap.add_argument("--build-dir", type=Path, default=ROOT / "build")
    ap.add_argument("--no-build", action="store_true", help="use the build directory as it is")
    ap.add_argument("--least-only", action="store_true", help="skip the service (TCP and least program only)")
    ap.add_argument("--poll-pairs", type=int, default=4,
                    help="polled/unpolled pairs of service cases per mode, in alternating order "
                         "(default 4; an even count cancels a steady drift; 0 skips the polled cases)")
    ap.add_argument("--no-poll", dest="poll_pairs", action="store_const", const=0,
                    help="the same as --poll-pairs 0")
    ap.add_argument("--two-frames", type=int, default=1000,
                    help="frames per service in the two-services case (default 1000: 10 s at 100 frames/s)")
    ap.add_argument("--two-hz", type=float, default=100,
                    help="each simulated camera's frame rate in the two-services case (default 100)")
    ap.add_argument("--two-services-only", action="store_true",
                    help="run only the two-services case (one service alone, then two side by side)")
    ap.add_argument("--no-two-services", action="store_true", help="skip the two-services case")
    ap.add_argument("--busy-only", action="store_true",
                    help="run only the busy-computer case (lz4 at 100 frames/s quiet and loaded, the "
                         "compressor's scaling, raw paced above the link)")
    ap.add_argument("--no-busy", action="store_true", help="skip the busy-computer case")
    ap.add_argument("--busy-hz", type=float, default=100, help="camera rate of the lz4 cases (default 100)")
    ap.add_argument("--busy-frames", type=int, default=1000,
                    help="frames of the quiet lz4 case at the camera's rate (default 1000)")
    ap.add_argument("--busy-loaded-frames", type=int, default=3000,
                    help="frames of the lz4 case with every core busy (default 3000: 30 s at 100 frames/s)")
    ap.add_argument("--compress-frames", type=int, default=300, help="frames per way of compress_bench")
    ap.add_argument("--paced-frames", type=int, default=2000, help="frames per raw paced and unpaced case")
    ap.add_argument("--paced-pairs", type=int, default=2,
                    help="unpaced/paced pairs per load (default 2: separate services a few seconds apart differ by a tenth on a shared machine)")
    ap.add_argument("--paced-factor", type=float, default=1.2,
                    help="camera rate of the raw paced case over the unpaced rate (default 1.2)")
    ap.add_argument("--acquire-runs", type=int, default=3,
                    help="rounds of acquire(100) beside the receiver tool per mode (default 3; 0 skips)")
    ap.add_argument("--out", type=Path, help="results directory (default BUILD/bench-results)")
    ap.add_argument("--service-log", type=Path,
                    help="where the service's log goes (default OUT/service.log); /dev/null shows "
                         "what the per-frame log lines cost")
    args = ap.parse_args()
    args.build_dir = args.build_dir.resolve()  # build.sh runs from the repository root
    if args.poll_pairs < 0:
        ap.error("--poll-pairs takes 0 or more")
    if args.smoke:
        args.frames, args.idle_seconds, args.two_frames = 5, 0.3, 20
        args.busy_frames, args.busy_loaded_frames, args.compress_frames, args.paced_frames = 20, 20, 4, 20
        args.acquire_runs = min(args.acquire_runs, 1)
        args.poll_pairs = min(args.poll_pairs, 2)  # both orders of a pair
    modes = [m for m in ("raw", "lz4") if m in args.modes.split(",")]
    if not modes or set(args.modes.split(",")) - {"raw", "lz4"}:
        ap.error("--modes takes raw, lz4 or raw,lz4")

    if not args.no_build:
        subprocess.run([ROOT / "scripts" / "build.sh", args.build_dir], check=True)
    bins = {"norvale": args.build_dir / "cmd/norvale/norvale",
            "least": args.build_dir / "bench/least_program",
            "receiver": args.build_dir / "bench/bench_receiver",
            "tcp": args.build_dir / "bench/tcp_loopback",
            "compress": args.build_dir / "bench/compress_bench"}
    if args.least_only:
        del bins["norvale"]
    if args.two_services_only or args.busy_only:
        del bins["least"], bins["tcp"]
    for path in bins.values():
        if not path.exists():
            raise BenchError(f"{path} is missing: build the tree first")
    out = args.out or args.build_dir / "bench-results"
    out.mkdir(parents=True, exist_ok=True)

    trigger_mode = {"external": "ExternalTrigger", "internal": "InternalTrigger"}[args.trigger]
    least_trigger = {"external": "external", "internal": "software"}[args.trigger]
    wait_timeout = 60 + args.frames / 10  # bounds every wait, even at 10 frames/s
    env = dict(os.environ, TUCAMSIM_EXTERNAL_HZ=f"{args.camera_hz:g}")
    res = {"frames": args.frames, "trigger": trigger_mode, "camera_hz": args.camera_hz, "cpus": usable_cores(),
           "service": {}, "service_polled": {}, "least": {}}
    limit = args.max_rss_mib * 1024
    if args.busy_only:
        busy = busy_computer(bins, args, out, wait_timeout, limit)
        text = busy_table(busy)
        print(text)
        (out / "busy.json").write_text(json.dumps(busy, indent=2) + "\n")
        (out / "busy.txt").write_text(text + "\n")
        return
    if args.two_services_only:
        two = two_services(bins, args, modes, out, wait_timeout, limit)
        text = two_services_table(two)
        print(text)
        (out / "two_services.json").write_text(json.dumps(two, indent=2) + "\n")
        (out / "two_services.txt").write_text(text + "\n")
        return

    print("raw TCP loopback ...", file=sys.stderr)
    res["tcp"] = Proc([bins["tcp"], "--blocks", max(args.frames // 2, 5)]).json_result(wait_timeout)
    with ExitStack() as stack:
        svc = None
        if not args.least_only:
            svc = Service(bins["norvale"], args.service_log or out / "service.log", env)
            stack.callback(svc.stop)
        # The cases alternate, so that a noisy neighbour hits both sides alike.
        for mode in modes:
            compress = mode == "lz4"
            if svc:
                print(f"{mode}: service ...", file=sys.stderr)
                res["service"][mode] = run_service(svc, bins, args.frames, compress, trigger_mode, wait_timeout, limit)
                if args.poll_pairs:
                    res["service_polled"][mode] = run_polled_pairs(
                        svc, bins, args, compress, trigger_mode, wait_timeout, limit)
            print(f"{mode}: least program ...", file=sys.stderr)
            res["least"][mode] = run_least(bins, env, args.frames, compress, least_trigger, wait_timeout, limit)
        if svc:
            print("idle CPU ...", file=sys.stderr)
            res["idle_cpu_pct"], res["armed_cpu_pct"] = idle_figures(svc, bins, args.idle_seconds)

    if not args.least_only and not args.no_two_services:
        res["two_services"] = two_services(bins, args, modes, out, wait_timeout, limit)
    if not args.least_only and not args.no_busy:
        res["busy"] = busy_computer(bins, args, out, wait_timeout, limit)
    if not args.least_only and args.acquire_runs:
        print("acquire(100) beside the receiver tool ...", file=sys.stderr)
        try:
            res["acquire"] = acquire_bench.compare(
                bins["norvale"], 3 if args.smoke else 100, args.acquire_runs, modes,
                log=out / "service-acquire.log")
        except acquire_bench.Failed as e:
            raise BenchError(str(e)) from None
    text = table(res)
    if "two_services" in res:
        text += "\n" + two_services_table(res["two_services"])
    if "busy" in res:
        text += "\n" + busy_table(res["busy"])
        if floor_line(res):
            text += "\n" + floor_line(res)
    if "acquire" in res:
        text += "\n" + acquire_bench.table(res["acquire"])
    print(text)
    (out / "results.json").write_text(json.dumps(res, indent=2) + "\n")
    (out / "table.txt").write_text(text + "\n")
    plot(res, out / "performance.png")
    print(f"results in {out}/ (results.json, table.txt, performance.png)", file=sys.stderr)


if __name__ == "__main__":
    try:
        main()
    except BenchError as e:
        print(f"error: {e}", file=sys.stderr)
        sys.exit(1)
