// A real broadcast through a sidecar binary, side by side with a second one (the reference SFU)
// in one run: a headless Chromium publisher of hard-to-compress content (1280×720 random
// rectangles at 30 fps, contentHint "motion", 4 Mbit/s cap) and two Chromium viewers.
// Prints per binary: the publisher's send-side estimate once a second over the first 10 s, its
// congestion controller's probe results from Chromium's own log, what it encodes, the viewers'
// frame rates and freezes, glass to glass p50/p95 (frame drawn → frame presented in a viewer),
// and the first presented frame of late joiners after their startConsumer (lines and candidates
// relayed every 5 ms each way, one joiner at a time).
// With --plain the publisher draws plain content instead (40 small rectangles a frame, no content
// hint, 2.5 Mbit/s cap), whose key frames are small.
// Usage: node bench/sfu_broadcast.mjs path/to/tellvane-sfu [path/to/reference-sfu] [--joiners N] [--plain]
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

import { binaries, childPart, option, percentile as pct, runChild } from "./runner.mjs";

const self = fileURLToPath(import.meta.url);
const argv = process.argv.slice(2);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---- one binary, in a process of its own (Chromium's log goes to a file of its own) ----
async function one(bin, joiners, plain) {
  const { launchBrowser, newPage, Sidecar } = await import("../e2e/sfu/lib.mjs");
  const pages = await import("../e2e/sfu/pages.mjs");
  const { negotiate } = await import("../e2e/sfu/harness.mjs");
  const sfu = new Sidecar(bin);
  const browser = await launchBrowser([
    "--enable-logging=stderr",
    "--vmodule=*probe*=3,*goog_cc*=1,*trendline*=3",
  ]);
  const out = { estimate: [], viewers: {}, joiners: [] };
  try {
    const pub = await newPage(browser);
    const offer = await pages.startHardPublisher(pub, plain ? { light: true, maxBitrate: 2500000 } : {});
    await negotiate(sfu, pub, { kind: "producer", offer });
    const connected = sfu.times[sfu.lines.findIndex((m) => m.type === "producerState" && m.state === "connected")];
    // Two viewers join while the publisher's controller probes, as in a room that was waiting.
    const viewers = new Map();
    const joining = Promise.all(
      ["v1", "v2"].map(async (id) => {
        const page = await newPage(browser);
        await negotiate(sfu, page, { kind: "consumer", id, offer: await pages.startPresentingViewer(page) });
        viewers.set(id, page);
      }),
    );
    for (let s = 1; s <= 10; s++) {
      await sleep(connected + s * 1000 - Date.now());
      out.estimate.push(Math.round((await pages.publisherStats(pub)).bitrate / 1000));
    }
    await joining;
    // Eight seconds of steady broadcast.
    const drawFrom = (await pages.drawnFrames(pub)).length;
    const p0 = await pages.publisherStats(pub);
    const v0 = {};
    const presentedFrom = {};
    for (const [id, page] of viewers) {
      v0[id] = await pages.viewerStats(page);
      presentedFrom[id] = await page.evaluate(() => window.presented.length);
    }
    const t0 = Date.now();
    await sleep(8000);
    const secs = (Date.now() - t0) / 1000;
    const p1 = await pages.publisherStats(pub);
    out.encoded = {
      fps: (p1.framesEncoded - p0.framesEncoded) / secs,
      size: p1.size,
      limit: p1.limit,
      target: Math.round((p1.target ?? 0) / 1000),
    };
    const drawn = await pages.drawnFrames(pub);
    let g2g = [];
    for (const [id, page] of viewers) {
      const v1 = await pages.viewerStats(page);
      const presented = await page.evaluate((f) => window.presented.slice(f), presentedFrom[id]);
      const d = pages.glassToGlass(drawn.slice(Math.max(0, drawFrom - 300)), presented);
      g2g = g2g.concat(d);
      out.viewers[id] = { fps: (v1.frames - v0[id].frames) / secs, freezes: v1.freezes - v0[id].freezes };
    }
    out.g2g = { p50: pct(g2g, 0.5), p95: pct(g2g, 0.95), n: g2g.length };
    // Late joiners, one after another.
    for (let j = 0; j < joiners; j++) {
      const page = await newPage(browser);
      const offer = await pages.startPresentingViewer(page);
      const asked = Date.now();
      const id = `late${j}`;
      const from = sfu.lines.length;
      await negotiate(sfu, page, { kind: "consumer", id, offer, pollMs: 5 });
      const up = sfu.lines.findIndex((m, k) => k >= from && m.type === "consumerState" && m.id === id && m.state === "connected");
      const until = Date.now() + 5000;
      let first = null;
      while (first === null && Date.now() < until) {
        first = await page.evaluate(() => window.firstPresented);
        if (first === null) await sleep(10);
      }
      out.joiners.push(first === null ? null : Math.round(first - asked));
      out.connected = [...(out.connected ?? []), up < 0 ? null : sfu.times[up] - asked];
      sfu.send({ type: "stopConsumer", id });
      await page.context().close();
      await sleep(300);
    }
  } finally {
    await browser.close();
    sfu.close();
  }
  return out;
}

// Chromium's probe verdicts from its log, in order.
function probes(log) {
  const lines = log.split("\n");
  const res = [];
  for (const l of lines) {
    let m;
    if ((m = /Probing successful \[cluster id: (\d+)\].*?\[receive: \d+ bytes \/ \d+ ms = ([\d.]+) (k?)bps/.exec(l)))
      res.push({ ok: true, cluster: Number(m[1]), kbps: m[3] ? Number(m[2]) : Number(m[2]) / 1000 });
    else if (/Probing unsuccessful/.test(l))
      res.push({ fail: /receive interval: 0 us/.test(l) ? "0 µs receive interval" : /ratio too high/.test(l) ? "ratio too high" : "invalid" });
    else if (/kWaitingForProbingResult: timeout/.test(l)) res.push({ fail: "timeout" });
  }
  return res;
}

// "n successful (clusters …, best … kbit/s), failures: …"
function summary(list) {
  const ok = list.filter((p) => p.ok);
  const fails = {};
  for (const p of list) if (p.fail) fails[p.fail] = (fails[p.fail] ?? 0) + 1;
  const clusters = [...new Set(ok.map((p) => p.cluster))];
  const best = Math.max(0, ...ok.map((p) => p.kbps));
  const f = Object.entries(fails).map(([k, v]) => `${v}× ${k}`);
  return `${ok.length} successful${ok.length ? ` (${clusters.length} clusters, best ${best.toFixed(0)} kbit/s)` : ""}, failed: ${f.join(", ") || "none"}`;
}

await childPart(argv, (bin, joiners, content) => one(bin, Number(joiners), content === "plain"));

const bins = binaries(argv, ["--joiners"]);
if (!bins.length) {
  console.error("usage: node bench/sfu_broadcast.mjs path/to/tellvane-sfu [path/to/reference-sfu] [--joiners N]");
  process.exit(2);
}
const joiners = Number(option(argv, "--joiners", "5"));
const plain = argv.includes("--plain");
const dir = mkdtempSync(join(tmpdir(), "sfu-broadcast-"));
try {
  for (const [n, bin] of bins.entries()) {
    const logFile = join(dir, `chromium-${n}.log`);
    const r = await runChild(self, ["--one", bin, String(joiners), plain ? "plain" : "hard"], {
      ...process.env,
      DEBUG: "pw:browser",
      DEBUG_FILE: logFile,
    });
    if (!r) {
      console.error(`${bin}: run failed`);
      process.exitCode = 1;
      continue;
    }
    const log = readFileSync(logFile, "utf8");
    const fmt = (x) => (Number.isFinite(x) ? x.toFixed(0) : "-");
    console.log(`== ${bin}`);
    console.log(`  estimate kbit/s, once a second: ${r.estimate.join(" ")}`);
    console.log(`  probes: ${summary(probes(log))}`);
    console.log(
      `  publisher encodes ${r.encoded.size} at ${r.encoded.fps.toFixed(1)} fps, target ${r.encoded.target} kbit/s, limited by ${r.encoded.limit}`,
    );
    for (const [id, v] of Object.entries(r.viewers)) console.log(`  ${id}: ${v.fps.toFixed(1)} fps decoded, ${v.freezes} freezes`);
    console.log(`  glass to glass p50 ${fmt(r.g2g.p50)} ms, p95 ${fmt(r.g2g.p95)} ms (${r.g2g.n} frames)`);
    const j = r.joiners.filter((x) => x !== null);
    console.log(
      `  late joiners' first frame after startConsumer: ${r.joiners.map((x) => (x === null ? "none" : x)).join(" ")} ms (median ${fmt(pct(j, 0.5))}); connected after ${(r.connected ?? []).join(" ")} ms`,
    );
  }
} finally {
  if (!process.env.TV_KEEP_LOGS) rmSync(dir, { recursive: true, force: true });
  else console.log(`logs in ${dir}`);
}
