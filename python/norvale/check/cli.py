"""norvale-check's command line. Exit status: 0 when every step passed or was
skipped, 1 when one failed (or the check could not start, or could not
restore the configuration), 2 for bad usage, 130 after Ctrl-C."""
import argparse
import signal
import sys
import time
from urllib.parse import urlsplit

from ..errors import NorvaleError
from . import report
from .check import Check, Refused
from .progress import Progress

SKIPPABLE = ("external",)


def parser():
    p = argparse.ArgumentParser(
        prog="norvale-check",
        description="Commissioning check of a norvale service, its camera and the network: "
                    "every feature, every trigger mode, the sustained rate raw and compressed, "
                    "headers, temperature; writes an HTML and a JSON report and restores the "
                    "configuration it found.")
    p.add_argument("--url", default="http://127.0.0.1:22003",
                   help="the service's control URL (default %(default)s)")
    p.add_argument("--data", help="the service's data port (default: tcp://HOST:22004, HOST "
                                  "from --url)")
    p.add_argument("--report", default="norvale-check-report", metavar="DIR",
                   help="folder for report.html, report.json and the plots "
                        "(default %(default)s)")
    p.add_argument("--frames", type=_positive_int, default=10, metavar="N",
                   help="frames in each trigger mode's acquisition (default %(default)s)")
    p.add_argument("--seconds", type=_positive_float, default=10.0, metavar="S",
                   help="length of each sustained-rate run (default %(default)s)")
    p.add_argument("--skip", action="append", default=[], choices=SKIPPABLE,
                   help="skip a step: external (no trigger source connected)")
    p.add_argument("--rate-trigger", choices=("auto", "internal", "external"), default="auto",
                   help="trigger mode of the rate runs; auto: ExternalTrigger when the "
                        "ExternalTrigger step got frames, else InternalTrigger")
    p.add_argument("--external-wait", type=_positive_float, default=5.0, metavar="S",
                   help="how long to wait for an external trigger (default %(default)s)")
    p.add_argument("--set-point", type=float, metavar="C",
                   help="the temperature set point to compare with, where the service "
                        "reports none")
    p.add_argument("--temperature-tolerance", type=_positive_float, default=1.0, metavar="C",
                   help="how far from its set point the sensor may be (default %(default)s)")
    p.add_argument("--timeout", type=_positive_float, default=30.0, metavar="S",
                   help="the longest any one wait on the service may take (default %(default)s)")
    return p


def _positive_int(text):
    v = int(text)
    if v < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {text}")
    return v


def _positive_float(text):
    v = float(text)
    if not v > 0:
        raise argparse.ArgumentTypeError(f"must be more than 0, not {text}")
    return v


def _interrupt(signum, frame):
    raise KeyboardInterrupt


def main(argv=None):
    options = parser().parse_args(argv)
    if not options.data:
        options.data = f"tcp://{urlsplit(options.url).hostname or '127.0.0.1'}:22004"
    signal.signal(signal.SIGTERM, _interrupt)
    progress = Progress(sys.stdout)
    check = Check(options, progress)
    started = time.time()
    status = 0
    try:
        try:
            check.start()
            check.steps()
        except KeyboardInterrupt:
            check.interrupted = True
            print("\ninterrupted: stopping and restoring the configuration", flush=True)
            status = 130
        except Refused as e:
            print(f"norvale-check: {e}", file=sys.stderr)
            return 1
        except NorvaleError as e:
            print(f"norvale-check: {e.text}", file=sys.stderr)
            status = 1
        finally:
            _restore(check)
        if check.restore_error:
            print(f"norvale-check: could not restore the configuration: {check.restore_error}",
                  file=sys.stderr)
        path = report.write(options.report, check, started, time.time())
        counts = check.summary()
        print(f"{'FAILED' if check.failed() else 'passed'}: {counts.get('passed', 0)} passed, "
              f"{counts.get('failed', 0)} failed, {counts.get('skipped', 0)} skipped; "
              f"report {path}")
    finally:
        check.close()
    if status:
        return status
    return 1 if check.failed() else 0


def _restore(check):
    """Restores even when Ctrl-C comes again meanwhile: a second one is held
    off until the configuration is back."""
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        check.restore()
    finally:
        signal.signal(signal.SIGINT, previous)
