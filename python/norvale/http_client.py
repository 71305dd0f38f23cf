"""Requests to the service's HTTP API, on the standard library.

The one place where socket and HTTP errors become NorvaleError: a refusal
keeps the service's status and text, a service that cannot be reached or
does not answer in time gets a text that names its address. One connection
per request, so nothing is shared between threads.
"""
import http.client
import socket
import urllib.parse

from .errors import NorvaleError


class HttpClient:
    """The service at url (http://host[:port][/prefix]); every request gives
    up after timeout seconds (None: waits for ever)."""

    def __init__(self, url, timeout):
        parts = urllib.parse.urlsplit(url)
        if parts.scheme != "http" or not parts.hostname:
            raise ValueError(f"not an http:// URL of the service: {url!r}")
        self.url = url.rstrip("/")
        self.host = parts.hostname
        self.port = parts.port or 80
        self.prefix = parts.path.rstrip("/")
        self.timeout = timeout

    def get(self, path):
        return self.request("GET", path)

    def post(self, path, body=None):
        return self.request("POST", path, body)

    def request(self, method, path, body=None):
        """The answer's body as text; NorvaleError for any other status
        than 200, with the service's text (its newline taken off)."""
        return self.exchange(method, path, body)[0].decode("utf-8", errors="replace")

    def exchange(self, method, path, body=None):
        """(body as bytes, headers with lower-case names); errors as
        request's."""
        conn = http.client.HTTPConnection(self.host, self.port, timeout=self.timeout)
        try:
            headers = {"Content-Type": "application/json"} if body is not None else {}
            conn.request(method, self.prefix + path, body=body, headers=headers)
            reply = conn.getresponse()
            data = reply.read()
        except socket.timeout:
            raise NorvaleError(f"no answer from {self.url} within {self.timeout:g} s") from None
        except ConnectionRefusedError:
            raise NorvaleError(f"cannot reach {self.url}: connection refused") from None
        except http.client.HTTPException as e:
            raise NorvaleError(f"cannot talk to {self.url}: {type(e).__name__} {e}".rstrip())
        except OSError as e:
            reason = (e.strerror or str(e)).lower()  # 'no route to host'
            raise NorvaleError(f"cannot reach {self.url}: {reason}") from None
        finally:
            conn.close()
        if reply.status != 200:
            text = data.decode("utf-8", errors="replace")
            raise NorvaleError(text[:-1] if text.endswith("\n") else text, reply.status)
        return data, {k.lower(): v for k, v in reply.getheaders()}

