"""Python client of norvale, the Dhyana camera service.

    from norvale import Detector
    stack = Detector("http://127.0.0.1:22003").acquire(5)   # (5, 2048, 2048) uint16

Detector drives the service's HTTP API; Stream reads its ZeroMQ frame
stream as NumPy arrays; every refusal or fault raises NorvaleError. The
receiver command line is norvale.receiver, the Tango device server
norvale.tango_server. norvale.__version__ is the build's version, as
`norvale version` prints it ("unknown" in the source tree).
"""
try:
    from ._version import version as __version__  # the build writes it into the package
except ImportError:  # the source tree, which no build writes into
    __version__ = "unknown"

from .detector import Detector, DetectorState
from .errors import NorvaleError
from .frames import BadHeader, BadPayload
from .stream import Frame, Stream, Summary

__all__ = ["Detector", "DetectorState", "NorvaleError", "BadPayload", "BadHeader", "Stream", "Frame", "Summary"]
