// Broadcasting: start and stop, announcing only after the host has the producer, watchers and
// their viewer list, the own-sound flag, window captures with app audio; the room media store.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakePC, FakeStream, FakeTrack, createFakePC, fakeHost, logLines, logged, resetFakePCs } from "./media-support";

vi.mock("@/lib/log", async (orig) => ({
  ...(await orig<typeof import("@/lib/log")>()),
  writeLog: (level: string, ...values: unknown[]) => {
    logLines.push([level, values.map(String).join(" ")]);
    return "";
  },
}));

const bc = await import("../src/media/broadcast/broadcast");
const { producerRelay, setRelayDeps } = await import("../src/media/broadcast/relay");
const sig = await import("../src/media/signal/channel");
const store = await import("../src/media/roomMedia/store");
const { useAppStore } = await import("../src/lib/appStore");

let host: ReturnType<typeof fakeHost>;
let sent: Array<{ to: string; msg: { type: string; [k: string]: unknown } }>;
let captures: FakeStream[];
let order: string[];
let reported: number[];

const settle = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
  logLines.length = 0;
  resetFakePCs();
  store.resetRoomMediaForTest();
  host = fakeHost();
  sent = [];
  captures = [];
  order = [];
  reported = [];
  const invoke = host.invoke;
  setRelayDeps({
    invoke: async (cmd, args) => {
      const r = await invoke(cmd, args);
      order.push(cmd);
      return r;
    },
    listen: host.listen,
    createPeerConnection: createFakePC,
    sendConnectionEvent: () => {},
  });
  sig.setSignalRoomLink({
    sendSignal: (to, data) => {
      sent.push({ to, msg: data.msg as never });
      return true;
    },
    ownConnectionId: () => "me",
    iceServers: () => undefined,
  });
  bc.broadcastDeps.canExcludeAudio = () => false;
  bc.broadcastDeps.getDisplayMedia = async () => {
    const s = new FakeStream([new FakeTrack("video", "screen:0:0", { displaySurface: "monitor" })]);
    captures.push(s);
    return s as never;
  };
  producerRelay.resetForTest();
  bc.resetBroadcastForTest();
});
afterEach(() => {
  producerRelay.resetForTest();
  bc.resetBroadcastForTest();
  sig.resetSignalForTest();
  vi.useRealTimers();
});

const announce = (flag: boolean) => order.push(`announce ${flag}`);
const start = () => bc.startCapture(announce, (n) => reported.push(n));

function joinWatcher(peerId: string, name = peerId) {
  const channel = sig.openSignalChannel("broadcaster", `ch-${peerId}-${Math.random()}`, peerId, `u-${peerId}`, () => name);
  bc.addWatcher(channel, () => name, `u-${peerId}`, undefined);
  channel.opened();
  return channel;
}

describe("starting and stopping", () => {
  it("asks for a screen first, at the settings' size and rate, leaving windows and tabs in the picker", () => {
    localStorage.setItem("tellvane-settings", JSON.stringify({ resolution: { width: 1280, height: 720, fps: 30 } }));
    try {
      const video = { displaySurface: "monitor", frameRate: { ideal: 30 }, width: { ideal: 1280 }, height: { ideal: 720 } };
      expect(bc.captureConstraints(false)).toEqual({ video, audio: false });
      expect(bc.captureConstraints(true)).toEqual({ video, audio: { restrictOwnAudio: true }, systemAudio: "include" });
    } finally {
      localStorage.removeItem("tellvane-settings");
    }
  });

  it("announces only after sfu_start_producer returned, and marks the store", async () => {
    await start();
    expect(order).toEqual(["sfu_start_producer", "announce true"]);
    expect(store.roomStore.getState()).toMatchObject({ broadcasting: true, captureBusy: false, watcherCount: 0 });
    expect(captures[0].getVideoTracks()[0].contentHint).toBe("motion");
    expect(logged("Transmissão iniciada")).toHaveLength(1);
  });

  it("a start 300 ms after a stop does nothing; one 600 ms after it starts", async () => {
    await start();
    bc.stopBroadcast("teste");
    await vi.advanceTimersByTimeAsync(300);
    await start();
    expect(bc.isBroadcasting()).toBe(false);
    expect(logged("Iniciar transmissão ignorado: clique logo depois de parar")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(300);
    await start();
    expect(bc.isBroadcasting()).toBe(true);
  });

  it("a start while another capture runs is refused with a log line", async () => {
    let release!: () => void;
    bc.broadcastDeps.getDisplayMedia = () =>
      new Promise((resolve) => (release = () => resolve(new FakeStream([new FakeTrack("video")]) as never)));
    const first = start();
    await settle();
    expect(store.roomStore.getState().captureBusy).toBe(true);
    await start();
    expect(logged("Iniciar transmissão ignorado: a captura ainda está iniciando")).toHaveLength(1);
    release();
    await first;
    expect(store.roomStore.getState().captureBusy).toBe(false);
  });

  it("when the sidecar refuses the producer the capture stops, nothing is announced and the status says why", async () => {
    host.failing.set("sfu_start_producer", "SFU indisponível");
    await start();
    expect(order).not.toContain("announce true");
    expect(captures[0].getVideoTracks()[0].stopped).toBe(true);
    expect(bc.isBroadcasting()).toBe(false);
    expect(useAppStore.getState().status).toEqual({ key: "room.status.relayUnavailable" });
  });

  it("stopping says bye to every watcher, stops the producer and resets the store", async () => {
    await start();
    joinWatcher("w1");
    joinWatcher("w2");
    order.length = 0;
    bc.stopBroadcast("botão Parar transmissão");
    await settle();
    expect(sent.filter((s) => s.msg.type === "bye").map((s) => s.to)).toEqual(["w1", "w2"]);
    expect(order).toEqual(expect.arrayContaining(["announce false", "sfu_stop_producer"]));
    expect(store.roomStore.getState()).toMatchObject({ broadcasting: false, watcherCount: 0, viewers: [], producerReconnecting: false });
    expect(logged("Transmissão encerrada: botão Parar transmissão")).toHaveLength(1);
  });

  it("the capture ending outside the page stops the broadcast", async () => {
    await start();
    captures[0].getVideoTracks()[0].onended?.();
    expect(bc.isBroadcasting()).toBe(false);
    expect(logged(/Transmissão encerrada: captura encerrada fora do app/)).toHaveLength(1);
  });
});

describe("watchers", () => {
  it("ten watchers within 400 ms get one viewers message each, with their own key", async () => {
    await start();
    for (let i = 0; i < 10; i++) {
      joinWatcher(`w${i}`);
      await vi.advanceTimersByTimeAsync(30);
    }
    expect(sent.filter((s) => s.msg.type === "viewers")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(400);
    const lists = sent.filter((s) => s.msg.type === "viewers");
    expect(lists).toHaveLength(10);
    for (const l of lists) {
      expect(l.msg.you).toBe(l.to);
      expect((l.msg.viewers as unknown[]).length).toBe(10);
    }
    expect(store.mediaEventsStore.getState().events.filter((e) => e.scope === "mine" && e.kind === "join")).toHaveLength(10);
  });

  it("the reported count rises to the maximum of the broadcast and never falls", async () => {
    await start();
    const a = joinWatcher("w1");
    joinWatcher("w2");
    a.close();
    joinWatcher("w3");
    joinWatcher("w4");
    expect(reported).toEqual([1, 2, 3]);
    expect(store.roomStore.getState().watcherCount).toBe(3);
  });

  it("a watcher's new channel closes its old one, and the old one's close does not remove the watcher", async () => {
    await start();
    const first = joinWatcher("w1");
    await settle();
    host.calls.length = 0;
    const second = joinWatcher("w1");
    expect(first.open).toBe(false);
    expect(sent.filter((s) => s.msg.type === "bye")).toHaveLength(1);
    expect(second.open).toBe(true);
    expect(store.roomStore.getState().watcherCount).toBe(1);
    expect(host.names()).not.toContain("sfu_stop_consumer");
    second.close();
    await settle();
    expect(store.roomStore.getState().watcherCount).toBe(0);
    expect(host.calls).toEqual([["sfu_stop_consumer", { id: "w1" }]]);
  });

  it("a channel that opens while not broadcasting is closed", () => {
    const ch = joinWatcher("w1");
    expect(ch.open).toBe(false);
    expect(store.roomStore.getState().watcherCount).toBe(0);
  });
});

describe("sound", () => {
  it("warns when the capture's own sound does not honour restrictOwnAudio", async () => {
    bc.broadcastDeps.getDisplayMedia = async () =>
      new FakeStream([new FakeTrack("video"), new FakeTrack("audio", "sys", { restrictOwnAudio: false })]) as never;
    await start();
    expect(store.roomStore.getState().ownAudioInStream).toBe(true);
    expect(logged("Áudio da transmissão leva o som do Tellvane: o navegador não aplicou restrictOwnAudio")).toHaveLength(1);
  });

  it("a window capture without app audio and without its own sound opens app audio for that window", async () => {
    const appTrack = new FakeTrack("audio", "app");
    const calls: string[] = [];
    producerRelay.audio = {
      ensureAudio: async (app) => {
        calls.push(`ensure ${JSON.stringify(app)}`);
        return appTrack as never;
      },
      retargetAudio: () => {},
      audioWindow: (h) => calls.push(`window ${h}`),
      closeAudio: () => calls.push("close"),
      hasAudio: () => true,
    };
    bc.broadcastDeps.getDisplayMedia = async (c) => {
      calls.push(`capture audio=${JSON.stringify(c.audio)}`);
      const s = new FakeStream([new FakeTrack("video", "window:4242:0", { displaySurface: "window" })]);
      captures.push(s);
      return s as never;
    };
    try {
      await start();
    } finally {
      producerRelay.audio = (await import("../src/media/broadcast/relay")).noAppAudio;
    }
    expect(calls).toEqual(['capture audio={"restrictOwnAudio":true}', 'ensure ""', "window 4242"]);
    expect(captures[0].getAudioTracks()).toEqual([appTrack]);
    expect(logged("Transmissão iniciada (uma janela: só o áudio dela)")).toHaveLength(1);
  });

  it("switching to a source with sound puts it on the audio sender made at the start", async () => {
    await start();
    const pc = FakePC.all[0];
    expect(pc.transceivers.map((t) => t.kind)).toEqual(["video", "audio"]);
    const newAudio = new FakeTrack("audio", "sys", { restrictOwnAudio: true });
    const newVideo = new FakeTrack("video");
    bc.broadcastDeps.getDisplayMedia = async () => new FakeStream([newVideo, newAudio]) as never;
    await bc.switchPresentation();
    await settle();
    expect(pc.transceivers[0].sender.track).toBe(newVideo);
    expect(pc.transceivers[1].sender.track).toBe(newAudio);
    expect(captures[0].getVideoTracks()[0].stopped).toBe(true);
    expect(logged("Captura reiniciada")).toHaveLength(1);
  });
});

describe("room media store", () => {
  it("patchWatchedVideo changes only a listed entry", () => {
    store.roomStore.setState({ watching: [{ id: "a", name: "A", loading: null, reconnecting: false, muted: false, volume: 1 }] });
    store.patchWatchedVideo("a", { muted: true });
    store.patchWatchedVideo("gone", { muted: true });
    expect(store.roomStore.getState().watching).toEqual([
      { id: "a", name: "A", loading: null, reconnecting: false, muted: true, volume: 1 },
    ]);
  });

  it("each media event lives 5.6 s, also two for one viewer", async () => {
    const v = { key: "k", id: "u", name: "N" };
    store.pushMediaEvent("mine", v, "join");
    await vi.advanceTimersByTimeAsync(1_000);
    store.pushMediaEvent("mine", v, "leave");
    expect(store.mediaEventsStore.getState().events.map((e) => [e.key, e.kind])).toEqual([
      [1, "join"],
      [2, "leave"],
    ]);
    await vi.advanceTimersByTimeAsync(4_600);
    expect(store.mediaEventsStore.getState().events.map((e) => e.kind)).toEqual(["leave"]);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(store.mediaEventsStore.getState().events).toEqual([]);
  });

  it("diffViewers keeps list order", () => {
    const e = (key: string) => ({ key, id: key, name: key });
    expect(store.diffViewers([e("a"), e("b"), e("c")], [e("d"), e("b"), e("e")])).toEqual({
      joined: [e("d"), e("e")],
      left: [e("a"), e("c")],
    });
  });
});
