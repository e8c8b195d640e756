// A real broadcast through the real binary: one canvas publisher page, three Chromium viewers
// and an aiortc viewer. Every viewer decodes H.264 at nearly the publisher's frame rate and gets
// Opus at about 50 packets a second; the publisher's bandwidth estimate ramps up on our
// transport-wide feedback; a late viewer starts within a second or two; stopConsumer closes; a
// new publisher after stopProducer reaches the viewers already there; a closed tab fails.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { launchBrowser, newPage, Sidecar, runTest, check } from "./lib.mjs";
import { capPublisher, publisherStats, realFreeze, startCanvasPublisher, startViewer, viewerStats } from "./pages.mjs";
import { followSidecar, negotiate } from "./harness.mjs";

const bin = process.argv[2];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The aiortc viewer helper, one JSON line each way.
class Aiortc {
  constructor() {
    const script = fileURLToPath(new URL("./aiortc_peer.py", import.meta.url));
    this.proc = spawn("/usr/bin/python3", [script], { stdio: ["pipe", "pipe", "pipe"] });
    this.lines = [];
    this.stderr = "";
    this.proc.stderr.on("data", (d) => {
      this.stderr += d;
    });
    createInterface({ input: this.proc.stdout }).on("line", (l) => this.lines.push(JSON.parse(l)));
  }
  send(o) {
    this.proc.stdin.write(JSON.stringify(o) + "\n");
  }
  async next(pred, ms, what, from = 0) {
    const until = Date.now() + ms;
    for (;;) {
      const m = this.lines.slice(from).find(pred);
      if (m) return m;
      if (Date.now() > until) throw new Error(`aiortc: timeout waiting for ${what}; stderr: ${this.stderr}`);
      await sleep(20);
    }
  }
  async stats() {
    const from = this.lines.length;
    this.send({ type: "stats" });
    return this.next((m) => m.type === "stats", 3000, "stats", from);
  }
  close() {
    try {
      this.send({ type: "close" });
      this.proc.stdin.end();
    } catch {}
    setTimeout(() => this.proc.kill("SIGKILL"), 2000).unref();
  }
}

// Relays the sidecar's answer and candidates for `id` to the aiortc viewer until stopped.
function relayAiortc(sfu, py, id, from) {
  let answered = false;
  return followSidecar(
    sfu,
    from,
    (m) => m.id === id,
    (m) => {
      if (m.type === "consumerAnswer") {
        py.send({ type: "answer", sdp: m.answer.sdp });
        answered = true;
      }
      if (m.type === "consumerCandidate") {
        check(answered, "candidate before the answer");
        py.send({ type: "candidate", candidate: m.candidate });
      }
    },
  );
}

// Each viewer's stats with the time they were read (at, ms): on a busy machine reading four
// viewers takes a while, so rates are taken over each viewer's own interval.
async function allStats(viewers, py) {
  const out = {};
  for (const [id, page] of viewers) out[id] = { ...(await viewerStats(page)), at: Date.now() };
  if (py) {
    const s = await py.stats();
    out.aiortc = {
      codec: s.codec,
      frames: s.frames,
      audio: s.audio,
      freezes: 0,
      frozenMs: 0,
      lost: 0,
      plis: 0,
      packets: s.packets,
      at: Date.now(),
    };
  }
  return out;
}

await runTest(
  "broadcast",
  async () => {
    const sfu = new Sidecar(bin);
    const browser = await launchBrowser();
    const py = new Aiortc();
    const stops = [];
    try {
      const pubPage = await newPage(browser);
      await negotiate(sfu, pubPage, { kind: "producer", offer: await startCanvasPublisher(pubPage) });
      const pubConnected = Date.now();

      // Our transport-wide feedback lets the publisher's estimate ramp up to 3 Mbit/s within 8 s
      // (without it Chromium stays at 0.3-0.65 Mbit/s; the estimate test holds the tight goal).
      let best = 0;
      let reachedAt = null;
      while (Date.now() - pubConnected < 8000 && reachedAt === null) {
        best = Math.max(best, (await publisherStats(pubPage)).bitrate);
        if (best >= 3e6) reachedAt = Date.now() - pubConnected;
        await sleep(200);
      }
      console.log(`publisher estimate ${(best / 1e6).toFixed(2)} Mbit/s${reachedAt !== null ? ` after ${reachedAt} ms` : ""}`);
      check(reachedAt !== null, `publisher estimate stayed at ${best} bit/s`);
      // From here on a broadcaster's usual cap, so four decoders keep up on a busy machine.
      await capPublisher(pubPage, 2500000);

      // Three Chromium viewers and the aiortc one.
      const viewers = new Map();
      await Promise.all(
        ["v1", "v2", "v3"].map(async (id) => {
          const page = await newPage(browser);
          await negotiate(sfu, page, { kind: "consumer", id, offer: await startViewer(page) });
          viewers.set(id, page);
        }),
      );
      const offer = await py.next((m) => m.type === "offer", 10000, "offer");
      const from = sfu.lines.length;
      sfu.send({ type: "startConsumer", id: "py", offer: { type: "offer", sdp: offer.sdp }, iceServers: [] });
      stops.push(relayAiortc(sfu, py, "py", from));
      await sfu.waitFor((m) => m.type === "consumerState" && m.id === "py" && m.state === "connected", 15000, "aiortc connected");

      // Four seconds of broadcast: every viewer keeps up with the encoder.
      const p0 = await publisherStats(pubPage);
      const t0 = Date.now();
      const s0 = await allStats(viewers, py);
      await sleep(4000);
      const p1 = await publisherStats(pubPage);
      const secs = (Date.now() - t0) / 1000;
      const s1 = await allStats(viewers, py);
      const encRate = (p1.framesEncoded - p0.framesEncoded) / secs;
      console.log(
        `publisher encodes ${encRate.toFixed(1)} frames/s, sends ${((p1.audioPackets - p0.audioPackets) / secs).toFixed(1)} audio packets/s`,
      );
      check(encRate > 10, `publisher encodes ${encRate} frames/s`);
      for (const id of Object.keys(s1)) {
        const span = (s1[id].at - s0[id].at) / 1000;
        const fr = (s1[id].frames - s0[id].frames) / span;
        const ar = (s1[id].audio - s0[id].audio) / span;
        console.log(
          `${id}: ${s1[id].codec} ${fr.toFixed(1)} frames/s, ${ar.toFixed(1)} audio/s, freezes ${s1[id].freezes - s0[id].freezes} (${s1[id].frozenMs - s0[id].frozenMs} ms)`,
        );
        check(/^video\/H264$/i.test(s1[id].codec ?? ""), `${id} codec ${s1[id].codec}`);
        check(fr >= 0.75 * encRate, `${id} decodes ${fr} frames/s of ${encRate}`);
        const froze = realFreeze(s0[id], s1[id]);
        check(!froze, `${id} froze: ${froze}`);
        check(ar >= 35 && ar <= 65, `${id} gets ${ar} audio packets/s`);
      }

      // A viewer joining now decodes its first frame within a second or two.
      const late = await newPage(browser);
      await negotiate(sfu, late, { kind: "consumer", id: "late", offer: await startViewer(late) });
      const joined = sfu.times[sfu.lines.findIndex((m) => m.type === "consumerState" && m.id === "late" && m.state === "connected")];
      while ((await viewerStats(late)).frames === 0) {
        check(Date.now() - joined < 4000, "late viewer decoded nothing");
        await sleep(50);
      }
      const firstFrame = Date.now() - joined;
      console.log(`late viewer: first frame ${firstFrame} ms after connected`);
      check(firstFrame <= 2000, `late viewer's first frame after ${firstFrame} ms`);
      sfu.send({ type: "stopConsumer", id: "late" });
      await sfu.waitFor((m) => m.type === "consumerState" && m.id === "late" && m.state === "closed", 5000, "late closed");

      // A new publisher after stopProducer feeds the viewers already there.
      sfu.send({ type: "stopProducer" });
      await sfu.waitFor((m) => m.type === "producerState" && m.state === "closed", 5000, "producer closed");
      await pubPage.evaluate(() => {
        clearInterval(window.drawTimer);
        window.pc.close();
      });
      const pub2 = await newPage(browser);
      const before = sfu.lines.length;
      await negotiate(sfu, pub2, { kind: "producer", offer: await startCanvasPublisher(pub2) });
      await capPublisher(pub2, 2500000);
      check(!sfu.lines.slice(before).some((m) => m.type === "error"), "second startProducer refused");
      const pub2At = Date.now();
      const r0 = await allStats(viewers, py);
      const resumed = new Set();
      while (resumed.size < Object.keys(r0).length) {
        const r = await allStats(viewers, py);
        for (const id of Object.keys(r))
          if (!resumed.has(id) && r[id].frames - r0[id].frames >= 10) {
            resumed.add(id);
            console.log(`${id}: 10 frames of the new publisher within ${Date.now() - pub2At} ms`);
          }
        check(Date.now() - pub2At < 8000, `viewers did not resume: ${[...resumed]} of ${Object.keys(r0)}`);
        await sleep(100);
      }

      // A viewer whose tab is gone is "disconnected" within 5 s of silence ("failed" follows when
      // consent expires at 30 s: consent.test.mjs waits for that beside the other tests).
      const closedAt = Date.now();
      await viewers.get("v3").close();
      await sfu.waitFor((m) => m.type === "consumerState" && m.id === "v3" && m.state === "disconnected", 7000, "v3 disconnected");
      console.log(`closed tab: disconnected after ${Date.now() - closedAt} ms`);
    } finally {
      for (const s of stops) await s().catch(() => {});
      py.close();
      await browser.close();
      sfu.close();
    }
  },
  110000,
);
