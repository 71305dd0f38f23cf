"""The camera features the check exercises: the service's own catalogue
(GET /features) where it serves one, else the Dhyana's as the camera takes
them."""
from dataclasses import dataclass, field
from typing import Optional

from ..errors import NorvaleError


@dataclass
class Feature:
    name: str
    kind: str                      # "capability", "property" or "trigger_mode"
    type: str                      # "integer", "number" or "string"
    unit: str = ""
    min: Optional[float] = None
    max: Optional[float] = None
    values: dict = field(default_factory=dict)

    @property
    def write_only(self):
        """A read gives something else than the value written: the
        Temperature feature sets the set point and reads the sensor."""
        return self.name == "Temperature"


# The Dhyana's features, for a service that serves no catalogue.
DHYANA = [
    Feature("BitOfDepth", "capability", "integer", "bits", 8, 16),
    Feature("ExposureTime", "property", "number", "ms", 0, 10000),
    Feature("FanGear", "capability", "integer", "", 0, 6),
    Feature("GlobalGain", "property", "integer", "", 0, 3),
    Feature("Resolution", "capability", "integer", "", 0, 2),
    Feature("Temperature", "property", "number", "°C", -50, 50),
    Feature("TriggerMode", "trigger_mode", "string", "",
            values={m: m for m in ("SoftwareTrigger", "InternalTrigger", "ExternalTrigger")}),
]


def load(http):
    """(features, source): the service's catalogue, or DHYANA when the
    service has no /features route (404)."""
    try:
        import json
        body = json.loads(http.get("/features"))
    except NorvaleError as e:
        if e.status == 404:
            return DHYANA, "built-in (the service serves no catalogue)"
        raise
    except ValueError as e:
        raise NorvaleError(f"GET /features: not JSON: {e}") from None
    try:
        features = [_entry(e) for e in body["features"]]
    except (KeyError, TypeError, ValueError) as e:
        raise NorvaleError(f"GET /features: not a feature catalogue: {e!r}") from None
    return features, "the service's catalogue (GET /features)"


def _entry(e):
    number = lambda v: None if v is None else float(v)  # noqa: E731
    return Feature(str(e["name"]), str(e["kind"]), str(e["type"]), str(e.get("unit") or ""),
                   number(e.get("min")), number(e.get("max")), dict(e.get("values") or {}))


def test_value(feature, current):
    """A value within the feature's range other than current, or None when
    the range allows none."""
    lo, hi = feature.min, feature.max
    if lo is None or hi is None or hi <= lo:
        return None
    if feature.type == "integer":
        for v in (current + 1, current - 1, lo, hi):
            v = int(v)
            if lo <= v <= hi and v != current:
                return v
        return None
    span = hi - lo
    for v in (lo + span * 0.001 + 1, lo + span * 0.25, lo + span * 0.5):
        v = round(v, 3)
        if lo <= v <= hi and abs(v - current) > 1e-6:
            return v
    return None
