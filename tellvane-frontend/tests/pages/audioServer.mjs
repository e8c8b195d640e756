// The host's real audio WebSocket server with tone sources (the test program tv_audio_tone_server),
// for page tests of the app-audio and /mic clients. Its `info` is what the page's stub answers to
// `get_audio_ws_info`; `events` keeps what the server read (connections, control texts, closes).
import { existsSync } from "node:fs";
import { join, resolve } from "node:path";
import { startLineProgram } from "./hostProgram.mjs";
import { FRONTEND } from "./support.mjs";

const ROOT = resolve(FRONTEND, "..");

export function findAudioServer() {
  const dirs = [];
  if (process.env.TV_BUILD_DIR) dirs.push(process.env.TV_BUILD_DIR);
  dirs.push(join(ROOT, "build"));
  return dirs.map((d) => join(d, "tellvane-windows", "tv_audio_tone_server")).find((c) => existsSync(c)) ?? null;
}

/**
 * Starts the program. Knobs (answered once applied): setApp({first_frame_delay_ms, status_error,
 * frames_per_message, frequency}), setMic({first_frame_delay_ms, fail_after_ms, fail_message}),
 * drop(kind) (no close frame), giveUp() (4001), takeOver(kind) (the page's connection gets 4000).
 */
export async function startAudioServer(binary = findAudioServer()) {
  if (!binary) throw new Error("tv_audio_tone_server is not built");
  const events = [];
  const live = { app: 0, mic: 0 };
  let ready;
  const readyLine = new Promise((r) => (ready = r));
  const program = startLineProgram(binary, [], (m) => {
    Object.defineProperty(m, "at", { value: Date.now(), enumerable: false });
    if (m.event === "ready") return ready(m);
    events.push(m);
    if (m.event === "connection") live[m.kind] += 1;
    if (m.event === "closed") live[m.kind] -= 1;
  });
  program.child.once("exit", () => ready(null));
  const first = await readyLine;
  if (!first) throw new Error("tone server did not start");
  const request = async (cmd, args = {}) => {
    const answer = await program.request(cmd, args);
    if (!answer.ok) throw new Error(answer.error);
    return answer.value;
  };

  return {
    info: { port: first.port, token: first.token },
    events,
    /** Events other than log lines, without the program's own take-over connections. */
    seen: (event, filter = () => true) => events.filter((e) => e.event === event && !e.own && filter(e)),
    clear: () => events.splice(0, events.length),
    /** Connections of a kind being served now (a page's, or the program's own). */
    live: (kind = "app") => live[kind],
    setApp: (options = {}) => request("set_app", options),
    setMic: (options = {}) => request("set_mic", options),
    drop: (kind = "app") => request("drop", { kind }),
    giveUp: () => request("give_up"),
    takeOver: (kind = "app") => request("take_over", { kind }),
    close: () => program.stop(),
  };
}
