// The broadcast's app-audio client in real Chromium against the host's real audio server with
// tone sources (tv_audio_tone_server): the track, the control texts as the server read them,
// reconnection, the final close codes and the failures that leave the capture's own sound.
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { createServer } from "node:net";
import { after, afterEach, before, beforeEach, describe, it } from "node:test";
import { findAudioServer, startAudioServer } from "./audioServer.mjs";
import { buildHarness } from "./appSupport.mjs";
import { hostPage, launch, pollUntil, serve } from "./support.mjs";

const BINARY = findAudioServer();
let audio;
let outDir;
let server;
let browser;

before(async () => {
  if (!BINARY) return;
  audio = await startAudioServer(BINARY);
  outDir = await buildHarness({ harness: "audio-harness", backendUrl: "http://127.0.0.1:9", prefix: "tv-audio-" });
  server = await serve(outDir);
  browser = await launch(["--autoplay-policy=no-user-gesture-required"]);
});

after(async () => {
  await browser?.close();
  await server?.close();
  await audio?.close();
  if (outDir) rmSync(outDir, { recursive: true, force: true });
});

// Pages a test opened: closed after it even when it failed, so its connections end and the next
// test starts clean.
const opened = [];
afterEach(async () => {
  await Promise.all(opened.splice(0).map((c) => c.close().catch(() => {})));
});

beforeEach(async () => {
  if (!audio) return;
  // The previous test's connections have ended on the server's side.
  await pollUntil(() => audio.live("app") === 0, 5_000);
  await audio.setApp({});
  audio.clear();
});

/** A page whose host answers get_audio_ws_info with `info` (the tone server's by default). */
async function openPage(info = audio.info) {
  const handle = await hostPage(browser, {}, { responses: { get_audio_ws_info: info } });
  opened.push(handle.context);
  handle.console = [];
  handle.page.on("console", (m) => handle.console.push(m.text()));
  await handle.page.goto(`${server.url}/`);
  await handle.page.waitForFunction(() => !!window.__audio);
  return handle;
}

const ensure = (page, app) =>
  page.evaluate(async (a) => {
    const track = await window.__audio.relay.ensureAudio(a);
    if (track) window.__track = track;
    return track ? { kind: track.kind, state: track.readyState } : null;
  }, app);

const logs = (page) =>
  page.evaluate(() => window.__tvCalls.filter((c) => c.cmd === "frontend_log").map((c) => `${c.args.level} ${c.args.message}`));

/** Plays the generated track into an analyser; window.__peak() gives the loudest frequency. */
const watchTrack = (page) =>
  page.evaluate(() => {
    const track = window.__track;
    const ctx = new AudioContext({ sampleRate: 48000 });
    const analyser = ctx.createAnalyser();
    analyser.fftSize = 8192;
    const silent = ctx.createGain();
    silent.gain.value = 0;
    ctx.createMediaStreamSource(new MediaStream([track])).connect(analyser);
    analyser.connect(silent).connect(ctx.destination);
    window.__peak = () => {
      const bins = new Float32Array(analyser.frequencyBinCount);
      analyser.getFloatFrequencyData(bins);
      let best = 0;
      for (let i = 1; i < bins.length; i++) if (bins[i] > bins[best]) best = i;
      return { hz: (best * ctx.sampleRate) / analyser.fftSize, db: bins[best] };
    };
  });

/** What the client wrote into the track: timestamp, frames, rate and channels of each AudioData. */
const chunks = (page) => page.evaluate(() => window.__audio.written);

describe("app audio against the host's audio server", { skip: BINARY ? false : "tv_audio_tone_server is not built" }, () => {
  it("gives a track with the server's 440 Hz tone, opened once for concurrent callers, with the app in the query", async () => {
    const { page, context, errors } = await openPage();
    const [a, b] = await page.evaluate(async () => {
      const relay = window.__audio.relay;
      const [x, y] = await Promise.all([relay.ensureAudio("Discord.exe"), relay.ensureAudio("Discord.exe")]);
      window.__track = x;
      return [x?.kind, x === y];
    });
    assert.equal(a, "audio");
    assert.equal(b, true);
    assert.deepEqual(
      audio.seen("connection").map((e) => e.app),
      ["Discord.exe"],
    );
    await watchTrack(page);
    // The loudest frequency settles on the tone once the analyser's window holds only the tone.
    let last = null;
    const peak = await pollUntil(async () => {
      last = await page.evaluate(() => window.__peak());
      return last.db > -60 && Math.abs(last.hz - 440) < 12 ? last : null;
    }, 5_000).catch(() => last);
    assert.ok(peak && peak.db > -60 && Math.abs(peak.hz - 440) < 12, `peak at ${peak?.hz} Hz, ${peak?.db} dB`);
    // 10 ms chunks of 48 kHz stereo, timed by the host's frame index.
    const seen = await pollUntil(async () => ((await chunks(page)).length >= 20 ? chunks(page) : null), 5_000);
    assert.ok(seen.every((c) => c.frames === 480 && c.rate === 48000 && c.channels === 2));
    for (let i = 1; i < seen.length; i++) assert.equal(seen[i].ts - seen[i - 1].ts, 10_000);
    // The tone source reports a capture that leaves the web view's own sound out.
    assert.deepEqual(await page.evaluate(() => window.__audio.excludesOwn), [true]);
    // An application with URL characters reaches the server intact, both as target and in the query.
    await page.evaluate(() => window.__audio.relay.retargetAudio("Meu App & Co?.exe"));
    await pollUntil(() => audio.seen("control", (e) => e.type === "target").length === 1, 3_000);
    assert.equal(audio.seen("control", (e) => e.type === "target")[0].app, "Meu App & Co?.exe");
    assert.ok((await logs(page)).includes("info Exclusão de áudio trocada para Meu App & Co?.exe"));
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("tells the host a window once per change, as a number it reads, and the screen", async () => {
    const { page, context } = await openPage();
    assert.ok(await ensure(page, ""));
    await page.evaluate(() => {
      window.__audio.relay.audioWindow("4242");
      window.__audio.relay.audioWindow("4242");
    });
    await pollUntil(() => audio.seen("control", (e) => e.type === "window").length === 1, 3_000);
    await page.evaluate(() => window.__audio.relay.audioWindow(null));
    await pollUntil(() => audio.seen("control", (e) => e.type === "screen").length === 1, 3_000);
    await new Promise((r) => setTimeout(r, 300));
    assert.deepEqual(
      audio.seen("control").map((e) => (e.type === "window" ? `window ${e.hwnd}` : e.type)),
      ["window 4242", "screen"],
    );
    await page.evaluate(() => window.__audio.relay.closeAudio());
    await pollUntil(() => audio.live("app") === 0, 3_000);
    await context.close();
  });

  it("comes back within 2 s of a drop, sends the window again, and its timestamps never go back", async (t) => {
    const { page, context } = await openPage();
    assert.ok(await ensure(page, "Discord.exe"));
    await watchTrack(page);
    await page.evaluate(() => window.__audio.relay.audioWindow("4242"));
    await pollUntil(() => audio.seen("control", (e) => e.type === "window").length === 1, 3_000);
    await pollUntil(async () => (await chunks(page)).length >= 30, 5_000);
    audio.clear();
    const droppedAt = Date.now();
    assert.equal(await audio.drop("app"), true);
    const back = await pollUntil(() => audio.seen("connection")[0], 4_000);
    assert.ok(back.at - droppedAt < 2_000, `back after ${back.at - droppedAt} ms`);
    t.diagnostic(`a new connection ${back.at - droppedAt} ms after the drop`);
    assert.equal(back.app, "Discord.exe");
    await pollUntil(() => audio.seen("control", (e) => e.type === "window" && e.hwnd === 4242).length === 1, 3_000);
    const before = (await chunks(page)).length;
    await pollUntil(async () => (await chunks(page)).length >= before + 30, 5_000);
    const all = await chunks(page);
    for (let i = 1; i < all.length; i++) assert.ok(all[i].ts > all[i - 1].ts, `timestamp ${all[i].ts} after ${all[i - 1].ts}`);
    assert.ok((await logs(page)).includes("warn WebSocket de áudio caiu, reconectando"));
    await page.evaluate(() => window.__audio.relay.closeAudio());
    await context.close();
  });

  // The server's two final close codes: no reconnection, the client stays until closed.
  for (const { name, act, text } of [
    { name: "4001 (the capture gave up)", act: () => audio.giveUp(), text: "Captura de áudio desistiu depois de várias falhas" },
    { name: "4000 (a second client took over)", act: () => audio.takeOver("app"), text: "Captura de áudio assumida por outra conexão" },
  ]) {
    it(`ends for good on ${name}`, async () => {
      const { page, context } = await openPage();
      assert.ok(await ensure(page, "Discord.exe"));
      await page.evaluate(() => window.__audio.relay.audioWindow("7"));
      await pollUntil(() => audio.seen("control").length === 1, 3_000);
      await act();
      await pollUntil(async () => (await logs(page)).some((l) => l.startsWith("warn") && l.includes(text)), 3_000);
      await new Promise((r) => setTimeout(r, 2_500));
      assert.equal(audio.seen("connection").length, 1, "no reconnection");
      assert.equal(await page.evaluate(() => window.__audio.relay.hasAudio()), true);
      // Nothing is sent any more.
      await page.evaluate(() => window.__audio.relay.audioWindow(null));
      await new Promise((r) => setTimeout(r, 300));
      assert.equal(audio.seen("control").length, 1);
      await page.evaluate(() => window.__audio.relay.closeAudio());
      assert.equal(await page.evaluate(() => window.__audio.relay.hasAudio()), false);
      await context.close();
    });
  }

  it("gives null, and so the capture's own sound, when the audio server cannot serve", async (t) => {
    const closedPort = await new Promise((resolve) => {
      const s = createServer();
      s.listen(0, "127.0.0.1", () => {
        const { port } = s.address();
        s.close(() => resolve(port));
      });
    });
    const cases = [
      { name: "the stub host's null answer", info: null, reason: "servidor de áudio sem porta e token" },
      { name: "a port given as text", info: { port: String(audio.info.port), token: audio.info.token }, reason: "sem porta e token" },
      { name: "a wrong token", info: { port: audio.info.port, token: "0".repeat(64) }, reason: "recusou a conexão", refused: true },
      { name: "no server on the port", info: { port: closedPort, token: audio.info.token }, reason: "recusou a conexão" },
      { name: "no frame in 3 s", info: audio.info, knobs: { first_frame_delay_ms: 6_000 }, reason: "timeout", slow: true },
      {
        name: "an error status before the first frame",
        info: audio.info,
        knobs: { status_error: "não deu para capturar" },
        reason: "não deu",
      },
    ];
    for (const c of cases) {
      await audio.setApp(c.knobs ?? {});
      audio.clear();
      const { page, context, console: consoleLines } = await openPage(c.info);
      const started = Date.now();
      assert.equal(await ensure(page, "Discord.exe"), null, c.name);
      const took = Date.now() - started;
      if (c.slow) assert.ok(took >= 2_900 && took < 4_500, `${c.name}: ${took} ms`);
      else assert.ok(took < 2_500, `${c.name}: ${took} ms`);
      const warned = (await logs(page)).filter((l) =>
        l.startsWith("warn Exclusão de áudio indisponível, usando o áudio normal do compartilhamento"),
      );
      assert.equal(warned.length, 1, c.name);
      assert.ok(warned[0].includes(c.reason), `${c.name}: ${warned[0]}`);
      assert.equal(await page.evaluate(() => window.__audio.relay.hasAudio()), false);
      if (c.refused) await pollUntil(() => audio.seen("refused").length === 1, 2_000);
      if (c.knobs) {
        // The socket of the attempt is closed, nothing reconnects.
        await pollUntil(() => audio.seen("closed").length === 1, 3_000);
        await new Promise((r) => setTimeout(r, 1_300));
        assert.equal(audio.seen("connection").length, 1, c.name);
      }
      if (c.knobs?.status_error) {
        // The host's status goes to the console, not back into the host's log.
        assert.ok(consoleLines.some((l) => l.includes("Áudio:") && l.includes("não deu para capturar")));
        assert.ok(!(await logs(page)).some((l) => l.includes("Áudio:")));
      }
      t.diagnostic(`${c.name}: null after ${took} ms`);
      await context.close();
    }
  });
});
