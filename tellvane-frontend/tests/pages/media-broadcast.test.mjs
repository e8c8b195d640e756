// One screen through the real sidecar to two viewer pages: the broadcaster's page publishes
// over loopback to `tellvane-sfu` through the host's real bridge (the test program
// `tv_sfu_bridge_relay`; when it is not built, a stand-in here writes the bridge's control lines),
// viewers negotiate through the broadcast stand-in backend's room sockets.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, readdirSync, rmSync } from "node:fs";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { after, before, describe, it } from "node:test";
import { chromium } from "playwright-core";
import { startBroadcastBackend } from "../../../e2e/backend/broadcast.mjs";
import { installHostStub } from "../stub/hostStub.mjs";
import { FRONTEND, serve } from "./support.mjs";
import { buildHarness } from "./appSupport.mjs";

const ROOT = resolve(FRONTEND, "..");

function findSidecar() {
  const candidates = [];
  if (process.env.TV_SFU_BINARY) candidates.push(process.env.TV_SFU_BINARY);
  if (process.env.TV_BUILD_DIR) candidates.push(join(process.env.TV_BUILD_DIR, "tellvane-sfu", "tellvane-sfu"));
  candidates.push(join(ROOT, "build", "tellvane-sfu", "tellvane-sfu"));
  return candidates.find((c) => existsSync(c)) ?? null;
}
const SIDECAR = findSidecar();

function findRelay() {
  const dirs = [];
  if (process.env.TV_BUILD_DIR) dirs.push(process.env.TV_BUILD_DIR);
  dirs.push(join(ROOT, "build"));
  return dirs.map((d) => join(d, "tellvane-windows", "tv_sfu_bridge_relay")).find((c) => existsSync(c)) ?? null;
}
const RELAY = findRelay();
const BRIDGE = RELAY ? "the host's bridge (tv_sfu_bridge_relay)" : SIDECAR ? "the test's stand-in bridge" : null;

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
    this.pending = new Map();
    this.nextId = 1;
    this.restarts = 0;
    const beside = existsSync(join(RELAY, "..", "tellvane-sfu"));
    this.child = spawn(RELAY, beside || !SIDECAR ? [] : [SIDECAR], { stdio: ["pipe", "pipe", "pipe"] });
    this.child.stderr.on("data", () => {});
    this.child.stdin.on("error", () => {});
    this.child.once("exit", (code, signal) => {
      for (const done of this.pending.values()) done({ ok: false, error: `relay ended (${code ?? signal})` });
      this.pending.clear();
    });
    createInterface({ input: this.child.stdout }).on("line", (text) => {
      let m;
      try {
        m = JSON.parse(text);
      } catch {
        return;
      }
      if (typeof m.event === "string") {
        if (m.event === "sfu:process-restarted") this.restarts += 1;
        this.page.evaluate(([e, p]) => window.__tvEmit(e, p), [m.event, m.payload]).catch(() => {});
        return;
      }
      const done = this.pending.get(m.id);
      this.pending.delete(m.id);
      done?.(m);
    });
  }
  request(cmd, args) {
    const id = this.nextId++;
    return new Promise((resolve) => {
      if (this.child.exitCode !== null || this.child.signalCode !== null) return resolve({ ok: false, error: "relay ended" });
      this.pending.set(id, resolve);
      this.child.stdin.write(`${JSON.stringify({ id, cmd, args })}\n`);
    });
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
    this.child.stdin.end();
    setTimeout(() => this.child.kill("SIGKILL"), 2_000).unref();
  }
}

async function waitUntil(check, ms = 10_000, what = "condition") {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`${what} not met in time`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

let backend;
let server;
let browser;
let outDir;
const sidecars = [];

before(async () => {
  if (!BRIDGE) return;
  backend = await startBroadcastBackend();
  outDir = await buildHarness({ harness: "media-harness", backendUrl: backend.url, prefix: "tv-media-" });
  server = await serve(outDir);
  const args = [
    "--disable-gpu",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--use-fake-ui-for-media-stream",
    "--use-fake-device-for-media-stream",
    "--allow-loopback-in-peer-connection",
    "--autoplay-policy=no-user-gesture-required",
  ];
  if (typeof process.geteuid === "function" && process.geteuid() === 0) args.push("--no-sandbox");
  const env = { ...process.env };
  delete env.CHROMIUM_FLAGS;
  browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args, env });
});

after(async () => {
  for (const s of sidecars) s.stop();
  await browser?.close();
  await server?.close();
  await backend?.close();
  if (outDir) rmSync(outDir, { recursive: true, force: true });
});

// A fresh stand-in with one room and the first `count` of Ana, Bia and Caio (tokens tok-<name>).
function seedRoom(count) {
  const people = [
    { id: "u1", username: "ana", displayName: "Ana", token: "tok-ana" },
    { id: "u2", username: "bia", displayName: "Bia", token: "tok-bia" },
    { id: "u3", username: "caio", displayName: "Caio", token: "tok-caio" },
  ];
  backend.reset();
  backend.seed({ users: people.slice(0, count), rooms: [{ id: "r1", name: "Geral" }] });
}

async function openPerson(token, { sidecar = false } = {}) {
  const context = await browser.newContext({ locale: "pt-BR" });
  await context.route(/^https?:\/\/(?!127\.0\.0\.1[:/])/, (route) => route.abort());
  await context.addInitScript({
    content: `(${installHostStub.toString()})(window, ${JSON.stringify({ responses: { session_get: token } })});`,
  });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e));
  let car = null;
  if (sidecar) {
    car = RELAY ? new BridgeRelay(page) : new Sidecar(page);
    sidecars.push(car);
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
  await page.goto(`${server.url}/`);
  await page.waitForFunction(() => !!window.__media);
  await page.evaluate(() => {
    window.__media.room.openRoom("r1");
  });
  await waitUntil(() => page.evaluate(() => window.__media.room.useRoomConnection.getState().status === "open"), 10_000, "room open");
  await page.evaluate(() => window.__media.room.pinRoom("r1"));
  return { page, context, errors, sidecar: car };
}

// Video and audio figures of a viewer's watch of the broadcaster.
const watchStats = (page) =>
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

async function framesRising(page, ms = 10_000) {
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

const watchBroadcast = (page) =>
  page.evaluate(() => {
    const [b] = window.__media.room.getPinnedRoomState().broadcasts;
    window.__media.watchPinnedBroadcast(b);
  });

describe("broadcast through the real sidecar", { skip: BRIDGE ? false : "no tellvane-sfu build found" }, () => {
  it("publishes, reaches two viewers, survives a sidecar restart and a dropped room socket, and ends with bye", async (t) => {
    t.diagnostic(`sidecar commands through ${BRIDGE}`);
    seedRoom(3);
    const ana = await openPerson("tok-ana", { sidecar: true });
    const bia = await openPerson("tok-bia");
    const caio = await openPerson("tok-caio");

    // The producer is with the sidecar before the room hears of the broadcast.
    await ana.page.evaluate(() => window.__media.startPinnedBroadcast());
    const startLine = ana.sidecar.written.find((w) => w.line.type === "startProducer");
    const announced = await waitUntil(() => backend.events().find((e) => e.kind === "broadcast_start"), 5_000, "announcement");
    assert.ok(startLine && startLine.at > 0 && startLine.at <= announced.at);
    await waitUntil(
      () => bia.page.evaluate(() => window.__media.room.getPinnedRoomState().broadcasts.length === 1),
      5_000,
      "broadcast listed",
    );

    await watchBroadcast(bia.page);
    const seen = await framesRising(bia.page, 15_000);
    assert.match(seen.codec, /H264/i);
    // The tile's element plays one stream with the picture and the sound.
    await bia.page.evaluate(() => {
      const video = document.createElement("video");
      video.id = "tile";
      document.body.append(video);
      window.__media.attachVideoElement([...window.__media.watches.keys()][0], video);
    });
    await waitUntil(
      () =>
        bia.page.evaluate(() => {
          const v = document.getElementById("tile");
          return v.videoWidth > 0 && !v.paused && v.srcObject?.getVideoTracks().length === 1 && v.srcObject?.getAudioTracks().length === 1;
        }),
      10_000,
      "tile playing",
    );
    await waitUntil(async () => (await watchStats(bia.page)).audioBytes > 0, 10_000, "Opus arriving");
    const bitrate = await ana.page.evaluate(() => {
      const pc = window.__media.producerRelay.pc;
      const sender = pc.getSenders().find((s) => s.track?.kind === "video");
      return sender.getParameters().encodings[0].maxBitrate;
    });
    assert.equal(bitrate, 4_000_000);

    // A late viewer decodes within about 3 s.
    const lateAt = Date.now();
    await watchBroadcast(caio.page);
    await waitUntil(async () => ((await watchStats(caio.page))?.frames ?? 0) > 0, 10_000, "late viewer frames");
    const lateMs = Date.now() - lateAt;
    t.diagnostic(`first viewer: ${JSON.stringify(seen)}; late viewer decoded after ${lateMs} ms`);
    assert.ok(lateMs < 6_000, `late viewer took ${lateMs} ms`);

    // The sidecar dies: the producer re-offers, viewers get restart and frames resume.
    const offersBefore = ana.sidecar.written.filter((w) => w.line.type === "startProducer").length;
    const restartsBefore = backend.events().filter((e) => e.kind === "signal" && e.msgType === "restart").length;
    await ana.sidecar.restart();
    await waitUntil(() => ana.sidecar.written.filter((w) => w.line.type === "startProducer").length > offersBefore, 5_000, "re-offer");
    await waitUntil(
      () => backend.events().filter((e) => e.kind === "signal" && e.msgType === "restart").length >= restartsBefore + 2,
      5_000,
      "restart to both",
    );
    const restartAt = Date.now();
    await framesRising(bia.page, 15_000);
    await framesRising(caio.page, 15_000);
    t.diagnostic(`frames again ${Date.now() - restartAt} ms after the sidecar restart`);
    if (ana.sidecar.refused?.length) t.diagnostic(`commands the bridge refused: ${JSON.stringify(ana.sidecar.refused)}`);

    // Bia's room socket drops: one rebind from her new connection, frames keep flowing.
    const biaOld = await bia.page.evaluate(() => window.__media.room.getPinnedRoomState().connectionId);
    backend.cut(biaOld);
    const biaNew = await waitUntil(
      async () => {
        const id = await bia.page.evaluate(() => window.__media.room.getPinnedRoomState()?.connectionId);
        const open = await bia.page.evaluate(() => window.__media.room.getPinnedRoomState()?.status === "open");
        return open && id && id !== biaOld ? id : null;
      },
      15_000,
      "Bia back in the room",
    );
    await waitUntil(
      () => backend.events().some((e) => e.kind === "signal" && e.msgType === "rebind" && e.from === biaNew),
      5_000,
      "rebind",
    );
    await new Promise((r) => setTimeout(r, 1_000));
    assert.equal(backend.events().filter((e) => e.kind === "signal" && e.msgType === "rebind" && e.from === biaNew).length, 1);
    await framesRising(bia.page, 10_000);

    // Stopping says bye and the viewers' watches end.
    await ana.page.evaluate(() => window.__media.stopBroadcastByButton());
    await waitUntil(() => backend.events().filter((e) => e.kind === "signal" && e.msgType === "bye").length >= 2, 5_000, "bye");
    for (const viewer of [bia, caio]) {
      await waitUntil(() => viewer.page.evaluate(() => window.__media.roomStore.getState().watching.length === 0), 5_000, "watch ended");
    }
    assert.deepEqual([...ana.errors, ...bia.errors, ...caio.errors], []);
    for (const person of [ana, bia, caio]) await person.context.close();
  });
  it("a viewer still connects when the answers reach it 1.5 s late, after the sidecar's candidates", async () => {
    seedRoom(2);
    backend.signalRule({ type: "answer", delayMs: 1_500 });
    const ana = await openPerson("tok-ana", { sidecar: true });
    const bia = await openPerson("tok-bia");
    await ana.page.evaluate(() => window.__media.startPinnedBroadcast());
    await waitUntil(
      () => bia.page.evaluate(() => window.__media.room.getPinnedRoomState().broadcasts.length === 1),
      5_000,
      "broadcast listed",
    );
    await watchBroadcast(bia.page);
    await framesRising(bia.page, 15_000);
    await ana.page.evaluate(() => window.__media.stopBroadcastByButton());
    await waitUntil(() => bia.page.evaluate(() => window.__media.roomStore.getState().watching.length === 0), 5_000, "watch ended");
    await ana.context.close();
    await bia.context.close();
  });
  it("a broadcast begun without sound carries the sound of a later source", async () => {
    seedRoom(2);
    const ana = await openPerson("tok-ana", { sidecar: true });
    const bia = await openPerson("tok-bia");
    await ana.page.evaluate(() => {
      const deps = window.__media.broadcastDeps;
      const real = deps.getDisplayMedia;
      deps.getDisplayMedia = (c) => {
        deps.getDisplayMedia = real;
        return real({ ...c, audio: false });
      };
      return window.__media.startPinnedBroadcast();
    });
    await waitUntil(
      () => bia.page.evaluate(() => window.__media.room.getPinnedRoomState().broadcasts.length === 1),
      5_000,
      "broadcast listed",
    );
    await watchBroadcast(bia.page);
    await framesRising(bia.page, 15_000);
    await new Promise((r) => setTimeout(r, 500));
    assert.equal((await watchStats(bia.page)).audioBytes, 0);
    await ana.page.evaluate(() => window.__media.switchPresentation());
    await waitUntil(async () => (await watchStats(bia.page)).audioBytes > 0, 10_000, "sound after the switch");
    await framesRising(bia.page, 10_000);
    await ana.page.evaluate(() => window.__media.stopBroadcastByButton());
    await ana.context.close();
    await bia.context.close();
  });
  it("two offers close together from one viewer end with the newest one connected and no refused start", async () => {
    seedRoom(2);
    const ana = await openPerson("tok-ana", { sidecar: true });
    const bia = await openPerson("tok-bia");
    await ana.page.evaluate(() => window.__media.startPinnedBroadcast());
    await waitUntil(
      () => bia.page.evaluate(() => window.__media.room.getPinnedRoomState().broadcasts.length === 1),
      5_000,
      "broadcast listed",
    );
    await watchBroadcast(bia.page);
    await framesRising(bia.page, 15_000);
    const errorsBefore = await ana.page.evaluate(() => window.__tvCalls.length);
    // A slow host: the second offer arrives while the first one's viewer peer is being stopped.
    ana.sidecar.stopDelayMs = 300;
    await bia.page.evaluate(async () => {
      const [w] = [...window.__media.watches.values()];
      w.channel.deliver({ type: "restart" });
      const first = w.pc;
      while (first.signalingState !== "have-local-offer") await new Promise((r) => setTimeout(r, 1));
      await new Promise((r) => setTimeout(r, 20));
      w.channel.deliver({ type: "restart" });
    });
    await framesRising(bia.page, 15_000);
    await new Promise((r) => setTimeout(r, 1_000));
    const lines = ana.sidecar.written.map((x) => x.line.type).filter((t) => t.endsWith("Consumer"));
    assert.deepEqual(lines, ["stopConsumer", "startConsumer", "stopConsumer", "stopConsumer", "startConsumer"]);
    const logs = await ana.page.evaluate(
      (from) =>
        window.__tvCalls
          .slice(from)
          .filter((c) => c.cmd === "frontend_log")
          .map((c) => JSON.stringify(c.args)),
      errorsBefore,
    );
    assert.deepEqual(
      logs.filter((l) => /Relay SFU:|falha ao iniciar espectador/.test(l)),
      [],
    );
    await ana.page.evaluate(() => window.__media.stopBroadcastByButton());
    await ana.context.close();
    await bia.context.close();
  });
});
