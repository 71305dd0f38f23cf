"""The one error type of the package."""


class NorvaleError(RuntimeError):
    """A refusal of the service, or a service or stream that cannot be used.

    status: the HTTP status of a refusal (500 for the controller's refusals,
    400 for a configuration the service cannot read), None when no answer
    came or the fault is in the stream. text: the service's own text
    unchanged (without the newline that ends its answer), or ours."""

    def __init__(self, text, status=None):
        super().__init__(text)
        self.text = text
        self.status = status
