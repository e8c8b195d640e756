// Loss on the publisher's leg: a relay on 127.0.0.1 drops one in 40 of the page's video packets
// on the way to the real binary. The sidecar asks for them with NACKs (one NACK may name several),
// the page retransmits each on RTX, and the sidecar forwards it as the original: the viewers count
// no lost packet, show no freeze and get no extra key frame.
import { launchBrowser, newPage, Sidecar, runTest, check } from "./lib.mjs";
import { capPublisher, publisherStats, realFreeze, startCanvasPublisher, startViewer, viewerStats } from "./pages.mjs";
import { negotiate } from "./harness.mjs";
import { LossyRelay } from "./relay.mjs";

const bin = process.argv[2];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The H.264 payload type the page sends (the answer's first video codec).
function videoPt(answerSdp) {
  const video = answerSdp.split("m=video")[1];
  return Number(/^ \d+ \S+ (\d+)/.exec(video)[1]);
}

await runTest(
  "loss",
  async () => {
    const sfu = new Sidecar(bin);
    const browser = await launchBrowser();
    let pt = -1;
    let losing = false;
    const relay = await new LossyRelay((h) => losing && h.pt === pt && h.seq % 40 === 0).start();
    try {
      const pub = await newPage(browser);
      const r = await negotiate(sfu, pub, {
        kind: "producer",
        offer: await startCanvasPublisher(pub),
        mdns: true,
        mapCandidate: (c) => relay.mapCandidate(c),
      });
      pt = videoPt(r.answer.sdp);
      // Full resolution throughout, so no key frame comes from a change of size.
      await capPublisher(pub, 2500000);
      check(relay.forwarded > 0, "the page's packets do not pass the relay");
      const viewers = new Map();
      for (const id of ["v1", "v2"]) {
        const page = await newPage(browser);
        await negotiate(sfu, page, { kind: "consumer", id, offer: await startViewer(page) });
        viewers.set(id, page);
      }
      // The viewers' first key frame and the encoder at its rate, then six seconds of loss.
      await sleep(3000);
      const p0 = await publisherStats(pub);
      const s0 = new Map();
      for (const [id, page] of viewers) s0.set(id, await viewerStats(page));
      losing = true;
      await sleep(6000);
      losing = false;
      await sleep(500);
      const p1 = await publisherStats(pub);
      console.log(
        `relay dropped ${relay.dropped.length} video packets; the page got ${p1.nacks - p0.nacks} NACKs and sent ${p1.retransmitted - p0.retransmitted} retransmissions; key frames ${p1.keyFrames - p0.keyFrames}, PLIs ${p1.plis - p0.plis}`,
      );
      check(relay.dropped.length >= 20, `only ${relay.dropped.length} packets dropped`);
      check(p1.nacks > p0.nacks, "the page received no NACK");
      // Every dropped packet comes back at least once (a repeated request may bring it twice).
      check(p1.retransmitted - p0.retransmitted >= relay.dropped.length, "the page retransmitted less than was lost");
      check(p1.plis === p0.plis && p1.keyFrames === p0.keyFrames, "a key frame was asked for or sent during the loss");
      for (const [id, page] of viewers) {
        const s1 = await viewerStats(page);
        const a = s0.get(id);
        console.log(
          `${id}: ${s1.frames - a.frames} frames, lost ${s1.lost - a.lost} of ${s1.packets - a.packets} packets, freezes ${s1.freezes - a.freezes} (${s1.frozenMs - a.frozenMs} ms), key frames ${s1.keyFrames - a.keyFrames}, PLIs ${s1.plis - a.plis}`,
        );
        check(s1.lost - a.lost <= 0, `${id} lost ${s1.lost - a.lost} packets`);
        const froze = realFreeze(a, s1);
        check(!froze, `${id} froze: ${froze}`);
        check(s1.keyFrames === a.keyFrames && s1.plis === a.plis, `${id} needed a key frame`);
        check(s1.frames - a.frames >= 60, `${id} decoded ${s1.frames - a.frames} frames`);
      }
    } finally {
      relay.close();
      await browser.close();
      sfu.close();
    }
  },
  60000,
);
