// Watching: negotiation over the channel, fallback servers, retry schedule, giving up,
// offline waits, freezes, the viewer list and the end-of-watch figures.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakePC, FakeStream, FakeTrack, createFakePC, logLines, logged, resetFakePCs } from "./media-support";

vi.mock("@/lib/log", async (orig) => ({
  ...(await orig<typeof import("@/lib/log")>()),
  writeLog: (level: string, ...values: unknown[]) => {
    logLines.push([level, values.map(String).join(" ")]);
    return "";
  },
}));

const watch = await import("../src/media/watch/watch");
const { startWatchSession, stopWatching, watchStatsTick, setWatchDeps, retryWatch, renegotiateWatches, watches } = watch;
const sig = await import("../src/media/signal/channel");
const { roomStore, mediaEventsStore, resetRoomMediaForTest } = await import("../src/media/roomMedia/store");
const { defaultIceServers } = await import("../src/media/broadcast/relay");

const FALLBACK = [{ urls: "turn:fallback.example", username: "u", credential: "c" }];
let sent: Array<{ type: string; [k: string]: unknown }>;
let fallback: unknown[] | null;
let fallbackCalls: number;
let offline: boolean;
let conn: Array<Record<string, unknown>>;
let usage: Array<Record<string, unknown>>;
let reopenResult: boolean;

beforeEach(() => {
  vi.useFakeTimers();
  logLines.length = 0;
  resetFakePCs();
  resetRoomMediaForTest();
  sent = [];
  fallback = null;
  fallbackCalls = 0;
  offline = false;
  conn = [];
  usage = [];
  reopenResult = false;
  sig.setSignalRoomLink({
    sendSignal: (_to, data) => {
      sent.push(data.msg as never);
      return true;
    },
    ownConnectionId: () => "me",
    iceServers: () => undefined,
  });
  setWatchDeps({
    createPeerConnection: createFakePC,
    isOffline: () => offline,
    fallbackIceServers: async () => {
      fallbackCalls++;
      return fallback as never;
    },
    sendConnectionEvent: (e) => conn.push(e),
    sendUsageEvent: (e) => usage.push(e),
  });
});
afterEach(() => {
  watch.resetWatchForTest();
  sig.resetSignalForTest();
  vi.useRealTimers();
});

const settle = () => vi.advanceTimersByTimeAsync(0);
const lastPc = () => FakePC.all[FakePC.all.length - 1];
const entry = () => roomStore.getState().watching[0];

async function begin(id = "b-conn") {
  const channel = sig.openSignalChannel("watcher", `ch-${FakePC.all.length}-${Math.random()}`, id, "u-b", () => "Bia", "peer-1", id);
  startWatchSession(id, "Bia", channel, "u-b", () => reopenResult);
  channel.opened();
  await settle();
  return channel;
}

async function showing(pc = lastPc()) {
  pc.setState("connected");
  pc.ontrack?.({ track: new FakeTrack("video"), streams: [new FakeStream([new FakeTrack("video")])] });
  await settle();
}

describe("beginning a watch", () => {
  it("offers receive-only video then audio over the channel and takes only the answer to its pending offer", async () => {
    const channel = await begin();
    const pc = lastPc();
    expect(pc.config.iceServers).toEqual(defaultIceServers());
    expect(pc.transceivers.map((t) => [t.kind, t.direction])).toEqual([
      ["video", "recvonly"],
      ["audio", "recvonly"],
    ]);
    expect(sent.map((m) => m.type)).toEqual(["offer"]);
    expect(entry()).toMatchObject({ id: "b-conn", name: "Bia", loading: { key: "watch.connecting" }, muted: false, volume: 1 });
    expect(roomStore.getState().focusedId).toBe("b-conn");
    channel.deliver({ type: "answer", answer: { type: "answer", sdp: "a1" } });
    await settle();
    channel.deliver({ type: "answer", answer: { type: "answer", sdp: "stale" } });
    await settle();
    expect(pc.remoteDescription).toEqual({ type: "answer", sdp: "a1" });
    expect(logged("falha ao aplicar resposta")).toHaveLength(0);
  });

  it("a second start for a watch id in use closes the new channel and keeps the running watch", async () => {
    const first = await begin();
    const extra = sig.openSignalChannel("watcher", "other", "b-conn", "u-b", () => "Bia");
    startWatchSession("b-conn", "Bia", extra, "u-b");
    expect(extra.open).toBe(false);
    expect(watches.get("b-conn")?.channel).toBe(first);
    expect(roomStore.getState().watching).toHaveLength(1);
  });

  it("restart from the broadcaster makes a new offer on a new connection", async () => {
    const channel = await begin();
    await showing();
    channel.deliver({ type: "restart" });
    await settle();
    expect(FakePC.all).toHaveLength(2);
    expect(FakePC.all[0].closed).toBe(true);
    expect(sent.filter((m) => m.type === "offer")).toHaveLength(2);
  });
});

describe("first connection failing", () => {
  it("without a fallback list: one failure event at once, watch.p2pBlocked when the 20 s timer ends", async () => {
    await begin();
    await vi.advanceTimersByTimeAsync(8_000);
    lastPc().setState("failed");
    await settle();
    expect(conn.filter((e) => e.outcome === "failed")).toHaveLength(1);
    expect(entry().lost).toBeUndefined();
    await vi.advanceTimersByTimeAsync(12_000);
    expect(entry()).toMatchObject({ loading: { key: "watch.p2pBlocked" }, lost: true });
    expect(conn.filter((e) => e.outcome === "failed")).toHaveLength(1);
  });

  it("with a fallback list: one new attempt with it, which gives up after its own 20 s", async () => {
    fallback = FALLBACK;
    await begin();
    lastPc().setState("failed");
    await settle();
    expect(FakePC.all).toHaveLength(2);
    expect(lastPc().config.iceServers).toEqual(FALLBACK);
    expect(entry()).toMatchObject({ loading: { key: "watch.connecting" }, lost: false });
    await vi.advanceTimersByTimeAsync(19_999);
    expect(entry().lost).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(entry()).toMatchObject({ loading: { key: "watch.p2pBlocked" }, lost: true });
    expect(conn.find((e) => e.outcome === "failed")?.attempt).toBe(2);
  });
});

describe("connect timer while the fallback list is awaited", () => {
  it.each([
    ["no list: gives up at once when the answer comes", null],
    ["a list: the fallback attempt takes over", FALLBACK],
  ])("%s", async (_label, list) => {
    let answer!: (v: unknown) => void;
    setWatchDeps({ fallbackIceServers: () => new Promise((r) => (answer = r)) as never });
    await begin();
    await vi.advanceTimersByTimeAsync(19_000);
    lastPc().setState("failed");
    await vi.advanceTimersByTimeAsync(5_000);
    expect(entry().lost).toBeUndefined();
    answer(list);
    await settle();
    if (list) {
      expect(entry()).toMatchObject({ lost: false, loading: { key: "watch.connecting" } });
      expect(lastPc().config.iceServers).toEqual(FALLBACK);
    } else {
      expect(entry()).toMatchObject({ lost: true, loading: { key: "watch.p2pBlocked" } });
      expect(logged(/^Timeout conectando pra assistir Bia — sinalização: aberta/)).toHaveLength(1);
    }
  });
});

describe("retry schedule", () => {
  it("waits 5, 10, 20, 30, 30, 30 s, the odd attempts with the fallback list", async () => {
    fallback = FALLBACK;
    await begin();
    await showing();
    const starts: number[] = [];
    const servers: unknown[] = [];
    let t0 = Date.now();
    lastPc().setState("failed");
    for (let i = 0; i < 6; i++) {
      const before = FakePC.all.length;
      let waited = 0;
      while (FakePC.all.length === before) {
        await vi.advanceTimersByTimeAsync(1_000);
        waited += 1_000;
        if (waited > 60_000) throw new Error("no attempt");
      }
      starts.push(Date.now() - t0);
      servers.push(lastPc().config.iceServers);
      t0 = Date.now();
      lastPc().setState("failed");
    }
    expect(starts).toEqual([5_000, 10_000, 20_000, 30_000, 30_000, 30_000]);
    expect(servers.map((s) => s === FALLBACK)).toEqual([true, false, true, false, true, false]);
    expect(entry().loading).toEqual({ key: "watch.reconnecting" });
  });

  it("still tries at 4 min 50 s down and gives up with watch.lost at the first scheduling after 5 min", async () => {
    await begin();
    await showing();
    const down = Date.now();
    lastPc().setState("failed");
    const attempts: number[] = [];
    while (!entry().lost && Date.now() - down < 400_000) {
      const before = FakePC.all.length;
      await vi.advanceTimersByTimeAsync(1_000);
      if (FakePC.all.length !== before) {
        attempts.push(Date.now() - down);
        lastPc().setState("failed");
        await settle();
      }
    }
    // 5, 15, 35, 65, 95, ... 275 s: the attempt at 4 min 35 s fails and the next one still runs at 305 s.
    expect(attempts.slice(-2)).toEqual([275_000, 305_000]);
    expect(entry()).toMatchObject({ loading: { key: "watch.lost" }, lost: true, reconnecting: false });
    expect(logged(`conexão perdida depois de ${attempts.length} tentativa(s)`)).toHaveLength(1);
    // The user asks again: an attempt at once, with the fallback list asked for.
    const before = fallbackCalls;
    retryWatch("b-conn");
    await settle();
    expect(fallbackCalls).toBe(before + 1);
    expect(entry()).toMatchObject({ lost: false, loading: { key: "watch.reconnecting" } });
  });

  it("counts no attempt while offline; coming back online renegotiates at once", async () => {
    await begin();
    await showing();
    offline = true;
    lastPc().setState("failed");
    await vi.advanceTimersByTimeAsync(60_000);
    expect(FakePC.all).toHaveLength(1);
    expect(logged("Sem rede; o vídeo de Bia tenta de novo quando ela voltar")).toHaveLength(1);
    offline = false;
    renegotiateWatches("Rede voltou");
    await settle();
    expect(FakePC.all).toHaveLength(2);
    expect(logged("Rede voltou; renegociando o vídeo de Bia")).toHaveLength(1);
    expect(logged("tentativa 1 de reconectar (Rede voltou)")).toHaveLength(1);
    // A second call within 3 s of that attempt does nothing.
    renegotiateWatches("Sala reconectou");
    await settle();
    expect(FakePC.all).toHaveLength(2);
  });

  it("a channel that dies while the video is down is reopened; while the video is fine the watch stops", async () => {
    const channel = await begin();
    await showing();
    lastPc().setState("failed");
    reopenResult = true;
    channel.drop();
    expect(watches.has("b-conn")).toBe(true);
    expect(logged("Canal com Bia fechou com o vídeo caído; abrindo outro")).toHaveLength(1);

    const other = await begin("c-conn");
    await showing();
    other.drop();
    expect(watches.has("c-conn")).toBe(false);
    expect(logged(/Parou de assistir Bia: conexão com quem transmite fechou/)).toHaveLength(1);
  });
});

describe("statistics", () => {
  it("a 10 s freeze counts one freeze and about 10 s frozen, reported at the end of the watch", async () => {
    await begin();
    const pc = lastPc();
    await showing(pc);
    let frames = 0;
    const tick = async (advance: boolean) => {
      if (advance) frames += 30;
      pc.inboundVideo = { framesDecoded: frames, bytesReceived: frames * 1000, packetsReceived: frames, packetsLost: 0 };
      await watchStatsTick();
      await vi.advanceTimersByTimeAsync(1_000);
    };
    for (let i = 0; i < 5; i++) await tick(true);
    for (let i = 0; i < 10; i++) await tick(false);
    expect(entry()).toMatchObject({ reconnecting: true, loading: { key: "watch.reconnecting" } });
    expect(logged(/Vídeo de Bia parado: nenhum quadro novo há 3s/)).toHaveLength(1);
    await tick(true);
    expect(entry()).toMatchObject({ reconnecting: false, loading: null });
    expect(logged(/voltou após ~1[01]s parado/)).toHaveLength(1);
    for (let i = 0; i < 3; i++) await tick(true);
    stopWatching("b-conn", "fim");
    expect(usage).toHaveLength(1);
    expect(usage[0]).toMatchObject({ event: "watch_ended", freezes: 1, lossPct: 0 });
    expect(usage[0].frozenS).toBeGreaterThanOrEqual(10);
    expect(usage[0].frozenS).toBeLessThanOrEqual(11);
    expect(roomStore.getState().watching).toEqual([]);
    expect(sent.at(-1)?.type).toBe("bye");
  });

  it("a freeze still going on counts in frozenS when the watch ends", async () => {
    await begin();
    const pc = lastPc();
    await showing(pc);
    pc.inboundVideo = { framesDecoded: 10, bytesReceived: 1, packetsReceived: 1, packetsLost: 0 };
    for (let i = 0; i < 8; i++) {
      await watchStatsTick();
      await vi.advanceTimersByTimeAsync(1_000);
    }
    stopWatching("b-conn", "fim");
    expect(usage[0].freezes).toBe(1);
    expect(usage[0].frozenS).toBe(8);
  });
});

describe("viewer list", () => {
  it("leaves out the watcher itself and empty keys; later lists add join and leave events", async () => {
    const channel = await begin();
    channel.deliver({ type: "viewers", viewers: [{ key: "me", id: "u-me", name: "Eu" }, { key: "k1", id: "u1" }, { id: "x" }], you: "me" });
    expect(entry().viewers).toEqual([{ key: "k1", id: "u1", name: "?" }]);
    expect(mediaEventsStore.getState().events).toEqual([]);
    channel.deliver({ type: "viewers", viewers: [{ key: "k2", id: "u2", name: "Duda" }], you: "me" });
    expect(mediaEventsStore.getState().events.map((e) => [e.scope, e.viewer.key, e.kind])).toEqual([
      ["b-conn", "k2", "join"],
      ["b-conn", "k1", "leave"],
    ]);
    channel.deliver({ type: "viewers", viewers: "nonsense" as never, you: "me" });
    expect(entry().viewers).toHaveLength(1);
  });
});

describe("echo guard", () => {
  it("mutes a watched person who watches back while the broadcast carries our sound, once; unmuting by hand is marked", async () => {
    await begin();
    await begin("c-conn");
    roomStore.setState({ broadcasting: true, ownAudioInStream: true, viewers: [{ key: "k", id: "u-b", name: "Bia" }] });
    watch.echoGuard();
    const video = (id: string) => roomStore.getState().watching.find((v) => v.id === id)!;
    expect(video("b-conn")).toMatchObject({ muted: true, echo: "muted" });
    expect(logged(/^Eco detectado: assistindo Bia com som/)).toHaveLength(2);
    watch.setWatchAudio("b-conn", false, 1);
    watch.echoGuard();
    expect(video("b-conn")).toMatchObject({ muted: false, echo: "unmuted" });
    watch.echoGuard();
    expect(video("b-conn").muted).toBe(false);
    watch.setWatchAudio("b-conn", true, 1);
    watch.echoGuard();
    expect(video("b-conn").echo).toBeUndefined();
    // Without our own sound in the broadcast nobody is guarded.
    roomStore.setState({ ownAudioInStream: false });
    watch.echoGuard();
    expect(video("c-conn").echo).toBeUndefined();
  });
});

describe("video elements", () => {
  const fakeElement = () => ({ srcObject: null as unknown, muted: false, volume: 1, play: () => Promise.resolve() });

  it("a view leaving after another took over forgets only its own element: the newer one gets the next stream and the echo mute", async () => {
    const channel = await begin();
    const [a, b] = [fakeElement(), fakeElement()];
    watch.attachVideoElement("b-conn", a as never);
    await showing();
    const first = a.srcObject;
    expect(first).not.toBeNull();
    // The room's tile comes back while the mini player still shows the watch, then the mini player goes.
    watch.attachVideoElement("b-conn", b as never);
    expect(b.srcObject).toBe(first);
    watch.detachVideoElement("b-conn", a as never);
    // A reconnect brings a new stream: it reaches the element on screen.
    channel.deliver({ type: "restart" });
    await settle();
    await showing();
    expect(b.srcObject).not.toBe(first);
    expect(b.srcObject).not.toBeNull();
    expect(a.srcObject).toBe(first);
    // So does the echo guard's muting.
    roomStore.setState({ broadcasting: true, ownAudioInStream: true, viewers: [{ key: "k", id: "u-b", name: "Bia" }] });
    watch.echoGuard();
    expect([a.muted, b.muted]).toEqual([false, true]);
    // Detaching the element that is held forgets it.
    watch.detachVideoElement("b-conn", b as never);
    channel.deliver({ type: "restart" });
    await settle();
    const shown = b.srcObject;
    await showing();
    expect(b.srcObject).toBe(shown);
  });
});
