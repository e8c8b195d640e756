// The user's microphone choices: the noise and echo lists in the order the settings dialog shows
// them, which pairs can run together, and what a stored choice runs as.
import { DEFAULT_VOICE_INPUT, type VoiceInput } from "@/lib/settings";
import { nativeMic } from "./nativeMic";

export const NOISE_CHOICES = ["browser", "rnnoise", "gtcrn", "deepfilternet", "native", "off"] as const;
export const ECHO_CHOICES = ["browser", "native", "windows", "off"] as const;
export type NoiseChoice = (typeof NOISE_CHOICES)[number];
export type EchoChoice = (typeof ECHO_CHOICES)[number];

/** Added delay of each noise choice, in milliseconds. */
export const noiseLatencyMs: Record<NoiseChoice, number> = {
  browser: 0,
  rnnoise: 10,
  gtcrn: 16,
  deepfilternet: 71,
  native: 0,
  off: 0,
};

const isNoise = (v: unknown): v is NoiseChoice => (NOISE_CHOICES as readonly unknown[]).includes(v);
const isEcho = (v: unknown): v is EchoChoice => (ECHO_CHOICES as readonly unknown[]).includes(v);

/** Whether a noise and echo pair can be used; the settings dialog greys out the rest. */
export function voiceComboAllowed(noise: string, echo: string, native = nativeMic.available): boolean {
  const nativeEcho = echo === "native" || echo === "windows";
  if (!native && (noise === "native" || nativeEcho)) return false;
  if (noise === "browser" && nativeEcho) return false; // the browser's suppression needs the browser's capture
  if (noise === "native" && echo === "browser") return false; // the native path has no browser echo cancellation
  return true;
}

export interface VoiceChoice {
  noise: NoiseChoice;
  echo: EchoChoice;
}

/** The noise and echo a stored choice runs as; the stored choice itself is never rewritten. */
export function normalizeVoiceInput(input: unknown, native = nativeMic.available): VoiceChoice {
  const stored = input && typeof input === "object" ? (input as Partial<VoiceInput>) : {};
  const laid = { ...DEFAULT_VOICE_INPUT, ...stored };
  let noise: NoiseChoice = isNoise(laid.noise) ? laid.noise : "browser";
  let echo: EchoChoice = isEcho(laid.echo) ? laid.echo : "browser";
  if (!native) {
    if (noise === "native") noise = "browser";
    if (echo === "native" || echo === "windows") echo = "browser";
  }
  if (!voiceComboAllowed(noise, echo, native)) {
    if (noise === "native") echo = "native";
    else noise = "off";
  }
  return { noise, echo };
}

/** The stored device ids, each a text (the empty text: the system default). */
export function voiceDevices(input: unknown): { micId: string; outputId: string } {
  const stored = input && typeof input === "object" ? (input as Partial<VoiceInput>) : {};
  return {
    micId: typeof stored.micId === "string" ? stored.micId : "",
    outputId: typeof stored.outputId === "string" ? stored.outputId : "",
  };
}

/** A native microphone is needed for this choice. */
export const usesNativePath = ({ noise, echo }: VoiceChoice): boolean => noise === "native" || echo === "native" || echo === "windows";
