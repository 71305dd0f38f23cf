"""GET /preview?format=raw: the newest frame's pixel values, binned by their
mean, in the frame's own type; compared with the frame the receiver got.
And GET /features: the catalogue a client configures from."""
import json

import numpy as np
import pytest

from norvale_service import norvale  # noqa: F401
from test_frame_geometry import preview_stats
from test_receiver_hdf5 import acquire, pixels

PLAIN = "text/plain; charset=utf-8"


def binned(frame, factor):
    """The mean of each factor x factor block, rounded halves up, in the
    frame's type; partial blocks at the right and bottom dropped."""
    h, w = (s // factor for s in frame.shape)
    blocks = frame[:h * factor, :w * factor].astype(np.uint64).reshape(h, factor, w, factor)
    sums = blocks.sum(axis=(1, 3))
    n = factor * factor
    return ((sums + n // 2) // n).astype(frame.dtype)


def raw_image(svc, query):
    """GET /preview?format=raw..., asked again while the worker is busy."""
    preview_stats(svc)  # the figures are ready: the worker has the frame
    reply = svc.fetch_preview(f"/preview?format=raw{query}")
    assert reply.status == 200, reply
    return reply


# (Resolution, BitOfDepth), then (size, binning) asked of each.
CASES = {(0, 16): [("", 2), ("&size=2048", 1), ("&size=1000", 3), ("&size=64", 32)],
         (2, 8): [("&size=1024", 1), ("&size=300", 4)]}


@pytest.mark.parametrize("resolution, bits", list(CASES), ids=["full-16-bit", "binned-8-bit"])
def test_the_raw_image_is_the_receivers_frame_binned(norvale, resolution, bits):
    svc = norvale()
    messages = acquire(svc, False, frames=2, features=[("Resolution", resolution), ("BitOfDepth", bits)])
    last = pixels(*messages[-2])
    for query, factor in CASES[(resolution, bits)]:
        reply = raw_image(svc, query)
        h = reply.headers
        want = binned(last, factor)
        assert h["Content-Type"] == "application/octet-stream"
        assert (h["X-Frame-Number"], h["X-Camera-Index"]) == ("2", "1"), "the camera's second frame"
        assert (h["X-Binning"], h["X-Dtype"]) == (str(factor), last.dtype.name)
        assert (int(h["X-Height"]), int(h["X-Width"])) == want.shape
        assert "X-Preview-Min" not in h, "the raw image is not levelled"
        got = np.frombuffer(reply.body, np.dtype(last.dtype).newbyteorder("<")).reshape(want.shape)
        assert np.array_equal(got, want), query

    # Levels belong to the PNG; an unknown format is refused.
    for query, text in [("format=raw&min=0&max=9", "min and max apply to the PNG preview only\n"),
                        ("format=tiff", "format must be png or raw\n"),
                        ("format=raw&size=63", "size must be an integer from 64 to 2048\n")]:
        reply = svc.get(f"/preview?{query}")
        assert (reply.status, reply.body, reply.headers["Content-Type"]) == (400, text, PLAIN), query
    assert svc.fetch_preview("/preview?format=png&size=64").headers["Content-Type"] == "image/png"


def test_no_raw_image_before_the_first_frame(norvale):
    svc = norvale()
    reply = svc.get("/preview?format=raw")
    assert (reply.status, reply.body) == (404, "no frame yet\n")


def test_features_describe_what_the_configuration_takes(norvale):
    svc = norvale()
    reply = svc.get("/features")
    assert reply.status == 200 and reply.headers["Content-Type"] == "application/json"
    features = json.loads(reply.body)["features"]
    names = [f["name"] for f in features]
    assert names == sorted(json.loads(svc.get("/configuration").body)["detector_config"])
    keys = ["name", "kind", "type", "unit", "min", "max", "values", "description"]
    for f in features:
        assert list(f) == keys, f["name"]
        assert f["description"].endswith(".")
    by_name = {f["name"]: f for f in features}
    assert {k: by_name["ExposureTime"][k] for k in ["kind", "type", "unit", "min", "max"]} == \
        {"kind": "property", "type": "number", "unit": "ms", "min": 0, "max": 10000}
    assert by_name["Resolution"]["values"]["2"] == "2 × 2 binning"
    assert by_name["Temperature"]["unit"] == "°C"
    trigger = by_name["TriggerMode"]
    assert (trigger["kind"], trigger["type"], trigger["min"], trigger["max"]) == \
        ("trigger_mode", "string", None, None)
    assert set(trigger["values"]) == {"SoftwareTrigger", "InternalTrigger", "ExternalTrigger"}

    # The camera takes both ends of every range and refuses a step beyond.
    for f in features:
        if f["min"] is None:
            continue
        for value, status in [(f["min"], 200), (f["max"], 200), (f["max"] + 1, 500), (f["min"] - 1, 500)]:
            body = {"detector_config": [{"feature": f["name"], "value": value}]}
            assert svc.post("/configuration", json.dumps(body)).status == status, (f["name"], value)
    assert svc.get("/features?x=1").status == 400
