// Room connections with fake timers and a scripted socket: back-off, drops, close codes,
// overlapping attempts, slots (viewed, pinned, parked) and the message cache.
import { beforeAll, describe, expect, it, vi } from "vitest";
import { initI18n } from "../../src/i18n";
import { ApiError } from "../../src/lib/api";
import { backoffWait, setRealtimeDeps } from "../../src/realtime/common";
import {
  closeRoom,
  getPinnedRoomState,
  isRoomSocketOpen,
  openCodeRoomConnection,
  openRoom,
  pinRoom,
  reconnectRoomNow,
  sendChatMessage,
  unpinRoom,
  usePinnedRoom,
  useRoomConnection,
  type ChatMessage,
} from "../../src/room";
import { resetRoomsForTest } from "../../src/room/socket";
import { FakeSocket, settle, useScriptedSockets } from "./fakeSocket";

const request = vi.fn();
const usage = vi.fn();
let random = 0.5;

beforeAll(async () => {
  await initI18n();
});

useScriptedSockets({
  reset: () => {
    request.mockReset();
    usage.mockReset();
    random = 0.5;
    request.mockResolvedValue({ token: "tok-1", iceServers: [{ urls: "stun:x" }] });
  },
  seams: () => ({ request, random: () => random, usageEvent: usage, apiBase: () => "https://api.test" }),
  cleanUp: resetRoomsForTest,
});

const state = () => useRoomConnection.getState();

async function openWelcomed(roomId = "r1", welcome: Record<string, unknown> = {}) {
  openRoom(roomId);
  await settle();
  const socket = FakeSocket.last();
  socket.open();
  socket.deliver({ type: "welcome", connectionId: "c1", users: [{ userId: "u2", name: "B" }], lastSeq: 0, lastRead: 0, ...welcome });
  return socket;
}

const msg = (seq: number, extra: Partial<ChatMessage> = {}): ChatMessage => ({
  seq,
  authorId: "u2",
  authorName: "B",
  body: `m${seq}`,
  createdAt: "2026-01-01T00:00:00Z",
  ...extra,
});

describe("back-off", () => {
  it.each([
    [0, [750, 1500, 3000, 6000, 12000, 22500, 22500]],
    [0.5, [1000, 2000, 4000, 8000, 16000, 30000, 30000]],
    [0.999999, [1250, 2500, 5000, 10000, 20000, 37500, 37500]],
  ])("with r=%s the waits are %j", (r, waits) => {
    expect(waits.map((_, attempt) => backoffWait(attempt, () => r))).toEqual(waits);
  });

  it("a join that keeps failing waits 1, 2, 4, 8, 16, 30, 30 s and logs each wait", async () => {
    request.mockRejectedValue(new ApiError(503, "http_503"));
    openRoom("r1");
    const seen: number[] = [];
    for (let i = 0; i < 7; i++) {
      await settle();
      const s = state();
      expect(s.status).toBe("reconnecting");
      seen.push(s.retryAt! - Date.now());
      await vi.advanceTimersByTimeAsync(s.retryAt! - Date.now());
    }
    expect(seen).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000]);
    expect(request).toHaveBeenCalledTimes(8);
    expect(request).toHaveBeenCalledWith("POST", "/rooms/r1/join");
  });

  it("a welcome starts the series again at 1 s", async () => {
    request.mockRejectedValueOnce(new ApiError(0, "network")).mockRejectedValueOnce(new ApiError(0, "network"));
    openRoom("r1");
    await settle();
    await vi.advanceTimersByTimeAsync(1000);
    await settle();
    await vi.advanceTimersByTimeAsync(2000);
    await settle();
    const socket = FakeSocket.last();
    socket.open();
    socket.deliver({ type: "welcome", connectionId: "c1" });
    socket.drop(1006);
    expect(state().retryAt! - Date.now()).toBe(1000);
  });
});

describe("connecting", () => {
  it("opens the socket with both subprotocols at the room address and keeps it alive", async () => {
    openRoom("r/1");
    expect(state()).toMatchObject({ roomId: "r/1", status: "connecting" });
    await settle();
    const socket = FakeSocket.last();
    expect(request).toHaveBeenCalledWith("POST", "/rooms/r%2F1/join");
    expect(socket.url).toMatch(/^wss:\/\/api\.test\/rooms\/r%2F1\/ws\?platform=desktop&os=windows&version=/);
    expect(socket.protocols).toEqual(["tellvane.v1", "tok-1"]);
    expect(state().iceServers).toEqual([{ urls: "stun:x" }]);
    socket.open();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(socket.sent).toEqual(["ping", "ping"]);
    expect(isRoomSocketOpen()).toBe(true);
  });

  it.each([
    ["absent", {}, undefined],
    ["empty", { iceServers: [] }, []],
    [
      "a list",
      { iceServers: [{ urls: ["stun:a", "turn:b"], username: "u", credential: "c" }] },
      [{ urls: ["stun:a", "turn:b"], username: "u", credential: "c" }],
    ],
  ])("a join answer with %s ICE servers is stored as such", async (_name, extra, stored) => {
    request.mockResolvedValue({ token: "tok-1", ...extra });
    openRoom("r1");
    await settle();
    expect(FakeSocket.last().protocols).toEqual(["tellvane.v1", "tok-1"]);
    expect(state().iceServers).toEqual(stored);
  });

  it("drops non-text frames, pong, bad JSON and JSON that is not an object", async () => {
    const socket = await openWelcomed();
    const before = state();
    for (const data of ["pong", "{", "null", "7", "[1]", '"x"']) socket.deliver(data);
    socket.onmessage?.({ data: new ArrayBuffer(2) });
    expect(state()).toBe(before);
  });

  it.each([
    ["member room 404", {}, new ApiError(404, "not_found"), "gone", null],
    ["member room 401", {}, new ApiError(401, "unauthorized"), "failed", "unauthorized"],
    ["profile incomplete", {}, new ApiError(403, "profile_incomplete"), "failed", "profile_incomplete"],
    ["guest 409", { guest: true }, new ApiError(409, "guest_full"), "revoked", "guest_full"],
    ["guest 403", { guest: true }, new ApiError(403, "banned"), "revoked", "banned"],
  ])("a join refused (%s) ends the slot without retrying", async (_name, how, error, status, failure) => {
    if (how.guest) {
      // The first guest attempt uses the entry; the second asks the backend.
      openRoom("g1", { code: "ABCDEFGH", entry: { token: "t0", resumeToken: "res-1" } });
      await settle();
      FakeSocket.last().open();
      request.mockRejectedValue(error);
      FakeSocket.last().drop(1006);
      await vi.advanceTimersByTimeAsync(1000);
      expect(request).toHaveBeenCalledWith("POST", "/guest/join", { code: "ABCDEFGH", resumeToken: "res-1" });
    } else {
      request.mockRejectedValue(error);
      openRoom("r1");
      await settle();
    }
    expect(state()).toMatchObject({ status, failure, retryAt: null });
    await vi.advanceTimersByTimeAsync(120_000);
    expect(request).toHaveBeenCalledTimes(how.guest ? 1 : 1);
  });

  it("a code room's first attempt uses its answer, the next one sends the resume token", async () => {
    openCodeRoomConnection("AB12CD", "Ana", { token: "t0", resumeToken: "res-9", iceServers: [] });
    await settle();
    expect(request).not.toHaveBeenCalled();
    expect(FakeSocket.last().url).toMatch(/\/code-rooms\/AB12CD\/ws\?/);
    FakeSocket.last().open();
    FakeSocket.last().deliver({ type: "welcome", connectionId: "c1" });
    expect(FakeSocket.last().json()).toEqual([]); // no history in code rooms
    FakeSocket.last().drop(1011);
    await vi.advanceTimersByTimeAsync(1000);
    expect(request).toHaveBeenCalledWith("POST", "/code-rooms/AB12CD/join", { name: "Ana", resumeToken: "res-9" });
  });

  it("a dropped socket clears people and broadcasts, reconnects and reports the outage", async () => {
    const socket = await openWelcomed("r1", {
      broadcasts: [{ peerId: "p", userId: "u2", connectionId: "c2", name: "B" }],
      voice: [{ voiceId: "v", userId: "u2", muted: false }],
    });
    socket.drop(1006);
    expect(state()).toMatchObject({ status: "reconnecting", users: [], broadcasts: [], voice: [] });
    await vi.advanceTimersByTimeAsync(1000);
    await settle();
    const next = FakeSocket.last();
    expect(next).not.toBe(socket);
    next.open();
    await vi.advanceTimersByTimeAsync(5000);
    next.deliver({ type: "welcome", connectionId: "c9" });
    expect(state()).toMatchObject({ status: "open", connectionId: "c9" });
    expect(usage).toHaveBeenCalledWith({ event: "ws_reconnected", kind: "room", downS: 6, attempts: 1 });
  });

  it("close code 4403 while reconnecting ends the slot as revoked", async () => {
    const socket = await openWelcomed();
    socket.drop(1006);
    await vi.advanceTimersByTimeAsync(1000);
    await settle();
    FakeSocket.last().open();
    FakeSocket.last().drop(4403);
    expect(state()).toMatchObject({ status: "revoked", failure: null, retryAt: null });
    await vi.advanceTimersByTimeAsync(120_000);
    expect(FakeSocket.all).toHaveLength(2);
  });

  it("offline: waits for the online event with no timer, then connects at once", async () => {
    const socket = await openWelcomed("r1", { voice: [{ voiceId: "v", userId: "u2", muted: false }] });
    const onLine = vi.spyOn(navigator, "onLine", "get").mockReturnValue(false);
    socket.drop(1006);
    expect(state()).toMatchObject({ status: "offline", retryAt: null, users: [], broadcasts: [] });
    expect(state().voice).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(120_000);
    expect(request).toHaveBeenCalledTimes(1);
    onLine.mockReturnValue(true);
    window.dispatchEvent(new Event("online"));
    await settle();
    expect(request).toHaveBeenCalledTimes(2);
    onLine.mockRestore();
  });

  it("a retry while a join is in flight does not start a second attempt; a stale socket's close changes nothing", async () => {
    let answer!: (value: unknown) => void;
    const socket = await openWelcomed();
    socket.drop(1006);
    request.mockImplementationOnce(() => new Promise((resolve) => (answer = resolve)));
    await vi.advanceTimersByTimeAsync(1000); // the join is now in flight, no socket
    reconnectRoomNow();
    window.dispatchEvent(new Event("online"));
    expect(request).toHaveBeenCalledTimes(2);
    answer({ token: "tok-2" });
    await settle();
    const fresh = FakeSocket.last();
    fresh.open();
    socket.onclose?.({ code: 1006 }); // a late close of the old socket
    await vi.advanceTimersByTimeAsync(30_000);
    expect(fresh.sent).toEqual(["ping"]);
    expect(FakeSocket.all).toHaveLength(2);
  });

  it("a token the socket constructor refuses backs off like a failed join", async () => {
    setRealtimeDeps({
      request,
      usageEvent: usage,
      apiBase: () => "https://api.test",
      random: () => 0.5,
      openSocket: () => {
        throw new DOMException("bad protocol", "SyntaxError");
      },
    });
    openRoom("r1");
    await settle();
    expect(state()).toMatchObject({ status: "reconnecting" });
    expect(state().retryAt! - Date.now()).toBe(1000);
  });

  it("sendRoomMessage on a connecting socket sends nothing", async () => {
    openRoom("r1");
    await settle();
    expect(isRoomSocketOpen()).toBe(false);
    sendChatMessage("hi");
    expect(FakeSocket.last().sent).toEqual([]);
    expect(state().pending[0]).toMatchObject({ body: "hi", error: null, queued: true });
  });
});

describe("slots", () => {
  it("opening the room on screen again opens no second socket; as a guest it makes a new slot", async () => {
    await openWelcomed("r1");
    openRoom("r1");
    await settle();
    expect(FakeSocket.all).toHaveLength(1);
    openRoom("r1", { code: "ABCDEFGH", entry: { token: "g" } });
    await settle();
    expect(FakeSocket.all).toHaveLength(2);
    expect(FakeSocket.all[0].closedWith).toBe(1000);
  });

  it("a pinned room is parked with its socket open and comes back without a join", async () => {
    const a = await openWelcomed("A");
    expect(pinRoom("B")).toBe(false);
    expect(pinRoom("A")).toBe(true);
    openRoom("B");
    await settle();
    expect(usePinnedRoom.getState()).toMatchObject({ roomId: "A", status: "open", connectionId: "c1" });
    expect(state()).toMatchObject({ roomId: "B", status: "connecting" });
    expect(getPinnedRoomState()?.roomId).toBe("A");
    expect(a.closedWith).toBeNull();
    openRoom("C");
    await settle();
    const joins = request.mock.calls.length;
    openRoom("A");
    await settle();
    expect(request.mock.calls.length).toBe(joins);
    expect(state()).toMatchObject({ roomId: "A", status: "open", connectionId: "c1" });
    expect(usePinnedRoom.getState().roomId).toBeNull();
    expect(FakeSocket.all.map((s) => s.closedWith)).toEqual([null, 1000, 1000]);
    closeRoom();
    unpinRoom();
    expect(a.closedWith).toBe(1000);
    expect(usePinnedRoom.getState().roomId).toBeNull();
  });

  it("a parked slot that drops reconnects in the pinned store and tells the media layer", async () => {
    const { onPinnedRoomReconnected } = await import("../../src/room");
    const reconnected = vi.fn();
    const stop = onPinnedRoomReconnected(reconnected);
    const a = await openWelcomed("A");
    pinRoom("A");
    openRoom("B");
    await settle();
    a.drop(1006);
    expect(usePinnedRoom.getState()).toMatchObject({ roomId: "A", status: "reconnecting", users: [] });
    expect(state()).toMatchObject({ roomId: "B", status: "connecting" });
    await vi.advanceTimersByTimeAsync(1000);
    await settle();
    const again = FakeSocket.last();
    again.open();
    again.deliver({ type: "welcome", connectionId: "c-new" });
    expect(usePinnedRoom.getState()).toMatchObject({ roomId: "A", status: "open", connectionId: "c-new" });
    expect(reconnected).toHaveBeenCalledTimes(1);
    expect(state().roomId).toBe("B");
    stop();
  });

  it("the eleventh room disposed evicts the oldest; 250 messages are cached as the newest 200 with more", async () => {
    const socket = await openWelcomed("big");
    socket.deliver({ type: "history", messages: Array.from({ length: 250 }, (_, i) => msg(i + 1)), hasMore: false });
    for (let i = 0; i < 10; i++) {
      const s = await openWelcomed(`room${i}`);
      s.deliver({ type: "history", messages: [msg(1)], hasMore: false });
    }
    closeRoom();
    openRoom("room0");
    expect(state()).toMatchObject({ loaded: true });
    expect(state().messages).toHaveLength(1);
    openRoom("big");
    expect(state().messages).toHaveLength(0);
    expect(state().loaded).toBe(false);
  });

  it("reopening a cached room shows its messages, then asks only for newer ones and their reactions", async () => {
    const first = await openWelcomed("r1");
    first.deliver({ type: "history", messages: Array.from({ length: 250 }, (_, i) => msg(i + 1, { reactions: [] })), hasMore: false });
    closeRoom();
    openRoom("r1");
    expect(state()).toMatchObject({ loaded: true, hasMore: true });
    expect(state().messages.map((m) => m.seq)).toEqual(Array.from({ length: 200 }, (_, i) => i + 51));
    await settle();
    const socket = FakeSocket.last();
    socket.open();
    socket.deliver({ type: "welcome", connectionId: "c2", lastRead: 0 });
    expect(socket.json()).toEqual([
      { type: "history", after: 250, stateFrom: 51 },
      { type: "reactions", from: 51, to: 250 },
    ]);
  });
});
