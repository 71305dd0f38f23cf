#!/usr/bin/python3
"""Where each thread of the service spends one acquisition: on a core, waiting
for one (runnable, in the run queue), or off the CPU (asleep), from
/proc/PID/task/TID/schedstat and the context-switch counts of each thread's
status; beside it the delivered rate. An off-CPU profile of the frame task,
ZeroMQ's I/O thread and the rest, for a camera paced or unpaced, on a quiet
or a busy computer.

  bench/threads.py --hz 0 --frames 2000            # unpaced raw
  bench/threads.py --hz 600 --frames 2000 --busy 7 # paced, 7 cores busy
  bench/threads.py --hz 100 --lz4 --busy 15        # lz4 at a camera's rate

With --perf, also records the frame task's and the I/O thread's switches off
the CPU with their call chains (perf record -e sched:sched_switch), and
prints where they went to sleep, most frequent first.
"""
import argparse
import collections
import os
import subprocess
import threading
from pathlib import Path

from common import ROOT
from run import CpuLoad, Service


def threads(pid):
    """tid -> (name, on-CPU ns, run-queue ns, voluntary, involuntary switches, nice)."""
    out = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            name = (task / "comm").read_text().strip()
            on, queued, _ = map(int, (task / "schedstat").read_text().split())
            status = dict(l.split(":", 1) for l in (task / "status").read_text().splitlines() if ":" in l)
            nice = int((task / "stat").read_text().rsplit(")", 1)[1].split()[16])
            out[int(task.name)] = (name, on, queued, int(status["voluntary_ctxt_switches"]),
                                   int(status["nonvoluntary_ctxt_switches"]), nice)
        except (OSError, ValueError, KeyError):
            continue  # the thread ended meanwhile
    return out


class Sampler:
    """The latest figures of every thread, read every 50 ms: a thread that
    ends with the acquisition (the frame task) keeps its last reading."""

    def __init__(self, pid):
        self.pid, self.latest = pid, {}
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            self.latest.update(threads(self.pid))
            if self.done.wait(0.05):
                return

    def finish(self):
        self.done.set()
        self.thread.join()
        self.latest.update(threads(self.pid))
        return self.latest


def perf_stacks(data, tids):
    """The most frequent call chains of tids' switches off the CPU."""
    text = subprocess.run(["perf", "script", "-i", str(data), "-F", "tid,ip,sym"], capture_output=True,
                          text=True).stdout
    stacks = collections.Counter()
    tid, frames = None, []
    for line in text.splitlines() + [""]:
        if not line.strip():
            if tid in tids and frames:
                stacks[(tids[tid], " < ".join(frames[:8]))] += 1
            tid, frames = None, []
        elif tid is None:
            tid = int(line.split()[0])
        else:
            parts = line.split(None, 1)
            if len(parts) == 2 and not parts[1].startswith("[unknown]"):
                frames.append(parts[1].split("+")[0])
    return stacks.most_common(12)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--hz", type=float, default=0, help="camera rate (0: a frame whenever one is waited for)")
    ap.add_argument("--frames", type=int, default=2000)
    ap.add_argument("--lz4", action="store_true")
    ap.add_argument("--busy", type=int, default=0, help="cores kept busy with other work meanwhile")
    ap.add_argument("--perf", action="store_true", help="record the off-CPU call chains with perf")
    ap.add_argument("--build-dir", type=Path, default=ROOT / "build")
    ap.add_argument("--out", type=Path, default=Path("/tmp"))
    ap.add_argument("--service-log", type=Path, help="where the service logs (default OUT/threads-service.log)")
    args = ap.parse_args()
    bins = {"receiver": args.build_dir / "bench/bench_receiver"}
    svc = Service(args.build_dir / "cmd/norvale/norvale", args.service_log or args.out / "threads-service.log",
                  dict(os.environ, TUCAMSIM_EXTERNAL_HZ=f"{args.hz:g}"))
    busy = None
    try:
        for frames in (10, args.frames):  # the first arm readies the frame memory
            svc.configure(frames, args.lz4, "ExternalTrigger")
            recv = svc.receiver(bins)
            if frames == args.frames:
                busy = CpuLoad(args.busy) if args.busy else None
                lost0 = svc.camera_frames_lost()
                before = threads(svc.proc.p.pid)
                sampler = Sampler(svc.proc.p.pid)
                perf = None
                if args.perf:
                    perf = subprocess.Popen(["perf", "record", "-q", "-e", "sched:sched_switch", "-g", "-p",
                                             str(svc.proc.p.pid), "-o", str(args.out / "threads.perf")],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            svc.arm()
            result = recv.json_result(120)
            recv.stop()
            svc.wait_idle()
        after = sampler.finish()
        if perf:
            perf.send_signal(2)
            perf.wait()
        lost = svc.camera_frames_lost() - lost0
    finally:
        if busy:
            busy.stop()
        svc.stop()
    wall_ns = result["seconds"] * 1e9
    print(f"{'raw' if not args.lz4 else 'lz4'}, camera {args.hz:g} frames/s, {args.busy} cores busy: "
          f"{result['frames']} frames at {result['fps']:.1f} frames/s, camera frames lost {lost}, "
          f"load average {os.getloadavg()[0]:.1f}")
    print(f"{'thread':18}{'tid':>8}{'nice':>5}{'on CPU %':>10}{'queued %':>10}{'asleep %':>10}{'sleeps':>9}"
          f"{'preempted':>10}")
    rows = []
    for tid, (name, on, queued, vol, invol, nice) in after.items():
        b = before.get(tid, (name, 0, 0, 0, 0, nice))
        d_on, d_q = on - b[1], queued - b[2]
        if d_on < 0.001 * wall_ns:
            continue  # idle throughout
        rows.append((d_on, name, tid, d_q, vol - b[3], invol - b[4], nice))
    named = {}
    for d_on, name, tid, d_q, vol, invol, nice in sorted(rows, reverse=True):
        named[tid] = name
        asleep = max(0.0, wall_ns - d_on - d_q)
        print(f"{name:18}{tid:>8}{nice:>5}{100 * d_on / wall_ns:>10.1f}{100 * d_q / wall_ns:>10.1f}"
              f"{100 * asleep / wall_ns:>10.1f}{vol:>9}{invol:>10}")
    if perf:
        top = dict(list(named.items())[:3])  # the busiest: frame task, I/O thread, ...
        for (name, stack), n in perf_stacks(args.out / "threads.perf", top):
            print(f"{n:>7}  {name:14} {stack}")


if __name__ == "__main__":
    main()
