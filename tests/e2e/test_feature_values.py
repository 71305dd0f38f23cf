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


def test_a_posted_value_is_one_log_line_and_forges_none(norvale):
    svc = norvale()
    cases = [
        # (feature, value as JSON, the answer, the log line of the value)
        ("TriggerMode", r'"a\nb: forged line"',
         "could not apply configuration: invalid configuration - unknown trigger mode: "
         "a\nb: forged line",
         r"setting feature TriggerMode to value a\nb: forged line"),
        (r"Exposure\r\nTime\u0085\u2028", r'"x\ty\u001b[31m"',
         "could not apply configuration: invalid configuration - unknown feature: "
         "Exposure\r\nTime\u0085\u2028",
         r"setting feature Exposure\r\nTime\u0085\u2028 to value x\ty\x1b[31m"),
    ]
    for feature, value, answer, line in cases:
        body = '{"detector_config":[{"feature":"%s","value":%s}]}' % (feature, value)
        reply, logged = svc.lines_during(lambda: svc.post("/configuration", body))
        # The answer keeps the text as it came; the log escapes it.
        assert (reply.status, reply.body) == (500, answer + "\n"), body
        assert logged[-1] == line, logged
        assert not svc.logged(r"^b: forged line")
