"""The Prometheus text format, as GET /metrics serves it, read into a dict."""


def parse_metrics(text):
    """{sample: value} for every sample line, the sample as it is written:
    the name, then its labels in braces when it has any
    ('norvale_state{state="IDLE"}'). Comment lines are skipped. ValueError,
    naming the line, for a sample that does not read."""
    samples = {}
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        end = _end_of_name(line)
        fields = line[end:].split()
        if not fields:
            raise ValueError(f"metric sample without a value: {line!r}")
        try:
            samples[line[:end]] = float(fields[0])  # also NaN, +Inf, -Inf
        except ValueError:
            raise ValueError(f"metric sample with a value that is not a number: {line!r}") \
                from None
    return samples


def _end_of_name(line):
    """Where the name and its labels end: label values are quoted and may
    hold blanks, braces and escaped quotes."""
    i = 0
    while i < len(line) and line[i] not in "{ \t":
        i += 1
    if i == len(line) or line[i] != "{":
        return i
    quoted = False
    while i < len(line):
        c = line[i]
        if quoted and c == "\\":
            i += 1
        elif c == '"':
            quoted = not quoted
        elif c == "}" and not quoted:
            return i + 1
        i += 1
    raise ValueError(f"unclosed labels in metric sample: {line!r}")

