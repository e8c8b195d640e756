#!/usr/bin/python3
"""Reads the app-audio socket as the page does (Debian's python3-websockets) and reports the
frame stream: contiguity, format, texts, and the steady rate measured from the first frame that
arrives after the first second to the last one (start-up delay left out).

  loopback_ws_client.py PORT TARGET SECONDS
"""
import asyncio
import json
import struct
import sys
import time

import websockets

HEADER = struct.Struct("<BBHIQ")


async def main(port, target, seconds):
    r = {"first": None, "end": None, "gaps": 0, "overlaps": 0, "channels": [], "rates": [], "texts": [],
         "frames": 0}
    mark = None
    last = None
    t0 = time.monotonic()
    async with websockets.connect("ws://127.0.0.1:%d%s" % (port, target), max_size=None) as ws:
        while time.monotonic() - t0 < seconds:
            try:
                msg = await asyncio.wait_for(ws.recv(), max(0.05, seconds - (time.monotonic() - t0)))
            except asyncio.TimeoutError:
                break
            now = time.monotonic()
            if isinstance(msg, str):
                r["texts"].append(json.loads(msg))
                continue
            if len(msg) <= 16:
                continue
            kind, ch, _res, rate, first = HEADER.unpack_from(msg, 0)
            if kind != 1:
                continue
            count = (len(msg) - 16) // (2 * ch)
            for k, v in (("channels", ch), ("rates", rate)):
                if v not in r[k]:
                    r[k].append(v)
            if r["first"] is None:
                r["first"] = first
            elif first > r["end"]:
                r["gaps"] += 1
            elif first < r["end"]:
                r["overlaps"] += 1
            r["end"] = first + count
            r["frames"] += count
            if mark is None and now - t0 >= 1.0:
                mark = (now, first)
            last = (now, first + count)
    if mark and last and last[0] > mark[0]:
        r["steady_rate"] = (last[1] - mark[1]) / (last[0] - mark[0])
    print(json.dumps(r), flush=True)


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]), sys.argv[2], float(sys.argv[3])))
