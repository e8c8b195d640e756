// A publisher page and a viewer page on one sidecar: the viewer's offer is answered by the
// default instance and connects; its answer carries the fixed tracks of stream "sfu-<id>".
import { launchBrowser, newPage, Sidecar, runTest, check } from "./lib.mjs";
import { inboundStats, startPublisher, startViewer } from "./pages.mjs";
import { negotiate, checkCandidates } from "./harness.mjs";

const bin = process.argv[2];

await runTest("viewer", async () => {
  const sfu = new Sidecar(bin);
  const browser = await launchBrowser();
  try {
    const pubPage = await newPage(browser);
    const pub = await negotiate(sfu, pubPage, { kind: "producer", offer: await startPublisher(pubPage) });
    checkCandidates(pub.sidecarCandidates, { loopbackOnly: true });

    const viewPage = await newPage(browser);
    const id = "viewer-1";
    const r = await negotiate(sfu, viewPage, { kind: "consumer", id, offer: await startViewer(viewPage) });
    checkCandidates(r.sidecarCandidates, { loopbackOnly: false });
    check(r.info.dtlsState === "connected", "viewer dtlsState");
    // We take the DTLS server's side, so we pick the profile: AES-GCM, the cheaper per packet.
    check(r.info.srtpCipher === "SRTP_AEAD_AES_128_GCM", `viewer SRTP profile ${r.info.srtpCipher}`);
    const sdp = r.answer.sdp;
    check(sdp.includes(`a=msid:sfu-${id} video`) && sdp.includes(`a=msid:sfu-${id} audio`), "track ids in the answer");
    check(/m=video 9 UDP\/TLS\/RTP\/SAVPF \d+\r\n/.test(sdp), "one video payload type");
    const kinds = r.info.tracks
      .map((t) => t.kind)
      .sort()
      .join(",");
    check(kinds === "audio,video", `viewer tracks ${JSON.stringify(r.info.tracks)}`);
    check(
      r.info.tracks.every((t) => t.streams[0] === `sfu-${id}`),
      "stream id",
    );

    // The publisher's packets reach the viewer, which decodes video (its picture-loss request
    // reaches the publisher, whose key frame starts the decoder).
    const until = Date.now() + 15000;
    let st;
    for (;;) {
      st = await inboundStats(viewPage);
      if (st.video?.frames > 0 && st.audio?.packets > 0) break;
      check(Date.now() < until, `viewer received ${JSON.stringify(st)}`);
      await new Promise((res) => setTimeout(res, 200));
    }

    // An offer whose video has no H.264 gets no answer but an error naming the failed step.
    const bad = await startViewer(await newPage(browser));
    sfu.send({ type: "startConsumer", id: "no-h264", offer: { type: "offer", sdp: bad.sdp.replaceAll("H264/90000", "H265/90000") } });
    const e = await sfu.waitFor((m) => m.type === "error" && m.id === "no-h264", 5000, "startConsumer error");
    check(e.context === "startConsumer" && e.message.startsWith("set local description: "), JSON.stringify(e));
    check(!sfu.lines.some((m) => m.type === "consumerAnswer" && m.id === "no-h264"), "no answer for a failed offer");

    sfu.send({ type: "stopConsumer", id });
    await sfu.waitFor((m) => m.type === "consumerState" && m.id === id && m.state === "closed", 5000, "consumer closed");
  } finally {
    await browser.close();
    sfu.close();
  }
});
