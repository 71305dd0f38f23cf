"""The report's plots as PNG bytes, drawn with matplotlib off screen."""
import io

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def _png(fig):
    out = io.BytesIO()
    fig.savefig(out, format="png", dpi=96, bbox_inches="tight")
    plt.close(fig)
    return out.getvalue()


def _figure(title, xlabel, ylabel):
    fig, ax = plt.subplots(figsize=(6.4, 2.8))
    ax.set_title(title, fontsize=11)
    ax.set_xlabel(xlabel)
    ax.set_ylabel(ylabel)
    ax.grid(True, alpha=0.3)
    return fig, ax


def rate(seen, title):
    seconds, counts = seen.rate_series()
    fig, ax = _figure(title, "seconds since the first frame", "frames a second")
    if counts:
        ax.step(seconds, counts, where="post", color="#1f5f99")
        ax.set_ylim(bottom=0)
    return _png(fig)


def latency(latencies_ms, title):
    fig, ax = _figure(title, "milliseconds from the header's time to arrival", "frames")
    ax.hist(latencies_ms, bins=50, color="#1f5f99")
    return _png(fig)


def temperature(samples, set_point):
    fig, ax = _figure("Sensor temperature", "seconds since the check began", "°C")
    ax.plot([t for t, _ in samples], [v for _, v in samples], color="#b03a2e", label="sensor")
    if set_point is not None:
        ax.axhline(set_point, color="#555555", linestyle="--", label=f"set point {set_point:g} °C")
    ax.legend(loc="best", fontsize=8)
    return _png(fig)
