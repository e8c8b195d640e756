// The host's native microphone over the local `/mic` socket: the request, the start rule, the
// host's texts, and its PCM frames written into a generated audio track.
import { invoke } from "@/lib/host";
import { writeLog } from "@/lib/log";
import { desktopPlatform } from "@/lib/platform";
import { audioSocketUrl, frameTimeUs, getAudioWsInfo, readAudioFrame } from "../audioSocket";
import { errorText } from "./errors";

export const NATIVE_START_TIMEOUT_MS = 5_000;
export const QUIET_CLOSE_CODE = 4000;

export interface MicDevice {
  id: string;
  label: string;
}

export interface MicConfig {
  mic: MicDevice;
  output: MicDevice;
  echo: "native" | "windows" | "off";
  noise: "native" | "off";
}

/** The host's `stats` text, as it was sent. */
export interface NativeMicStats {
  type: "stats";
  mic: string;
  output: string | null;
  echo: string;
  noise: string;
  frameMs: number;
  maxFrameMs: number;
  late: number;
  echoDelayMs: number | null;
  windowsReference: boolean | null;
  latencyMs: number;
}

export interface NativeMic {
  track: MediaStreamTrack;
  stats: () => NativeMicStats | null;
  close: () => void;
}

interface TrackGenerator extends MediaStreamTrack {
  readonly writable: WritableStream<AudioData>;
}
type TrackGeneratorClass = new (init: { kind: "audio" | "video" }) => TrackGenerator;

/** What one binary message of the socket becomes, or null for one a reader ignores. */
export function micAudioDataInit(message: ArrayBuffer): AudioDataInit | null {
  const frame = readAudioFrame(message);
  if (!frame || frame.samples.length === 0) return null;
  return {
    format: "s16",
    sampleRate: frame.rate,
    numberOfChannels: frame.channels,
    numberOfFrames: frame.samples.length / frame.channels,
    timestamp: frameTimeUs(0, frame.firstFrame, frame.rate),
    data: frame.samples,
  };
}

function writeFrame(writer: WritableStreamDefaultWriter<AudioData>, message: ArrayBuffer): void {
  const init = micAudioDataInit(message);
  if (!init) return;
  let data: AudioData;
  try {
    data = new AudioData(init);
  } catch {
    return;
  }
  writer.write(data).catch(() => data.close());
}

/**
 * Opens the native microphone; settles at its first binary message. A failure after that closes
 * it and reaches `onFailure` once; a quiet close (a newer `/mic` connection took over) reports
 * nothing.
 */
export async function openNativeMic(config: MicConfig, onFailure: (text: string) => void): Promise<NativeMic> {
  try {
    return await connect(config, onFailure);
  } catch (error) {
    throw error instanceof Error ? error : new Error(errorText(error));
  }
}

async function connect(config: MicConfig, onFailure: (text: string) => void): Promise<NativeMic> {
  const info = await getAudioWsInfo(invoke);
  const Generator = (globalThis as { MediaStreamTrackGenerator?: TrackGeneratorClass }).MediaStreamTrackGenerator;
  if (!Generator) throw new Error("o navegador não cria trilhas de áudio");
  const track = new Generator({ kind: "audio" });
  const writer = track.writable.getWriter();
  let socket: WebSocket;
  try {
    socket = new WebSocket(audioSocketUrl(info, "/mic"));
  } catch (error) {
    writer.close().catch(() => {});
    track.stop();
    throw error;
  }
  socket.binaryType = "arraybuffer";

  return new Promise<NativeMic>((resolve, reject) => {
    let started = false;
    let released = false;
    let done = false; // no more reports: failed once, or closed by the owner
    let lastStats: NativeMicStats | null = null;

    const release = () => {
      if (released) return;
      released = true;
      socket.onopen = socket.onmessage = socket.onclose = socket.onerror = null;
      try {
        socket.close();
      } catch {
        // already closing
      }
      writer.close().catch(() => {});
      track.stop();
    };
    const fail = (text: string) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      release();
      if (started) onFailure(text);
      else reject(new Error(text));
    };
    // A quiet close before the first frame still ends at this limit.
    const timer = setTimeout(() => fail("o microfone nativo não começou a tempo"), NATIVE_START_TIMEOUT_MS);

    const mic: NativeMic = {
      track,
      stats: () => lastStats,
      close: () => {
        done = true;
        clearTimeout(timer);
        release();
      },
    };

    socket.onopen = () => {
      try {
        socket.send(JSON.stringify({ type: "start", ...config }));
      } catch {
        // the close that follows reports it
      }
    };
    socket.onmessage = (event: MessageEvent) => {
      if (typeof event.data !== "string") {
        if (!started) {
          started = true;
          clearTimeout(timer);
          resolve(mic);
        }
        if (event.data instanceof ArrayBuffer) writeFrame(writer, event.data);
        return;
      }
      let message: unknown;
      try {
        message = JSON.parse(event.data);
      } catch {
        return;
      }
      if (!message || typeof message !== "object") return;
      const m = message as { type?: unknown; level?: unknown; message?: unknown };
      if (m.type === "stats") lastStats = message as NativeMicStats;
      else if (m.type === "status") writeLog(m.level === "error" ? "warn" : "info", "Voz (nativo):", m.message);
      else if (m.type === "failed") fail(typeof m.message === "string" && m.message ? m.message : "o microfone nativo parou");
    };
    socket.onclose = (event: CloseEvent) => {
      if (event.code === QUIET_CLOSE_CODE) release();
      else fail("a conexão com o microfone nativo fechou");
    };
    socket.onerror = () => {
      // the close event follows and decides
    };
  });
}

/** `available`: the page can turn host audio into a track (the bridge's test, made once at load). */
export const nativeMic = {
  available: desktopPlatform.canExcludeAudio,
  open: openNativeMic,
};
