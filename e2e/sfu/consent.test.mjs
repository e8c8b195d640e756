// Viewers on links that lose datagrams, through relays on 127.0.0.1 (run it under netns.sh, so
// the sidecar's viewer instance gathers on loopback alone and nothing leaves it):
//   lossy: a Chromium viewer behind 10 % random loss each way, and a 2 s blackout both ways about
//          every 20 s, stays "connected" at the sidecar for 2 minutes; every state change of the
//          sidecar's viewer and of the page's connection is printed as it happens.
//   gone:  a viewer whose relay stops forwarding is "disconnected" within 6 s and "failed" within
//          31 s, and nothing is sent to it afterwards; a viewer page that closes its connection
//          without a stopConsumer is "closed" at once and gets nothing more either.
// Usage: netns.sh node consent.test.mjs path/to/tellvane-sfu lossy|gone [seconds]
import { launchBrowser, newPage, Sidecar, runTest, check } from "./lib.mjs";
import { capPublisher, startCanvasPublisher, startViewer, viewerStats } from "./pages.mjs";
import { negotiate } from "./harness.mjs";
import { LinkRelay } from "./relay.mjs";

const [bin, mode = "lossy", secondsArg] = process.argv.slice(2);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const t0 = Date.now();
const at = () => `${((Date.now() - t0) / 1000).toFixed(1)} s`;

// A broadcast of busy content at 1 Mbit/s with `n` viewers, each behind a relay of its own.
async function broadcast(sfu, browser, ids) {
  const pub = await newPage(browser);
  await negotiate(sfu, pub, { kind: "producer", offer: await startCanvasPublisher(pub) });
  await capPublisher(pub, 1000000);
  const viewers = new Map();
  for (const id of ids) {
    const relay = await new LinkRelay().start();
    const page = await newPage(browser);
    await negotiate(sfu, page, {
      kind: "consumer",
      id,
      offer: await startViewer(page),
      mdns: true,
      mapCandidate: (c) => relay.mapCandidate(c),
    });
    check(relay.target !== null, `${id}: no candidate of the sidecar went through the relay`);
    viewers.set(id, { page, relay });
  }
  for (const [id, { page }] of viewers) {
    const until = Date.now() + 15000;
    while ((await viewerStats(page)).frames === 0) {
      check(Date.now() < until, `${id} decoded nothing`);
      await sleep(100);
    }
  }
  return { pub, viewers };
}

// Prints each state line of the sidecar's viewer `id`, and each change of the page's connection
// state, until stopped.
function followStates(sfu, id, page) {
  let stop = false;
  let seen = sfu.lines.length;
  let pageState = null;
  const task = (async () => {
    while (!stop) {
      for (; seen < sfu.lines.length; seen++) {
        const m = sfu.lines[seen];
        if (m.type === "consumerState" && m.id === id) console.log(`${at()} sidecar ${id}: ${m.state}`);
      }
      const s = await page.evaluate(() => `${window.pc.connectionState}/${window.pc.iceConnectionState}`).catch(() => "gone");
      if (s !== pageState) console.log(`${at()} page ${id}: ${s}`);
      pageState = s;
      await sleep(250);
    }
  })();
  return () => {
    stop = true;
    return task;
  };
}

const states = (sfu, id, from = 0) => sfu.lines.slice(from).filter((m) => m.type === "consumerState" && m.id === id);

async function lossy(sfu, browser) {
  const seconds = Number(secondsArg ?? 120);
  const { viewers } = await broadcast(sfu, browser, ["lossy"]);
  const { page, relay } = viewers.get("lossy");
  const from = sfu.lines.length;
  const unfollow = followStates(sfu, "lossy", page);
  const s0 = await viewerStats(page);
  relay.lose(0.1, 0.1);
  console.log(`${at()} 10 % loss each way from now, for ${seconds} s`);
  const end = Date.now() + seconds * 1000;
  let nextBurst = Date.now() + 15000 + Math.random() * 10000;
  let bursts = 0;
  while (Date.now() < end) {
    if (Date.now() >= nextBurst) {
      relay.burst(2000);
      bursts++;
      console.log(`${at()} 2 s blackout both ways`);
      nextBurst = Date.now() + 15000 + Math.random() * 10000;
    }
    await sleep(200);
  }
  await unfollow();
  const s1 = await viewerStats(page);
  console.log(
    `${seconds} s at 10 % loss with ${bursts} blackouts: relay dropped ${relay.dropped} datagrams; the viewer decoded ${s1.frames - s0.frames} frames, lost ${s1.lost - s0.lost} of ${s1.packets - s0.packets} packets, ${s1.freezes - s0.freezes} freezes (${s1.frozenMs - s0.frozenMs} ms), ${s1.plis - s0.plis} key frame requests`,
  );
  const changes = states(sfu, "lossy", from);
  check(changes.length === 0, `the sidecar's viewer left "connected": ${JSON.stringify(changes)}\n${sfu.stderr}`);
  check(s1.frames - s0.frames > seconds * 5, "the viewer's picture stopped");
}

async function gone(sfu, browser) {
  const { viewers } = await broadcast(sfu, browser, ["cut", "closer"]);

  // A page that closes its connection: its DTLS close_notify ends the viewer at once.
  const closer = viewers.get("closer");
  let from = sfu.lines.length;
  const closedAt = Date.now();
  await closer.page.evaluate(() => window.pc.close());
  const closed = await sfu.waitFor((m) => m.type === "consumerState" && m.id === "closer", 5000, "closer's state", from);
  const closeMs = sfu.times[sfu.lines.indexOf(closed)] - closedAt;
  console.log(`closed connection: "${closed.state}" after ${closeMs} ms`);
  check(closed.state === "closed", `a closed connection was reported "${closed.state}"`);
  check(closeMs < 1000, `"closed" only after ${closeMs} ms`);
  await sleep(200); // what was already on its way
  const afterClose = closer.relay.fromSfu;
  await sleep(1500);
  check(closer.relay.fromSfu === afterClose, `${closer.relay.fromSfu - afterClose} datagrams sent to a closed viewer`);

  // A link that stops carrying anything.
  const cut = viewers.get("cut");
  from = sfu.lines.length;
  const unfollow = followStates(sfu, "cut", cut.page);
  const cutAt = Date.now();
  cut.relay.block(true);
  console.log(`${at()} the relay stops forwarding`);
  const down = await sfu.waitFor((m) => m.type === "consumerState" && m.id === "cut", 8000, "cut's first state", from);
  const downMs = sfu.times[sfu.lines.indexOf(down)] - cutAt;
  check(down.state === "disconnected" && downMs <= 6000, `"${down.state}" after ${downMs} ms`);
  const failed = await sfu.waitFor((m) => m.type === "consumerState" && m.id === "cut" && m.state === "failed", 33000, "cut failed");
  const failedMs = sfu.times[sfu.lines.indexOf(failed)] - cutAt;
  await unfollow();
  console.log(`cut link: disconnected after ${downMs} ms, failed after ${failedMs} ms`);
  check(failedMs <= 31000, `"failed" only after ${failedMs} ms`);
  check(
    states(sfu, "cut", from).every((m) => m.state === "disconnected" || m.state === "failed"),
    `cut viewer's states: ${JSON.stringify(states(sfu, "cut", from))}`,
  );
  await sleep(200);
  const afterFail = cut.relay.fromSfu;
  await sleep(2000);
  check(cut.relay.fromSfu === afterFail, `${cut.relay.fromSfu - afterFail} datagrams sent to a viewer whose consent expired`);
}

await runTest(
  `consent ${mode}`,
  async () => {
    check(mode === "lossy" || mode === "gone", `unknown mode ${mode}`);
    const sfu = new Sidecar(bin);
    const browser = await launchBrowser();
    try {
      await (mode === "lossy" ? lossy : gone)(sfu, browser);
      check(sfu.invalid.length === 0, `not control lines on standard output: ${sfu.invalid}`);
    } finally {
      await browser.close();
      sfu.close();
    }
  },
  (Number(secondsArg ?? 120) + 90) * 1000,
);
