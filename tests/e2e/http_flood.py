#!/usr/bin/python3
"""http_flood.py: many HTTP clients against one port, from one process.

    http_flood.py PORT --clients N [--path /preview?size=2048] [--idle | --slowloris]

Each client loops: connect, send one GET for PATH, read the whole answer,
close, connect again. With --idle a client instead connects and sends
nothing, and connects again as soon as the server closes it. With
--slowloris a client sends the start of a request for PATH, then one more
header byte every second, never the end of its header, and connects again
when the server closes it. It runs until
standard input closes, then prints one JSON line of what the clients met:
{"status": {"200": n, "503": n, ...}, "retry_after": n (503s with
Retry-After), "unanswered": n (requests whose connection closed or reset
before a whole answer; for idle clients, connections the server closed
without writing anything), "bytes": n}. Idle clients count in "status" what
the server wrote to them before it closed them.
"""
import argparse
import asyncio
import json
import resource
import sys


class Tally:
    def __init__(self):
        self.status = {}
        self.retry_after = 0
        self.unanswered = 0
        self.bytes = 0

    def answer(self, head, body_len):
        lines = head.split(b"\r\n")
        status = lines[0].split(b" ")[1].decode()
        self.status[status] = self.status.get(status, 0) + 1
        if status == "503" and any(l.lower().startswith(b"retry-after:") for l in lines):
            self.retry_after += 1
        self.bytes += body_len


async def read_answer(reader):
    """(head, body length) of one answer; None when the connection ends first."""
    try:
        head = await reader.readuntil(b"\r\n\r\n")
    except (asyncio.IncompleteReadError, ConnectionError):
        return None
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    try:
        await reader.readexactly(length)
    except (asyncio.IncompleteReadError, ConnectionError):
        return None
    return head, length


async def connect(port):
    """(reader, writer), or None when the connection failed (after a short pause)."""
    try:
        return await asyncio.open_connection("127.0.0.1", port)
    except OSError:
        await asyncio.sleep(0.01)
        return None


async def poller(port, path, tally, stop):
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
    while not stop.is_set():
        if not (pair := await connect(port)):
            continue
        reader, writer = pair
        try:
            writer.write(request)
            answer = await read_answer(reader)
            if answer is None:
                tally.unanswered += 1
            else:
                tally.answer(*answer)
        except ConnectionError:
            tally.unanswered += 1
        finally:
            writer.close()


async def idler(port, tally, stop):
    while not stop.is_set():
        if not (pair := await connect(port)):
            continue
        reader, writer = pair
        reading = asyncio.ensure_future(read_answer(reader))
        waiting = asyncio.ensure_future(stop.wait())
        await asyncio.wait([reading, waiting], return_when=asyncio.FIRST_COMPLETED)
        waiting.cancel()
        if reading.done():
            if reading.result() is None:
                tally.unanswered += 1  # closed by the server without a word
            else:
                tally.answer(*reading.result())
        reading.cancel()
        writer.close()


async def slowloris(port, path, tally, stop):
    start = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ".encode()
    while not stop.is_set():
        if not (pair := await connect(port)):
            continue
        reader, writer = pair
        reading = asyncio.ensure_future(read_answer(reader))
        try:
            writer.write(start)
            while not stop.is_set() and not reading.done():
                waiting = asyncio.ensure_future(stop.wait())
                await asyncio.wait([reading, waiting], timeout=1.0,
                                   return_when=asyncio.FIRST_COMPLETED)
                waiting.cancel()
                if not reading.done():
                    writer.write(b"x")
        except ConnectionError:
            pass
        if reading.done():
            if reading.result() is None:
                tally.unanswered += 1
            else:
                tally.answer(*reading.result())
        reading.cancel()
        writer.close()


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("port", type=int)
    ap.add_argument("--clients", type=int, default=300)
    ap.add_argument("--path", default="/preview?size=2048")
    ap.add_argument("--idle", action="store_true")
    ap.add_argument("--slowloris", action="store_true")
    args = ap.parse_args()
    # One descriptor per client, and room for those being closed.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    tally, stop = Tally(), asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_reader(sys.stdin, lambda: sys.stdin.read() or stop.set())
    def client():
        if args.idle:
            return idler(args.port, tally, stop)
        if args.slowloris:
            return slowloris(args.port, args.path, tally, stop)
        return poller(args.port, args.path, tally, stop)
    tasks = [asyncio.ensure_future(client()) for _ in range(args.clients)]
    print("flooding", flush=True)
    await stop.wait()
    await asyncio.wait(tasks, timeout=5)
    print(json.dumps({"status": tally.status, "retry_after": tally.retry_after,
                      "unanswered": tally.unanswered, "bytes": tally.bytes}), flush=True)


if __name__ == "__main__":
    asyncio.run(main())
