// The whole client end to end: two real `tellvane_windows` processes of a test build (with the
// front end built against the stand-in backend's address, see tellvane-windows/cmake/95-whole.cmake)
// on one X display with a window manager, a sound server and a keyring each, against the demo
// stand-in. The test drives each window's page as a person would (the real screens, clicks and
// keys) over the loopback DevTools port of the test build, and keeps screenshots of both windows
// at each step in TV_WHOLE_OUT.
//
//   TV_WHOLE_HOST=build/whole/tellvane_windows TV_WHOLE_BACKEND=http://127.x.y.1:port \
//     node e2e/whole/whole.test.mjs        (ctest -R whole_client sets both; TV_WHOLE_BENCH=1 for
//                                           the processor figures of a 1080p30 broadcast)
import assert from "node:assert/strict";
import { mkdirSync, rmSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { startDemoBackend } from "../backend/demo.mjs";
import {
  Rig,
  SOUND_SERVER,
  attachWindow,
  chromiumOrSkip,
  cpuMs,
  descendants,
  firstFrame,
  logLines,
  median,
  missing,
  openDemoRoom,
  p95,
  patternDelays,
  readWatch as readPattern,
  signIn,
  sleep,
  startFrameLog as logFrames,
  waitFor,
} from "./rig.mjs";

const host = process.env.TV_WHOLE_HOST;
const why = missing(host) ?? (process.env.TV_WHOLE_BACKEND ? null : "TV_WHOLE_BACKEND is not set");
const chromium = await chromiumOrSkip(why);

const out = process.env.TV_WHOLE_OUT ?? join(process.cwd(), "whole-out");
rmSync(out, { recursive: true, force: true }); // this run's screenshots only
mkdirSync(out, { recursive: true });
const figures = {};
// Where the moving test pattern sits on the 1920x1080 screen (beside the 1200x800 windows).
const PATTERN = { x: 1250, y: 120, width: 640, height: 360 };
const readWatch = (page, ms) => readPattern(page, ms, PATTERN);
const startFrameLog = (page) => logFrames(page, PATTERN);
// TV_WHOLE_BENCH=1: the processor figures at 1080p30, the broadcast held until the viewer's
// picture reaches it (up to 60 s) and measured over 15 s. Printed, never a pass rule.
const BENCH = process.env.TV_WHOLE_BENCH === "1";
// The sidecar's executable as the processes name it (TV_WHOLE_SIDECAR: another one put beside the
// host under the sidecar's name, such as the reference SFU for its figures).
const SIDECAR = process.env.TV_WHOLE_SIDECAR ?? "/tellvane-sfu";
const BENCH_RAMP_MS = 60_000;
const CPU_WINDOW_MS = BENCH ? 15_000 : 5000;

/**
 * The level (dB on the analyser's scale) of `hz` in the sound of the page's watch, as an analyser
 * on the watched stream's audio hears it over `ms`: the median of its readings, so a stray
 * moment neither makes nor hides a tone.
 */
function watchTone(page, hz, ms = 1000) {
  return page.evaluate(
    ({ hz, ms }) =>
      new Promise((resolve, reject) => {
        const video = [...document.querySelectorAll("video")].find((v) => v.srcObject?.getAudioTracks().length > 0);
        if (!video) return reject(new Error("no watch with sound on the page"));
        const ctx = new AudioContext();
        const source = ctx.createMediaStreamSource(new MediaStream(video.srcObject.getAudioTracks()));
        const analyser = ctx.createAnalyser();
        analyser.fftSize = 8192;
        analyser.smoothingTimeConstant = 0;
        source.connect(analyser);
        const bins = new Float32Array(analyser.frequencyBinCount);
        const bin = Math.round((hz * analyser.fftSize) / ctx.sampleRate);
        const readings = [];
        const timer = setInterval(() => {
          analyser.getFloatFrequencyData(bins);
          readings.push(Math.max(...bins.slice(bin - 2, bin + 3)));
        }, 100);
        ctx.resume().catch(() => {});
        setTimeout(() => {
          clearInterval(timer);
          ctx.close();
          readings.sort((a, b) => a - b);
          resolve(readings.length ? readings[Math.floor(readings.length / 2)] : -Infinity);
        }, ms);
      }),
    { hz, ms },
  );
}

/** Waits up to `timeoutMs` for `hz` to be heard in the page's watch (above -60 dB); its level. */
function toneHeard(what, page, hz, timeoutMs) {
  return waitFor(
    what,
    async () => {
      const db = await watchTone(page, hz);
      return db > -60 ? db : null;
    },
    timeoutMs,
    0,
  );
}

// The window Bruno shares: an application's of its own, with its sound.
const WINDOW_TITLE = "Tone player";

/**
 * A client: the host process and its window's page, reached over the test build's DevTools port.
 * Its screen picker answers with `pick`: the whole screen, or the window of that title.
 */
async function openClient(rig, name, pick = "screen") {
  const picker = pick === "screen" ? "--auto-select-desktop-capture-source=Entire" : `--auto-select-window-capture-source-by-title=${pick}`;
  const client = await rig.startClient(host, name, {
    ...(await rig.startSound(name)),
    LANG: "en_US.UTF-8",
    LANGUAGE: "en",
    // The screen picker answered without a click; media plays without a click first.
    TELLVANE_TEST_BROWSER_ARGS: `${picker} --autoplay-policy=no-user-gesture-required`,
  });
  await attachWindow(chromium, client);
  // The microphone prompt answered as a person would answer it: allowed for the app.
  const session = await client.browser.newBrowserCDPSession();
  await session.send("Browser.setPermission", {
    permission: { name: "microphone" },
    setting: "granted",
    origin: "http://tellvane.localhost",
  });
  return client;
}

let step = 0;
/** Screenshots of both windows' pages, named after the step. */
async function shoot(label, ...clients) {
  step++;
  for (const c of clients) await c.page.screenshot({ path: join(out, `${String(step).padStart(2, "0")}-${label}-${c.name}.png`) });
}

describe("two clients against the stand-in backend", { timeout: 240_000 }, () => {
  const rig = new Rig();
  let demo;
  let ana;
  let bruno;
  let pattern;

  before(async () => {
    await rig.startDisplay();
    const address = new URL(process.env.TV_WHOLE_BACKEND);
    demo = await startDemoBackend({ host: address.hostname, port: Number(address.port) });
    [ana, bruno] = await Promise.all([openClient(rig, "ana"), openClient(rig, "bruno", WINDOW_TITLE)]);
  });

  after(async () => {
    for (const c of [ana, bruno]) await c?.browser?.close().catch(() => {});
    await rig.close(); // the clients first: their sockets would hold the backend's close
    await demo?.close();
    console.log(`figures (${SOUND_SERVER}): ${JSON.stringify(figures)}`);
  });

  it("shows the start page in each window, without a warning above it", async () => {
    for (const c of [ana, bruno]) {
      await c.page.getByRole("button", { name: "Sign in", exact: true }).waitFor();
      const paint = await c.page.evaluate(() => {
        const fcp = performance.getEntriesByName("first-contentful-paint")[0];
        return fcp ? performance.timeOrigin + fcp.startTime : null;
      });
      if (paint) figures[`${c.name}FirstPaintMs`] = Math.round(paint - c.startedAt);
      // Nothing of the browser's own above the page: the inner height is the window's.
      const [outer, inner] = await c.page.evaluate(() => [outerHeight, innerHeight]);
      assert.ok(outer - inner <= 4, `${c.name}: ${outer - inner} px above the page`);
    }
    await shoot("start", ana, bruno);
  });

  it("signs both in with the form", async () => {
    for (const [c, account] of [
      [ana, demo.accounts[0]],
      [bruno, demo.accounts[1]],
    ]) {
      c.signInAt = await signIn(c.page, account);
    }
    for (const c of [ana, bruno]) await c.page.getByRole("heading", { name: "Your communities" }).waitFor({ timeout: 20_000 });
    await shoot("signed-in", ana, bruno);
  });

  it("opens the same room in both, with its history", async () => {
    for (const c of [ana, bruno]) {
      await openDemoRoom(c.page);
      figures[`${c.name}SignInToRoomMs`] = Date.now() - c.signInAt;
    }
    // Each sees the other among the room's people.
    await ana.page.getByText("Bruno Lima").first().waitFor();
    await bruno.page.getByText("Ana Costa").first().waitFor();
    await shoot("room", ana, bruno);
  });

  it("carries a message from one window to the other, confirmed in the sender's", async () => {
    const text = `Oi Bruno, aqui é a Ana (${Date.now().toString(36)})`;
    await ana.page.getByPlaceholder("Message").click();
    await ana.page.keyboard.type(text);
    await ana.page.keyboard.press("Enter");
    await bruno.page.getByText(text).waitFor({ timeout: 10_000 });
    // In the sender's window the message stops being pending once the room confirmed it.
    await waitFor("Ana's message confirmed", async () => {
      const pending = await ana.page.locator('[data-slot="pending-message"]').count();
      return pending === 0 && (await ana.page.getByText(text).count()) === 1;
    });
    assert.equal(demo.chat("r-geral").at(-1)?.body, text);
    await shoot("message", ana, bruno);
  });

  it("joins both to voice, and each hears the other's microphone", async () => {
    const tones = { ana: 440, bruno: 660 };
    for (const c of [ana, bruno]) rig.playTone(c.name, tones[c.name]);
    for (const c of [ana, bruno]) await c.page.getByRole("button", { name: "Join voice" }).first().click();
    for (const [listener, speaker] of [
      [bruno, ana],
      [ana, bruno],
    ]) {
      const level = await waitFor(
        `${speaker.name}'s tone in ${listener.name}'s speakers`,
        async () => {
          const l = await rig.toneLevel(listener.name, tones[speaker.name], 1000);
          return l > 0.01 ? l : null;
        },
        30_000,
        0,
      );
      figures[`${listener.name}Hears${speaker.name}Level`] = Number(level.toFixed(3));
    }
    await shoot("voice", ana, bruno);
  });

  it("broadcasts one screen and the other window watches it from the room screen", async () => {
    pattern = rig.startPattern(PATTERN.x, PATTERN.y, PATTERN.width, PATTERN.height);
    await waitFor("the test pattern", () => pattern.frames.size > 10);
    const startedAt = Date.now();
    await ana.page.getByRole("button", { name: "Share screen" }).click();
    await ana.page.getByText("You're streaming").waitFor({ timeout: 20_000 });
    await bruno.page.getByRole("button", { name: "Watch · Ana Costa" }).click();
    await firstFrame(bruno.page, "Bruno's first frame");
    figures.broadcastToFirstFrameMs = Date.now() - startedAt;
    const watch = await readWatch(bruno.page, 4000);
    await shoot("watching", ana, bruno);
    rig.screenshot(join(out, `${String(step).padStart(2, "0")}-watching-screen.png`));
    // Chromium's own "… is sharing your screen" bar stays off the screen, as in the embedded web view.
    assert.deepEqual(rig.shownWindows(/is sharing your/), [], "the browser's sharing bar is shown");
    assert.ok(watch.frames >= 20, `only ${watch.frames} frames decoded in 4 s`);
    assert.ok(watch.width >= 320, `picture ${watch.width}x${watch.height}`);
    // The pattern's counter read back in the viewer's page: the picture is the live screen.
    const delays = patternDelays(watch, pattern.frames);
    assert.ok(delays.length >= 10, `only ${delays.length} pattern frames read back`);
    figures.glassToGlassMedianMs = Math.round(median(delays));
    figures.glassToGlassP95Ms = Math.round(p95(delays));
    figures.viewerFps = Math.round(watch.frames / 4);
    figures.picture = `${watch.width}x${watch.height}`;
  });

  it("carries one application's sound into the watch, and leaves it out once it is excluded", async () => {
    // An application of Ana's machine plays a tone on her speakers; her microphone's 440 Hz
    // player (another application) goes on too. The broadcast's default choice leaves out an
    // application that does not run here: every application's sound but Tellvane's is sent.
    const APP_HZ = 1200;
    const OTHER_HZ = 440;
    rig.playTone("ana", APP_HZ, { device: "out_ana", program: "tonegen", channels: 2 });
    // The broadcast's default leaves Discord out: a running Discord (the Linux program's name)
    // stays out, also when a loopback module plays Ana's speakers again on a second device.
    const DISCORD_HZ = 700;
    rig.playTone("ana", DISCORD_HZ, { device: "out_ana", program: "Discord", channels: 2 });
    assert.ok(rig.pactl("ana", "load-module", "module-null-sink", "sink_name=side_ana rate=48000 channels=2"));
    assert.ok(rig.pactl("ana", "load-module", "module-loopback", "source=out_ana.monitor sink=side_ana latency_msec=40"));
    const heard = await toneHeard("the application's tone in Bruno's watch", bruno.page, APP_HZ, 20_000);
    figures.appToneHeardDb = Math.round(heard);
    const discord = await watchTone(bruno.page, DISCORD_HZ, 1500);
    figures.discordToneDb = Math.round(discord);
    assert.ok(discord < heard - 30, `Discord's tone at ${discord} dB beside the application's ${heard} dB`);
    // Ana leaves that application out, through the stream settings as a person would.
    await ana.page.getByRole("button", { name: "Stream settings" }).first().click();
    const dialog = ana.page.getByRole("dialog");
    await dialog.locator('select[name="excludeAudioApp"] option[value="tonegen"]').waitFor({ state: "attached", timeout: 10_000 });
    await dialog.getByLabel("Don't stream audio from").selectOption("tonegen");
    await shoot("exclude-app", ana, bruno);
    await dialog.getByRole("button", { name: "Save" }).click();
    await dialog.waitFor({ state: "detached" });
    const gone = await waitFor(
      "the application's tone gone from Bruno's watch",
      async () => {
        const db = await watchTone(bruno.page, APP_HZ);
        return db < heard - 30 ? db : null;
      },
      20_000,
      0,
    );
    figures.appToneExcludedDb = Math.round(gone);
    // The broadcast's sound goes on without it: the other application is still heard.
    const other = await watchTone(bruno.page, OTHER_HZ, 1500);
    assert.ok(other > -60, `the other application's tone at ${other} dB once one is excluded`);
    figures.otherToneDb = Math.round(other);
  });

  it("keeps the watch going after the broadcaster's sidecar is killed, without a click", async () => {
    const sidecar = () => descendants(ana.child.pid).find((p) => p.exe.endsWith(SIDECAR));
    const first = await waitFor("Ana's sidecar", sidecar);
    await startFrameLog(bruno.page);
    await sleep(500);
    const killedAt = Date.now();
    process.kill(first.pid, "SIGKILL");
    const second = await waitFor("a new sidecar", () => {
      const now = sidecar();
      return now && now.pid !== first.pid ? now : null;
    });
    assert.notEqual(second.pid, first.pid);
    // Bruno's next frame drawn after the kill: it came through the new sidecar.
    const next = await waitFor(
      "Bruno's picture back",
      async () => {
        const frames = await bruno.page.evaluate(() => window.__tvFrames);
        return frames.find((f) => f.index !== null && f.at > killedAt && (pattern.frames.get(f.index) ?? 0) > killedAt);
      },
      30_000,
      100,
    );
    const frames = await bruno.page.evaluate(() => {
      clearInterval(window.__tvFrameTimer);
      return window.__tvFrames;
    });
    figures.sidecarKillToPictureMs = Math.round(next.at - killedAt);
    // The last frame of the old sidecar: drawn before the kill.
    const lastOld = frames
      .filter((f) => f.index !== null && f.at < next.at && (pattern.frames.get(f.index) ?? Infinity) <= killedAt)
      .at(-1);
    // Each step of the recovery as the hosts logged it (page lines are logged as the page sends them).
    const steps = [
      [ana, /processo encerrado/, "ana: sidecar gone"],
      [ana, /sidecar iniciado/, "ana: new sidecar started"],
      [ana, /^sfu: ready/, "ana: new sidecar ready"],
      [ana, /Relay SFU reiniciou/, "ana: page heard of the restart"],
      [ana, /^producer: connection state connected/, "ana: producer connected"],
      [bruno, /Relay de .* reiniciou/, "bruno: page told to renegotiate"],
      [ana, /^consumer .*: connection state connected/, "ana: viewer connected"],
    ];
    const lines = { ana: logLines(ana, killedAt), bruno: logLines(bruno, killedAt) };
    const timeline = steps.map(([c, re, label]) => {
      const l = lines[c.name].find((x) => re.test(x.message));
      return `${label} +${l ? l.at - killedAt : "?"}`;
    });
    timeline.push(`bruno: next frame +${figures.sidecarKillToPictureMs}`);
    figures.sidecarRestartSteps = timeline.join(", ");
    figures.sidecarRestartFrozenMs = lastOld ? Math.round(next.at - lastOld.at) : null;
    console.log(`sidecar restart: ${figures.sidecarRestartSteps}`);
    if (process.env.TV_WHOLE_RESTART_LOG) {
      for (const c of [ana, bruno])
        for (const l of lines[c.name].filter((x) => x.at < next.at + 200))
          console.log(`${c.name} +${l.at - killedAt} [${l.target}] ${l.message.slice(0, 160)}`);
      console.log(
        JSON.stringify(
          frames.filter((f) => f.at > killedAt - 200 && f.at <= next.at + 100).map((f) => [Math.round(f.at - killedAt), f.index]),
        ),
      );
    }
    await shoot("recovered", ana, bruno);
  });

  it("measures each process's processor use while one viewer watches (a figure, not a rule)", async () => {
    if (BENCH) {
      // 1080p30 at 8 Mbps, chosen in the stream settings; the sender is given time to reach it.
      await ana.page.getByRole("button", { name: "Stream settings" }).first().click();
      const dialog = ana.page.getByRole("dialog");
      await dialog.getByLabel("Maximum bitrate").selectOption("8000000");
      await dialog.getByLabel("Resolution and FPS").selectOption("1920x1080x30");
      await dialog.getByRole("button", { name: "Save" }).click();
      await dialog.waitFor({ state: "detached" });
      const ramp = [];
      const end = Date.now() + BENCH_RAMP_MS;
      while (Date.now() < end) {
        const w = await readWatch(bruno.page, 1000);
        ramp.push(`${w.height}p@${w.frames}`);
        if (w.height >= 1080 && w.frames >= 25) break;
      }
      figures.benchRamp = ramp.join(" ");
    } else {
      await sleep(3000); // the sender's rate settles
    }
    const groups = {};
    for (const c of [ana, bruno])
      for (const p of descendants(c.child.pid)) {
        const kind = p.exe.endsWith(SIDECAR)
          ? "Sidecar"
          : p.exe.includes("chromium")
            ? "Browser"
            : p.exe.endsWith("/tellvane_windows")
              ? "Host"
              : null;
        if (kind) (groups[`${c.name}${kind}`] ??= []).push(p.pid);
      }
    const before = Object.fromEntries(Object.entries(groups).map(([k, pids]) => [k, pids.map(cpuMs)]));
    const started = Date.now();
    const watch = await readWatch(bruno.page, CPU_WINDOW_MS);
    const wall = Date.now() - started;
    for (const [k, pids] of Object.entries(groups))
      figures[`cpu${k[0].toUpperCase()}${k.slice(1)}Pct`] = Math.round(
        (pids.reduce((sum, pid, i) => sum + Math.max(0, cpuMs(pid) - before[k][i]), 0) * 100) / wall,
      );
    figures.cpuPicture = `${watch.width}x${watch.height}@${Math.round((watch.frames * 1000) / CPU_WINDOW_MS)}`;
  });

  it("ends the watch when the broadcaster stops", async () => {
    await ana.page.getByRole("button", { name: "Stop streaming" }).click();
    await bruno.page.getByText("Nobody is streaming here").waitFor({ timeout: 15_000 });
    const playing = await bruno.page.evaluate(
      () => [...document.querySelectorAll("video")].filter((v) => v.videoWidth > 0 && !v.paused).length,
    );
    assert.equal(playing, 0);
    await shoot("stopped", ana, bruno);
  });
  it("broadcasts one window, and the watch carries only that window's application", async () => {
    // Bruno shares the window of an application that plays a tone (by itself through libpulse;
    // on PipeWire by a PipeWire-native player it starts), while another application of his plays
    // another one.
    const WINDOW_HZ = 1000;
    const OTHER_HZ = 1600;
    const how = SOUND_SERVER === "pipewire" ? "pw-cat" : "pulse";
    const app = await rig.startWindowApp("bruno", WINDOW_TITLE, WINDOW_HZ, how);
    rig.playTone("bruno", OTHER_HZ, { device: "out_bruno", program: "othergen", channels: 2 });
    const statuses = [];
    bruno.page.on("console", (m) => statuses.push(m.text()));
    await bruno.page.getByRole("button", { name: "Share screen" }).click();
    await bruno.page.getByText("You're streaming").waitFor({ timeout: 20_000 });
    await ana.page.getByRole("button", { name: "Watch · Bruno Lima" }).click();
    const heard = await toneHeard("the window's tone in Ana's watch", ana.page, WINDOW_HZ, 30_000);
    figures.windowToneDb = Math.round(heard);
    const other = await watchTone(ana.page, OTHER_HZ, 1500);
    figures.windowOtherToneDb = Math.round(other);
    await shoot("window", ana, bruno);
    assert.ok(other < heard - 30, `the other application's tone at ${other} dB beside the window's ${heard} dB`);
    assert.ok(
      statuses.some((t) => t.includes(`Capturando só o áudio de python3`) && t.includes(`(PID ${app.pid})`)),
      `the host did not follow the window's application: ${statuses.filter((t) => t.includes("Áudio")).join(" | ")}`,
    );
    await bruno.page.getByRole("button", { name: "Stop streaming" }).click();
    await ana.page.getByText("Nobody is streaming here").waitFor({ timeout: 15_000 });
  });
});
