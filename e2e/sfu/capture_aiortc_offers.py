"""Writes aiortc offers into a fixture folder (run by hand with /usr/bin/python3 to refresh them)."""
import asyncio
import os
import sys

from aiortc import RTCPeerConnection


async def offer(kinds, direction):
    pc = RTCPeerConnection()
    for k in kinds:
        pc.addTransceiver(k, direction=direction)
    await pc.setLocalDescription(await pc.createOffer())
    sdp = pc.localDescription.sdp
    await pc.close()
    return sdp


async def main(out):
    for name, kinds, direction in [("viewer", ["video", "audio"], "recvonly"),
                                   ("publisher", ["audio", "video"], "sendrecv")]:
        with open(os.path.join(out, f"aiortc_{name}.sdp"), "w", newline="") as f:
            f.write(await offer(kinds, direction))


asyncio.run(main(sys.argv[1]))
