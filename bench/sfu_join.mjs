// A late joiner's first frame, step by step, side by side with a second binary (the reference
// SFU) in one run: a headless Chromium publisher of busy content (1280×720 random rectangles at
// 30 fps, contentHint "motion", 4 Mbit/s) and one warm viewer; then N joiners one after another.
// For each joiner, in ms after its startConsumer line: the answer line, the page's ICE and DTLS
// transports connected, the sidecar's "connected", the picture-loss request on its way to the
// publisher, the first and last packet at the sidecar of the frame the joiner shows first (seen by
// a relay on the publisher's leg, found by its RTP timestamp), the joiner's first presented frame. Lines and candidates are
// relayed every 5 ms each way. Prints the medians. Run it under e2e/sfu/netns.sh with
// TV_NETNS_ADDR set (the reference's viewers gather on no loopback address).
// Usage: node bench/sfu_join.mjs path/to/tellvane-sfu [path/to/reference-sfu] [--joiners N] [--plain]
import { fileURLToPath } from "node:url";
import { binaries, childPart, option, percentile, runChild } from "./runner.mjs";
import { LossyRelay, rtpHeader } from "../e2e/sfu/relay.mjs";

const self = fileURLToPath(import.meta.url);
const argv = process.argv.slice(2);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (v) => percentile(v.filter((x) => Number.isFinite(x)), 0.5);
const STEPS = ["answer", "ice", "dtls", "sidecarConnected", "pli", "frameStart", "frameEnd", "firstFrame"];

// In the joiner's page: when its transports connect and its first frame is presented.
async function watchJoin(page) {
  await page.evaluate(() => {
    const now = () => performance.timeOrigin + performance.now();
    window.join = {};
    const pc = window.pc;
    pc.addEventListener("iceconnectionstatechange", () => {
      if (pc.iceConnectionState === "connected" && !window.join.ice) window.join.ice = now();
    });
    const dtls = pc.getTransceivers()[0].receiver.transport;
    dtls.addEventListener("statechange", () => {
      if (dtls.state === "connected" && !window.join.dtls) window.join.dtls = now();
    });
  });
}

// The publisher's leg through a relay that watches it: when the sidecar sends a picture-loss
// request (an SRTCP packet's header is in the clear: payload type 206, format 1), and each video
// frame's packets (by RTP timestamp) as they reach the sidecar.
class PublisherLeg {
  constructor() {
    this.plis = [];
    this.frames = new Map(); // RTP timestamp -> {first, last, packets}
    this.videoPt = -1;
  }
  observe(way, b, at) {
    if (way === "toPage") {
      if (b.length >= 8 && b[0] >> 6 === 2 && b[1] === 206 && (b[0] & 0x1f) === 1) this.plis.push(at);
      return;
    }
    if (rtpHeader(b)?.pt !== this.videoPt) return;
    const ts = b.readUInt32BE(4);
    const f = this.frames.get(ts);
    if (f) {
      f.last = at;
      f.packets++;
    } else this.frames.set(ts, { first: at, last: at, packets: 1 });
    if (this.frames.size > 600) this.frames.delete(this.frames.keys().next().value);
  }
  // The first picture-loss request from `from` on, and the frame of RTP timestamp `ts` (the
  // joiner's first: the sidecar keeps a new viewer's timestamps as the publisher's).
  stepsAfter(from, ts) {
    const pli = this.plis.find((t) => t >= from) ?? null;
    const f = ts === null ? undefined : this.frames.get(ts);
    return { pli, frameStart: f?.first ?? null, frameEnd: f?.last ?? null };
  }
}

async function one(bin, joiners, plain) {
  const { launchBrowser, newPage, Sidecar } = await import("../e2e/sfu/lib.mjs");
  const pages = await import("../e2e/sfu/pages.mjs");
  const { negotiate } = await import("../e2e/sfu/harness.mjs");
  const sfu = new Sidecar(bin);
  const browser = await launchBrowser();
  const leg = new PublisherLeg();
  const relay = await new LossyRelay(() => false, (way, b, at) => leg.observe(way, b, at)).start();
  const out = [];
  try {
    const pub = await newPage(browser);
    const offer = await pages.startHardPublisher(pub, plain ? { light: true, maxBitrate: 2500000 } : {});
    const r = await negotiate(sfu, pub, { kind: "producer", offer, mdns: true, mapCandidate: (c) => relay.mapCandidate(c) });
    leg.videoPt = Number(/^ \d+ \S+ (\d+)/.exec(r.answer.sdp.split("m=video")[1])[1]);
    const warm = await newPage(browser);
    await negotiate(sfu, warm, { kind: "consumer", id: "warm", offer: await pages.startPresentingViewer(warm) });
    await sleep(6000); // the publisher at its rate, its first key frames long gone
    for (let j = 0; j < joiners; j++) {
      const page = await newPage(browser);
      const offer = await pages.startPresentingViewer(page);
      await watchJoin(page);
      const id = `late${j}`;
      const from = sfu.lines.length;
      const asked = Date.now();
      await negotiate(sfu, page, { kind: "consumer", id, offer, pollMs: 5 });
      const until = Date.now() + 5000;
      let first = null;
      while (first === null && Date.now() < until) {
        first = await page.evaluate(() => window.firstPresented);
        if (first === null) await sleep(5);
      }
      const lineAt = (pred) => {
        const k = sfu.lines.findIndex((m, i) => i >= from && pred(m));
        return k < 0 ? NaN : sfu.times[k];
      };
      const j0 = await page.evaluate(() => window.join);
      const p0 = leg.stepsAfter(asked, await page.evaluate(() => window.firstRtpTimestamp));
      const rel = (t) => (t === null || t === undefined || !Number.isFinite(t) ? NaN : Math.round(t - asked));
      out.push({
        answer: rel(lineAt((m) => m.type === "consumerAnswer" && m.id === id)),
        ice: rel(j0.ice),
        dtls: rel(j0.dtls),
        sidecarConnected: rel(lineAt((m) => m.type === "consumerState" && m.id === id && m.state === "connected")),
        pli: rel(p0.pli),
        frameStart: rel(p0.frameStart),
        frameEnd: rel(p0.frameEnd),
        firstFrame: rel(first),
      });
      sfu.send({ type: "stopConsumer", id });
      await page.context().close();
      await sleep(1500);
    }
  } finally {
    relay.close();
    await browser.close();
    sfu.close();
  }
  return out;
}

await childPart(argv, (bin, joiners, content) => one(bin, Number(joiners), content === "plain"));

const bins = binaries(argv, ["--joiners"]);
if (!bins.length) {
  console.error("usage: node bench/sfu_join.mjs path/to/tellvane-sfu [path/to/reference-sfu] [--joiners N] [--plain]");
  process.exit(2);
}
const joiners = Number(option(argv, "--joiners", "5"));
const plain = argv.includes("--plain");
for (const bin of bins) {
  const runs = await runChild(self, ["--one", bin, String(joiners), plain ? "plain" : "hard"]);
  if (!runs) {
    console.error(`${bin}: run failed`);
    process.exitCode = 1;
    continue;
  }
  console.log(`== ${bin} (${plain ? "plain" : "busy"} content, ${runs.length} joiners)`);
  for (const step of STEPS)
    console.log(`  ${step.padEnd(16)} median ${String(median(runs.map((r) => r[step]))).padStart(4)} ms   (${runs.map((r) => r[step]).join(" ")})`);
}
