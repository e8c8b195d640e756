// What both local audio sockets of the host share: the address query, the socket address and the
// binary frame (16-byte little-endian header, then interleaved signed 16-bit samples).
import { invoke } from "@/lib/host";

export interface AudioWsInfo {
  port: number;
  token: string;
}

export const FRAME_HEADER_BYTES = 16;
export const FRAME_KIND = 1;

/** The host's audio server address; an answer without a whole-number port and a text token fails. */
export async function getAudioWsInfo(call: (cmd: string) => Promise<unknown> = invoke): Promise<AudioWsInfo> {
  const answer = (await call("get_audio_ws_info")) as { port?: unknown; token?: unknown } | null;
  const port = answer?.port;
  const token = answer?.token;
  if (typeof port !== "number" || !Number.isInteger(port) || port <= 0 || port > 65535 || typeof token !== "string") {
    throw new Error("servidor de áudio sem porta e token");
  }
  return { port, token };
}

/** ws://127.0.0.1:{port}{path}?token=…&… with every value URI-encoded. */
export function audioSocketUrl(info: AudioWsInfo, path: "/" | "/mic", query: Record<string, string> = {}): string {
  const pairs = Object.entries({ token: info.token, ...query }).map(([k, v]) => `${k}=${encodeURIComponent(v)}`);
  return `ws://127.0.0.1:${info.port}${path}?${pairs.join("&")}`;
}

export interface AudioFrame {
  channels: number;
  rate: number;
  /** Index of the first sample frame in the connection's running count. */
  firstFrame: number;
  /** Interleaved samples, a whole number of sample frames. */
  samples: Int16Array<ArrayBuffer>;
}

/**
 * Reads one binary message. Null for 16 bytes or fewer, a kind other than 1, or a channel count
 * or sample rate of 0 (the host never sends those; there is nothing to time them by).
 */
export function readAudioFrame(data: ArrayBuffer): AudioFrame | null {
  if (data.byteLength <= FRAME_HEADER_BYTES) return null;
  const view = new DataView(data);
  if (view.getUint8(0) !== FRAME_KIND) return null;
  const channels = view.getUint8(1);
  const rate = view.getUint32(4, true);
  if (channels === 0 || rate === 0) return null;
  const firstFrame = Number(view.getBigUint64(8, true));
  const frames = Math.floor((data.byteLength - FRAME_HEADER_BYTES) / 2 / channels);
  const samples = new Int16Array(frames * channels);
  for (let i = 0; i < samples.length; i++) samples[i] = view.getInt16(FRAME_HEADER_BYTES + i * 2, true);
  return { channels, rate, firstFrame, samples };
}

/** Microseconds of sample frame `index` at `rate`, after `base`, to the nearest microsecond. */
export const frameTimeUs = (base: number, index: number, rate: number): number => base + Math.round((index * 1_000_000) / rate);
