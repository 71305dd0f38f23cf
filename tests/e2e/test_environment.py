"""Settings beyond the flags, from NORVALE_* environment variables."""
import re

import pytest

from norvale_service import norvale, recv_until_close  # noqa: F401

# The lines logged for every frame: frame wait, hand-off, compression, statistics.
PER_FRAME = {
    "wait": r"^waiting for frame$",
    "hand-off": r"^recieved a frame next trigger can be sent now$",
    "compression": r"^Raw: 8388608, Compressed: \d+, Rate: \d+\.\d\d%$",
    "statistics": r"^ +\d+\. frame .* \| times ",
}
# What an acquisition logs whatever the setting.
ALWAYS = ["starting acquisition of 3 frames with trigger mode: InternalTrigger",
          "frame count (3) reached, stopping", "state transition: RUNNING -> IDLE"]


@pytest.mark.parametrize("value, per_frame", [(None, True), ("", True), ("0", True), ("1", False)])
def test_quiet_frames_leaves_out_only_the_per_frame_lines(norvale, value, per_frame):
    svc = norvale(**({} if value is None else {"NORVALE_QUIET_FRAMES": value}))
    pull = svc.receiver()
    svc.configure(frame_count=3, lz4=True, features=[("TriggerMode", "InternalTrigger")])

    def acquire():
        assert svc.arm().status == 200
        messages = recv_until_close(pull)
        svc.wait_state("IDLE")
        return messages

    messages, lines = svc.lines_during(acquire)
    assert len(messages) == 4  # the frames are sent all the same
    for kind, pattern in PER_FRAME.items():
        found = [l for l in lines if re.search(pattern, l)]
        assert bool(found) == per_frame, (kind, lines)
    for line in ALWAYS:
        assert line in lines, lines


def test_a_bad_value_stops_the_start(norvale):
    svc = norvale(wait=False, NORVALE_QUIET_FRAMES="yes")
    assert svc.wait_exit() == 1
    assert svc.stdout == 'error: invalid value "yes" for NORVALE_QUIET_FRAMES: want 0 or 1\n'
    assert not svc.logged("^serving control port")
