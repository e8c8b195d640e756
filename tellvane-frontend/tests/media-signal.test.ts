// Signalling channels: queue, grace period, rebind, routing of incoming signals.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { logLines, logged } from "./media-support";

vi.mock("@/lib/log", async (orig) => ({
  ...(await orig<typeof import("@/lib/log")>()),
  writeLog: (level: string, ...values: unknown[]) => {
    logLines.push([level, values.map(String).join(" ")]);
    return "";
  },
}));

const sig = await import("../src/media/signal/channel");
const {
  openSignalChannel,
  routeSignal,
  signalChannels,
  closedChannels,
  setSignalRoomLink,
  setSignalHooks,
  onRoomReconnected,
  onRoomPeerGone,
  onRoomPeerLeft,
} = sig;

let sent: Array<{ to: string; data: { for: string; ch: string; msg: { type: string } } }> = [];
let socketOpen = true;
let ownId = "me-1";
let announced = true;
let added: Array<{ channel: InstanceType<typeof sig.SignalChannel>; userId: string; guest?: boolean }> = [];
const renegotiations: string[] = [];

beforeEach(() => {
  vi.useFakeTimers();
  sent = [];
  socketOpen = true;
  ownId = "me-1";
  announced = true;
  added = [];
  renegotiations.length = 0;
  logLines.length = 0;
  setSignalRoomLink({
    sendSignal: (to, data) => {
      if (!socketOpen) return false;
      sent.push({ to, data: data as never });
      return true;
    },
    ownConnectionId: () => ownId,
    iceServers: () => undefined,
  });
  setSignalHooks({
    isBroadcastAnnounced: () => announced,
    addWatcher: (channel, _name, userId, guest) => {
      added.push({ channel, userId, guest });
    },
    renegotiateWatches: (reason) => renegotiations.push(reason),
  });
});
afterEach(() => {
  sig.resetSignalForTest();
  vi.useRealTimers();
});

const watcherEnd = (ch = "c1", route = "b-conn") => openSignalChannel("watcher", ch, route, "u-b", () => "Bia", "peer-1", "w1");
const types = () => sent.map((s) => s.data.msg.type);
const candidate = (n: number) => ({ type: "candidate" as const, candidate: { candidate: `c${n}` } });
const from = (connectionId: string, userId = "u-w", name = "Wil") => ({ connectionId, userId, name });

describe("sending and the queue", () => {
  it("sends an envelope for the other role to the route", () => {
    const end = watcherEnd();
    end.send({ type: "offer", offer: { type: "offer", sdp: "x" } });
    expect(sent).toEqual([
      { to: "b-conn", data: { for: "broadcaster", ch: "c1", msg: { type: "offer", offer: { type: "offer", sdp: "x" } } } },
    ]);
  });

  it("keeps the 20 newest candidates while the socket is down", () => {
    socketOpen = false;
    const end = watcherEnd();
    for (let i = 1; i <= 21; i++) end.send(candidate(i));
    expect(end.queued).toHaveLength(20);
    expect(end.queued[0]).toEqual(candidate(2));
  });

  it("a new offer replaces queued offers and candidates but keeps other messages", () => {
    socketOpen = false;
    const end = openSignalChannel("broadcaster", "c2", "w-conn", "u-w", () => "Wil");
    end.send(candidate(1));
    end.send({ type: "answer", answer: { type: "answer", sdp: "a1" } });
    end.send({ type: "viewers", viewers: [], you: "w-conn" });
    end.send(candidate(2));
    end.send({ type: "answer", answer: { type: "answer", sdp: "a2" } });
    expect(end.queued.map((m) => m.type)).toEqual(["viewers", "answer"]);
  });

  it("a reroute flushes the queue in order to the new route", () => {
    socketOpen = false;
    const end = watcherEnd();
    end.send(candidate(1));
    end.send(candidate(2));
    socketOpen = true;
    end.reroute("b-conn-2");
    expect(sent.map((s) => [s.to, (s.data.msg as { candidate?: { candidate: string } }).candidate?.candidate])).toEqual([
      ["b-conn-2", "c1"],
      ["b-conn-2", "c2"],
    ]);
    expect(end.queued).toHaveLength(0);
  });
});

describe("lost peers", () => {
  it("a lost end queues, and a message from the peer within 15 s brings it back and sends the queue", () => {
    const end = watcherEnd();
    onRoomPeerGone("b-conn");
    expect(end.lost).toBe(true);
    end.send(candidate(1));
    expect(sent).toHaveLength(0);
    vi.advanceTimersByTime(14_000);
    routeSignal(from("b-conn-2", "u-b", "Bia"), { for: "watcher", ch: "c1", msg: { type: "rebind" } });
    expect(end.lost).toBe(false);
    expect(end.route).toBe("b-conn-2");
    expect(types()).toEqual(["candidate"]);
    expect(logged("Bia voltou à sala em 14.0s; vídeo mantido")).toHaveLength(1);
    vi.advanceTimersByTime(5_000);
    expect(end.open).toBe(true);
  });

  it("is dropped after 15 s without word; closing a lost end sends no bye", () => {
    const a = watcherEnd("c1");
    const b = watcherEnd("c2");
    const closes: string[] = [];
    a.on("close", () => closes.push("a"));
    onRoomPeerLeft("u-b");
    b.close();
    expect(sent).toHaveLength(0);
    vi.advanceTimersByTime(15_000);
    expect(a.open).toBe(false);
    expect(closes).toEqual(["a"]);
    expect(logged("Bia não voltou à sala em 15s; encerrando o vídeo")).toHaveLength(1);
    expect(signalChannels.size).toBe(0);
  });
});

describe("rebind", () => {
  it("sends one rebind per pair of connection ids", () => {
    const end = watcherEnd();
    end.rebind();
    end.rebind();
    expect(types()).toEqual(["rebind"]);
    ownId = "me-2";
    end.rebind();
    expect(types()).toEqual(["rebind", "rebind"]);
  });

  it("the room reconnecting rebinds every end and renegotiates 2 s later", () => {
    watcherEnd("c1");
    watcherEnd("c2");
    onRoomReconnected();
    expect(types()).toEqual(["rebind", "rebind"]);
    vi.advanceTimersByTime(1_999);
    expect(renegotiations).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(renegotiations).toEqual(["Sala reconectou"]);
  });
});

describe("routing incoming signals", () => {
  const offer = { type: "offer", offer: { type: "offer", sdp: "o" } };

  it("the first offer for the broadcaster creates an end, hands it over, opens it and delivers the offer", () => {
    const seen: string[] = [];
    setSignalHooks({
      addWatcher: (channel, nameFn, userId, guest) => {
        added.push({ channel, userId, guest });
        channel.on("open", () => seen.push(`open ${nameFn()}`));
        channel.on("data", (m) => seen.push(m.type));
      },
    });
    routeSignal({ ...from("w-conn"), guest: true }, { for: "broadcaster", ch: "n1", msg: offer });
    expect(added).toHaveLength(1);
    expect(added[0].channel.peerId).toBe("w-conn");
    expect(added[0].guest).toBe(true);
    expect(seen).toEqual(["open Wil", "offer"]);
    expect(signalChannels.has("broadcaster:n1")).toBe(true);
  });

  it("ignores offers when not broadcasting, for dropped channels, and malformed envelopes, without reply", () => {
    announced = false;
    routeSignal(from("w-conn"), { for: "broadcaster", ch: "n1", msg: offer });
    announced = true;
    closedChannels.set("broadcaster:old", Date.now());
    vi.advanceTimersByTime(4 * 60_000);
    routeSignal(from("w-conn"), { for: "broadcaster", ch: "old", msg: offer });
    routeSignal(from("w-conn"), { for: "somebody", ch: "n2", msg: offer });
    routeSignal(from("w-conn"), { for: "broadcaster", ch: 5, msg: offer });
    routeSignal(from("w-conn"), { for: "broadcaster", ch: "n3" });
    routeSignal(from("w-conn"), { for: "broadcaster", ch: "n4", msg: { type: "candidate", candidate: {} } });
    routeSignal(from("w-conn"), { for: "watcher", ch: "n5", msg: { type: "bye" } });
    expect(added).toHaveLength(0);
    expect(sent).toHaveLength(0);
    routeSignal(from("w-conn"), { for: "broadcaster", ch: "new", msg: offer });
    expect(added).toHaveLength(1);
  });

  it("forgets closed keys after 5 minutes, at the next drop", () => {
    watcherEnd("c1").close();
    vi.advanceTimersByTime(300_001);
    watcherEnd("c2").close();
    expect([...closedChannels.keys()]).toEqual(["watcher:c2"]);
  });

  it("answers a rebind for an unknown channel with bye", () => {
    routeSignal(from("w-conn"), { for: "broadcaster", ch: "gone", msg: { type: "rebind" } });
    expect(sent).toEqual([{ to: "w-conn", data: { for: "watcher", ch: "gone", msg: { type: "bye" } } }]);
  });

  it("a bye drops the end; a message from another user does not reroute or reach it", () => {
    const end = watcherEnd();
    const got: string[] = [];
    end.on("data", (m) => got.push(m.type));
    routeSignal(from("evil-conn", "u-evil", "Eve"), { for: "watcher", ch: "c1", msg: { type: "restart" } });
    routeSignal(from("evil-conn", "u-evil", "Eve"), { for: "watcher", ch: "c1", msg: { type: "bye" } });
    expect(end.route).toBe("b-conn");
    expect(end.open).toBe(true);
    expect(got).toEqual([]);
    routeSignal(from("b-conn", "u-b", "Bia"), { for: "watcher", ch: "c1", msg: { type: "restart" } });
    routeSignal(from("b-conn", "u-b", "Bia"), { for: "watcher", ch: "c1", msg: { type: "bye" } });
    expect(got).toEqual(["restart"]);
    expect(end.open).toBe(false);
    expect(closedChannels.has("watcher:c1")).toBe(true);
  });
});
