"""An independent WebRTC peer (Debian's aiortc) as a viewer of the real sidecar: its offer is
answered through the control lines and the connection reaches "connected" on both ends.
Usage: /usr/bin/python3 aiortc_viewer.py <tellvane-sfu binary>"""
import asyncio
import json
import sys

from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp


async def main(binary):
    sfu = await asyncio.create_subprocess_exec(binary, stdin=asyncio.subprocess.PIPE,
                                               stdout=asyncio.subprocess.PIPE,
                                               stderr=asyncio.subprocess.DEVNULL)
    pc = RTCPeerConnection()
    connected = asyncio.Event()

    @pc.on("connectionstatechange")
    def on_state():
        if pc.connectionState == "connected":
            connected.set()

    pc.addTransceiver("video", direction="recvonly")
    pc.addTransceiver("audio", direction="recvonly")
    await pc.setLocalDescription(await pc.createOffer())

    def send(obj):
        sfu.stdin.write((json.dumps(obj) + "\n").encode())

    send({"type": "startConsumer", "id": "py", "iceServers": [],
          "offer": {"type": "offer", "sdp": pc.localDescription.sdp}})
    sidecar_connected = False
    answered = False
    candidates = 0

    async def read_lines():
        nonlocal sidecar_connected, answered, candidates
        while True:
            line = await sfu.stdout.readline()
            if not line:
                return
            msg = json.loads(line)
            if msg["type"] == "error":
                raise RuntimeError(f"sidecar error: {msg}")
            if msg["type"] == "consumerAnswer":
                sdp = msg["answer"]["sdp"]
                assert "a=msid:sfu-py video" in sdp, sdp
                await pc.setRemoteDescription(RTCSessionDescription(sdp=sdp, type="answer"))
                answered = True
            elif msg["type"] == "consumerCandidate":
                assert answered, "candidate before the answer"
                c = msg["candidate"]
                cand = candidate_from_sdp(c["candidate"].split(":", 1)[1])
                cand.sdpMid = c["sdpMid"]
                cand.sdpMLineIndex = c["sdpMLineIndex"]
                await pc.addIceCandidate(cand)
                candidates += 1
            elif msg["type"] == "consumerState" and msg["state"] == "connected":
                sidecar_connected = True

    reader = asyncio.ensure_future(read_lines())
    try:
        await asyncio.wait_for(connected.wait(), 20)
        for _ in range(100):
            if sidecar_connected:
                break
            if reader.done():
                reader.result()
            await asyncio.sleep(0.1)
        assert sidecar_connected, "sidecar never reported connected"
        assert candidates > 0
        print("aiortc viewer: ok")
    finally:
        reader.cancel()
        await pc.close()
        sfu.stdin.close()
        try:
            await asyncio.wait_for(sfu.wait(), 3)
        except asyncio.TimeoutError:
            sfu.kill()


try:
    asyncio.run(asyncio.wait_for(main(sys.argv[1]), 45))
except Exception as e:  # noqa: BLE001 - any failure fails the test
    print(f"aiortc viewer: FAILED: {e!r}", file=sys.stderr)
    sys.exit(1)
