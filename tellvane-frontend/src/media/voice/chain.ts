// The microphone chain: the user's choice turned into one mono track at 48 kHz. Source (the
// browser's capture or the host's native microphone), optional in-page suppressor, the level
// probe, the voice gate and the output; falls back to the browser's own processing when the
// chosen native path or suppressor cannot be used.
import { writeLog } from "@/lib/log";
import type { VoiceInput } from "@/lib/settings";
import { noiseLatencyMs, normalizeVoiceInput, usesNativePath, voiceDevices, type EchoChoice, type NoiseChoice } from "./choices";
import { ChainFallbackError, errorText } from "./errors";
import { nativeMic, type MicConfig, type MicDevice, type NativeMic, type NativeMicStats } from "./nativeMic";
import { SuppressorMissingError, loadDenoiser, type Denoiser, type SuppressorLoad } from "./suppressors";
import gateSource from "./voiceGate.worklet.js?raw";

export { ChainFallbackError };

export const CONTEXT_RATE = 48_000;
export const GATE_LEVEL = 0.012;
export const GATE_HOLD_MS = 400;
export const ANALYSER_SIZE = 1024;

export interface MicHandlers {
  onGate?: (open: boolean) => void;
  onFailure?: (text: string) => void;
}

export interface MicChainInfo {
  noise: NoiseChoice;
  echo: EchoChoice;
  fellBack: string | null;
  /** The chosen suppressor that this build does not carry, when that made the chain fall back. */
  missing: NoiseChoice | null;
  addedLatencyMs: number;
  load: SuppressorLoad | null;
  overloaded: boolean;
  native: NativeMicStats | null;
}

export interface MicInput {
  track: MediaStreamTrack;
  info: () => MicChainInfo;
  level: () => number;
  setMuted: (muted: boolean) => void;
  setMonitor: (on: boolean, outputId: string) => void;
  close: () => void;
}

interface ChainChoice {
  micId: string;
  outputId: string;
  noise: NoiseChoice;
  echo: EchoChoice;
}

const ignore = () => {};

/** Opens a chain for the stored choice; a fallback failure builds the browser's chain instead. */
export async function openMicInput(input: VoiceInput, muted: boolean, handlers: MicHandlers = {}): Promise<MicInput> {
  const choice: ChainChoice = { ...voiceDevices(input), ...normalizeVoiceInput(input) };
  try {
    return await buildMicChain(choice, muted, handlers, null);
  } catch (error) {
    if (!(error instanceof ChainFallbackError)) throw error;
    writeLog(
      "warn",
      `Voz: ruído ${choice.noise}, eco ${choice.echo} falhou (${error.message}); usando o microfone e a supressão do navegador`,
    );
    const missing = error.missing === choice.noise ? choice.noise : null;
    return buildMicChain({ ...choice, noise: "browser", echo: "browser" }, muted, handlers, { text: error.message, missing });
  }
}

/** The `/mic` request for a native choice: stored ids (or `default`) with the listed labels. */
export async function nativeRequestFor(choice: ChainChoice): Promise<MicConfig> {
  let devices: MediaDeviceInfo[] = [];
  try {
    devices = await navigator.mediaDevices.enumerateDevices();
  } catch {
    // counts as no devices
  }
  const device = (kind: MediaDeviceKind, stored: string): MicDevice => {
    const id = stored || "default";
    const listed = devices.find((d) => d.kind === kind && d.deviceId === id);
    return { id, label: typeof listed?.label === "string" ? listed.label : "" };
  };
  return {
    mic: device("audioinput", choice.micId),
    output: device("audiooutput", choice.outputId),
    echo: choice.echo === "native" || choice.echo === "windows" ? choice.echo : "off",
    noise: choice.noise === "native" ? "native" : "off",
  };
}

async function loadGate(context: AudioContext): Promise<void> {
  const url = URL.createObjectURL(new Blob([gateSource], { type: "text/javascript" }));
  try {
    await context.audioWorklet.addModule(url);
  } finally {
    URL.revokeObjectURL(url);
  }
}

interface Fallback {
  text: string;
  missing: NoiseChoice | null;
}

async function buildMicChain(choice: ChainChoice, muted: boolean, handlers: MicHandlers, fallback: Fallback | null): Promise<MicInput> {
  const context = new AudioContext({ sampleRate: CONTEXT_RATE, latencyHint: "interactive" });
  context.resume().catch(ignore);
  let native: NativeMic | null = null;
  let captured: MediaStream | null = null;
  let denoiser: Denoiser | null = null;
  let closed = false;
  let load: SuppressorLoad | null = null;
  let overloaded = false;

  const release = () => {
    try {
      denoiser?.dispose();
    } catch {
      // already gone
    }
    native?.close();
    captured?.getTracks().forEach((t) => t.stop());
    context.close().catch(ignore);
  };

  try {
    let sourceStream: MediaStream;
    if (usesNativePath(choice)) {
      try {
        const request = await nativeRequestFor(choice);
        native = await nativeMic.open(request, (text) => {
          if (!closed) handlers.onFailure?.(text);
        });
      } catch (error) {
        throw new ChainFallbackError(errorText(error));
      }
      sourceStream = new MediaStream([native.track]);
    } else {
      const audio: MediaTrackConstraints = {
        echoCancellation: choice.echo === "browser",
        noiseSuppression: choice.noise === "browser",
        autoGainControl: true,
        channelCount: 1,
      };
      if (choice.micId) audio.deviceId = { ideal: choice.micId };
      captured = await navigator.mediaDevices.getUserMedia({ audio });
      sourceStream = captured;
    }
    const source = context.createMediaStreamSource(sourceStream);

    try {
      denoiser = await loadDenoiser(context, choice.noise, {
        onLoad: (l) => (load = l),
        onOverload: () => (overloaded = true),
      });
    } catch (error) {
      throw new ChainFallbackError(`${choice.noise}: ${errorText(error)}`, error instanceof SuppressorMissingError ? choice.noise : null);
    }

    await loadGate(context);
    const gate = new AudioWorkletNode(context, "voice-gate", {
      numberOfInputs: 1,
      numberOfOutputs: 1,
      outputChannelCount: [1],
      processorOptions: { level: GATE_LEVEL, holdMs: GATE_HOLD_MS, muted },
    });
    gate.port.onmessage = (event: MessageEvent) => {
      const open = (event.data as { open?: unknown } | null)?.open;
      if (!closed && typeof open === "boolean") handlers.onGate?.(open);
    };

    const analyser = context.createAnalyser();
    analyser.fftSize = ANALYSER_SIZE;
    const output = context.createMediaStreamDestination();
    output.channelCount = 1;

    let head: AudioNode = source;
    if (denoiser) {
      source.connect(denoiser.node);
      head = denoiser.node;
    }
    head.connect(analyser);
    head.connect(gate);
    gate.connect(output);

    writeLog(
      "info",
      `Voz: microfone com ruído ${choice.noise}, eco ${choice.echo}` +
        (fallback !== null ? ` (no lugar do escolhido: ${fallback.text})` : ""),
    );

    const samples = new Float32Array(ANALYSER_SIZE);
    let monitoring = false;
    let sinkId: string | null = null;
    const track = output.stream.getAudioTracks()[0];
    return {
      track,
      info: () => {
        const stats = native?.stats() ?? null;
        const nativeLatency = typeof stats?.latencyMs === "number" && Number.isFinite(stats.latencyMs) ? stats.latencyMs : 0;
        return {
          noise: choice.noise,
          echo: choice.echo,
          fellBack: fallback?.text ?? null,
          missing: fallback?.missing ?? null,
          addedLatencyMs: noiseLatencyMs[choice.noise] + nativeLatency,
          load,
          overloaded,
          native: stats,
        };
      },
      level: () => {
        analyser.getFloatTimeDomainData(samples);
        let sum = 0;
        for (let i = 0; i < samples.length; i++) sum += samples[i] * samples[i];
        return Math.sqrt(sum / samples.length);
      },
      setMuted: (value) => {
        if (!closed) gate.port.postMessage({ muted: value });
      },
      setMonitor: (on, outputId) => {
        if (closed) return;
        if (on) {
          if (!monitoring) {
            gate.connect(context.destination);
            monitoring = true;
          }
          const sinkable = context as AudioContext & { setSinkId?: (id: string) => Promise<void> };
          if (typeof sinkable.setSinkId === "function" && outputId !== sinkId) {
            sinkId = outputId;
            try {
              sinkable.setSinkId(outputId).catch(ignore);
            } catch {
              // refused: the default output stays
            }
          }
        } else if (monitoring) {
          gate.disconnect(context.destination);
          monitoring = false;
        }
      },
      close: () => {
        if (closed) return;
        closed = true;
        gate.port.onmessage = null;
        track.stop();
        release();
      },
    };
  } catch (error) {
    closed = true;
    release();
    throw error;
  }
}
