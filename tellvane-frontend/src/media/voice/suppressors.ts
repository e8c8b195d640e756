// The in-page noise suppressors, each loaded when a chain first needs it: RNNoise and GTCRN from
// their audio-worklet package (worklet scripts and WebAssembly builds are page assets), and
// DeepFilterNet3 through a loader that a package can fill in.
import { writeLog } from "@/lib/log";
import type { NoiseChoice } from "./choices";

/** Longest wait for DeepFilterNet3 to report ready before the chain falls back. */
export const DEEPFILTERNET_READY_MS = 10_000;
export const DEEPFILTERNET_LOAD_REPORT_MS = 10_000;

export interface Denoiser {
  node: AudioNode;
  dispose: () => void;
}

export interface SuppressorLoad {
  /** Fractions of real time. */
  median: number;
  p95: number;
}

/** What the chain learns from a suppressor while it runs. */
export interface DenoiserHooks {
  onLoad: (load: SuppressorLoad) => void;
  onOverload: () => void;
}

export interface DeepFilterNetLoadReport {
  median: number;
  p95: number;
  slowFrames: number;
  frames: number;
}

export interface DeepFilterNetOptions {
  /** false: no sound passes before the model runs. */
  bypassUntilReady: boolean;
  minSpeechFrames: number;
  loadReportMs: number;
  /** `fraction`: the share of real time the model took. */
  onOverload: (fraction: number) => void;
  onLoadReport: (report: DeepFilterNetLoadReport) => void;
}

export interface DeepFilterNetWorklet {
  node: AudioNode;
  /** Settles when the model runs. */
  ready: Promise<void>;
  dispose: () => void;
}

export type DeepFilterNetLoader = (context: AudioContext, options: DeepFilterNetOptions) => Promise<DeepFilterNetWorklet>;

/** A suppressor whose package this build does not carry. */
export class SuppressorMissingError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "SuppressorMissingError";
  }
}

const noDeepFilterNet: DeepFilterNetLoader = async () => {
  throw new SuppressorMissingError("o pacote do DeepFilterNet3 não faz parte desta versão");
};
let deepFilterNetLoader: DeepFilterNetLoader = noDeepFilterNet;

/** Installs the DeepFilterNet3 package's loader (null: none, the chain falls back). */
export function setDeepFilterNetLoader(loader: DeepFilterNetLoader | null): void {
  deepFilterNetLoader = loader ?? noDeepFilterNet;
}

/** Whether this build can run a noise choice's suppressor (only DeepFilterNet3 needs a loader). */
export function suppressorAvailable(noise: string): boolean {
  return noise !== "deepfilternet" || deepFilterNetLoader !== noDeepFilterNet;
}

// One download of each WebAssembly build per page; a failed one is tried again next time.
const binaries = new Map<string, Promise<ArrayBuffer>>();
function cachedBinary(key: string, load: () => Promise<ArrayBuffer>): Promise<ArrayBuffer> {
  let pending = binaries.get(key);
  if (!pending) {
    pending = load();
    binaries.set(key, pending);
    pending.catch(() => binaries.delete(key));
  }
  return pending;
}

const loadPackage = () => import("@sapphi-red/web-noise-suppressor");

async function loadRnnoiseNode(context: AudioContext): Promise<Denoiser> {
  const [pkg, worklet, wasm, simdWasm] = await Promise.all([
    loadPackage(),
    import("@sapphi-red/web-noise-suppressor/rnnoiseWorklet.js?url"),
    import("@sapphi-red/web-noise-suppressor/rnnoise.wasm?url"),
    import("@sapphi-red/web-noise-suppressor/rnnoise_simd.wasm?url"),
  ]);
  const [wasmBinary] = await Promise.all([
    cachedBinary("rnnoise", () => pkg.loadRnnoise({ url: wasm.default, simdUrl: simdWasm.default })),
    context.audioWorklet.addModule(worklet.default),
  ]);
  const node = new pkg.RnnoiseWorkletNode(context, { maxChannels: 1, wasmBinary });
  return { node, dispose: () => node.destroy() };
}

async function loadGtcrnNode(context: AudioContext): Promise<Denoiser> {
  const [pkg, worklet, wasm] = await Promise.all([
    loadPackage(),
    import("@sapphi-red/web-noise-suppressor/gtcrnWorklet.js?url"),
    import("@sapphi-red/web-noise-suppressor/gtcrn.wasm?url"),
  ]);
  const [wasmBinary] = await Promise.all([
    cachedBinary("gtcrn", () => pkg.loadGtcrn({ url: wasm.default })),
    context.audioWorklet.addModule(worklet.default),
  ]);
  const node = new pkg.GtcrnWorkletNode(context, { maxChannels: 1, wasmBinary });
  return { node, dispose: () => node.destroy() };
}

const percent = (fraction: number) => Math.round(fraction * 100);

async function loadDeepFilterNetNode(context: AudioContext, hooks: DenoiserHooks): Promise<Denoiser> {
  const worklet = await deepFilterNetLoader(context, {
    bypassUntilReady: false,
    minSpeechFrames: 2,
    loadReportMs: DEEPFILTERNET_LOAD_REPORT_MS,
    onOverload: (fraction) => {
      hooks.onOverload();
      writeLog("warn", `Voz: o DeepFilterNet3 não está dando conta (${percent(fraction)}% do tempo real)`);
    },
    onLoadReport: (r) => {
      hooks.onLoad({ median: r.median, p95: r.p95 });
      writeLog(
        "info",
        `Voz: DeepFilterNet3 usa ${percent(r.median)}% do tempo real (p95 ${percent(r.p95)}%, ${r.slowFrames} de ${r.frames} blocos lentos)`,
      );
    },
  });
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(`não ficou pronto em ${DEEPFILTERNET_READY_MS / 1000} s`)), DEEPFILTERNET_READY_MS);
  });
  try {
    await Promise.race([worklet.ready, limit]);
  } catch (error) {
    worklet.dispose();
    throw error;
  } finally {
    clearTimeout(timer);
  }
  return { node: worklet.node, dispose: worklet.dispose };
}

/** The suppressor node for a noise choice, or null for the choices that run none. */
export async function loadDenoiser(context: AudioContext, noise: NoiseChoice, hooks: DenoiserHooks): Promise<Denoiser | null> {
  switch (noise) {
    case "rnnoise":
      return loadRnnoiseNode(context);
    case "gtcrn":
      return loadGtcrnNode(context);
    case "deepfilternet":
      return loadDeepFilterNetNode(context, hooks);
    default:
      return null;
  }
}
