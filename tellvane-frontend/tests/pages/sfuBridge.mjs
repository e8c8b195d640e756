// The broadcast rig of page tests: the host's real SFU bridge (the test program
// `tv_sfu_bridge_relay`) in front of the real `tellvane-sfu`, or, when the program is not built,
// a stand-in here that writes the bridge's control lines; a Chromium with fake capture devices;
// pages of the media harness for one person each, with the SFU commands going to the rig.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, rmSync } from "node:fs";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { beforeEach } from "node:test";
import { startBroadcastBackend } from "../../../e2e/backend/broadcast.mjs";
import { installHostStub } from "../stub/hostStub.mjs";
import { buildHarness } from "./appSupport.mjs";
import { startLineProgram } from "./hostProgram.mjs";
import { FRONTEND, launch, serve, sharedEnv } from "./support.mjs";

const ROOT = resolve(FRONTEND, "..");

function findSidecar() {
  const candidates = [];
  if (process.env.TV_SFU_BINARY) candidates.push(process.env.TV_SFU_BINARY);
  if (process.env.TV_BUILD_DIR) candidates.push(join(process.env.TV_BUILD_DIR, "tellvane-sfu", "tellvane-sfu"));
  candidates.push(join(ROOT, "build", "tellvane-sfu", "tellvane-sfu"));
  return candidates.find((c) => existsSync(c)) ?? null;
}
export const SIDECAR = findSidecar();

function findRelay() {
  const dirs = [];
  if (process.env.TV_BUILD_DIR) dirs.push(process.env.TV_BUILD_DIR);
  dirs.push(join(ROOT, "build"));
  return dirs.map((d) => join(d, "tellvane-windows", "tv_sfu_bridge_relay")).find((c) => existsSync(c)) ?? null;
}
export const RELAY = findRelay();
export const BRIDGE = RELAY ? "the host's bridge (tv_sfu_bridge_relay)" : SIDECAR ? "the test's stand-in bridge" : null;

// The bridge's mapping of commands to control lines and of output lines to events.
const LINE_OF = {
  sfu_start_producer: (a) => ({ type: "startProducer", offer: a.offer }),
  sfu_producer_candidate: (a) => ({ type: "producerCandidate", candidate: a.candidate }),
  sfu_stop_producer: () => ({ type: "stopProducer" }),
  sfu_start_consumer: (a) => ({ type: "startConsumer", id: a.id, offer: a.offer, iceServers: a.iceServers }),
  sfu_consumer_candidate: (a) => ({ type: "consumerCandidate", id: a.id, candidate: a.candidate }),
  sfu_stop_consumer: (a) => ({ type: "stopConsumer", id: a.id }),
};
const EVENT_OF = {
  producerAnswer: "sfu:producer-answer",
  producerCandidate: "sfu:producer-candidate",
  producerState: "sfu:producer-state",
  consumerAnswer: "sfu:consumer-answer",
  consumerCandidate: "sfu:consumer-candidate",
  consumerState: "sfu:consumer-state",
  error: "sfu:error",
};

class Sidecar {
  constructor(page) {
    this.page = page;
    this.written = [];
    this.start();
  }
  start() {
    const child = spawn(SIDECAR, [], { stdio: ["pipe", "pipe", "pipe"] });
    this.child = child;
    child.stderr.on("data", () => {});
    child.stdin.on("error", () => {});
    createInterface({ input: child.stdout }).on("line", (line) => {
      let m;
      try {
        m = JSON.parse(line);
      } catch {
        return;
      }
      const event = EVENT_OF[m.type];
      if (!event || child !== this.child) return;
      const { type: _t, ...payload } = m;
      this.page.evaluate(([e, p]) => window.__tvEmit(e, p), [event, payload]).catch(() => {});
    });
  }
  write(line) {
    this.written.push({ at: Date.now(), line });
    this.child.stdin.write(`${JSON.stringify(line)}\n`);
  }
  async command(cmd, args) {
    this.write(LINE_OF[cmd](args));
    return { ok: true };
  }
  /** Kills the process and starts a new one, then tells the page, as the bridge does. */
  async restart() {
    const old = this.child;
    const exited = new Promise((r) => old.once("exit", r));
    old.kill("SIGKILL");
    await exited;
    this.start();
    await this.page.evaluate(() => window.__tvEmit("sfu:process-restarted", null));
  }
  stop() {
    this.child.kill("SIGKILL");
  }
}

/**
 * The host's real bridge in the test program `tv_sfu_bridge_relay`: commands go to it as the
 * page's transport sends them, its events go to the page. `written` keeps each command as the
 * control line it stands for, stamped when the bridge answered it.
 */
class BridgeRelay {
  constructor(page) {
    this.page = page;
    this.written = [];
    this.refused = [];
    this.restarts = 0;
    const beside = existsSync(join(RELAY, "..", "tellvane-sfu"));
    this.program = startLineProgram(RELAY, beside || !SIDECAR ? [] : [SIDECAR], (m) => {
      if (m.event === "sfu:process-restarted") this.restarts += 1;
      this.page.evaluate(([e, p]) => window.__tvEmit(e, p), [m.event, m.payload]).catch(() => {});
    });
  }
  request(cmd, args) {
    return this.program.request(cmd, args);
  }
  async command(cmd, args) {
    const entry = { at: 0, line: LINE_OF[cmd](args) };
    this.written.push(entry);
    const answer = await this.request(cmd, args);
    entry.at = Date.now();
    if (!answer.ok) this.refused.push(`${cmd}: ${answer.error}`);
    return answer.ok ? { ok: true } : { ok: false, error: String(answer.error) };
  }
  /** Kills the running sidecar; the bridge's supervisor starts a new one and tells the page. */
  async restart() {
    const { value: pid } = await this.request("__sidecar_pid", {});
    assert.ok(Number.isInteger(pid), "a sidecar runs");
    const before = this.restarts;
    process.kill(pid, "SIGKILL");
    await waitUntil(() => this.restarts > before, 5_000, "sfu:process-restarted");
    await waitUntil(
      async () => {
        const { value } = await this.request("__sidecar_pid", {});
        return Number.isInteger(value) && value !== pid;
      },
      5_000,
      "a new sidecar",
    );
  }
  stop() {
    void this.program.stop();
  }
}

export async function waitUntil(check, ms = 10_000, what = "condition") {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`${what} not met in time`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

/** Chromium with fake capture devices, loopback candidates and autoplay. */
export function launchMediaBrowser() {
  return launch([
    "--use-fake-ui-for-media-stream",
    "--use-fake-device-for-media-stream",
    "--allow-loopback-in-peer-connection",
    "--autoplay-policy=no-user-gesture-required",
  ]);
}

/**
 * A broadcast stand-in backend (or what `startBackend` starts in front of it), the media harness
 * built against it and served, and a media browser; close() ends them and the sidecars pages started.
 */
export async function startMediaEnv(prefix, { startBackend = startBroadcastBackend } = {}) {
  const backend = await startBackend();
  const outDir = await buildHarness({ harness: "media-harness", backendUrl: backend.url, prefix });
  const server = await serve(outDir);
  const browser = await launchMediaBrowser();
  return {
    backend,
    server,
    browser,
    async close() {
      sidecars.stopAll();
      await browser.close();
      await server.close();
      await backend.close();
      rmSync(outDir, { recursive: true, force: true });
    },
  };
}

/** The sidecars started for pages; stopAll() ends them. */
export const sidecars = {
  list: [],
  stopAll() {
    for (const s of this.list.splice(0)) s.stop();
  },
};

/**
 * A test file's media rig: startMediaEnv's environment for the whole file, and before each test
 * the people the last one opened (those pushed to `opened`) closed, the sidecars stopped and the
 * backend reset and, with `seed`, given seed()'s fixture. `env` takes the environment's fields
 * once it has started.
 */
export function mediaRig(prefix, { startBackend, seed } = {}) {
  const env = sharedEnv(() => startMediaEnv(prefix, { startBackend }));
  const opened = [];
  beforeEach(async () => {
    for (const person of opened.splice(0)) await person.context.close().catch(() => {});
    sidecars.stopAll();
    env.backend.reset();
    if (seed) env.backend.seed(seed());
  });
  return { env, opened };
}

/**
 * A page of the media harness at `url` signed in with `token`, its host stub answering
 * `responses` too (and failing the commands of `errors`); with `sidecar` its SFU commands go to a
 * bridge of its own. With `room` the page opens that room and waits until it is open. `init`
 * runs in the page before its scripts; `viewport` sets the page's size.
 */
export async function openPerson(
  browser,
  url,
  token,
  { sidecar = false, room = "r1", responses = {}, errors: failing = {}, init, viewport } = {},
) {
  const context = await browser.newContext({ locale: "pt-BR", ...(viewport ? { viewport } : {}) });
  await context.route(/^https?:\/\/(?!127\.0\.0\.1[:/])/, (route) => route.abort());
  await context.addInitScript({
    content: `(${installHostStub.toString()})(window, ${JSON.stringify({ responses: { session_get: token, ...responses }, errors: failing })});`,
  });
  if (init) await context.addInitScript(init);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e));
  let car = null;
  if (sidecar) {
    car = RELAY ? new BridgeRelay(page) : new Sidecar(page);
    sidecars.list.push(car);
    await page.exposeBinding("__sfuCommand", async (_src, cmd, args) => {
      const answer = await car.command(cmd, args ?? {});
      if (cmd === "sfu_stop_consumer" && car.stopDelayMs) await new Promise((r) => setTimeout(r, car.stopDelayMs));
      return answer;
    });
    await context.addInitScript(() => {
      const local = window.__tvIpc;
      window.__tvIpc = (text) => {
        const { id, cmd, args } = JSON.parse(text);
        if (!cmd.startsWith("sfu_")) return local(text);
        window.__tvCalls.push({ cmd, args });
        window.__sfuCommand(cmd, args).then(
          (a) => window.__tvDeliver(JSON.stringify(a.ok ? { id, ok: true, value: null } : { id, ok: false, error: a.error })),
          (e) => window.__tvDeliver(JSON.stringify({ id, ok: false, error: String(e) })),
        );
      };
    });
  }
  await page.goto(`${url}/`);
  await page.waitForFunction(() => !!window.__media);
  if (room) await openRoomOn(page, room);
  return { page, context, errors, sidecar: car };
}

/** Opens `room` on the page (the room on screen) and waits until its connection is open. */
export async function openRoomOn(page, room) {
  await page.evaluate((r) => window.__media.room.openRoom(r), room);
  await waitUntil(
    () =>
      page.evaluate((r) => {
        const s = window.__media.room.useRoomConnection.getState();
        return s.roomId === r && s.status === "open";
      }, room),
    10_000,
    `room ${room} open`,
  );
}

// Video and audio figures of a viewer's watch of the broadcaster.
export const watchStats = (page) =>
  page.evaluate(async () => {
    const [w] = [...window.__media.watches.values()];
    if (!w?.pc) return null;
    const out = { frames: 0, audioBytes: 0, codec: "", state: w.pc.connectionState };
    const report = await w.pc.getStats();
    const codecs = new Map();
    report.forEach((s) => {
      if (s.type === "codec") codecs.set(s.id, s.mimeType);
    });
    report.forEach((s) => {
      if (s.type === "inbound-rtp" && s.kind === "video") {
        out.frames = s.framesDecoded ?? 0;
        out.codec = codecs.get(s.codecId) ?? "";
      }
      if (s.type === "inbound-rtp" && s.kind === "audio") out.audioBytes = s.bytesReceived ?? 0;
    });
    return out;
  });

export async function framesRising(page, ms = 10_000) {
  const first = await waitUntil(
    async () => {
      const s = await watchStats(page);
      return s && s.frames > 0 ? s : null;
    },
    ms,
    "first decoded frames",
  );
  return waitUntil(
    async () => {
      const s = await watchStats(page);
      return s && s.frames > first.frames + 5 ? s : null;
    },
    ms,
    "frames rising",
  );
}
