"""A scripted HTTP peer on loopback for what the service never answers: bodies
that do not read, and answers that trickle in a byte at a time.

    with HttpPeer({"/state": Answer(200, "not json")}) as peer:
        Detector(peer.url).state()

Each connection is served on a thread of its own: the request's head is read,
then the answer for its path (404 for a path it has no answer for) is sent,
at once or a byte every `pace` seconds. Leaving the block closes the
listening socket and every connection, and joins the threads.
"""
import socket
import threading
from dataclasses import dataclass
from typing import Optional


@dataclass
class Answer:
    status: int
    body: str
    pace: Optional[float] = None  # seconds between bytes; None: all at once


class HttpPeer:
    def __init__(self, answers):
        self.answers = answers
        self.requests = []  # (method, path) as they came
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self._listener.getsockname()[1]}"
        self._closed = threading.Event()
        self._conns = []
        self._threads = [threading.Thread(target=self._accept, daemon=True)]
        self._lock = threading.Lock()

    def __enter__(self):
        self._threads[0].start()
        return self

    def __exit__(self, *exc):
        self._closed.set()
        try:
            self._listener.shutdown(socket.SHUT_RDWR)  # wakes the accept (Linux)
        except OSError:
            pass
        self._listener.close()
        with self._lock:
            for conn in self._conns:
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        for t in list(self._threads):
            t.join(timeout=10)
            assert not t.is_alive(), "a thread of the HTTP peer did not end"

    def _accept(self):
        while not self._closed.is_set():
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return  # closed
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            with self._lock:
                self._conns.append(conn)
                self._threads.append(t)
            t.start()

    def _serve(self, conn):
        with conn:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                head += chunk
            method, target = head.split(b"\r\n", 1)[0].decode().split(" ")[:2]
            path = target.split("?", 1)[0]
            self.requests.append((method, path))
            answer = self.answers.get(path, Answer(404, "not found\n"))
            body = answer.body.encode()
            data = (f"HTTP/1.1 {answer.status} X\r\nContent-Length: {len(body)}\r\n"
                    f"Connection: close\r\n\r\n").encode() + body
            try:
                if answer.pace is None:
                    conn.sendall(data)
                    return
                for i in range(len(data)):
                    if self._closed.wait(answer.pace):
                        return
                    conn.sendall(data[i:i + 1])
            except OSError:
                return  # the client gave up and closed
