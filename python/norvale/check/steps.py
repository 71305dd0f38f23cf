"""The check's steps, in the order they run. Each takes the Check and fills
its StepResult; raising Failed or Skipped ends it so."""
import numpy as np

from ..errors import NorvaleError
from . import catalogue, plots
from .results import Failed, Skipped

CAMERA_INFO = "norvale_camera_info"
LOST = "norvale_camera_frames_lost_total"
CPU = "process_cpu_seconds_total"
MODES = ("SoftwareTrigger", "InternalTrigger", "ExternalTrigger")


def service(check, r):
    state = check.det.state()
    r.figures = {"state": state.state, "version": state.version, "git_hash": state.git_hash,
                 "build_time": state.build_time, "url": check.det.url}
    r.reason = f"version {state.version} ({state.git_hash[:12] or 'no hash'}), {state.state}"


def camera(check, r):
    metrics = check.det.metrics()
    info = [k for k in metrics if k.startswith(CAMERA_INFO + "{")]
    labels = dict(_labels(info[0])) if info else {}
    temperature = check.initial["detector_config"].get("Temperature")
    r.figures = {"model": labels.get("model", "?"), "index": labels.get("index", "?"),
                 "sensor_temperature_c": temperature,
                 "catalogue": check.catalogue_source}
    r.reason = f"{labels.get('model', '?')} at index {labels.get('index', '?')}, " \
               f"sensor {temperature} °C"
    if not info:
        raise Failed("the service names no camera (no norvale_camera_info)")


def features(check, r):
    failures = []
    for f in check.features:
        if f.kind == "trigger_mode":
            continue
        row = {"feature": f.name, "unit": f.unit, "range": _range(f)}
        r.rows.append(row)
        try:
            _exercise(check, f, row)
        except NorvaleError as e:
            row["result"] = f"failed: {e.text}"
            failures.append(f"{f.name}: {e.text}")
    if failures:
        raise Failed("; ".join(failures))
    done = sum(1 for row in r.rows if row.get("result") == "passed")
    r.reason = f"{done} of {len(r.rows)} features written and read back, then restored"


def _exercise(check, f, row):
    if f.write_only:
        before = check.set_point()
        row["before"] = before
        if before is None:
            row["result"] = "skipped: the camera reads back the sensor, and the service " \
                            "reports no set point to restore"
            return
    else:
        before = check.det.configuration()["detector_config"].get(f.name)
        row["before"] = before
    value = catalogue.test_value(f, before)
    if value is None:
        row["result"] = "skipped: its range holds no other value"
        return
    row["written"] = value
    try:
        check.det.configure(features={f.name: value})
        back = check.set_point() if f.write_only else \
            check.det.configuration()["detector_config"].get(f.name)
        row["read_back"] = back
    finally:
        check.det.configure(features={f.name: before})
    row["restored"] = before
    if back is None or abs(float(back) - float(value)) > 1e-3:
        raise NorvaleError(f"wrote {value}, read back {back}")
    row["result"] = "passed"


def software_trigger(check, r):
    n = check.options.frames
    check.runner.configure("SoftwareTrigger", n, features=check.fast_exposure())
    seen = check.run(r, triggers=n, stop_after=check.options.timeout)
    _expect_frames(r, seen, n, "triggers")


def internal_trigger(check, r):
    n = check.options.frames
    check.runner.configure("InternalTrigger", n, features=check.fast_exposure())
    seen = check.run(r, stop_after=check.options.timeout)
    _expect_frames(r, seen, n, "frame count")


def external_trigger(check, r):
    if "external" in check.options.skip:
        raise Skipped("skipped on request (--skip external)")
    n = check.options.frames
    wait = check.options.external_wait
    check.runner.configure("ExternalTrigger", n)
    seen = check.run(r, stop_idle=wait, stop_after=check.options.timeout)
    if seen.count == 0:
        raise Skipped(f"no frame came within {wait:g} s: no trigger source "
                      "(a trigger cable, a pulse generator) reached the camera")
    check.external_frames = seen.count
    _expect_frames(r, seen, n, "external triggers", exact=False)


def _expect_frames(r, seen, n, what, exact=True):
    r.figures.update({"frames": seen.count, "expected": n, "number_gaps": seen.number_gaps(),
                      "camera_index_gaps": seen.camera_losses(),
                      "first_camera_index": seen.first_camera_index(), "closed": seen.closed})
    problems = []
    if exact and seen.count != n:
        problems.append(f"{seen.count} frames for {n} {what}")
    if seen.numbers and seen.numbers[0] != 1:
        problems.append(f"the first frame is numbered {seen.numbers[0]}, not 1")
    if seen.number_gaps():
        problems.append(f"{seen.number_gaps()} gaps in the frame numbers")
    if seen.camera_losses():
        problems.append(f"{seen.camera_losses()} frames missing from the camera's index")
    if exact and seen.first_camera_index():
        problems.append(f"the camera's index starts at {seen.first_camera_index()}, not 0")
    if not seen.closed:
        problems.append("no close message")
    if problems:
        raise Failed("; ".join(problems))
    r.reason = f"{seen.count} frames, numbered from 1, camera index without gaps"


def rate_raw(check, r):
    _rate(check, r, lz4=False)


def rate_lz4(check, r):
    _rate(check, r, lz4=True)


def _rate(check, r, lz4):
    mode = check.rate_mode()
    seconds = check.options.seconds
    # InternalTrigger takes frame count 0 as no frame at all: a count beyond reach.
    count = 0 if mode == "ExternalTrigger" else 10 ** 9
    check.runner.configure(mode, count, lz4=lz4, features=check.fast_exposure())
    before = check.det.metrics()
    seen = check.run(r, stop_after=seconds, progress=seconds)
    after = check.det.metrics()
    service_lost = int(after.get(LOST, 0) - before.get(LOST, 0))
    camera_lost = seen.camera_losses()
    span = (seen.arrived[-1] - seen.arrived[0]) if seen.count > 1 else 0
    fps = (seen.count - 1) / span if span > 0 else 0.0
    lat = seen.latencies_ms()
    ratio = (sum(seen.image_bytes) / sum(seen.payload_bytes)) if sum(seen.payload_bytes) else 0
    cpu = after.get(CPU, 0) - before.get(CPU, 0)
    r.figures = {
        "trigger_mode": mode, "seconds": seconds, "frames": seen.count,
        "frames_per_second": round(fps, 2),
        "camera_frames_lost_index": camera_lost, "camera_frames_lost_service": service_lost,
        "compression_ratio": round(ratio, 3),
        "latency_ms_p50": _pct(lat, 50), "latency_ms_p99": _pct(lat, 99),
        "service_cpu_ms_per_frame": round(cpu / seen.count * 1000, 3) if seen.count else None,
        "receiver_cpu_cores": round(seen.receiver_cpu / seen.wall, 3) if seen.wall else None,
    }
    check.rates.append((r.name, seen))
    key = "lz4" if lz4 else "raw"
    r.plots[f"rate_{key}"] = plots.rate(seen, f"Frames a second, {key} ({mode})")
    if lat:
        r.plots[f"latency_{key}"] = plots.latency(lat, f"Latency, {key}")
    problems = []
    if seen.count == 0:
        problems.append("no frame came")
    if camera_lost or service_lost:
        problems.append(f"camera frames lost: {camera_lost} by the camera's index, "
                        f"{service_lost} by the service's count")
    if camera_lost != service_lost:
        problems.append("the camera's index and the service's count disagree")
    if problems:
        raise Failed("; ".join(problems))
    r.reason = f"{fps:.1f} frames/s for {seconds:g} s ({mode}), no frame lost"


def headers(check, r):
    faults = [(name, n, text) for name, seen in check.acquisitions
              for n, text in seen.header_faults]
    checked = sum(seen.count for _, seen in check.acquisitions)
    r.figures = {"frames_checked": checked, "faults": len(faults)}
    if not checked:
        raise Skipped("no frame came to check")
    if faults:
        shown = "; ".join(f"{name} frame {n}: {text}" for name, n, text in faults[:5])
        raise Failed(f"{len(faults)} frames whose header does not match the payload: {shown}")
    r.reason = f"{checked} frames: shape, pixel type and size as the header says, " \
               "compressed payloads decoded"


def temperature(check, r):
    samples = check.temperatures.samples()
    set_point = check.set_point()
    tolerance = check.options.temperature_tolerance
    if not samples:
        raise Skipped("no temperature reading came")
    last = samples[-1][1]
    r.figures = {"readings": len(samples), "first_c": samples[0][1], "last_c": last,
                 "set_point_c": set_point, "tolerance_c": tolerance}
    r.plots["temperature"] = plots.temperature(samples, set_point)
    if set_point is None:
        raise Skipped(f"sensor at {last:.1f} °C; the service reports no set point to compare "
                      "with (give one with --set-point)")
    off = abs(last - set_point)
    if off > tolerance:
        trend = samples[-1][1] - samples[0][1]
        toward = np.sign(trend) == np.sign(set_point - samples[0][1]) and trend != 0
        raise Failed(f"sensor at {last:.1f} °C, {off:.1f} °C from the set point {set_point:g} °C"
                     + (" (still moving towards it: let it settle and run again)"
                        if toward else ""))
    r.reason = f"sensor at {last:.1f} °C, within {tolerance:g} °C of the set point {set_point:g} °C"


def receiver(check, r):
    if not check.rates:
        raise Skipped("no rate was measured")
    rows = []
    for name, seen in check.rates:
        cores = seen.receiver_cpu / seen.wall if seen.wall else 0
        rows.append({"run": name, "receiver_cpu_cores": round(cores, 3)})
    r.rows = rows
    busiest = max(row["receiver_cpu_cores"] for row in rows)
    r.figures = {"busiest_cpu_cores": busiest}
    if busiest >= 0.9:
        r.reason = f"the receiver used {busiest:.2f} of a core: the receiving host may be " \
                   "the bound, run the check on a faster host or with --data on the pipeline's"
    else:
        r.reason = f"the receiver used at most {busiest:.2f} of a core: it is not the bound"


def _labels(key):
    inner = key[key.index("{") + 1:key.rindex("}")]
    for part in inner.split('",'):
        k, _, v = part.partition("=")
        yield k.strip(), v.strip().strip('"')


def _range(f):
    if f.min is None or f.max is None:
        return ""
    return f"{f.min:g} – {f.max:g} {f.unit}".strip()


def _pct(values, q):
    return round(float(np.percentile(values, q)), 3) if values else None


# name, title, function: the order they run in.
ALL = [
    ("service", "The service answers", service),
    ("camera", "The camera", camera),
    ("features", "Camera features", features),
    ("software_trigger", "SoftwareTrigger", software_trigger),
    ("internal_trigger", "InternalTrigger", internal_trigger),
    ("external_trigger", "ExternalTrigger", external_trigger),
    ("rate_raw", "Sustained rate, raw", rate_raw),
    ("rate_lz4", "Sustained rate, bitshuffle-LZ4", rate_lz4),
    ("headers", "Headers against payloads", headers),
    ("temperature", "Sensor temperature", temperature),
    ("receiver", "The receiving host", receiver),
]
