// The voice page tests' fixtures: a generated microphone recording, the voice harness build and
// a Chromium whose fake microphone plays that recording.
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { build } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { encodeWav } from "../../tools/wav.mjs";
import { FRONTEND, harnessPage, launch, serve } from "./support.mjs";

export const RATE = 48_000;
/** The recording's pattern, looped by the fake microphone: a word, then noise alone. */
export const WORD_S = 1;
export const PAUSE_S = 2;
export const NOISE_RMS = 0.005;

/**
 * Mono 48 kHz: steady white noise (RMS 0.005, under the gate's 0.012) all through, with a
 * voiced sound (150 Hz and its harmonics, syllables at 4 Hz, RMS about 0.1) for 1 s of every 3 s.
 */
export function microphoneRecording(cycles = 2) {
  const period = (WORD_S + PAUSE_S) * RATE;
  const samples = new Int16Array(period * cycles);
  let seed = 0x2545f491;
  const random = () => {
    seed ^= seed << 13;
    seed ^= seed >>> 17;
    seed ^= seed << 5;
    return (seed >>> 0) / 2 ** 32;
  };
  const noiseAmplitude = NOISE_RMS * Math.sqrt(3);
  for (let i = 0; i < samples.length; i++) {
    const t = (i % period) / RATE;
    let v = (random() * 2 - 1) * noiseAmplitude;
    if (t < WORD_S) {
      const syllable = 0.55 + 0.45 * Math.sin(2 * Math.PI * 4 * t - Math.PI / 2);
      let voiced = 0;
      for (let k = 1; k <= 12; k++) voiced += Math.sin(2 * Math.PI * 150 * k * (i / RATE)) / k;
      v += 0.075 * syllable * voiced;
    }
    samples[i] = Math.max(-32768, Math.min(32767, Math.round(v * 32767)));
  }
  return encodeWav(samples, 1, RATE);
}

/**
 * A page script, run before the page's own: keeps every microphone the page opens
 * (window.__gum: the constraints and the tracks) and every audio context (window.__contexts).
 */
export const MEDIA_RECORDER = `
  window.__gum = [];
  window.__contexts = [];
  const media = navigator.mediaDevices;
  const getUserMedia = media.getUserMedia.bind(media);
  media.getUserMedia = async (constraints) => {
    const stream = await getUserMedia(constraints);
    window.__gum.push({ constraints, tracks: stream.getTracks() });
    return stream;
  };
  const Context = window.AudioContext;
  window.AudioContext = class extends Context {
    constructor(...args) {
      super(...args);
      window.__contexts.push(this);
    }
  };
`;

export const FAKE_MEDIA_ARGS = (wav) => [
  "--use-fake-device-for-media-stream",
  "--use-fake-ui-for-media-stream",
  `--use-file-for-fake-audio-capture=${wav}`,
  "--autoplay-policy=no-user-gesture-required",
];

/** Builds the voice harness, serves it and starts Chromium with the recording as microphone. */
export async function startVoiceEnv() {
  const dir = mkdtempSync(join(tmpdir(), "tv-voice-"));
  const wav = join(dir, "microphone.wav");
  writeFileSync(wav, microphoneRecording());
  const outDir = join(dir, "site");
  const root = join(FRONTEND, "tests", "pages", "voice-harness");
  await build({
    root,
    configFile: false,
    logLevel: "error",
    plugins: [harnessPage(root, "Voice harness"), react(), tailwindcss()],
    resolve: { alias: { "@": join(FRONTEND, "src") } },
    build: { outDir, emptyOutDir: true, target: "es2022", assetsInlineLimit: 0 },
  });
  const server = await serve(outDir);
  const browser = await launch(FAKE_MEDIA_ARGS(wav));
  return {
    dir,
    url: server.url,
    browser,
    close: async () => {
      await browser.close();
      await server.close();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
