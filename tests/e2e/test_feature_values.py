"""Feature values the camera cannot take are refused, not skipped or wrapped."""
import json

from norvale_service import norvale  # noqa: F401  (fixture)


def features(svc):
    return json.loads(svc.get("/configuration").body)["detector_config"]


def test_unknown_trigger_mode_and_wide_capability_values_are_refused(norvale):
    svc = norvale()
    svc.configure(features=[("TriggerMode", "ExternalTrigger"), ("FanGear", 2)])
    cases = [
        ("TriggerMode", '"Softwaretrigger"',
         "could not apply configuration: invalid configuration - unknown trigger mode: Softwaretrigger"),
        ("TriggerMode", "51",
         "could not apply configuration: invalid configuration - unknown trigger mode: 51"),
        ("TriggerMode", "null",
         "could not apply configuration: invalid configuration - unknown trigger mode: null"),
        ("Resolution", "4294967297",
         "could not apply configuration: key 0 feature Resolution value 4294967297 must fit in 32 bits"),
        ("FanGear", "-4294967294",
         "could not apply configuration: key 0 feature FanGear value -4294967294 must fit in 32 bits"),
    ]
    for feature, value, message in cases:
        body = '{"detector_config":[{"feature":"%s","value":%s}]}' % (feature, value)
        reply = svc.post("/configuration", body)
        assert (reply.status, reply.body) == (500, message + "\n"), body
        now = features(svc)
        assert (now["TriggerMode"], now["Resolution"], now["FanGear"]) == ("ExternalTrigger", 0, 2), body
