#!/usr/bin/python3
"""An independent client of the local audio WebSocket server (Debian's python3-websockets).

Each mode prints one JSON object per line on stdout; the C++ test reads them.

  handshake PORT TARGET...        raw HTTP upgrade per target: status line and, unless 101, the
                                  whole response
  collect PORT TARGET SECONDS [--send TEXT]... [--send-long KIND BYTES]... [--send-binary]
                                  reads until the connection ends or SECONDS pass; --send-long
                                  sends a valid `target` text (KIND target) or microphone request
                                  (KIND mic) padded to exactly BYTES bytes
  stream PORT SECONDS TARGET...   reads every target at once for SECONDS
  replace PORT TARGET [--send TEXT]
                                  A connects and gets a frame, then B; reports how A ended and B's
                                  first frame
  late PORT TARGET --send TEXT     A connects, B connects and streams, then A sends its request
  stall PORT TARGET STALL [--send TEXT]
                                  reads 1 s, stops reading for STALL seconds, reads 2 s more
"""
import asyncio
import base64
import json
import os
import socket
import struct
import sys
import time

import websockets

HEADER = struct.Struct("<BBHIQ")


def decode(msg):
    """(channels, rate, first_frame, frame_count) or None, as the page reads a frame."""
    if len(msg) <= 16:
        return None
    kind, channels, _reserved, rate, first = HEADER.unpack_from(msg, 0)
    if kind != 1 or channels == 0:
        return None
    return channels, rate, first, (len(msg) - 16) // (2 * channels)


def long_text(kind, size):
    if kind == "target":
        head, tail = '{"type":"target","app":"', '.exe"}'
    else:
        head = '{"type":"start","mic":{"id":"default","label":"'
        tail = '"},"output":{"id":"default","label":""},"echo":"off","noise":"off"}'
    pad = size - len(head) - len(tail)
    assert pad >= 0
    return head + "a" * pad + tail


def out(obj):
    print(json.dumps(obj), flush=True)


class Tally:
    def __init__(self, name):
        self.name = name
        self.messages = 0
        self.frames = 0
        self.first = None
        self.end = None
        self.gaps = 0
        self.missing = 0
        self.overlaps = 0
        self.channels = set()
        self.rates = set()
        self.sizes = set()
        self.texts = []
        self.stats_times = []
        self.t0 = time.monotonic()
        self.first_after = None  # (elapsed, first_frame) of the first frame after a mark

    def add(self, msg):
        now = time.monotonic() - self.t0
        if isinstance(msg, str):
            try:
                obj = json.loads(msg)
            except ValueError:
                obj = {"type": "<not json>", "raw": msg}
            self.texts.append(obj)
            if obj.get("type") == "stats":
                self.stats_times.append(round(now, 3))
            return
        f = decode(msg)
        if f is None:
            return
        channels, rate, first, count = f
        self.messages += 1
        self.frames += count
        self.channels.add(channels)
        self.rates.add(rate)
        self.sizes.add(count)
        if self.first is None:
            self.first = first
        elif first > self.end:
            self.gaps += 1
            self.missing += first - self.end
        elif first < self.end:
            self.overlaps += 1
        self.end = first + count
        if self.first_after == "armed":
            self.first_after = (round(now, 3), first)

    def report(self, **extra):
        d = {
            "name": self.name, "messages": self.messages, "frames": self.frames, "first": self.first,
            "end": self.end, "gaps": self.gaps, "missing": self.missing, "overlaps": self.overlaps,
            "channels": sorted(self.channels), "rates": sorted(self.rates), "sizes": sorted(self.sizes),
            "texts": self.texts[:20], "stats_times": self.stats_times,
            "elapsed": round(time.monotonic() - self.t0, 3),
        }
        if isinstance(self.first_after, tuple):
            d["first_after"] = list(self.first_after)
        d.update(extra)
        return d


def uri(port, target):
    return "ws://127.0.0.1:%d%s" % (port, target)


async def handshake(port, targets):
    for target in targets:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        key = base64.b64encode(os.urandom(16)).decode()
        writer.write(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (target, port, key)).encode())
        await writer.drain()
        head = b""
        try:
            while b"\r\n\r\n" not in head:
                chunk = await asyncio.wait_for(reader.read(4096), 3)
                if not chunk:
                    break
                head += chunk
        except asyncio.TimeoutError:
            pass
        status = int(head.split(b" ")[1]) if head.startswith(b"HTTP/1.1 ") else 0
        d = {"target": target, "status": status}
        if status == 101:
            await asyncio.sleep(0.3)  # the server starts the capture; let it be seen
        else:
            try:
                while True:
                    chunk = await asyncio.wait_for(reader.read(4096), 3)
                    if not chunk:
                        break
                    head += chunk
                d["eof"] = True
            except asyncio.TimeoutError:
                d["eof"] = False
            d["raw"] = head.decode("latin-1")
        writer.close()
        out(d)


async def collect(port, target, seconds, sends, send_binary):
    t = Tally(target)
    t0 = time.monotonic()
    async with websockets.connect(uri(port, target), max_size=None) as ws:
        for text in sends:
            await ws.send(text)
        if send_binary:
            await ws.send(b"\x01\x02\x03")
        try:
            while True:
                left = seconds - (time.monotonic() - t0)
                if left <= 0:
                    break
                t.add(await asyncio.wait_for(ws.recv(), left))
        except (asyncio.TimeoutError, websockets.ConnectionClosed):
            pass
        code, reason = ws.close_code, ws.close_reason
    out(t.report(code=code, reason=reason, closed_after=round(time.monotonic() - t0, 3)))


async def read_for(ws, tally, seconds):
    t0 = time.monotonic()
    try:
        while True:
            left = seconds - (time.monotonic() - t0)
            if left <= 0:
                return True
            tally.add(await asyncio.wait_for(ws.recv(), left))
    except asyncio.TimeoutError:
        return True
    except websockets.ConnectionClosed:
        return False


async def stream_one(port, target, seconds, send):
    t = Tally(target)
    async with websockets.connect(uri(port, target), max_size=None) as ws:
        if send is not None:
            await ws.send(send)
        open_ = await read_for(ws, t, seconds)
        code = None if open_ else ws.close_code
    return t.report(code=code)


async def stream(port, seconds, targets, send):
    results = await asyncio.gather(*[stream_one(port, t, seconds, send if t.startswith("/mic") else None)
                                     for t in targets])
    for r in results:
        out(r)


async def first_frame(ws, tally, timeout=5):
    t0 = time.monotonic()
    while time.monotonic() - t0 < timeout:
        msg = await asyncio.wait_for(ws.recv(), timeout)
        tally.add(msg)
        if not isinstance(msg, str) and decode(msg):
            return decode(msg)
    return None


async def replace(port, target, send):
    ta, tb = Tally("A"), Tally("B")
    a = await websockets.connect(uri(port, target), max_size=None)
    if send is not None:
        await a.send(send)
    await first_frame(a, ta)
    b = await websockets.connect(uri(port, target), max_size=None)
    if send is not None:
        await b.send(send)
    t0 = time.monotonic()
    await read_for(a, ta, 5)
    a_ended = round(time.monotonic() - t0, 3)
    fb = await first_frame(b, tb)
    still_open = await read_for(b, tb, 1.0)
    out({"a_code": a.close_code, "a_reason": a.close_reason, "a_ended_after": a_ended,
         "b_first": fb[2] if fb else None, "b_open": still_open, "b_frames": tb.frames, "b_gaps": tb.gaps})
    await a.close()
    await b.close()


async def late(port, target, send):
    """A opens first but sends its request only after B is streaming: A takes over then."""
    ta, tb = Tally("A"), Tally("B")
    a = await websockets.connect(uri(port, target), max_size=None)
    b = await websockets.connect(uri(port, target), max_size=None)
    await b.send(send)
    await first_frame(b, tb)
    await a.send(send)
    fa = await first_frame(a, ta)
    await read_for(b, tb, 3)
    out({"a_first": fa[2] if fa else None, "b_code": b.close_code, "b_reason": b.close_reason})
    await a.close()
    await b.close()


async def stall(port, target, pause, send):
    # A small receive buffer so that a page that stops reading is felt by the server quickly.
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect(("127.0.0.1", port))
    t = Tally(target)
    async with websockets.connect(uri(port, target), sock=sock, max_size=None, max_queue=1,
                                  read_limit=4096) as ws:
        if send is not None:
            await ws.send(send)
        await read_for(ws, t, 1.0)
        before_end = t.end
        await asyncio.sleep(pause)  # recv() is not called: the client's small buffers fill up
        t.first_after = "armed"
        mark = time.monotonic() - t.t0
        open_ = await read_for(ws, t, 2.0)
    out(t.report(before_end=before_end, resumed_at=round(mark, 3), open=open_))


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    args = sys.argv[3:]
    sends = []
    send_binary = False
    while "--send" in args:
        i = args.index("--send")
        sends.append(args[i + 1])
        del args[i:i + 2]
    while "--send-long" in args:
        i = args.index("--send-long")
        sends.append(long_text(args[i + 1], int(args[i + 2])))
        del args[i:i + 3]
    send = sends[0] if sends else None
    if "--send-binary" in args:
        args.remove("--send-binary")
        send_binary = True
    if mode == "handshake":
        asyncio.run(handshake(port, args))
    elif mode == "collect":
        asyncio.run(collect(port, args[0], float(args[1]), sends, send_binary))
    elif mode == "stream":
        asyncio.run(stream(port, float(args[0]), args[1:], send))
    elif mode == "replace":
        asyncio.run(replace(port, args[0], send))
    elif mode == "late":
        asyncio.run(late(port, args[0], send))
    elif mode == "stall":
        asyncio.run(stall(port, args[0], float(args[1]), send))
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
