// Writes Chromium offers into a fixture folder (run by hand to refresh tellvane-sfu/tests/rtc_fixtures).
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { launchBrowser, newPage } from "./lib.mjs";

const out = process.argv[2];
const browser = await launchBrowser();
const page = await newPage(browser);
const offers = await page.evaluate(async () => {
  const res = {};
  // Publisher: display capture, audio added first.
  const s = await navigator.mediaDevices.getDisplayMedia({ video: true, audio: true });
  let pc = new RTCPeerConnection();
  for (const t of [...s.getAudioTracks(), ...s.getVideoTracks()]) pc.addTrack(t, s);
  res.publisher = (await pc.createOffer()).sdp;
  pc.close();
  // Viewer: receive-only video then audio.
  const viewer = async (kinds) => {
    const p = new RTCPeerConnection();
    for (const k of kinds) p.addTransceiver(k, { direction: "recvonly" });
    const sdp = (await p.createOffer()).sdp;
    p.close();
    return sdp;
  };
  res.viewer = await viewer(["video", "audio"]);
  res.viewer_audio_only = await viewer(["audio"]);
  res.viewer_video_only = await viewer(["video"]);
  return res;
});
for (const [k, v] of Object.entries(offers)) writeFileSync(join(out, `chromium_${k}.sdp`), v);
await browser.close();
