"""An aiortc viewer driven over its standard input and output, one JSON object a line, so a
test can relay it to the sidecar like a page. Out: {"type":"offer","sdp"}, {"type":"stats",...},
{"type":"state","state"}. In: {"type":"answer","sdp"}, {"type":"candidate","candidate":{...}},
{"type":"stats"}, {"type":"close"}.
Usage: /usr/bin/python3 aiortc_peer.py"""
import asyncio
import json
import logging
import os
import sys
import threading
import time

from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


async def main():
    loop = asyncio.get_running_loop()
    inbox = asyncio.Queue()

    def read_stdin():
        for line in sys.stdin:
            loop.call_soon_threadsafe(inbox.put_nowait, json.loads(line))
        loop.call_soon_threadsafe(inbox.put_nowait, {"type": "close"})

    threading.Thread(target=read_stdin, daemon=True).start()

    pc = RTCPeerConnection()
    counts = {"video": 0, "audio": 0, "first_video": None}
    started = time.monotonic()

    async def consume(track):
        while True:
            try:
                await track.recv()
            except Exception:  # noqa: BLE001 - the track ended
                return
            counts[track.kind] += 1
            if track.kind == "video" and counts["first_video"] is None:
                counts["first_video"] = time.monotonic() - started

    @pc.on("track")
    def on_track(track):
        asyncio.ensure_future(consume(track))

    @pc.on("connectionstatechange")
    def on_state():
        emit({"type": "state", "state": pc.connectionState})

    pc.addTransceiver("video", direction="recvonly")
    pc.addTransceiver("audio", direction="recvonly")
    await pc.setLocalDescription(await pc.createOffer())
    emit({"type": "offer", "sdp": pc.localDescription.sdp})
    codec = None
    while True:
        msg = await inbox.get()
        if msg["type"] == "answer":
            sdp = msg["sdp"]
            for line in sdp.split("\r\n"):
                if line.startswith("a=rtpmap:") and "/90000" in line:
                    codec = "video/" + line.split(" ", 1)[1].split("/")[0]
                    break
            await pc.setRemoteDescription(RTCSessionDescription(sdp=sdp, type="answer"))
        elif msg["type"] == "candidate":
            c = msg["candidate"]
            cand = candidate_from_sdp(c["candidate"].split(":", 1)[1])
            cand.sdpMid = c["sdpMid"]
            cand.sdpMLineIndex = c["sdpMLineIndex"]
            await pc.addIceCandidate(cand)
        elif msg["type"] == "stats":
            packets = {}
            for r in (await pc.getStats()).values():
                if r.type == "inbound-rtp":
                    packets[r.kind] = r.packetsReceived
            emit({"type": "stats", "codec": codec, "frames": counts["video"], "audio": counts["audio"],
                  "packets": packets, "firstVideo": counts["first_video"]})
        elif msg["type"] == "close":
            await pc.close()
            return


if os.environ.get("TV_AIORTC_DEBUG"):
    logging.basicConfig(level=logging.DEBUG, stream=sys.stderr)
asyncio.run(main())
