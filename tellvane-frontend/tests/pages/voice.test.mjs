// The microphone chain, the voice settings dialog and the per-person volume in real Chromium,
// with a fake microphone that plays a generated recording (words over steady noise).
import assert from "node:assert/strict";
import { join } from "node:path";
import { beforeEach, describe, it } from "node:test";
import { findAudioServer, startAudioServer } from "./audioServer.mjs";
import { catalogText, hostPage, pollUntil, screenshots, sharedEnv } from "./support.mjs";
import { MEDIA_RECORDER, startVoiceEnv } from "./voiceSupport.mjs";

const AUDIO_SERVER = findAudioServer();
const env = sharedEnv(async () => {
  const voice = await startVoiceEnv();
  const audio = AUDIO_SERVER ? await startAudioServer(AUDIO_SERVER) : null;
  return {
    ...voice,
    audio,
    close: async () => {
      await audio?.close();
      await voice.close();
    },
  };
});
const text = catalogText("pt-BR");
const screens = screenshots("voice", { settle: 0 });
const { shot } = screens;

// Records every microphone the page opens, every audio context and, on demand, extra or failing
// device listings; runs before the page's own scripts.
const RECORDER =
  MEDIA_RECORDER +
  `
  window.__extraDevices = [];
  window.__listingFails = false;
  const enumerate = navigator.mediaDevices.enumerateDevices.bind(navigator.mediaDevices);
  navigator.mediaDevices.enumerateDevices = async () => {
    if (window.__listingFails) throw new Error("listagem recusada");
    return [...(await enumerate()), ...window.__extraDevices];
  };
`;
const WITHOUT_NATIVE = "delete window.MediaStreamTrackGenerator;";

/** The harness page; its host answers get_audio_ws_info with `audioInfo` (none by default). */
async function openHarness({ native = true, viewport = { width: 1100, height: 900 }, audioInfo = null } = {}) {
  const handle = await hostPage(env.browser, { viewport, locale: "pt-BR" }, { responses: { get_audio_ws_info: audioInfo } });
  await handle.context.addInitScript({ content: RECORDER + (native ? "" : WITHOUT_NATIVE) });
  await handle.page.goto(`${env.url}/`);
  await handle.page.waitForSelector("body[data-ready]");
  return handle;
}

/** Runs `body` with a harness page (see openHarness), closing the page after. */
async function withHarness(options, body) {
  if (typeof options === "function") return withHarness({}, options);
  const handle = await openHarness(options);
  try {
    return await body(handle);
  } finally {
    await handle.context.close();
  }
}

const logLines = (page) =>
  page.evaluate(() => window.__tvCalls.filter((c) => c.cmd === "frontend_log").map((c) => `${c.args.level} ${c.args.message}`));

const optionsOf = (page, field) =>
  page.$$eval(`select[data-field="${field}"] option`, (els) =>
    els.map((o) => ({ value: o.value, text: o.textContent, disabled: o.disabled })),
  );
const detailRows = (page) =>
  page.$$eval('[data-slot="voice-details"] [data-detail]', (els) =>
    Object.fromEntries(
      els.map((el) => [
        el.dataset.detail,
        {
          label: el.querySelector("dt").textContent,
          value: el.querySelector("dd").textContent,
          warn: el.querySelector("dd").classList.contains("text-warning"),
        },
      ]),
    ),
  );
const storedVoiceInput = (page) => page.evaluate(() => JSON.parse(localStorage.getItem("tellvane-ui")).state.voiceInput);
const liveMicrophones = (page) => page.evaluate(() => window.__gum.filter((g) => g.tracks[0].readyState === "live").length);

async function openDialog(page) {
  await page.click("#open-settings");
  await page.waitForSelector('[data-slot="voice-settings"]');
}

/** Samples the chain's level and, through a page analyser, its track every 20 ms for `ms`. */
function sampleChain(page, { noise = "off", echo = "off", ms = 6000, warmupMs = 1500, muteAfterMs = null } = {}) {
  return page.evaluate(
    async ({ noise, echo, ms, warmupMs, muteAfterMs }) => {
      const mic = await window.__voice.openMicInput({ micId: "", outputId: "", noise, echo }, false, {});
      const context = new AudioContext({ sampleRate: 48000 });
      const analyser = context.createAnalyser();
      analyser.fftSize = 1024;
      context.createMediaStreamSource(new MediaStream([mic.track])).connect(analyser);
      const buffer = new Float32Array(1024);
      const rms = () => {
        analyser.getFloatTimeDomainData(buffer);
        let sum = 0;
        for (const x of buffer) sum += x * x;
        return Math.sqrt(sum / buffer.length);
      };
      await new Promise((r) => setTimeout(r, warmupMs));
      const samples = [];
      const start = performance.now();
      let muted = false;
      while (performance.now() - start < ms) {
        const at = performance.now() - start;
        if (muteAfterMs !== null && !muted && at >= muteAfterMs) {
          mic.setMuted(true);
          muted = true;
        }
        samples.push({ at, level: mic.level(), track: rms(), muted });
        await new Promise((r) => setTimeout(r, 20));
      }
      const info = mic.info();
      mic.close();
      await context.close();
      return { info, samples };
    },
    { noise, echo, ms, warmupMs, muteAfterMs },
  );
}

const quantile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(q * (sorted.length - 1))];
};

describe("microphone chain", () => {
  it("asks the browser for no deviceId when micId is empty, and for the chosen one as ideal", () =>
    withHarness(async ({ page, errors }) => {
      const asked = await page.evaluate(async () => {
        const devices = await navigator.mediaDevices.enumerateDevices();
        const chosen = devices.find((d) => d.kind === "audioinput" && d.deviceId !== "default").deviceId;
        const cases = [
          { micId: "", outputId: "", noise: "browser", echo: "browser" },
          { micId: chosen, outputId: "", noise: "off", echo: "off" },
          { micId: "", outputId: "", noise: "browser", echo: "off" },
        ];
        for (const input of cases) (await window.__voice.openMicInput(input, false, {})).close();
        return { chosen, constraints: window.__gum.map((g) => g.constraints.audio) };
      });
      assert.deepEqual(asked.constraints, [
        { echoCancellation: true, noiseSuppression: true, autoGainControl: true, channelCount: 1 },
        { echoCancellation: false, noiseSuppression: false, autoGainControl: true, channelCount: 1, deviceId: { ideal: asked.chosen } },
        { echoCancellation: false, noiseSuppression: true, autoGainControl: true, channelCount: 1 },
      ]);
      assert.deepEqual(errors, []);
    }));

  it("sends silence between words and while muted, while the level stays above zero", () =>
    withHarness(async ({ page }) => {
      const { samples } = await sampleChain(page, { ms: 9000, muteAfterMs: 6000 });
      const unmuted = samples.filter((s) => !s.muted);
      // Between words: more than the 400 ms hold (and the probe's window) after the last reading
      // near the gate's level, and not at the onset of the next word.
      const near = unmuted.filter((s) => s.level > 0.01).map((s) => s.at);
      const between = unmuted.filter((s) => {
        if (s.level > 0.01) return false;
        const last = near.findLast((at) => at < s.at) ?? 0; // a word may have ended just before the first reading
        const next = near.find((at) => at > s.at) ?? Number.POSITIVE_INFINITY;
        return s.at - last > 600 && next - s.at > 150;
      });
      const inWords = unmuted.filter((s) => s.level > 0.04);
      assert.ok(between.length > 60, `only ${between.length} readings between words`);
      assert.ok(inWords.length > 20, `only ${inWords.length} readings in words`);
      const leak = between.find((s) => s.track >= 1e-4);
      assert.equal(leak, undefined, `sound passed between words: ${JSON.stringify(leak)}`);
      assert.ok(Math.min(...between.map((s) => s.level)) > 0.003, "the level fell to nothing between words");
      assert.ok(
        quantile(
          inWords.map((s) => s.track),
          0.5,
        ) > 0.01,
        "words did not pass",
      );
      const muted = samples.filter((s) => s.muted && s.at > 6100);
      assert.ok(Math.max(...muted.map((s) => s.track)) < 1e-4, "sound passed while muted");
      assert.ok(Math.max(...muted.map((s) => s.level)) > 0.04, "no words were heard while muted");
      assert.ok(Math.min(...muted.map((s) => s.level)) > 0.003);
    }));

  it("rnnoise and gtcrn bring the noise far below its level with off, each fetching its code on first use", () =>
    withHarness(async ({ page }) => {
      const wasm = [];
      page.on("request", (r) => {
        if (/\.wasm$/.test(new URL(r.url()).pathname)) wasm.push(new URL(r.url()).pathname.split("/").pop());
      });
      const noiseFloor = async (noise, ms = 4000) => {
        const { samples, info } = await sampleChain(page, { noise, ms, warmupMs: 1000 });
        assert.equal(info.noise, noise);
        assert.equal(info.fellBack, null);
        return quantile(
          samples.map((s) => s.level),
          0.25,
        );
      };
      const off = await noiseFloor("off");
      assert.deepEqual(wasm, []);
      const rnnoise = await noiseFloor("rnnoise");
      assert.equal(wasm.length, 1);
      assert.match(wasm[0], /^rnnoise(_simd)?-.*\.wasm$/);
      const gtcrn = await noiseFloor("gtcrn");
      assert.equal(wasm.length, 2);
      assert.match(wasm[1], /^gtcrn-.*\.wasm$/);
      await noiseFloor("rnnoise", 100);
      assert.equal(wasm.length, 2, "a second RNNoise chain fetched its code again");
      assert.ok(off > 0.004 && off < 0.007, `noise with off: ${off}`);
      for (const [name, floor] of [
        ["rnnoise", rnnoise],
        ["gtcrn", gtcrn],
      ]) {
        assert.ok(floor < off / 10, `${name} left ${floor} of ${off} (needs 20 dB less)`);
      }
    }));

  it("releases what it built when a step fails, and everything on close", () =>
    withHarness(async ({ page }) => {
      const result = await page.evaluate(async () => {
        const v = window.__voice;
        v.setDeepFilterNetLoader(async () => {
          throw new Error("modelo corrompido");
        });
        const mic = await v.openMicInput({ micId: "", outputId: "", noise: "deepfilternet", echo: "off" }, false, {});
        const afterOpen = {
          info: mic.info(),
          tracks: window.__gum.map((g) => g.tracks[0].readyState),
          contexts: window.__contexts.map((c) => c.state),
        };
        mic.close();
        await new Promise((r) => setTimeout(r, 100));
        v.setDeepFilterNetLoader(null);
        return {
          afterOpen,
          output: mic.track.readyState,
          tracks: window.__gum.map((g) => g.tracks[0].readyState),
          contexts: window.__contexts.map((c) => c.state),
        };
      });
      assert.deepEqual(result.afterOpen.info, {
        noise: "browser",
        echo: "browser",
        fellBack: "deepfilternet: modelo corrompido",
        // a package that is there but fails is no missing one
        missing: null,
        addedLatencyMs: 0,
        load: null,
        overloaded: false,
        native: null,
      });
      // The first build's microphone and context were let go before the fallback opened its own.
      assert.deepEqual(result.afterOpen.tracks, ["ended", "live"]);
      assert.deepEqual(result.afterOpen.contexts, ["closed", "running"]);
      assert.equal(result.output, "ended");
      assert.deepEqual(result.tracks, ["ended", "ended"]);
      assert.deepEqual(result.contexts, ["closed", "closed"]);
      const lines = await logLines(page);
      assert.ok(
        lines.includes(
          "warn Voz: ruído deepfilternet, eco off falhou (deepfilternet: modelo corrompido); usando o microfone e a supressão do navegador",
        ),
      );
      assert.ok(
        lines.includes("info Voz: microfone com ruído browser, eco browser (no lugar do escolhido: deepfilternet: modelo corrompido)"),
      );
    }));
});

describe("DeepFilterNet3", () => {
  it("without its package: offered but not choosable, with the reason; a stored choice falls back in plain words", () =>
    withHarness(async ({ page }) => {
      const info = await page.evaluate(async () => {
        const mic = await window.__voice.openMicInput({ micId: "", outputId: "", noise: "deepfilternet", echo: "off" }, false, {});
        mic.close();
        return mic.info();
      });
      assert.equal(info.noise, "browser");
      assert.equal(info.echo, "browser");
      assert.equal(info.fellBack, "deepfilternet: o pacote do DeepFilterNet3 não faz parte desta versão");
      assert.equal(info.missing, "deepfilternet");

      // The dialog lists it, marked unavailable and disabled, says why, and words the stored
      // choice's fallback plainly.
      await page.evaluate(() => window.__voice.setVoiceInput({ noise: "deepfilternet", echo: "off" }));
      await openDialog(page);
      await page.waitForSelector('[data-detail="fellBack"]');
      const option = (await optionsOf(page, "noise")).find((o) => o.value === "deepfilternet");
      assert.deepEqual(option, {
        value: "deepfilternet",
        text: text("voice.settings.unavailable", { name: text("voice.settings.noise.deepfilternet") }),
        disabled: true,
      });
      const hints = await page.$$eval('[data-slot="voice-hints"] li', (els) => els.map((el) => el.textContent));
      assert.ok(hints.includes(text("voice.settings.hintMissing")));
      assert.ok(!hints.includes(text("voice.settings.hintDownload")), "nothing says it is downloaded");
      const rows = await detailRows(page);
      assert.deepEqual(rows.fellBack, {
        label: text("voice.settings.fellBack"),
        value: text("voice.settings.missingFallback"),
        warn: true,
      });
      assert.doesNotMatch(rows.fellBack.value, /deepfilternet:/);
      assert.equal(rows.inUse.value, `${text("voice.settings.noise.browser")} · ${text("voice.settings.echo.browser")}`);
      assert.equal(await page.inputValue('select[data-field="noise"]'), "deepfilternet", "the stored choice is kept");
      await shot(page, "dialog-deepfilternet-missing");

      // Choosing another suppressor works; DeepFilterNet3 cannot be chosen back.
      await page.selectOption('select[data-field="noise"]', "rnnoise");
      assert.equal((await storedVoiceInput(page)).noise, "rnnoise");
      await assert.rejects(page.selectOption('select[data-field="noise"]', "deepfilternet", { timeout: 500 }));
      assert.equal((await storedVoiceInput(page)).noise, "rnnoise");
    }));

  it("with a loader installed the choice is offered as any other, and its own failures are shown as they are", () =>
    withHarness(async ({ page }) => {
      await page.evaluate(() => {
        window.__voice.setDeepFilterNetLoader(async () => {
          throw new Error("modelo corrompido");
        });
        window.__voice.setVoiceInput({ noise: "deepfilternet", echo: "off" });
      });
      await openDialog(page);
      await page.waitForSelector('[data-detail="fellBack"]');
      const option = (await optionsOf(page, "noise")).find((o) => o.value === "deepfilternet");
      assert.deepEqual(option, { value: "deepfilternet", text: text("voice.settings.noise.deepfilternet"), disabled: false });
      const hints = await page.$$eval('[data-slot="voice-hints"] li', (els) => els.map((el) => el.textContent));
      assert.deepEqual(hints.slice(0, 2), [text("voice.settings.hintCombination"), text("voice.settings.hintDownload")]);
      assert.equal((await detailRows(page)).fellBack.value, "deepfilternet: modelo corrompido");
      await page.evaluate(() => window.__voice.setDeepFilterNetLoader(null));
    }));

  it("falls back when the worklet never reports ready, within the 10 s limit", () =>
    withHarness(async ({ page }) => {
      const result = await page.evaluate(async () => {
        const v = window.__voice;
        let disposed = 0;
        v.setDeepFilterNetLoader(async (ctx) => ({ node: ctx.createGain(), ready: new Promise(() => {}), dispose: () => disposed++ }));
        const started = performance.now();
        const mic = await v.openMicInput({ micId: "", outputId: "", noise: "deepfilternet", echo: "off" }, false, {});
        const ms = performance.now() - started;
        mic.close();
        v.setDeepFilterNetLoader(null);
        return { ms, info: mic.info(), disposed };
      });
      assert.equal(result.info.fellBack, "deepfilternet: não ficou pronto em 10 s");
      assert.equal(result.info.noise, "browser");
      assert.equal(result.disposed, 1);
      assert.ok(result.ms >= 9900 && result.ms < 14000, `fell back after ${result.ms} ms`);
    }));

  it("fills load and overload from the worklet's reports and logs both", () =>
    withHarness(async ({ page }) => {
      const result = await page.evaluate(async () => {
        const v = window.__voice;
        let options = null;
        v.setDeepFilterNetLoader(async (ctx, o) => {
          options = o;
          return { node: ctx.createGain(), ready: Promise.resolve(), dispose: () => {} };
        });
        const mic = await v.openMicInput({ micId: "", outputId: "", noise: "deepfilternet", echo: "off" }, false, {});
        const before = mic.info();
        options.onLoadReport({ median: 0.424, p95: 0.615, slowFrames: 3, frames: 1000 });
        options.onOverload(1.256);
        const after = mic.info();
        mic.close();
        v.setDeepFilterNetLoader(null);
        const { onOverload: _o, onLoadReport: _l, ...rest } = options;
        return { before, after, options: rest };
      });
      assert.deepEqual(result.options, { bypassUntilReady: false, minSpeechFrames: 2, loadReportMs: 10000 });
      assert.equal(result.before.load, null);
      assert.equal(result.before.overloaded, false);
      assert.equal(result.before.addedLatencyMs, 71);
      assert.deepEqual(result.after.load, { median: 0.424, p95: 0.615 });
      assert.equal(result.after.overloaded, true);
      assert.equal(result.after.fellBack, null);
      const lines = await logLines(page);
      assert.ok(lines.includes("info Voz: DeepFilterNet3 usa 42% do tempo real (p95 62%, 3 de 1000 blocos lentos)"));
      assert.ok(lines.includes("warn Voz: o DeepFilterNet3 não está dando conta (126% do tempo real)"));
    }));
});

// ---- the settings dialog ----

/** A session microphone that reports what the test sets on window.__fakeMic. */
const FAKE_SESSION_MIC = () => {
  window.__fakeMic = { level: 0, info: null, monitor: [] };
  window.__voice.setSessionMicSource(() => ({
    track: null,
    info: () => window.__fakeMic.info,
    level: () => window.__fakeMic.level,
    setMuted: () => {},
    setMonitor: (on, outputId) => window.__fakeMic.monitor.push([on, outputId]),
    close: () => {},
  }));
  window.__voice.voiceStore.setState({ status: "on", roomId: "r1", voiceId: "v1" });
};

describe("voice settings dialog", () => {
  it("lists devices and choices, greys out the pairs that cannot run, and shows the hints", () =>
    withHarness(async ({ page, errors }) => {
      await openDialog(page);
      await page.waitForSelector('[data-detail="inUse"]');
      const mics = await optionsOf(page, "mic");
      assert.deepEqual(mics[0], { value: "", text: text("voice.settings.systemDefault"), disabled: false });
      assert.ok(mics.length >= 3, "the fake microphones are listed");
      assert.ok(!mics.some((o) => o.value === "default"));
      assert.ok(mics.some((o) => o.text === "Fake Audio Input 1"));
      const outputs = await optionsOf(page, "output");
      assert.equal(outputs[0].text, text("voice.settings.systemDefault"));
      assert.ok(!outputs.some((o) => o.value === "default"));

      // Defaults: browser / browser.
      const noise = await optionsOf(page, "noise");
      assert.deepEqual(
        noise.map((o) => [o.value, o.text, o.disabled]),
        [
          ["browser", text("voice.settings.noise.browser"), false],
          ["rnnoise", text("voice.settings.noise.rnnoise"), false],
          ["gtcrn", text("voice.settings.noise.gtcrn"), false],
          ["deepfilternet", text("voice.settings.unavailable", { name: text("voice.settings.noise.deepfilternet") }), true],
          ["native", text("voice.settings.noise.native"), true],
          ["off", text("voice.settings.noise.off"), false],
        ],
      );
      assert.deepEqual(
        (await optionsOf(page, "echo")).map((o) => [o.value, o.disabled]),
        [
          ["browser", false],
          ["native", true],
          ["windows", true],
          ["off", false],
        ],
      );
      const hints = await page.$$eval('[data-slot="voice-hints"] li', (els) => els.map((el) => el.textContent));
      assert.deepEqual(hints, [
        text("voice.settings.hintCombination"),
        text("voice.settings.hintDownloadLight"),
        text("voice.settings.hintMissing"),
        text("voice.settings.hintNative"),
      ]);
      await shot(page, "dialog-wide");

      // noise rnnoise: every echo; echo native: noise browser greyed, native allowed.
      await page.selectOption('select[data-field="noise"]', "rnnoise");
      await page.selectOption('select[data-field="echo"]', "off");
      assert.deepEqual(
        (await optionsOf(page, "echo")).map((o) => o.disabled),
        [false, false, false, false],
      );
      await page.selectOption('select[data-field="echo"]', "native");
      assert.deepEqual(
        (await optionsOf(page, "noise")).map((o) => [o.value, o.disabled]),
        [
          ["browser", true],
          ["rnnoise", false],
          ["gtcrn", false],
          ["deepfilternet", true],
          ["native", false],
          ["off", false],
        ],
      );
      assert.deepEqual(errors, []);
    }));

  it("offers no native choice and no native hint without native audio", () =>
    withHarness({ native: false, viewport: { width: 400, height: 860 } }, async ({ page }) => {
      assert.equal(await page.evaluate(() => window.__voice.nativeMic.available), false);
      await openDialog(page);
      await page.waitForSelector('[data-detail="inUse"]');
      assert.deepEqual(
        (await optionsOf(page, "noise")).map((o) => o.value),
        ["browser", "rnnoise", "gtcrn", "deepfilternet", "off"],
      );
      assert.deepEqual(
        (await optionsOf(page, "echo")).map((o) => o.value),
        ["browser", "off"],
      );
      assert.equal(await page.locator('[data-slot="voice-hints"] li').count(), 3);
      await shot(page, "dialog-narrow-no-native");
    }));

  it("stores each choice, logs noise and echo changes, and reopens the test microphone", () =>
    withHarness(async ({ page }) => {
      await openDialog(page);
      await page.waitForSelector('[data-detail="inUse"]');
      assert.equal(await page.evaluate(() => window.__gum.length), 1);
      assert.equal(
        (await detailRows(page)).inUse.value,
        `${text("voice.settings.noise.browser")} · ${text("voice.settings.echo.browser")}`,
      );

      await page.selectOption('select[data-field="noise"]', "off");
      assert.deepEqual(await storedVoiceInput(page), { micId: "", outputId: "", noise: "off", echo: "browser" });
      await pollUntil(async () => (await page.evaluate(() => window.__gum.length)) === 2, 5000);
      await pollUntil(async () => (await detailRows(page)).inUse?.value.startsWith(text("voice.settings.noise.off")), 5000);
      assert.equal(await liveMicrophones(page), 1, "the old test microphone was closed");

      await page.selectOption('select[data-field="echo"]', "off");
      await pollUntil(async () => (await page.evaluate(() => window.__gum.length)) === 3, 5000);
      assert.deepEqual(await page.evaluate(() => window.__gum[2].constraints.audio.echoCancellation), false);

      const chosen = (await optionsOf(page, "mic"))[1].value;
      await page.selectOption('select[data-field="mic"]', chosen);
      await pollUntil(async () => (await page.evaluate(() => window.__gum.length)) === 4, 5000);
      assert.deepEqual(await page.evaluate(() => window.__gum[3].constraints.audio.deviceId), { ideal: chosen });

      // An output change moves the monitor, not the microphone.
      const output = (await optionsOf(page, "output"))[1].value;
      await page.selectOption('select[data-field="output"]', output);
      assert.deepEqual(await storedVoiceInput(page), { micId: chosen, outputId: output, noise: "off", echo: "off" });
      await new Promise((r) => setTimeout(r, 300));
      assert.equal(await page.evaluate(() => window.__gum.length), 4);

      const lines = (await logLines(page)).filter((l) => l.includes("configuração"));
      assert.deepEqual(lines, ["info Voz: configuração do ruído trocada para off", "info Voz: configuração do eco trocada para off"]);
      assert.equal(await liveMicrophones(page), 1);
    }));

  it("releases the test microphone and turns the monitor off when it closes", () =>
    withHarness(async ({ page }) => {
      await openDialog(page);
      await page.waitForSelector('[data-detail="inUse"]');
      await page.check('input[data-field="monitor"]');
      assert.equal(await page.evaluate(() => window.__voice.micMonitor.on), true);
      await page.click('[data-slot="dialog-footer"] button');
      // Released at once, while the closing animation still shows the content.
      await pollUntil(async () => (await liveMicrophones(page)) === 0, 1000);
      assert.equal(await page.evaluate(() => window.__voice.micMonitor.on), false);
      assert.deepEqual(await page.evaluate(() => window.__contexts.map((c) => c.state)), ["closed"]);
      await page.waitForSelector('[data-slot="voice-settings"]', { state: "detached" });

      // Opening again starts afresh: monitor off, a new test microphone.
      await openDialog(page);
      assert.equal(await page.isChecked('input[data-field="monitor"]'), false);
      await pollUntil(async () => (await liveMicrophones(page)) === 1, 5000);
      await page.keyboard.press("Escape");
      await pollUntil(async () => (await liveMicrophones(page)) === 0, 1000);
    }));

  it("follows the call's microphone during a call: no test microphone, the meter from -60 to 0 dB, the details", () =>
    withHarness(async ({ page }) => {
      await page.evaluate(FAKE_SESSION_MIC);
      await openDialog(page);
      await pollUntil(() => page.isVisible('[data-slot="voice-details"]'), 2000);
      assert.equal(await page.textContent('[data-slot="voice-details"]'), text("voice.settings.opening"));
      const meter = () =>
        page.$eval('[data-slot="voice-level"]', (el) => ({
          value: el.getAttribute("aria-valuenow"),
          min: el.getAttribute("aria-valuemin"),
          max: el.getAttribute("aria-valuemax"),
          width: el.firstElementChild.style.width,
          transition: getComputedStyle(el.firstElementChild).transitionDuration,
        }));
      assert.deepEqual(await meter(), { value: "-60", min: "-60", max: "0", width: "0%", transition: "0.1s" });
      await page.evaluate(() => (window.__fakeMic.level = 1));
      await pollUntil(async () => (await meter()).value === "0", 2000);
      assert.equal((await meter()).width, "100%");
      await page.evaluate(() => (window.__fakeMic.level = 0.1));
      await pollUntil(async () => (await meter()).value === "-20", 2000);
      assert.match((await meter()).width, /^66\.66/);

      await page.evaluate(() => {
        window.__fakeMic.info = {
          noise: "rnnoise",
          echo: "native",
          fellBack: null,
          addedLatencyMs: 27,
          load: null,
          overloaded: false,
          native: {
            type: "stats",
            mic: "Microfone USB",
            output: "Alto-falantes",
            echo: "native",
            noise: "off",
            frameMs: 0.1234,
            maxFrameMs: 1.5,
            late: 2,
            echoDelayMs: 47.6,
            windowsReference: null,
            latencyMs: 17,
          },
        };
      });
      await page.waitForSelector('[data-detail="nativeFrame"]');
      await shot(page, "dialog-call-native");
      const rows = await detailRows(page);
      assert.deepEqual(Object.keys(rows), ["inUse", "latency", "nativeDevices", "nativeFrame", "echoDelay"]);
      assert.equal(rows.inUse.value, `${text("voice.settings.noise.rnnoise")} · ${text("voice.settings.echo.native")}`);
      assert.equal(rows.latency.value, text("voice.settings.ms", { value: 27 }));
      assert.equal(rows.nativeDevices.value, "Microfone USB · Alto-falantes");
      assert.equal(rows.nativeFrame.value, text("voice.settings.nativeFrameValue", { avg: "0.12", max: "1.50", late: 2 }));
      assert.equal(rows.echoDelay.value, text("voice.settings.ms", { value: 48 }));

      await page.evaluate(() => {
        window.__fakeMic.info = {
          noise: "browser",
          echo: "browser",
          fellBack: "deepfilternet: não ficou pronto em 10 s",
          addedLatencyMs: 0,
          load: { median: 0.424, p95: 0.615 },
          overloaded: true,
          native: { ...window.__fakeMic.info.native, output: null, echoDelayMs: null, windowsReference: false },
        };
      });
      await page.waitForSelector('[data-detail="fellBack"]');
      await shot(page, "dialog-call-fallback");
      const fallback = await detailRows(page);
      assert.deepEqual(fallback.fellBack, {
        label: text("voice.settings.fellBack"),
        value: "deepfilternet: não ficou pronto em 10 s",
        warn: true,
      });
      assert.deepEqual(fallback.load, {
        label: text("voice.settings.load"),
        value: `${text("voice.settings.loadValue", { median: "42%", p95: "62%" })} ${text("voice.settings.overloaded")}`,
        warn: true,
      });
      assert.equal(fallback.nativeDevices.value, "Microfone USB");
      assert.equal(fallback.windowsReference.value, text("voice.settings.no"));
      assert.equal(fallback.echoDelay, undefined);

      // Overload alone, without a report.
      await page.evaluate(() => (window.__fakeMic.info = { ...window.__fakeMic.info, load: null, native: null }));
      await pollUntil(async () => (await detailRows(page)).nativeDevices === undefined, 2000);
      assert.equal((await detailRows(page)).load.value, text("voice.settings.overloaded"));

      // The monitor goes to the call's microphone, and off again when the dialog closes.
      await page.check('input[data-field="monitor"]');
      await page.keyboard.press("Escape");
      await pollUntil(async () => (await page.evaluate(() => window.__fakeMic.monitor.length)) === 2, 2000);
      assert.deepEqual(await page.evaluate(() => window.__fakeMic.monitor), [
        [true, ""],
        [false, ""],
      ]);
      assert.equal(await page.evaluate(() => window.__gum.length), 0, "a call opened a test microphone");
    }));

  it("lists devices again on a device change and keeps the list when listing fails", () =>
    withHarness(async ({ page }) => {
      await openDialog(page);
      await page.waitForSelector('[data-detail="inUse"]');
      const before = await optionsOf(page, "mic");
      await page.evaluate(() => {
        window.__extraDevices.push({ kind: "audioinput", deviceId: "usb-1", label: "", groupId: "g" });
        navigator.mediaDevices.dispatchEvent(new Event("devicechange"));
      });
      await pollUntil(async () => (await optionsOf(page, "mic")).length === before.length + 1, 2000);
      assert.deepEqual((await optionsOf(page, "mic")).at(-1), { value: "usb-1", text: text("voice.settings.unnamed"), disabled: false });
      await page.evaluate(() => {
        window.__listingFails = true;
        navigator.mediaDevices.dispatchEvent(new Event("devicechange"));
      });
      await pollUntil(
        async () => (await logLines(page)).some((l) => l.startsWith("warn Voz: não deu para listar os dispositivos de áudio:")),
        2000,
      );
      assert.equal((await optionsOf(page, "mic")).length, before.length + 1);
    }));
});

describe("per-person volume", () => {
  const volume = (page) =>
    page.evaluate(() => ({
      shown: document.querySelector('[data-slot="voice-volume-value"]').textContent,
      icon: document.querySelector('[data-slot="voice-volume"] svg').dataset.icon,
      thumb: document.querySelector('[data-slot="slider-thumb"] input').getAttribute("aria-valuetext"),
      label: document.querySelector('[data-slot="slider-thumb"] input').getAttribute("aria-label"),
      stored: JSON.parse(localStorage.getItem("tellvane-ui") ?? "{}").state?.voiceVolumes,
    }));

  it("shows and stores one person's volume", () =>
    withHarness(async ({ page, errors }) => {
      assert.deepEqual(await volume(page), {
        shown: "100%",
        icon: "speaker",
        thumb: text("voice.volumeOf", { name: "Ana", volume: 100 }),
        label: text("voice.volume"),
        stored: undefined,
      });
      await page.focus('[data-slot="slider-thumb"] input');
      await page.keyboard.press("ArrowLeft");
      assert.deepEqual((await volume(page)).stored, { "u-ana": 95 });
      await page.keyboard.press("Home");
      const muted = await volume(page);
      assert.equal(muted.shown, "0%");
      assert.equal(muted.icon, "muted");
      assert.deepEqual(muted.stored, { "u-ana": 0 });
      await page.locator("#volume-box").screenshot({ path: screens.dir ? join(screens.dir, "voice-volume-muted.png") : undefined });
      await page.keyboard.press("End");
      assert.deepEqual((await volume(page)).stored, {}, "100 % removes the entry");

      // A stored entry that is out of range or not a number.
      for (const [stored, shown] of [
        [250, "100%"],
        ["abc", "100%"],
        [-20, "0%"],
      ]) {
        await page.evaluate((v) => window.__voice.uiStore.setState({ voiceVolumes: { "u-ana": v } }), stored);
        const now = await volume(page);
        assert.equal(now.shown, shown);
        assert.equal(now.thumb, text("voice.volumeOf", { name: "Ana", volume: Number.parseInt(shown, 10) }));
      }
      assert.deepEqual(errors, []);
    }));
});

// ---- the native microphone, against the host's real audio server with a tone microphone ----

/** Opens a chain in the page, keeping it and its failures on window.__mics[name]. */
const openChain = (page, name, input) =>
  page.evaluate(
    async ({ name, input }) => {
      window.__mics = window.__mics ?? {};
      const entry = { failures: [], gates: [] };
      window.__mics[name] = entry;
      const started = performance.now();
      const mic = await window.__voice.openMicInput({ micId: "", outputId: "", ...input }, false, {
        onFailure: (text) => entry.failures.push(text),
        onGate: (open) => entry.gates.push(open),
      });
      entry.mic = mic;
      entry.ms = performance.now() - started;
      return { ms: entry.ms, info: mic.info() };
    },
    { name, input },
  );
const chainState = (page, name) =>
  page.evaluate((name) => {
    const entry = window.__mics[name];
    return { failures: entry.failures, level: entry.mic.level(), info: entry.mic.info() };
  }, name);

describe("native microphone", { skip: AUDIO_SERVER ? false : "tv_audio_tone_server is not built" }, () => {
  beforeEach(async () => {
    await pollUntil(() => env.audio.live("mic") === 0, 5000);
    await env.audio.setMic({});
    env.audio.clear();
  });
  const withNative = (body) => withHarness({ audioInfo: env.audio.info }, body);

  it("sends the request the host accepts, runs RNNoise in the page and shows the host's figures", () =>
    withNative(async ({ page, errors }) => {
      const wasm = [];
      page.on("request", (r) => wasm.push(new URL(r.url()).pathname.split("/").pop()));
      const labels = await page.evaluate(async () => {
        const devices = await navigator.mediaDevices.enumerateDevices();
        const label = (kind) => devices.find((d) => d.kind === kind && d.deviceId === "default")?.label ?? "";
        return { mic: label("audioinput"), output: label("audiooutput") };
      });
      const opened = await openChain(page, "call", { noise: "rnnoise", echo: "native" });
      assert.equal(opened.info.noise, "rnnoise");
      assert.equal(opened.info.echo, "native");
      assert.equal(opened.info.fellBack, null);
      const [connection] = env.audio.seen("connection", (e) => e.kind === "mic");
      assert.deepEqual(connection.config, {
        mic: { id: "default", label: labels.mic },
        output: { id: "default", label: labels.output },
        echo: "native",
        noise: "off",
      });
      assert.ok(
        wasm.some((f) => /^rnnoise/.test(f)),
        "RNNoise's code was not loaded",
      );
      // The host's status line reaches the page's log; its stats fill the chain's figures.
      await pollUntil(async () => (await chainState(page, "call")).info.native !== null, 3000);
      const { info } = await chainState(page, "call");
      assert.equal(info.addedLatencyMs, 20); // RNNoise's 10 ms and the host's 10 ms
      assert.equal(info.native.mic, "Tom de teste");
      assert.ok((await logLines(page)).includes("info Voz (nativo): Microfone nativo: tom de teste, eco Off, ruído Off"));
      await page.evaluate(() => window.__mics.call.mic.close());

      // The dialog's own test microphone with the same choice shows the figures.
      await page.evaluate(() => window.__voice.setVoiceInput({ noise: "rnnoise", echo: "native" }));
      await openDialog(page);
      await page.waitForSelector('[data-detail="nativeFrame"]', { timeout: 5000 });
      const rows = await detailRows(page);
      assert.equal(rows.inUse.value, `${text("voice.settings.noise.rnnoise")} · ${text("voice.settings.echo.native")}`);
      assert.equal(rows.latency.value, text("voice.settings.ms", { value: 20 }));
      assert.equal(rows.nativeDevices.value, "Tom de teste");
      assert.equal(rows.nativeFrame.value, text("voice.settings.nativeFrameValue", { avg: "0.10", max: "0.20", late: 0 }));
      await shot(page, "dialog-native");
      await page.keyboard.press("Escape");
      await pollUntil(() => env.audio.live("mic") === 0, 3000);
      assert.deepEqual(errors, []);
    }));

  it("carries the host's microphone into the track", () =>
    withNative(async ({ page }) => {
      await openChain(page, "call", { noise: "off", echo: "native" });
      // The tone (amplitude 0.25) through the gate: level and track both near 0.177.
      const levels = await page.evaluate(async () => {
        const { mic } = window.__mics.call;
        const ctx = new AudioContext({ sampleRate: 48000 });
        const analyser = ctx.createAnalyser();
        ctx.createMediaStreamSource(new MediaStream([mic.track])).connect(analyser);
        const buffer = new Float32Array(analyser.fftSize);
        await new Promise((r) => setTimeout(r, 500));
        analyser.getFloatTimeDomainData(buffer);
        const track = Math.sqrt(buffer.reduce((sum, x) => sum + x * x, 0) / buffer.length);
        const level = mic.level();
        mic.close();
        await ctx.close();
        return { level, track, gates: window.__mics.call.gates };
      });
      assert.ok(Math.abs(levels.level - 0.177) < 0.02, `level ${levels.level}`);
      assert.ok(Math.abs(levels.track - 0.177) < 0.02, `track ${levels.track}`);
      assert.deepEqual(levels.gates, [true]);
    }));

  it("falls back 5 s after a quiet close that came before any frame", () =>
    withNative(async ({ page }) => {
      await env.audio.setMic({ first_frame_delay_ms: 20000 });
      const opening = openChain(page, "call", { noise: "native", echo: "native" });
      await pollUntil(() => env.audio.seen("connection", (e) => e.kind === "mic").length === 1, 3000);
      await env.audio.takeOver("mic");
      const { ms, info } = await opening;
      assert.equal(info.fellBack, "o microfone nativo não começou a tempo");
      assert.equal(info.noise, "browser");
      assert.equal(info.echo, "browser");
      assert.ok(ms >= 4900 && ms < 8000, `fell back after ${ms} ms`);
      assert.ok(
        (await logLines(page)).includes(
          "warn Voz: ruído native, eco native falhou (o microfone nativo não começou a tempo); usando o microfone e a supressão do navegador",
        ),
      );
      await page.evaluate(() => window.__mics.call.mic.close());
    }));

  it("ends the first native microphone quietly when a second one opens", () =>
    withNative(async ({ page }) => {
      await openChain(page, "first", { noise: "off", echo: "native" });
      await openChain(page, "second", { noise: "off", echo: "windows" });
      await pollUntil(() => env.audio.seen("replaced", (e) => e.kind === "mic").length === 1, 3000);
      await pollUntil(async () => (await chainState(page, "first")).level < 1e-4, 3000);
      await new Promise((r) => setTimeout(r, 500));
      const first = await chainState(page, "first");
      const second = await chainState(page, "second");
      assert.deepEqual(first.failures, []);
      assert.equal(first.info.fellBack, null);
      assert.deepEqual(second.failures, []);
      assert.ok(second.level > 0.1, `the second microphone is silent: ${second.level}`);
      await page.evaluate(() => Object.values(window.__mics).forEach((m) => m.mic.close()));
    }));

  it("reports a host failure after the start once, and nothing for a close by the owner", () =>
    withNative(async ({ page }) => {
      await env.audio.setMic({ fail_after_ms: 800, fail_message: "o dispositivo sumiu" });
      await openChain(page, "failing", { noise: "off", echo: "native" });
      await pollUntil(async () => (await chainState(page, "failing")).failures.length > 0, 3000);
      await new Promise((r) => setTimeout(r, 700));
      const failing = await chainState(page, "failing");
      assert.deepEqual(failing.failures, ["o dispositivo sumiu"]);
      assert.ok(failing.level < 1e-4, "the chain goes on, silent");

      await env.audio.setMic({});
      await openChain(page, "owned", { noise: "off", echo: "native" });
      await page.evaluate(() => window.__mics.owned.mic.close());
      await pollUntil(() => env.audio.live("mic") === 0, 3000);
      await new Promise((r) => setTimeout(r, 300));
      assert.deepEqual(await page.evaluate(() => window.__mics.owned.failures), []);
      await page.evaluate(() => window.__mics.failing.mic.close());
    }));

  it("falls back when the host refuses the token or has no audio server", async () => {
    for (const [audioInfo, fellBack] of [
      [{ port: null, token: null }, "servidor de áudio sem porta e token"],
      [null, "servidor de áudio sem porta e token"],
      ["wrong-token", "a conexão com o microfone nativo fechou"],
    ]) {
      const info = audioInfo === "wrong-token" ? { ...env.audio.info, token: "0".repeat(64) } : audioInfo;
      const { context, page } = await openHarness({ audioInfo: info });
      try {
        const opened = await openChain(page, "call", { noise: "native", echo: "windows" });
        assert.equal(opened.info.fellBack, fellBack);
        assert.equal(opened.info.noise, "browser");
        await page.evaluate(() => window.__mics.call.mic.close());
      } finally {
        await context.close();
      }
    }
  });
});
