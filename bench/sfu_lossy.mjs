// Viewers on emulated real networks, side by side with a second binary (the reference SFU), in
// pairs of runs: the sidecar and a Chromium publisher of busy content (1280×720, 4 Mbit/s) in a
// server namespace, three Chromium viewers in namespaces of their own behind links of bench/
// netlab.mjs: clean; 40 ± 5 ms one way with 1 % loss each way; 60 ± 10 ms with 3 % loss each way
// and a 5 Mbit/s cap. Per binary and link over all runs: viewers dropped (the sidecar reported
// "failed" or "closed" while the viewer still watched), freezes and frozen time, packets lost
// after retransmission, retransmission requests, key frame requests, glass to glass p50/p95
// (frame drawn → frame presented), and the sidecar's processor use. Root only (namespaces).
// Usage: node bench/sfu_lossy.mjs path/to/tellvane-sfu [path/to/reference-sfu] [--runs N] [--seconds S]
import { readFileSync } from "node:fs";
import { makeLab, chromiumIn, pingFrom } from "./netlab.mjs";
import { binaries, option, percentile as pct } from "./runner.mjs";

const argv = process.argv.slice(2);
const bins = binaries(argv, ["--runs", "--seconds"]);
const runs = Number(option(argv, "--runs", "3"));
const seconds = Number(option(argv, "--seconds", "30"));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const LINKS = [
  { name: "clean" },
  { name: "40ms 1%", delay: 40, jitter: 5, loss: 1 },
  { name: "60ms 3% 5Mbit/s", delay: 60, jitter: 10, loss: 3, bandwidth: 625000 },
];

const { launchBrowser, newPage, Sidecar } = await import("../e2e/sfu/lib.mjs");
const pages = await import("../e2e/sfu/pages.mjs");
const { negotiate } = await import("../e2e/sfu/harness.mjs");

// `ip netns exec` starts the sidecar as its child.
const sidecarPid = (pid) => Number(readFileSync(`/proc/${pid}/task/${pid}/children`, "utf8").trim().split(" ")[0]) || pid;
const cpuTicks = (pid) => {
  const f = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  return Number(f[11]) + Number(f[12]); // utime + stime, in clock ticks (100 a second)
};

async function oneRun(bin) {
  const lab = await makeLab(LINKS);
  const browsers = [];
  const sfu = new Sidecar("ip", { args: ["netns", "exec", lab.srv, bin] });
  const result = { rtt: LINKS.map((_, i) => pingFrom(lab, i)), viewers: [] };
  try {
    const pubBrowser = await launchBrowser([], chromiumIn(lab, lab.srv));
    browsers.push(pubBrowser);
    const pub = await newPage(pubBrowser);
    await negotiate(sfu, pub, { kind: "producer", offer: await pages.startHardPublisher(pub) });
    const viewers = [];
    for (const [i, link] of LINKS.entries()) {
      const b = await launchBrowser([], chromiumIn(lab, lab.viewers[i]));
      browsers.push(b);
      const page = await newPage(b);
      const id = `v${i}`;
      await negotiate(sfu, page, { kind: "consumer", id, offer: await pages.startPresentingViewer(page) });
      viewers.push({ id, link: link.name, page });
    }
    await sleep(3000); // the first key frame and the publisher's rate
    const from = sfu.lines.length;
    const drawFrom = (await pages.drawnFrames(pub)).length;
    for (const v of viewers) {
      v.s0 = await pages.viewerStats(v.page);
      v.presentedFrom = await v.page.evaluate(() => window.presented.length);
    }
    const pid = sidecarPid(sfu.proc.pid);
    const cpu0 = cpuTicks(pid);
    const t0 = Date.now();
    await sleep(seconds * 1000);
    const cpu = ((cpuTicks(pid) - cpu0) * 100) / ((Date.now() - t0) / 10); // % of one core (ticks of 10 ms)
    const drawn = await pages.drawnFrames(pub, Math.max(0, drawFrom - 300));
    for (const v of viewers) {
      const s1 = await pages.viewerStats(v.page);
      const presented = await v.page.evaluate((f) => window.presented.slice(f), v.presentedFrom);
      const states = sfu.lines.slice(from).filter((m) => m.type === "consumerState" && m.id === v.id).map((m) => m.state);
      result.viewers.push({
        link: v.link,
        dropped: states.some((s) => s === "failed" || s === "closed"),
        states,
        frames: s1.frames - v.s0.frames,
        freezes: s1.freezes - v.s0.freezes,
        frozenMs: s1.frozenMs - v.s0.frozenMs,
        lost: s1.lost - v.s0.lost,
        packets: s1.packets - v.s0.packets,
        nacks: s1.nacks - v.s0.nacks,
        plis: s1.plis - v.s0.plis,
        g2g: pages.glassToGlass(drawn, presented),
      });
    }
    result.cpu = cpu;
  } finally {
    for (const b of browsers) await b.close().catch(() => {});
    sfu.close();
    await sleep(300);
    lab.close();
  }
  return result;
}

if (!bins.length) {
  console.error("usage: node bench/sfu_lossy.mjs path/to/tellvane-sfu [path/to/reference-sfu] [--runs N] [--seconds S]");
  process.exit(2);
}
const all = new Map(bins.map((b) => [b, []]));
for (let r = 0; r < runs; r++)
  for (const bin of bins) {
    const res = await oneRun(bin);
    all.get(bin).push(res);
    const short = res.viewers.map((v) => `${v.link}: ${v.dropped ? "DROPPED " : ""}${v.freezes} freezes ${v.frozenMs} ms, lost ${v.lost}`);
    console.log(`run ${r + 1} ${bin}: ${short.join(" | ")}; sidecar ${res.cpu.toFixed(1)} % cpu`);
  }
for (const [bin, results] of all) {
  console.log(`== ${bin}: ${results.length} runs of ${seconds} s, sidecar ${(results.reduce((a, r) => a + r.cpu, 0) / results.length).toFixed(1)} % of a core`);
  for (const [i, link] of LINKS.entries()) {
    const vs = results.map((r) => r.viewers[i]);
    const sum = (k) => vs.reduce((a, v) => a + v[k], 0);
    const g2g = vs.flatMap((v) => v.g2g);
    console.log(
      `  ${link.name.padEnd(16)} rtt ${pct(results.map((r) => r.rtt[i]), 0.5).toFixed(0)} ms: dropped ${vs.filter((v) => v.dropped).length}/${vs.length}, ` +
        `freezes ${sum("freezes")} (${(sum("frozenMs") / 1000).toFixed(1)} s frozen), lost after retransmission ${((100 * sum("lost")) / Math.max(1, sum("packets") + sum("lost"))).toFixed(2)} %, ` +
        `NACKs ${sum("nacks")}, PLIs ${sum("plis")}, glass to glass p50 ${pct(g2g, 0.5)?.toFixed?.(0)} ms p95 ${pct(g2g, 0.95)?.toFixed?.(0)} ms`,
    );
  }
}
