// The page's broadcast over loopback: Chromium offers, the real sidecar answers through its
// control lines, and both ends reach "connected" with DTLS up. With --mdns the page's
// candidates are host names the sidecar cannot resolve, so only the sidecar's own candidates
// (which must reach the page after the answer) can form the connection.
import { launchBrowser, newPage, Sidecar, runTest, check } from "./lib.mjs";
import { startPublisher } from "./pages.mjs";
import { negotiate, checkCandidates } from "./harness.mjs";

const bin = process.argv[2];
const mdns = process.argv.includes("--mdns");

await runTest(`publisher${mdns ? " (mdns)" : ""}`, async () => {
  const sfu = new Sidecar(bin);
  const browser = await launchBrowser();
  try {
    const page = await newPage(browser);
    const offer = await startPublisher(page);
    const r = await negotiate(sfu, page, { kind: "producer", offer, mdns });
    checkCandidates(r.sidecarCandidates, { loopbackOnly: true });
    check(r.info.dtlsState === "connected", "dtlsState");
    check(r.answer.type === "answer" && !r.answer.sdp.includes("a=candidate"), "answer without candidates");
    check(/a=setup:passive/.test(r.answer.sdp), "a=setup:passive");
    check(r.info.srtpCipher === "SRTP_AEAD_AES_128_GCM", `SRTP profile ${r.info.srtpCipher}`);
    check(
      /a=fmtp:\d+ level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f/.test(r.answer.sdp),
      "H.264 42e01f in the answer",
    );
    check(/stereo=1/.test(r.answer.sdp), "stereo Opus");
    console.log(`srtp cipher ${r.info.srtpCipher}`);
    // Stopping reports "closed".
    sfu.send({ type: "stopProducer" });
    await sfu.waitFor((m) => m.type === "producerState" && m.state === "closed", 5000, "producerState closed");
  } finally {
    await browser.close();
    sfu.close();
  }
});
