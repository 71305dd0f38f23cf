"""norvale-check: the commissioning check of a camera, a computer and a network.

Run against a running service, it checks in order that the service answers,
the camera's identity, every feature (read, written within its range, read
back, restored), every trigger mode, the sustained frame rate raw and
compressed, the frame headers against their payloads, the sensor
temperature against its set point and the receiving host's CPU; it writes a
report (HTML for people, JSON for machines) and restores the configuration
it found, also after Ctrl-C or a failure.

    python3 -m norvale.check --url http://HOST:22003 --report /tmp/check
"""
from .cli import main

__all__ = ["main"]
