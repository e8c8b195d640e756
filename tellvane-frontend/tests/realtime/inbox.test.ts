// The inbox socket and store with fake timers and a scripted socket.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { connectInbox, disconnectInbox, inbox, onInboxEvent, type InboxEvent } from "../../src/inbox/inbox";
import { ApiError } from "../../src/lib/api";
import { setRealtimeDeps } from "../../src/realtime/common";
import { FakeSocket, fakeFactory, settle, useScriptedSockets } from "./fakeSocket";

const request = vi.fn();
const usage = vi.fn();
let events: InboxEvent[] = [];
let stop: () => void;

useScriptedSockets({
  reset: () => {
    request.mockReset();
    usage.mockReset();
    request.mockResolvedValue({ token: "inbox-tok" });
  },
  seams: () => ({ request, random: () => 0.5, usageEvent: usage, apiBase: () => "http://127.0.0.1:9" }),
  cleanUp: () => {
    stop();
    disconnectInbox();
  },
});
beforeEach(() => {
  events = [];
  stop = onInboxEvent((e) => events.push(e));
});

const welcome = {
  type: "welcome",
  friends: [{ userId: "f1", online: true }],
  friendRequests: 1,
  unread: [{ roomId: "d1", count: 2 }],
  dots: ["r1", "r2"],
  mentions: [{ roomId: "r1", count: 1 }],
  communityOf: { r1: "k1" },
};

async function connected(): Promise<FakeSocket> {
  connectInbox();
  await settle();
  const socket = FakeSocket.last();
  socket.open();
  socket.deliver(welcome);
  return socket;
}

describe("inbox socket", () => {
  it("asks for a token, opens one socket at /inbox/ws and fills the store at welcome", async () => {
    connectInbox();
    connectInbox();
    expect(inbox.getState().status).toBe("connecting");
    await settle();
    expect(request).toHaveBeenCalledTimes(1);
    expect(request).toHaveBeenCalledWith("POST", "/inbox/token");
    expect(FakeSocket.all).toHaveLength(1);
    expect(FakeSocket.last().url).toBe("ws://127.0.0.1:9/inbox/ws");
    expect(FakeSocket.last().protocols).toEqual(["tellvane.v1", "inbox-tok"]);
    FakeSocket.last().open();
    FakeSocket.last().deliver(welcome);
    expect(inbox.getState()).toEqual({
      status: "open",
      friends: { f1: { userId: "f1", online: true } },
      friendRequests: 1,
      unread: { d1: 2 },
      dots: ["r1", "r2"],
      mentions: { r1: 1 },
      communityOf: { r1: "k1" },
      presence: {},
    });
    expect(events).toEqual([]);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(FakeSocket.last().sent).toEqual(["ping"]);
  });

  it("a drop reconnects on the back-off; the next welcome raises reconnected and reports the outage", async () => {
    const socket = await connected();
    socket.drop(1006);
    expect(inbox.getState().status).toBe("reconnecting");
    await vi.advanceTimersByTimeAsync(999);
    expect(FakeSocket.all).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    await settle();
    FakeSocket.last().open();
    FakeSocket.last().deliver(welcome);
    expect(events).toEqual([{ type: "reconnected" }]);
    expect(usage).toHaveBeenCalledWith({ event: "ws_reconnected", kind: "inbox", downS: 1, attempts: 1 });
  });

  it.each([
    ["close 4403", async (s: FakeSocket) => s.drop(4403)],
    ["access_revoked", async (s: FakeSocket) => s.deliver({ type: "access_revoked" })],
  ])("%s ends the inbox as failed without retrying; a new connect starts again", async (_n, end) => {
    const socket = await connected();
    await end(socket);
    expect(inbox.getState().status).toBe("failed");
    await vi.advanceTimersByTimeAsync(120_000);
    expect(FakeSocket.all).toHaveLength(1);
    connectInbox();
    await settle();
    expect(FakeSocket.all).toHaveLength(2);
  });

  it("a token refused with 401 fails; other failures retry", async () => {
    request.mockRejectedValueOnce(new ApiError(0, "client_throttled"));
    connectInbox();
    await settle();
    expect(inbox.getState().status).toBe("reconnecting");
    request.mockRejectedValueOnce(new ApiError(401, "unauthorized"));
    await vi.advanceTimersByTimeAsync(1000);
    await settle();
    expect(inbox.getState().status).toBe("failed");
    expect(FakeSocket.all).toHaveLength(0);
  });

  it("a token the socket constructor refuses is backed off, never left connecting", async () => {
    let n = 0;
    setRealtimeDeps({
      request,
      usageEvent: usage,
      random: () => 0.5,
      apiBase: () => "http://x",
      openSocket: (url, protocols) => {
        if (n++ === 0) throw new DOMException("bad", "SyntaxError");
        return fakeFactory(url, protocols);
      },
    });
    connectInbox();
    await settle();
    expect(inbox.getState().status).toBe("reconnecting");
    await vi.advanceTimersByTimeAsync(1000);
    await settle();
    expect(FakeSocket.all).toHaveLength(1);
  });

  it("while offline waits for the online event instead of a timer", async () => {
    const socket = await connected();
    const onLine = vi.spyOn(navigator, "onLine", "get").mockReturnValue(false);
    socket.drop(1006);
    expect(inbox.getState().status).toBe("offline");
    await vi.advanceTimersByTimeAsync(120_000);
    expect(request).toHaveBeenCalledTimes(1);
    onLine.mockReturnValue(true);
    window.dispatchEvent(new Event("online"));
    await settle();
    expect(request).toHaveBeenCalledTimes(2);
    expect(FakeSocket.all).toHaveLength(2);
  });

  it("disconnect resets the store and ignores the late token answer", async () => {
    let answer!: (v: unknown) => void;
    request.mockImplementationOnce(() => new Promise((r) => (answer = r)));
    connectInbox();
    disconnectInbox();
    answer({ token: "late" });
    await settle();
    expect(FakeSocket.all).toHaveLength(0);
    expect(inbox.getState().status).toBe("idle");
  });
});

describe("inbox messages", () => {
  it("updates the counters and raises the events", async () => {
    const socket = await connected();
    const steps: Array<[Record<string, unknown>, (s: ReturnType<typeof inbox.getState>) => unknown, unknown]> = [
      [{ type: "friend_status", status: { userId: "f2", online: false } }, (s) => s.friends.f2, { userId: "f2", online: false }],
      [{ type: "friend_removed", userId: "f1" }, (s) => Object.keys(s.friends), ["f2"]],
      [{ type: "friend_request", request: { user: { id: "u9" } } }, (s) => s.friendRequests, 2],
      [{ type: "friend_request_removed", userId: "u9" }, (s) => s.friendRequests, 1],
      [{ type: "friend_request_removed", userId: "u8" }, (s) => s.friendRequests, 0],
      [{ type: "friend_request_removed", userId: "u7" }, (s) => s.friendRequests, 0],
      [{ type: "unread", roomId: "d1", count: 5 }, (s) => s.unread, { d1: 5 }],
      [{ type: "dot", roomId: "r1", hasUnread: true }, (s) => s.dots, ["r2", "r1"]],
      [{ type: "dot", roomId: "r9", communityId: "k9" }, (s) => [s.dots, s.communityOf.r9], [["r2", "r1"], "k9"]],
      [{ type: "dot", roomId: "r2", hasUnread: false }, (s) => s.dots, ["r1"]],
      [{ type: "mentions", roomId: "r1", count: 0 }, (s) => s.mentions, {}],
      [{ type: "mentions", roomId: "r3", count: 4 }, (s) => s.mentions, { r3: 4 }],
      [{ type: "presence", roomId: "r1", users: [{ userId: "a", name: "A" }] }, (s) => s.presence.r1, [{ userId: "a", name: "A" }]],
      [{ type: "presence", roomId: "r1", users: [] }, (s) => s.presence, {}],
      [
        { type: "dots", roomIds: ["x"], mentions: [{ roomId: "x", count: 1 }], communityOf: { x: "k" } },
        (s) => [s.dots, s.mentions, s.communityOf],
        [["x"], { x: 1 }, { x: "k" }],
      ],
      [{ type: "mystery" }, (s) => s.dots, ["x"]],
    ];
    for (const [message, read, expected] of steps) {
      socket.deliver(message);
      expect(read(inbox.getState()), JSON.stringify(message)).toEqual(expected);
    }
    socket.deliver({ type: "changed", what: "community", id: "k1" });
    socket.deliver({
      type: "notification",
      notification: { kind: "direct", roomId: "d1", from: { userId: "f2", name: "F" }, preview: "oi" },
    });
    socket.deliver("null");
    expect(events.map((e) => e.type)).toEqual([
      "friend_status",
      "friend_removed",
      "friend_request",
      "friend_request_removed",
      "friend_request_removed",
      "friend_request_removed",
      "dot",
      "dot",
      "dot",
      "changed",
      "notification",
    ]);
    expect(events.find((e) => e.type === "changed")).toEqual({ type: "changed", what: "community", id: "k1" });
  });
});
