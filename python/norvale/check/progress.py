"""What the check prints while it runs: a line a step, and for a timed step a
progress bar (redrawn in place on a terminal, a few lines otherwise)."""
import sys
import time


class Progress:
    def __init__(self, out=sys.stdout, total=0):
        self.out = out
        self.total = total
        self.tty = out.isatty()
        self._prefix = ""
        self._bar_at = 0.0
        self._bars = 0

    def begin(self, index, title):
        self._prefix = f"[{index}/{self.total}] {title} ... "
        self._bars = 0
        self.out.write(self._prefix)
        self.out.flush()

    def end(self, result):
        line = f"{result.status} ({result.seconds:.1f} s)"
        if result.reason:
            line += f": {result.reason}"
        if self.tty and self._bars:
            self.out.write("\r\033[K" + self._prefix)
        elif self._bars:
            self.out.write("\n    ")
        self.out.write(line + "\n")
        self.out.flush()

    def bar(self, done, total, frames):
        """done of total seconds, frames so far."""
        now = time.monotonic()
        if now - self._bar_at < (0.2 if self.tty else max(total / 4, 1)) and done < total:
            return
        self._bar_at = now
        self._bars += 1
        width = 30
        filled = int(width * min(done / total, 1.0)) if total else width
        text = f"[{'#' * filled}{'.' * (width - filled)}] {min(done, total):4.1f}/{total:g} s, " \
               f"{frames} frames"
        if self.tty:
            self.out.write("\r\033[K" + self._prefix + text)
        else:
            self.out.write("\n    " + text)
        self.out.flush()
