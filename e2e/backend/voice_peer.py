"""The stand-in voice server's media side (voice.mjs drives it): one aiortc peer connection per
joined page, each member's audio forwarded to the others, tone members that speak in bursts, and
the level of what each page sends. JSON lines on standard input and output.

In:  {"cmd":"join","id","sdp"}            answer a page's offer (no candidates needed in it)
     {"cmd":"add","id","sources":[..]}     send these sources to member id (one offer at a time)
     {"cmd":"answer","id","sdp"}           the page's answer to the last offer
     {"cmd":"drop","id"}                   stop sending source id to everyone
     {"cmd":"leave","id"}                  close member id's connection and stop its source
     {"cmd":"tone","id","frequency","onMs","offMs","amplitude"}  a source of its own
     {"cmd":"quit"}
Out: {"event":"answer","id","sdp"}, {"event":"offer","id","sdp","tracks":[{"mid","source"}]},
     {"event":"state","id","state"}, {"event":"level","id","rms","frames"} every 100 ms per member,
     {"event":"error","id","cmd","message"}.
Usage: /usr/bin/python3 voice_peer.py"""
import asyncio
import fractions
import json
import math
import re
import sys
import threading
import time

import numpy
from av import AudioFrame
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.contrib.media import MediaRelay
from aiortc.mediastreams import MediaStreamError, MediaStreamTrack

RATE = 48000
FRAME = 960  # 20 ms
LEVEL_MS = 100

relay = MediaRelay()
sources = {}  # source id -> MediaStreamTrack (a page's received track or a tone)
members = {}  # member id -> Member


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


class Tone(MediaStreamTrack):
    """A sine that sounds for on_ms, then is silent for off_ms, paced in real time."""

    kind = "audio"

    def __init__(self, frequency, on_ms, off_ms, amplitude):
        super().__init__()
        self.frequency = frequency
        self.period = max(1, int(RATE * (on_ms + off_ms) / 1000))
        self.on = int(RATE * on_ms / 1000)
        self.amplitude = amplitude
        self.sample = 0
        self.start = None

    async def recv(self):
        if self.readyState != "live":
            raise MediaStreamError
        if self.start is None:
            self.start = time.monotonic()
        else:
            wait = self.start + self.sample / RATE - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
        n = numpy.arange(self.sample, self.sample + FRAME)
        voiced = (n % self.period) < self.on
        wave = numpy.sin(2 * math.pi * self.frequency * n / RATE) * self.amplitude * voiced
        frame = AudioFrame.from_ndarray((wave * 32767).astype(numpy.int16).reshape(1, -1), format="s16", layout="mono")
        frame.sample_rate = RATE
        frame.pts = self.sample
        frame.time_base = fractions.Fraction(1, RATE)
        self.sample += FRAME
        return frame


def page_numbers(sdp):
    """The header extension ids by URI and the payload types by codec of a page's offer."""
    extensions, payloads = {}, {}
    for line in sdp.splitlines():
        m = re.match(r"a=extmap:(\d+)(?:/\w+)? (\S+)", line)
        if m:
            extensions.setdefault(m.group(2), m.group(1))
        m = re.match(r"a=rtpmap:(\d+) (.+)", line)
        if m:
            payloads.setdefault(m.group(2).strip().lower(), m.group(1))
    return extensions, payloads


def with_page_numbers(sdp, extensions, payloads):
    """aiortc numbers extensions and payload types afresh in every offer, and neither the page
    (an extension id) nor aiortc's own receiver (a payload type) takes a change; so the offer
    takes the numbers of the page's first offer, and what the page did not offer is left out."""
    ours = {}
    for line in sdp.split("\r\n"):
        m = re.match(r"a=rtpmap:(\d+) (.+)", line)
        if m:
            ours.setdefault(m.group(1), payloads.get(m.group(2).strip().lower()))
    out = []
    for line in sdp.split("\r\n"):
        m = re.match(r"a=extmap:(\d+)(/\w+)? (\S+)(.*)", line)
        if m:
            if m.group(3) not in extensions:
                continue
            line = f"a=extmap:{extensions[m.group(3)]}{m.group(2) or ''} {m.group(3)}{m.group(4)}"
        m = re.match(r"(a=(?:rtpmap|fmtp|rtcp-fb)):(\d+)(.*)", line)
        if m:
            if not ours.get(m.group(2)):
                continue
            line = f"{m.group(1)}:{ours[m.group(2)]}{m.group(3)}"
        m = re.match(r"(m=\w+ \S+ \S+)((?: \d+)*)$", line)
        if m:
            kept = [ours[pt] for pt in m.group(2).split() if ours.get(pt)]
            line = m.group(1) + "".join(f" {pt}" for pt in kept)
        out.append(line)
    return "\r\n".join(out)


class Member:
    def __init__(self, mid):
        self.id = mid
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        self.pending = []  # sources waiting for the next offer
        self.sending = {}  # source id -> transceiver
        self.offering = False
        self.connected = False
        self.peak = 0.0
        self.frames = 0
        self.tasks = []

        @self.pc.on("connectionstatechange")
        def on_state():
            emit({"event": "state", "id": self.id, "state": self.pc.connectionState})
            if self.pc.connectionState == "connected" and not self.connected:
                self.connected = True  # offers wait for the first connection
                asyncio.ensure_future(self.offer())

        @self.pc.on("track")
        def on_track(track):
            if track.kind != "audio":
                return
            sources[self.id] = track
            self.tasks.append(asyncio.ensure_future(self.meter(relay.subscribe(track))))

    async def meter(self, track):
        while True:
            try:
                frame = await track.recv()
            except MediaStreamError:
                return
            samples = frame.to_ndarray().astype(numpy.float64) / 32768.0
            self.peak = max(self.peak, float(numpy.sqrt(numpy.mean(samples * samples))) if samples.size else 0.0)
            self.frames += 1

    async def report(self):
        while True:
            await asyncio.sleep(LEVEL_MS / 1000)
            emit({"event": "level", "id": self.id, "rms": round(self.peak, 5), "frames": self.frames})
            self.peak = 0.0
            self.frames = 0

    async def offer(self):
        """Sends the pending sources in one offer, unless one is out already."""
        if self.offering or not self.connected or not self.pending or self.pc.signalingState != "stable":
            return
        added = []
        for source in self.pending:
            if source in self.sending or source not in sources:
                continue
            transceiver = self.pc.addTransceiver(relay.subscribe(sources[source]), direction="sendonly")
            self.sending[source] = transceiver
            added.append((source, transceiver))
        self.pending = []
        if not added:
            return
        self.offering = True
        # aiortc's offer resets every transceiver's codecs and extensions to its own numbering
        # until the answer comes; a sender or receiver that starts meanwhile would run on them,
        # so the negotiated ones are put back (createOffer does not yield, nothing sees the gap).
        kept = [(t, t._codecs, t._headerExtensions) for t in self.pc.getTransceivers() if t.currentDirection]
        offer = await self.pc.createOffer()
        for transceiver, codecs, extensions in kept:
            transceiver._codecs, transceiver._headerExtensions = codecs, extensions
        await self.pc.setLocalDescription(offer)
        tracks = [{"mid": t.mid, "source": s} for s, t in added]
        emit({"event": "offer", "id": self.id, "sdp": with_page_numbers(self.pc.localDescription.sdp, *self.numbers), "tracks": tracks})


async def handle(msg):
    cmd = msg.get("cmd")
    mid = msg.get("id")
    if cmd == "join":
        member = Member(mid)
        member.numbers = page_numbers(msg["sdp"])
        members[mid] = member
        await member.pc.setRemoteDescription(RTCSessionDescription(sdp=msg["sdp"], type="offer"))
        await member.pc.setLocalDescription(await member.pc.createAnswer())
        member.tasks.append(asyncio.ensure_future(member.report()))
        emit({"event": "answer", "id": mid, "sdp": member.pc.localDescription.sdp})
    elif cmd == "add":
        member = members.get(mid)
        if member:
            member.pending.extend(msg.get("sources", []))
            await member.offer()
    elif cmd == "answer":
        member = members.get(mid)
        if member and member.offering:
            await member.pc.setRemoteDescription(RTCSessionDescription(sdp=msg["sdp"], type="answer"))
            member.offering = False
            await member.offer()
    elif cmd in ("drop", "leave"):
        for other in members.values():
            transceiver = other.sending.pop(mid, None)
            if transceiver:
                transceiver.sender.replaceTrack(None)
        track = sources.pop(mid, None)
        if isinstance(track, Tone):
            track.stop()
        member = members.pop(mid, None) if cmd == "leave" else None
        if member:
            for task in member.tasks:
                task.cancel()
            await member.pc.close()
    elif cmd == "tone":
        sources[mid] = Tone(
            float(msg.get("frequency", 440)),
            float(msg.get("onMs", 1000)),
            float(msg.get("offMs", 1000)),
            float(msg.get("amplitude", 0.3)),
        )


async def main():
    loop = asyncio.get_running_loop()
    inbox = asyncio.Queue()

    def read_stdin():
        for line in sys.stdin:
            loop.call_soon_threadsafe(inbox.put_nowait, json.loads(line))
        loop.call_soon_threadsafe(inbox.put_nowait, {"cmd": "quit"})

    threading.Thread(target=read_stdin, daemon=True).start()
    while True:
        msg = await inbox.get()
        if msg.get("cmd") == "quit":
            break
        try:
            await handle(msg)
        except Exception as error:  # noqa: BLE001 - reported, the server goes on
            emit({"event": "error", "id": msg.get("id"), "cmd": msg.get("cmd"), "message": repr(error)})
    for member in list(members.values()):
        await member.pc.close()


asyncio.run(main())
