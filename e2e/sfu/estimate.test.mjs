// The publisher's own bandwidth estimate through the real binary with hard-to-compress content
// (random rectangles at 30 fps, contentHint "motion", 4 Mbit/s cap) while two viewers join:
// Chromium's probes succeed on our transport-wide feedback, so its estimate passes 2.5 Mbit/s
// within 3 s of connecting, and the viewers decode at least 20 frames a second.
import { launchBrowser, newPage, Sidecar, runTest, check } from "./lib.mjs";
import { publisherStats, startHardPublisher, startPresentingViewer, viewerStats } from "./pages.mjs";
import { negotiate } from "./harness.mjs";

const bin = process.argv[2];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

await runTest(
  "estimate",
  async () => {
    const sfu = new Sidecar(bin);
    const browser = await launchBrowser();
    try {
      const pub = await newPage(browser);
      await negotiate(sfu, pub, { kind: "producer", offer: await startHardPublisher(pub) });
      const connected = sfu.times[sfu.lines.findIndex((m) => m.type === "producerState" && m.state === "connected")];
      const viewers = new Map();
      const joining = Promise.all(
        ["v1", "v2"].map(async (id) => {
          const page = await newPage(browser);
          await negotiate(sfu, page, { kind: "consumer", id, offer: await startPresentingViewer(page) });
          viewers.set(id, page);
        }),
      );
      const series = [];
      let reachedAt = null;
      while (Date.now() - connected < 3000 && reachedAt === null) {
        const bps = (await publisherStats(pub)).bitrate;
        series.push(Math.round(bps / 1000));
        if (bps >= 2.5e6) reachedAt = Date.now() - connected;
        else await sleep(100);
      }
      console.log(`estimate kbit/s every 100 ms: ${series.join(" ")}`);
      check(reachedAt !== null, `the publisher's estimate stayed below 2.5 Mbit/s for 3 s: ${series.join(" ")}`);
      console.log(`2.5 Mbit/s after ${reachedAt} ms`);
      await joining;
      // Let the encoder climb to the estimate, then count the viewers' frames.
      await sleep(2000);
      const p0 = await publisherStats(pub);
      const s0 = new Map();
      for (const [id, page] of viewers) s0.set(id, await viewerStats(page));
      const t0 = Date.now();
      await sleep(4000);
      const secs = (Date.now() - t0) / 1000;
      const p1 = await publisherStats(pub);
      console.log(
        `publisher: ${p1.size} at ${((p1.framesEncoded - p0.framesEncoded) / secs).toFixed(1)} fps, target ${Math.round(p1.target / 1000)} kbit/s, limited by ${p1.limit}`,
      );
      for (const [id, page] of viewers) {
        const s1 = await viewerStats(page);
        const fps = (s1.frames - s0.get(id).frames) / secs;
        console.log(`${id}: ${fps.toFixed(1)} fps, freezes ${s1.freezes - s0.get(id).freezes}`);
        check(fps >= 20, `${id} decodes ${fps.toFixed(1)} frames a second`);
      }
    } finally {
      await browser.close();
      sfu.close();
    }
  },
  60000,
);
