// Short sound cues for people joining, leaving and broadcasting in the room on screen.
import { writeLog } from "../lib/log";
import type { RoomActivity } from "../room/state";
import { cueUrls, type CueName } from "../sounds/cues";
import { roomSoundsStore } from "./prefs";

export const CUE_GAP_MS = 1_000;

/** The cue of each room activity. */
export const ACTIVITY_CUES: Record<RoomActivity["type"], CueName> = {
  joined: "viewer-joined",
  left: "viewer-left",
  broadcast_started: "stream-started",
  broadcast_stopped: "stream-ended",
};

const lastPlayed = new Map<CueName, number>();
const decoded = new Map<CueName, Promise<AudioBuffer>>();
let context: AudioContext | null = null;

function sound(ctx: AudioContext, name: CueName): Promise<AudioBuffer> {
  let pending = decoded.get(name);
  if (!pending) {
    pending = fetch(cueUrls[name])
      .then((response) => {
        if (!response.ok) throw new Error(`HTTP ${response.status}`);
        return response.arrayBuffer();
      })
      .then((bytes) => ctx.decodeAudioData(bytes));
    decoded.set(name, pending);
    // A failed fetch or decoding is tried again at the next play.
    pending.catch(() => {
      if (decoded.get(name) === pending) decoded.delete(name);
    });
  }
  return pending;
}

export async function playCue(name: CueName): Promise<void> {
  if (!roomSoundsStore.getState().on) return;
  const now = Date.now();
  const last = lastPlayed.get(name);
  if (last !== undefined && now - last < CUE_GAP_MS) return;
  lastPlayed.set(name, now);
  try {
    context ??= new AudioContext();
    if (context.state === "suspended") await context.resume();
    const buffer = await sound(context, name);
    const source = context.createBufferSource();
    source.buffer = buffer;
    source.connect(context.destination);
    source.start();
  } catch (error) {
    writeLog("warn", "Não deu para tocar o som", name, error);
  }
}

/** Test hook. */
export function resetCuesForTest(): void {
  lastPlayed.clear();
  decoded.clear();
  context = null;
}
