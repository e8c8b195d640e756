// Producer relay: commands and events of the host SFU, rebuild spacing, encoding pause,
// per-viewer offer serialisation, ICE server choice and the fallback list.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakePC, FakeStream, FakeTrack, createFakePC, fakeHost, logLines, logged, resetFakePCs } from "./media-support";

vi.mock("@/lib/log", async (orig) => ({
  ...(await orig<typeof import("@/lib/log")>()),
  writeLog: (level: string, ...values: unknown[]) => {
    logLines.push([level, values.map(String).join(" ")]);
    return "";
  },
}));

const relayMod = await import("../src/media/broadcast/relay");
const { producerRelay, installRelayListeners, setRelayDeps, fallbackIceServers, resetFallbackForTest, defaultIceServers } = relayMod;
const { openSignalChannel, setSignalRoomLink, resetSignalForTest } = await import("../src/media/signal/channel");

let host: ReturnType<typeof fakeHost>;
let stream: FakeStream | null;
let watchers: Map<string, { channel: ReturnType<typeof openSignalChannel>; viewer: { key: string; id: string; name: string } }>;
let reconnecting: boolean[];
let sent: Array<{ to: string; msg: { type: string; [k: string]: unknown } }>;
let roomIce: unknown[] | undefined;
const events: Array<Record<string, unknown>> = [];

const settle = () => vi.advanceTimersByTimeAsync(0);
const lastPc = () => FakePC.all[FakePC.all.length - 1];

beforeEach(async () => {
  vi.useFakeTimers();
  logLines.length = 0;
  events.length = 0;
  resetFakePCs();
  host = fakeHost();
  stream = new FakeStream([new FakeTrack("video")]);
  watchers = new Map();
  reconnecting = [];
  sent = [];
  roomIce = undefined;
  setRelayDeps({
    invoke: host.invoke,
    listen: host.listen,
    createPeerConnection: createFakePC,
    sendConnectionEvent: (e) => events.push(e),
  });
  setSignalRoomLink({
    sendSignal: (to, data) => {
      sent.push({ to, msg: data.msg as never });
      return true;
    },
    ownConnectionId: () => "me",
    iceServers: () => roomIce as never,
  });
  producerRelay.resetForTest();
  producerRelay.init({
    getStream: () => stream as never,
    watchers: watchers as never,
    setReconnecting: (f) => reconnecting.push(f),
    audioExcludesOwn: () => {},
  });
  installRelayListeners();
  await settle();
});
afterEach(() => {
  producerRelay.resetForTest();
  resetSignalForTest();
  resetFallbackForTest();
  vi.useRealTimers();
});

function addWatcher(id: string) {
  const channel = openSignalChannel("broadcaster", `ch-${id}`, id, `u-${id}`, () => id);
  watchers.set(id, { channel, viewer: { key: id, id: `u-${id}`, name: id } });
  return channel;
}

async function started() {
  await producerRelay.start();
  host.calls.length = 0;
  return lastPc();
}

describe("opening the producer connection", () => {
  it("offers every track with an audio sender even without sound, trickles candidates and resolves with sfu_start_producer", async () => {
    const pc = await started();
    expect(pc.config).toEqual({});
    expect(pc.transceivers.map((t) => t.kind)).toEqual(["video", "audio"]);
    expect(pc.localDescription?.type).toBe("offer");
    pc.emitCandidate("cand-1");
    await settle();
    expect(host.calls).toEqual([["sfu_producer_candidate", { candidate: { candidate: "cand-1", sdpMid: "0", sdpMLineIndex: 0 } }]]);
  });

  it("sfu_start_producer carries the local offer and a failure rejects start", async () => {
    host.failing.set("sfu_start_producer", "relay indisponível");
    await expect(producerRelay.start()).rejects.toBe("relay indisponível");
    expect(host.calls[0]).toEqual(["sfu_start_producer", { offer: lastPc().localDescription }]);
  });

  it("applies an answer only while an offer is pending; candidates before it are dropped silently", async () => {
    const pc = await started();
    host.emit("sfu:producer-candidate", { candidate: { candidate: "early" } });
    host.emit("sfu:producer-answer", { answer: { type: "answer", sdp: "a1" } });
    await settle();
    host.emit("sfu:producer-answer", { answer: { type: "answer", sdp: "a2" } });
    host.emit("sfu:producer-candidate", { candidate: { candidate: "late" } });
    await settle();
    expect(pc.remoteDescription).toEqual({ type: "answer", sdp: "a1" });
    expect(pc.remoteCandidates).toEqual([{ candidate: "late" }]);
    expect(logLines).toEqual([]);
  });

  it("sets maxBitrate 4,000,000 on the video sender when connected", async () => {
    const pc = await started();
    pc.setState("connected");
    await settle();
    expect(pc.senders[0].params.encodings[0].maxBitrate).toBe(4_000_000);
    expect(pc.senders[1].params.encodings[0].maxBitrate).toBeUndefined();
    expect(reconnecting).toEqual([false]);
  });
});

describe("rebuild", () => {
  it("a second request 3 s after a rebuild began runs 7 s later, only if still not connected", async () => {
    const first = await started();
    addWatcher("w1");
    first.setState("failed");
    await settle();
    expect(host.names()).toEqual(["sfu_stop_producer", "sfu_stop_consumer", "sfu_start_producer"]);
    expect(sent.map((s) => s.msg.type)).toEqual(["restart"]);
    const second = lastPc();
    expect(first.closed).toBe(true);
    host.calls.length = 0;
    await vi.advanceTimersByTimeAsync(3_000);
    second.setState("failed");
    await vi.advanceTimersByTimeAsync(6_999);
    expect(host.calls).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(host.names()).toContain("sfu_start_producer");

    // Same again, but the connection recovered before the deferred moment: nothing happens.
    const third = lastPc();
    host.calls.length = 0;
    await vi.advanceTimersByTimeAsync(3_000);
    third.setState("failed");
    await vi.advanceTimersByTimeAsync(1_000);
    third.setState("connected");
    await vi.advanceTimersByTimeAsync(10_000);
    expect(host.names()).toEqual([]);
  });

  it("a failing step ends the rebuild with an error line; the next one runs after the spacing", async () => {
    const pc = await started();
    host.failing.set("sfu_stop_producer", "sidecar fora");
    pc.setState("failed");
    await settle();
    expect(logged("Relay: falha ao recriar a conexão do produtor sidecar fora")).toHaveLength(1);
    expect(host.names()).toEqual(["sfu_stop_producer"]);
    host.failing.clear();
    host.emit("sfu:producer-state", { state: "failed" });
    await vi.advanceTimersByTimeAsync(9_999);
    expect(host.names()).toEqual(["sfu_stop_producer"]);
    await vi.advanceTimersByTimeAsync(1);
    expect(host.names()).toEqual(["sfu_stop_producer", "sfu_stop_producer", "sfu_start_producer"]);
  });

  it("nothing is rebuilt when not broadcasting, and stop resets the encoding pause", async () => {
    const pc = await started();
    producerRelay.watcherCountChanged(0);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(producerRelay.encodingPaused()).toBe(true);
    await producerRelay.stop();
    expect(producerRelay.encodingPaused()).toBe(false);
    expect(producerRelay.senderPCs()).toEqual([]);
    stream = null;
    pc.setState("failed");
    host.emit("sfu:producer-state", { state: "failed" });
    await vi.advanceTimersByTimeAsync(20_000);
    expect(host.names()).toEqual(["sfu_stop_producer"]);
  });

  it("failed from the page and from sfu:producer-state together rebuild once", async () => {
    const pc = await started();
    pc.setState("failed");
    host.emit("sfu:producer-state", { state: "failed" });
    await vi.advanceTimersByTimeAsync(20_000);
    expect(host.names().filter((n) => n === "sfu_start_producer")).toHaveLength(1);
    expect(logged("Relay: conexão do produtor caiu (failed)")).toHaveLength(1);
  });

  it("disconnected rebuilds after a 2 s grace unless it came back", async () => {
    const pc = await started();
    pc.setState("disconnected");
    await vi.advanceTimersByTimeAsync(1_500);
    pc.setState("connected");
    await vi.advanceTimersByTimeAsync(5_000);
    expect(host.names()).toEqual([]);
    expect(logged("Produtor: conexão com o relay voltou sozinha")).toHaveLength(1);
    expect(events.map((e) => e.outcome)).toEqual(["dropped", "recovered"]);
    pc.setState("disconnected");
    await vi.advanceTimersByTimeAsync(2_000);
    expect(logged("Relay: conexão do produtor caiu (desconectada há 2s)")).toHaveLength(1);
  });

  it("a sidecar restart re-offers the producer and tells every watcher, without stopping viewers", async () => {
    const first = await started();
    addWatcher("w1");
    addWatcher("w2");
    host.emit("sfu:process-restarted");
    await settle();
    expect(first.closed).toBe(true);
    expect(host.names()).toEqual(["sfu_start_producer"]);
    expect(sent.map((s) => [s.to, s.msg.type])).toEqual([
      ["w1", "restart"],
      ["w2", "restart"],
    ]);
    expect(reconnecting).toEqual([true]);
    lastPc().setState("connected");
    expect(reconnecting).toEqual([true, false]);
  });

  it("offers the producer again while the new sidecar is not in place yet, then tells the watchers", async () => {
    await started();
    addWatcher("w1");
    host.failing.set("sfu_start_producer", "sidecar SFU indisponível");
    host.emit("sfu:process-restarted");
    await settle();
    expect(host.names()).toEqual(["sfu_start_producer"]);
    await vi.advanceTimersByTimeAsync(25);
    expect(host.names()).toEqual(["sfu_start_producer", "sfu_start_producer"]);
    expect(sent).toEqual([]);
    host.failing.delete("sfu_start_producer");
    await vi.advanceTimersByTimeAsync(50);
    expect(host.names()).toEqual(["sfu_start_producer", "sfu_start_producer", "sfu_start_producer"]);
    expect(sent.map((s) => [s.to, s.msg.type])).toEqual([["w1", "restart"]]);
    expect(logged("Relay: o novo sidecar ainda não recebe comandos (sidecar SFU indisponível), oferecendo de novo em 25 ms")).toHaveLength(
      1,
    );
    // Only the newest producer connection is open.
    expect(FakePC.all.filter((pc) => !pc.closed)).toHaveLength(1);
  });

  it("gives up at once when the sidecar is unavailable, and the watchers are still told", async () => {
    await started();
    addWatcher("w1");
    host.failing.set("sfu_start_producer", "sidecar SFU indisponível");
    host.emit("sfu:process-restarted");
    host.emit("sfu:unavailable");
    await vi.advanceTimersByTimeAsync(2000);
    expect(host.names()).toEqual(["sfu_start_producer"]);
    expect(logged("Relay: falha ao re-sinalizar produtor após reinício sidecar SFU indisponível")).toHaveLength(1);
    expect(sent.map((s) => [s.to, s.msg.type])).toEqual([["w1", "restart"]]);
  });
});

describe("encoding pause", () => {
  it("pauses 10 s after the count drops to 0 and the first offer resumes before the viewer peer", async () => {
    const pc = await started();
    producerRelay.watcherCountChanged(0);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(producerRelay.encodingPaused()).toBe(true);
    expect(pc.senders.map((s) => s.params.encodings[0].active)).toEqual([false, false]);
    await vi.advanceTimersByTimeAsync(5_000);
    const ch = addWatcher("w1");
    producerRelay.onWatcherData(ch, { type: "offer", offer: { type: "offer", sdp: "o" } });
    expect(producerRelay.encodingPaused()).toBe(false);
    expect(pc.senders.map((s) => s.params.encodings[0].active)).toEqual([true, true]);
    expect(logged("Codificação retomada: espectador entrou (ficou pausada 5s)")).toHaveLength(1);
    await settle();
    expect(host.names()).toEqual(["sfu_stop_consumer", "sfu_start_consumer"]);
  });
});

describe("viewer peers", () => {
  it("two offers close together: stop, stop, then only the newest offer starts", async () => {
    const ch = addWatcher("w1");
    producerRelay.onWatcherData(ch, { type: "offer", offer: { type: "offer", sdp: "first" } });
    producerRelay.onWatcherData(ch, { type: "offer", offer: { type: "offer", sdp: "second" } });
    await settle();
    expect(host.calls).toEqual([
      ["sfu_stop_consumer", { id: "w1" }],
      ["sfu_stop_consumer", { id: "w1" }],
      ["sfu_start_consumer", { id: "w1", offer: { type: "offer", sdp: "second" }, iceServers: defaultIceServers() }],
    ]);
  });

  it.each([
    ["no list from the room: the default STUN servers", undefined, defaultIceServers()],
    ["an empty list is passed unchanged", [], []],
    [
      "the room's list",
      [{ urls: "turn:t.example", username: "u", credential: "c" }],
      [{ urls: "turn:t.example", username: "u", credential: "c" }],
    ],
  ])("iceServers: %s", async (_label, given, expected) => {
    roomIce = given;
    const ch = addWatcher("w1");
    producerRelay.onWatcherData(ch, { type: "offer", offer: { type: "offer", sdp: "o" } });
    await settle();
    expect(host.calls[1][1].iceServers).toEqual(expected);
  });

  it("relays candidates both ways and logs a refused viewer", async () => {
    const ch = addWatcher("w1");
    host.failing.set("sfu_start_consumer", "id em uso");
    producerRelay.onWatcherData(ch, { type: "candidate", candidate: { candidate: "wc" } });
    producerRelay.onWatcherData(ch, { type: "offer", offer: { type: "offer", sdp: "o" } });
    host.emit("sfu:consumer-answer", { id: "w1", answer: { type: "answer", sdp: "sa" } });
    host.emit("sfu:consumer-candidate", { id: "w1", candidate: { candidate: "sc" } });
    host.emit("sfu:consumer-answer", { id: "nobody", answer: { type: "answer", sdp: "x" } });
    await settle();
    expect(host.calls[0]).toEqual(["sfu_consumer_candidate", { id: "w1", candidate: { candidate: "wc" } }]);
    expect(sent).toEqual([
      { to: "w1", msg: { type: "answer", answer: { type: "answer", sdp: "sa" } } },
      { to: "w1", msg: { type: "candidate", candidate: { candidate: "sc" } } },
    ]);
    expect(logged("Relay: falha ao iniciar espectador id em uso")).toHaveLength(1);
  });
});

describe("fallback ICE servers", () => {
  const reply = (body: unknown, status = 200) => vi.fn(async () => new Response(JSON.stringify(body), { status }));

  it("a list without TURN is null and cached for 12 h; one request serves concurrent callers", async () => {
    const fetch = reply({ iceServers: [{ urls: ["stun:s.example"] }] });
    setRelayDeps({ fetch });
    const [a, b] = await Promise.all([fallbackIceServers(), fallbackIceServers()]);
    expect([a, b]).toEqual([null, null]);
    vi.setSystemTime(Date.now() + 11 * 3600_000);
    expect(await fallbackIceServers()).toBeNull();
    expect(fetch).toHaveBeenCalledTimes(1);
    expect(fetch.mock.calls[0][0]).toMatch(/\/ice-servers\?attempt=2$/);
  });

  it("a TURN list is taken whole; a failure is null for 60 s, then asked again", async () => {
    setRelayDeps({ fetch: reply({}, 503) });
    expect(await fallbackIceServers()).toBeNull();
    expect(logged("Servidores ICE de reserva indisponíveis: HTTP 503")).toHaveLength(1);
    const list = [{ urls: "stun:s" }, { urls: ["turns:t.example:443"], username: "u", credential: "c" }];
    setRelayDeps({ fetch: reply({ iceServers: list }) });
    vi.setSystemTime(Date.now() + 59_000);
    expect(await fallbackIceServers()).toBeNull();
    vi.setSystemTime(Date.now() + 2_000);
    expect(await fallbackIceServers()).toEqual(list);
    expect(logged("Servidores ICE de reserva do backend: 2")).toHaveLength(1);
  });
});
