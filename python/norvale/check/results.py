"""What a step found: its result, the reason, its figures and its plots."""
from dataclasses import dataclass, field

PASSED, FAILED, SKIPPED = "passed", "failed", "skipped"


@dataclass
class StepResult:
    name: str                  # short and stable, for machines: "features"
    title: str                 # for people: "Camera features"
    status: str = PASSED
    reason: str = ""           # why it failed or was skipped; what it found otherwise
    figures: dict = field(default_factory=dict)
    rows: list = field(default_factory=list)     # a table of its own (one row a feature, ...)
    plots: dict = field(default_factory=dict)    # plot name -> PNG bytes
    seconds: float = 0.0

    def fail(self, reason):
        self.status = FAILED
        self.reason = f"{self.reason}; {reason}" if self.reason and self.status == FAILED \
            else reason

    def skip(self, reason):
        self.status = SKIPPED
        self.reason = reason


class Failed(Exception):
    """Ends a step as failed with this reason."""


class Skipped(Exception):
    """Ends a step as skipped with this reason."""
