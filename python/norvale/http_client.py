"""Requests to the service's HTTP API, on the standard library.

The one place where socket and HTTP errors become NorvaleError: a refusal
keeps the service's status and text, a service that cannot be reached or
does not answer in time gets a text that names its address. One connection
per request, so nothing is shared between threads.

A request's time is bounded as a whole, not per socket operation: a peer
that sends its answer a byte at a time cannot hold it past its deadline.
"""
import http.client
import socket
import time
import urllib.parse

from .errors import NorvaleError


def deadline_after(timeout):
    """The monotonic time timeout seconds from now; None for None (no end)."""
    return None if timeout is None else time.monotonic() + timeout


def _left(deadline):
    """Seconds left until deadline (None: no end); socket.timeout once it
    has passed."""
    if deadline is None:
        return None
    left = deadline - time.monotonic()
    if left <= 0:
        raise socket.timeout("deadline passed")
    return left


class _DeadlineSocket(socket.socket):
    """A socket whose every send and receive gets only the time left until
    one deadline (the standard library's file wrapper reads through
    recv_into)."""

    deadline = None

    def sendall(self, data, *args):
        self.settimeout(_left(self.deadline))
        return super().sendall(data, *args)  # its timeout bounds the whole send

    def recv_into(self, buffer, *args):
        self.settimeout(_left(self.deadline))
        return super().recv_into(buffer, *args)


def _connect(address, deadline):
    """socket.create_connection, to a _DeadlineSocket."""
    host, port = address
    error = None
    for family, kind, proto, _, where in socket.getaddrinfo(host, port, 0, socket.SOCK_STREAM):
        sock = _DeadlineSocket(family, kind, proto)
        try:
            sock.deadline = deadline
            sock.settimeout(_left(deadline))
            sock.connect(where)
            return sock
        except OSError as e:
            sock.close()
            error = e
    raise error or OSError(f"no address for {host}")


class _Connection(http.client.HTTPConnection):
    """An HTTPConnection whose connect, request and answer share one deadline."""

    def __init__(self, host, port, deadline):
        super().__init__(host, port)
        self._create_connection = lambda address, *_: _connect(address, deadline)


class HttpClient:
    """The service at url (http://host[:port][/prefix]); every request gives
    up after timeout seconds (None: waits for ever)."""

    def __init__(self, url, timeout):
        parts = urllib.parse.urlsplit(url)
        if parts.scheme != "http" or not parts.hostname:
            raise ValueError(f"not an http:// URL of the service: {url!r}")
        try:
            self.port = parts.port or 80
        except ValueError as e:  # a port that is no number
            raise ValueError(f"not an http:// URL of the service: {url!r} ({e})") from None
        self.url = url.rstrip("/")
        self.host = parts.hostname
        self.prefix = parts.path.rstrip("/")
        self.timeout = timeout

    def get(self, path, deadline=None):
        return self.request("GET", path, deadline=deadline)

    def post(self, path, body=None, deadline=None):
        return self.request("POST", path, body, deadline)

    def get_bytes(self, path, deadline=None):
        """(body as bytes, headers with lower-case names) of a GET; errors
        as request's."""
        return self.exchange("GET", path, deadline=deadline)

    def request(self, method, path, body=None, deadline=None):
        """The answer's body as text; NorvaleError for any other status
        than 200, with the service's text (its newline taken off).
        deadline: the monotonic time by which the whole request, answer
        read, is over (several requests of one call share one); by default
        timeout seconds from now."""
        return self.exchange(method, path, body, deadline)[0].decode("utf-8", errors="replace")

    def exchange(self, method, path, body=None, deadline=None):
        """(body as bytes, headers with lower-case names); errors and
        deadline as request's."""
        if deadline is None:
            deadline = deadline_after(self.timeout)
        conn = _Connection(self.host, self.port, deadline)
        try:
            headers = {"Content-Type": "application/json"} if body is not None else {}
            conn.request(method, self.prefix + path, body=body, headers=headers)
            reply = conn.getresponse()
            data = reply.read()
        except socket.timeout:
            within = "its deadline" if self.timeout is None else f"{self.timeout:g} s"
            raise NorvaleError(f"no answer from {self.url} within {within}") from None
        except ConnectionRefusedError:
            raise NorvaleError(f"cannot reach {self.url}: connection refused") from None
        except http.client.HTTPException as e:
            raise NorvaleError(f"cannot talk to {self.url}: {type(e).__name__} {e}".rstrip()) \
                from None
        except OSError as e:
            reason = (e.strerror or str(e)).lower()  # 'no route to host'
            raise NorvaleError(f"cannot reach {self.url}: {reason}") from None
        except UnicodeError as e:  # a host name that cannot be encoded
            raise NorvaleError(f"cannot reach {self.url}: {e}") from None
        finally:
            conn.close()
        if reply.status != 200:
            text = data.decode("utf-8", errors="replace")
            raise NorvaleError(text[:-1] if text.endswith("\n") else text, reply.status)
        return data, {k.lower(): v for k, v in reply.getheaders()}
