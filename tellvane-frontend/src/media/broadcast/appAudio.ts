// The broadcast's client of the host's app-audio socket: the host's capture (the system's sound
// without one application, or one window's application) arrives as PCM frames and becomes a
// generated audio track. One client at most; the producer relay exposes it as `producerRelay.audio`.
import { invoke } from "@/lib/host";
import { writeLog, writeLogLocal } from "@/lib/log";
import { audioSocketUrl, frameTimeUs, getAudioWsInfo, readAudioFrame, type AudioWsInfo } from "../audioSocket";

/** The app-audio side the producer relay drives: a track for the broadcast, and its target. */
export interface AppAudioClient {
  ensureAudio(app: string): Promise<MediaStreamTrack | null>;
  retargetAudio(app: string): void;
  audioWindow(handle: string | null): void;
  closeAudio(): void;
  hasAudio(): boolean;
}

export const noAppAudio: AppAudioClient = {
  ensureAudio: async () => null,
  retargetAudio: () => {},
  audioWindow: () => {},
  closeAudio: () => {},
  hasAudio: () => false,
};

export const OPEN_TIMEOUT_MS = 3_000;
export const RECONNECT_DELAY_MS = 1_000;
export const CLOSE_REPLACED = 4000;
export const CLOSE_GAVE_UP = 4001;

/** One 10 ms piece of audio, ready to become an `AudioData` (`s16`, interleaved). */
export interface AudioChunk {
  pcm: Int16Array<ArrayBuffer>;
  frames: number;
  channels: number;
  rate: number;
  timestamp: number;
}

/**
 * Cuts the host's frames into 10 ms chunks timed by the host's running frame index. Frames that
 * follow each other exactly are one stream; a frame that does not continue the held samples
 * drops them, and a gap in the index moves the time on without filling it.
 */
export class FrameCutter {
  tsBase = 0;
  tsNext = 0;
  private held: { pcm: Int16Array<ArrayBuffer>; frame: number; channels: number; rate: number } | null = null;

  /** A new socket: its frames are timed on from the end of the previous socket's last frame. */
  restart(): void {
    this.tsBase = this.tsNext;
    this.held = null;
  }

  push(message: ArrayBuffer): AudioChunk[] {
    const frame = readAudioFrame(message);
    if (!frame) return [];
    const { channels: c, rate: r, firstFrame: i, samples } = frame;
    const step = Math.floor(r / 100);
    if (step === 0) return [];
    const n = samples.length / c;
    this.tsNext = frameTimeUs(this.tsBase, i + n, r);
    const held = this.held;
    let pcm = samples;
    let start = i;
    if (held && held.channels === c && held.rate === r && held.frame + held.pcm.length / c === i) {
      pcm = new Int16Array(held.pcm.length + samples.length);
      pcm.set(held.pcm);
      pcm.set(samples, held.pcm.length);
      start = held.frame;
    }
    const chunks: AudioChunk[] = [];
    let offset = 0;
    while (pcm.length - offset >= step * c) {
      chunks.push({
        pcm: pcm.slice(offset, offset + step * c),
        frames: step,
        channels: c,
        rate: r,
        timestamp: frameTimeUs(this.tsBase, start + offset / c, r),
      });
      offset += step * c;
    }
    this.held = { pcm: pcm.slice(offset), frame: start + offset / c, channels: c, rate: r };
    return chunks;
  }
}

interface GeneratedTrack {
  track: MediaStreamTrack;
  writer: WritableStreamDefaultWriter<AudioData>;
}

export interface AppAudioDeps {
  getInfo(): Promise<AudioWsInfo>;
  openSocket(url: string): WebSocket;
  createTrack(): GeneratedTrack;
}

declare const MediaStreamTrackGenerator: new (init: { kind: "audio" | "video" }) => MediaStreamTrack & {
  writable: WritableStream<AudioData>;
};

export const appAudioDeps: AppAudioDeps = {
  getInfo: () => getAudioWsInfo(invoke),
  openSocket: (url) => new WebSocket(url),
  createTrack: () => {
    const track = new MediaStreamTrackGenerator({ kind: "audio" });
    return { track, writer: track.writable.getWriter() };
  },
};

interface Client {
  app: string;
  track: MediaStreamTrack;
  writer: WritableStreamDefaultWriter<AudioData>;
  ws: WebSocket | null;
  info: AudioWsInfo;
  closed: boolean;
  cutter: FrameCutter;
  /** The host is told to follow this window; undefined at first, null for the screen. */
  window: string | null | undefined;
  /** The first connection's wait for its first frame, while it lasts. */
  firstWait: { resolve: () => void; reject: (error: Error) => void } | null;
}

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));
const SOCKET_OPEN = 1;

function send(c: Client, message: Record<string, unknown>): void {
  if (c.ws?.readyState !== SOCKET_OPEN) return;
  try {
    c.ws.send(JSON.stringify(message));
  } catch {
    // the close that follows is handled there
  }
}

// A window handle goes to the host as the JSON number it reads.
const windowMessage = (hwnd: string) => ({ type: "window", hwnd: Number(hwnd) });

function writeChunks(c: Client, chunks: AudioChunk[]): void {
  for (const chunk of chunks) {
    let data: AudioData;
    try {
      data = new AudioData({
        format: "s16",
        sampleRate: chunk.rate,
        numberOfFrames: chunk.frames,
        numberOfChannels: chunk.channels,
        timestamp: chunk.timestamp,
        data: chunk.pcm,
      });
    } catch {
      continue;
    }
    c.writer.write(data).catch(() => {});
  }
}

function onText(c: Client, text: string, excludesOwn: (flag: boolean) => void): void {
  let message: unknown;
  try {
    message = JSON.parse(text);
  } catch {
    return;
  }
  if (!message || typeof message !== "object") return;
  const m = message as Record<string, unknown>;
  if (m.type === "capture") {
    excludesOwn(m.excludesOwn === true);
  } else if (m.type === "status") {
    const failed = m.level === "error";
    writeLogLocal(failed ? "error" : "info", ["Áudio:", m.message]);
    if (failed && c.firstWait) c.firstWait.reject(new Error(String(m.message)));
  }
}

export function createAppAudioClient(excludesOwn: (flag: boolean) => void, deps: AppAudioDeps = appAudioDeps): AppAudioClient {
  let client: Client | null = null;
  let opening: Promise<Client | null> | null = null;

  function connect(c: Client, reconnect: boolean): void {
    let ws: WebSocket;
    try {
      ws = deps.openSocket(audioSocketUrl(c.info, "/", { app: c.app }));
    } catch (error) {
      if (!reconnect) c.firstWait?.reject(new Error(errText(error)));
      else scheduleReconnect(c);
      return;
    }
    ws.binaryType = "arraybuffer";
    c.ws = ws;
    let opened = false;
    const mine = () => c.ws === ws && !c.closed;
    ws.onopen = () => {
      if (!mine()) return;
      opened = true;
      c.cutter.restart();
      // A screen choice is not sent again: a new connection starts with the system's sound.
      if (typeof c.window === "string") send(c, windowMessage(c.window));
    };
    ws.onmessage = (event: MessageEvent) => {
      if (!mine()) return;
      if (typeof event.data === "string") {
        onText(c, event.data, excludesOwn);
        return;
      }
      c.firstWait?.resolve();
      if (event.data instanceof ArrayBuffer) writeChunks(c, c.cutter.push(event.data));
    };
    ws.onclose = (event: CloseEvent) => {
      if (c.ws !== ws) return;
      c.ws = null;
      if (c.closed) return;
      if (event.code === CLOSE_REPLACED || event.code === CLOSE_GAVE_UP) {
        c.closed = true;
        writeLog(
          "warn",
          event.code === CLOSE_REPLACED
            ? "Captura de áudio assumida por outra conexão"
            : "Captura de áudio desistiu depois de várias falhas; a transmissão segue sem áudio",
        );
        c.firstWait?.reject(new Error(event.reason || String(event.code)));
        return;
      }
      if (!opened && !reconnect) {
        c.firstWait?.reject(new Error("WebSocket de áudio recusou a conexão"));
        return;
      }
      if (opened) writeLog("warn", "WebSocket de áudio caiu, reconectando");
      scheduleReconnect(c);
    };
  }

  function scheduleReconnect(c: Client): void {
    setTimeout(() => {
      if (!c.closed) connect(c, true);
    }, RECONNECT_DELAY_MS);
  }

  async function openAppAudio(app: string): Promise<Client | null> {
    try {
      const info = await deps.getInfo();
      const { track, writer } = deps.createTrack();
      const c: Client = {
        app,
        track,
        writer,
        ws: null,
        info,
        closed: false,
        cutter: new FrameCutter(),
        window: undefined,
        firstWait: null,
      };
      let timer: ReturnType<typeof setTimeout> | undefined;
      try {
        await new Promise<void>((resolve, reject) => {
          c.firstWait = { resolve, reject };
          timer = setTimeout(() => reject(new Error("timeout")), OPEN_TIMEOUT_MS);
          connect(c, false);
        });
      } catch (error) {
        c.closed = true;
        const ws = c.ws;
        c.ws = null;
        ws?.close();
        track.stop();
        throw error;
      } finally {
        clearTimeout(timer);
        c.firstWait = null;
      }
      client = c;
      return c;
    } catch (error) {
      writeLog("warn", "Exclusão de áudio indisponível, usando o áudio normal do compartilhamento", errText(error));
      return null;
    }
  }

  function retargetAudio(app: string): void {
    const c = client;
    if (!c) return;
    c.app = app;
    send(c, { type: "target", app });
    writeLog("info", "Exclusão de áudio trocada para", app);
  }

  return {
    async ensureAudio(app: string): Promise<MediaStreamTrack | null> {
      if (client) {
        if (client.app !== app) retargetAudio(app);
        return client.track;
      }
      if (!opening) opening = openAppAudio(app).finally(() => (opening = null));
      const opened = await opening;
      if (!opened) return null;
      if (opened.app !== app) retargetAudio(app);
      return opened.track;
    },
    retargetAudio,
    audioWindow(hwnd: string | null): void {
      const c = client;
      if (!c || c.window === hwnd) return;
      c.window = hwnd;
      send(c, hwnd === null ? { type: "screen" } : windowMessage(hwnd));
    },
    closeAudio(): void {
      const c = client;
      if (!c) return;
      client = null;
      c.closed = true;
      const ws = c.ws;
      c.ws = null;
      ws?.close();
      c.writer.close().catch(() => {});
      c.track.stop();
    },
    hasAudio: () => client !== null,
  };
}
