// What every room message does to the connection state; chat sending, reactions with their
// limits and rollback, throttled read marks, the broadcast announcement.
import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { initI18n, t } from "../../src/i18n";
import { requestRoomLogs, useAppStore } from "../../src/lib/appStore";
import {
  announceBroadcast,
  closeRoom,
  discardChatMessage,
  loadOlderMessages,
  markRead,
  onBroadcastEnded,
  onPeerGone,
  onPeerLeft,
  onPinnedRoomReconnected,
  onRoleChanged,
  onRoomActivity,
  onSignal,
  onVoiceMessage,
  openRoom,
  pinRoom,
  reportViewerCount,
  retryChatMessage,
  sendChatMessage,
  toggleReaction,
  useRoomConnection,
  type ChatMessage,
  type RoomConnectionState,
} from "../../src/room";
import { resetRoomsForTest } from "../../src/room/socket";
import { FakeSocket, settle, useScriptedSockets } from "./fakeSocket";

const request = vi.fn();
beforeAll(async () => {
  await initI18n();
});
useScriptedSockets({
  reset: () => {
    request.mockReset();
    request.mockResolvedValue({ token: "tok", iceServers: [] });
  },
  seams: () => ({ request, random: () => 0.5, usageEvent: () => {}, apiBase: () => "https://api.test" }),
  cleanUp: resetRoomsForTest,
});
beforeEach(() => {
  useAppStore.setState({ toast: null });
});

const state = () => useRoomConnection.getState();
const msg = (seq: number, extra: Partial<ChatMessage> = {}): ChatMessage => ({
  seq,
  authorId: "u2",
  authorName: "B",
  body: `m${seq}`,
  createdAt: "2026-01-01T00:00:00Z",
  ...extra,
});

async function room(welcome: Record<string, unknown> = {}, roomId = "r1"): Promise<FakeSocket> {
  openRoom(roomId);
  await settle();
  const socket = FakeSocket.last();
  socket.open();
  socket.deliver({ type: "welcome", connectionId: "c1", userId: "me", communityId: "k1", lastSeq: 3, lastRead: 3, ...welcome });
  socket.sent = [];
  return socket;
}

/** Sets state fields directly, then applies one message. */
async function apply(before: Partial<RoomConnectionState>, message: Record<string, unknown>) {
  const socket = await room();
  useRoomConnection.setState(before);
  socket.deliver(message);
  return { socket, after: state() };
}

const alice = { userId: "u2", name: "Alice", role: "member", connectionId: "c2" };
const bc = { peerId: "p1", userId: "u2", connectionId: "c2", name: "Alice" };

describe("server messages", () => {
  it("welcome fills the state, keeps an earlier unread mark and asks for history", async () => {
    openRoom("r1");
    await settle();
    const socket = FakeSocket.last();
    socket.open();
    socket.deliver({
      type: "welcome",
      connectionId: "c1",
      users: [alice],
      broadcasts: [bc],
      voice: [{ voiceId: "v1", userId: "u2", muted: false }],
      voiceEnabled: 1,
      readOnly: true,
      role: "moderator",
      moderateChat: true,
      chatMutedUntil: null,
      userId: "me",
      communityId: "k1",
      lastSeq: 9,
      lastRead: 4,
    });
    expect(state()).toMatchObject({
      status: "open",
      connectionId: "c1",
      users: [alice],
      broadcasts: [bc],
      voiceEnabled: false,
      readOnly: true,
      role: "moderator",
      moderateChat: true,
      userId: "me",
      communityId: "k1",
      lastSeq: 9,
      lastRead: 4,
      unreadAfter: 4,
    });
    expect(socket.json()).toEqual([{ type: "history" }]);
  });

  const cases: Array<[string, Partial<RoomConnectionState>, Record<string, unknown>, Partial<RoomConnectionState>]> = [
    [
      "role",
      {},
      { type: "role", role: "admin", moderateChat: "yes", chatMutedUntil: "2030-01-01T00:00:00Z" },
      { role: "admin", moderateChat: false, chatMutedUntil: "2030-01-01T00:00:00Z" },
    ],
    [
      "user_role of another user",
      { users: [alice], messages: [msg(1), msg(2, { authorId: "u3" })] },
      { type: "user_role", userId: "u2", role: "moderator" },
      { users: [{ ...alice, role: "moderator" }], messages: [msg(1, { authorRole: "moderator" }), msg(2, { authorId: "u3" })] },
    ],
    [
      "message_deleted",
      { messages: [msg(1, { reactions: [{ emoji: "👍", userIds: ["u2"] }] }), msg(2)] },
      { type: "message_deleted", seq: 1, by: "moderator" },
      { messages: [msg(1, { body: "", reactions: [], deleted: "moderator" }), msg(2)] },
    ],
    [
      "message with a known seq replaces it and confirms the pending entry",
      { messages: [msg(1), msg(3)], lastSeq: 3, pending: [{ clientId: "k", body: "x", error: null, queued: false }] },
      { type: "message", message: msg(3, { body: "new" }), clientId: "k" },
      { messages: [msg(1), msg(3, { body: "new" })], pending: [], lastSeq: 3 },
    ],
    [
      "message with a new seq is inserted in order",
      { messages: [msg(1), msg(5)] },
      { type: "message", message: msg(3) },
      { messages: [msg(1), msg(3), msg(5)], lastSeq: 3 },
    ],
    [
      "reaction",
      { messages: [msg(1, { reactions: [{ emoji: "👍", userIds: ["a"] }] })] },
      { type: "reaction", seq: 1, emoji: "👍", userId: "b", on: true },
      { messages: [msg(1, { reactions: [{ emoji: "👍", userIds: ["a", "b"] }] })] },
    ],
    [
      "reaction removed drops the empty group",
      { messages: [msg(1, { reactions: [{ emoji: "👍", userIds: ["a"] }] })] },
      { type: "reaction", seq: 1, emoji: "👍", userId: "a", on: false },
      { messages: [msg(1, { reactions: [] })] },
    ],
    [
      "reaction on a deleted message",
      { messages: [msg(1, { deleted: "author", body: "" })] },
      { type: "reaction", seq: 1, emoji: "👍", userId: "a", on: true },
      { messages: [msg(1, { deleted: "author", body: "" })] },
    ],
    [
      "reactions refresh",
      { messages: [msg(1, { reactions: [{ emoji: "x", userIds: ["a"] }] }), msg(2), msg(3)] },
      { type: "reactions", from: 1, to: 2, reactions: { "2": [{ emoji: "y", userIds: ["b"] }] } },
      { messages: [msg(1, { reactions: [] }), msg(2, { reactions: [{ emoji: "y", userIds: ["b"] }] }), msg(3)] },
    ],
    [
      "joined replaces the same user",
      { users: [alice] },
      { type: "joined", user: { ...alice, name: "Al" } },
      { users: [{ ...alice, name: "Al" }] },
    ],
    [
      "user_updated",
      { users: [alice], messages: [msg(1)] },
      { type: "user_updated", user: { userId: "u2", avatarUrl: "/a.png" } },
      { users: [{ ...alice, avatarUrl: "/a.png" }], messages: [msg(1, { authorAvatarUrl: "/a.png" })] },
    ],
    ["left", { users: [alice] }, { type: "left", userId: "u2" }, { users: [] }],
    ["read_only", {}, { type: "read_only", readOnly: true }, { readOnly: true }],
    [
      "voice_joined",
      { voice: [{ voiceId: "v", userId: "u2", muted: true }] },
      { type: "voice_joined", member: { voiceId: "v", userId: "u2", muted: false } },
      { voice: [{ voiceId: "v", userId: "u2", muted: false }] },
    ],
    ["voice_left", { voice: [{ voiceId: "v", userId: "u2", muted: true }] }, { type: "voice_left", voiceId: "v" }, { voice: [] }],
    [
      "voice_muted",
      { voice: [{ voiceId: "v", userId: "u2", muted: false }] },
      { type: "voice_muted", voiceId: "v", muted: "true" },
      { voice: [{ voiceId: "v", userId: "u2", muted: false }] },
    ],
    ["read", { lastRead: 3, unreadAfter: 3 }, { type: "read", seq: 8 }, { lastRead: 8, unreadAfter: 8 }],
    ["broadcast_started", { broadcasts: [] }, { type: "broadcast_started", broadcast: bc }, { broadcasts: [bc] }],
    ["broadcast_stopped", { broadcasts: [bc] }, { type: "broadcast_stopped", peerId: "p1" }, { broadcasts: [] }],
    [
      "access_revoked",
      { users: [alice] },
      { type: "access_revoked", reason: "banned" },
      { status: "revoked", failure: "banned", users: [] },
    ],
    ["access_revoked without a text reason", {}, { type: "access_revoked", reason: 5 }, { status: "revoked", failure: null }],
    ["an unknown type", { users: [alice] }, { type: "nope", users: [] }, { users: [alice] }],
    [
      "error with a clientId marks the pending entry",
      { pending: [{ clientId: "k", body: "x", error: null, queued: false }] },
      { type: "error", error: "chat_muted", clientId: "k" },
      { pending: [{ clientId: "k", body: "x", error: "chat_muted", queued: false }] },
    ],
  ];
  it.each(cases)("%s", async (_name, before, message, expected) => {
    const { after } = await apply(before, message);
    expect(after).toMatchObject(expected);
  });

  it("history replies merge, replace or prepend, apply deletions and decide followLive once", async () => {
    const socket = await room();
    socket.deliver({ type: "history", messages: [msg(2), msg(3), msg(4)], hasMore: true });
    expect(state()).toMatchObject({ loaded: true, hasMore: true });
    socket.deliver({ type: "history", after: 4, messages: [msg(4, { body: "edited" }), msg(5)], hasMore: false });
    expect(state().messages.map((m) => m.seq)).toEqual([2, 3, 4, 5]);
    expect(state().messages[2].body).toBe("edited");
    expect(state().hasMore).toBe(true);
    socket.deliver({
      type: "history",
      before: 2,
      messages: [msg(1, { body: "old" }), msg(2, { body: "stale" })],
      hasMore: false,
      deletions: { "3": "author" },
    });
    expect(state().messages.map((m) => [m.seq, m.body, m.deleted])).toEqual([
      [1, "old", undefined],
      [2, "m2", undefined],
      [3, "", "author"],
      [4, "edited", undefined],
      [5, "m5", undefined],
    ]);
    expect(state()).toMatchObject({ hasMore: false, loadingOlder: false });
    socket.deliver({ type: "history", after: 5, reset: true, messages: [msg(9)], hasMore: true });
    expect(state().messages.map((m) => m.seq)).toEqual([9]);
    // unreadAfter 3 and message 4 held at the first reply: not following the live end.
    socket.deliver({ type: "message", message: msg(10) });
    expect(state().unreadAfter).toBe(3);
  });

  it("a user who had read everything follows the live end", async () => {
    const socket = await room();
    socket.deliver({ type: "history", messages: [msg(2), msg(3)] });
    socket.deliver({ type: "message", message: msg(4) });
    expect(state()).toMatchObject({ unreadAfter: 4, lastSeq: 4 });
  });

  it("calls the listeners of the viewed and the pinned slot", async () => {
    const calls: unknown[] = [];
    const removers = [
      onSignal((from, data) => calls.push(["signal", from, data])),
      onPeerGone((id) => calls.push(["peerGone", id])),
      onPeerLeft((id) => calls.push(["peerLeft", id])),
      onVoiceMessage((m) => calls.push(["voice", m.type, m.error])),
      onBroadcastEnded((id) => calls.push(["ended", id])),
      onRoomActivity((id, a) => calls.push(["activity", id, a])),
      onRoleChanged((id) => calls.push(["role", id])),
      onPinnedRoomReconnected(() => calls.push(["reconnected"])),
    ];
    const socket = await room();
    socket.deliver({ type: "signal", from: { connectionId: "c2" }, data: 1 }); // not pinned: no call
    socket.deliver({ type: "joined", user: alice });
    socket.deliver({ type: "broadcast_started", broadcast: bc });
    socket.deliver({ type: "broadcast_started", broadcast: bc }); // known: no activity
    socket.deliver({ type: "user_role", userId: "me", role: "admin" }); // own role: no call
    socket.deliver({ type: "role", role: "admin" });
    expect(pinRoom("r1")).toBe(true);
    socket.deliver({ type: "signal", from: { connectionId: "c2" }, data: 2 });
    socket.deliver({ type: "error", error: "peer_gone", to: "c7" });
    socket.deliver({ type: "error", error: "voice_resume_failed" });
    socket.deliver({ type: "voice_ready", sdp: "x" });
    socket.deliver({ type: "broadcast_ended" });
    socket.deliver({ type: "broadcast_stopped", peerId: "p1" });
    socket.deliver({ type: "left", userId: "u2" });
    socket.deliver({ type: "welcome", connectionId: "c1" }); // same id: no reconnected
    socket.deliver({ type: "welcome", connectionId: "c5" });
    expect(calls).toEqual([
      ["activity", "r1", { type: "joined", userId: "u2" }],
      ["activity", "r1", { type: "broadcast_started", userId: "u2", connectionId: "c2" }],
      ["role", "k1"],
      ["signal", { connectionId: "c2" }, 2],
      ["peerGone", "c7"],
      ["voice", "error", "voice_resume_failed"],
      ["voice", "voice_ready", undefined],
      ["ended", "r1"],
      ["activity", "r1", { type: "broadcast_stopped", userId: "u2", connectionId: "c2" }],
      ["activity", "r1", { type: "left", userId: "u2" }],
      ["peerLeft", "u2"],
      ["reconnected"],
    ]);
    removers.forEach((remove) => remove());
  });

  it("errors: voice_unavailable reaches voice listeners and toasts; a refused log request soon after ours is quiet", async () => {
    const voice: unknown[] = [];
    const remove = onVoiceMessage((m) => voice.push(m.error));
    const socket = await room();
    pinRoom("r1");
    socket.deliver({ type: "error", error: "voice_unavailable" });
    expect(voice).toEqual(["voice_unavailable"]);
    expect(useAppStore.getState().toast).toMatchObject({ kind: "error", text: t("errors.codes.voice_unavailable") });
    useAppStore.setState({ toast: null });
    socket.deliver({ type: "error", error: "no_such_code_here" });
    expect(useAppStore.getState().toast).toMatchObject({ text: t("errors.unknown") });
    useAppStore.setState({ toast: null });
    expect(requestRoomLogs("0e1d2c3b-4a59-6877-8695-a4b3c2d1e0f9")).toBe(true);
    expect(socket.json()).toEqual([{ type: "report_logs", reportId: "0e1d2c3b-4a59-6877-8695-a4b3c2d1e0f9" }]);
    vi.advanceTimersByTime(9_000);
    socket.deliver({ type: "error", error: "rate_limited" });
    expect(useAppStore.getState().toast).toBeNull();
    vi.advanceTimersByTime(2_000);
    socket.deliver({ type: "error", error: "rate_limited" });
    expect(useAppStore.getState().toast).not.toBeNull();
    remove();
  });
});

describe("chat sending", () => {
  it("a message typed while first connecting goes out after welcome; one before a drop becomes not_confirmed", async () => {
    openRoom("r1");
    sendChatMessage("early");
    expect(state().pending).toMatchObject([{ body: "early", error: null, queued: true }]);
    await settle();
    const socket = FakeSocket.last();
    socket.open();
    socket.deliver({ type: "welcome", connectionId: "c1" });
    expect(socket.json().filter((m) => m.type === "send")).toEqual([
      { type: "send", body: "early", clientId: state().pending[0].clientId },
    ]);
    expect(state().pending[0]).toMatchObject({ queued: false, error: null });
    socket.drop(1006);
    sendChatMessage("while down");
    expect(state().pending[1]).toMatchObject({ body: "while down", error: "not_connected", queued: false });
    await vi.advanceTimersByTimeAsync(1000);
    await settle();
    FakeSocket.last().open();
    FakeSocket.last().deliver({ type: "welcome", connectionId: "c2" });
    expect(state().pending.map((p) => p.error)).toEqual(["not_confirmed", "not_connected"]);
    const id = state().pending[1].clientId;
    retryChatMessage(id);
    expect(FakeSocket.last().json().at(-1)).toEqual({ type: "send", body: "while down", clientId: id });
    expect(state().pending[1].error).toBeNull();
    discardChatMessage(state().pending[0].clientId);
    expect(state().pending.map((p) => p.body)).toEqual(["while down"]);
  });

  it("queued messages of a room closed before it connected travel to its next slot", async () => {
    openRoom("r1");
    sendChatMessage("later");
    closeRoom();
    openRoom("r1");
    expect(state().pending).toMatchObject([{ body: "later", queued: true }]);
  });

  it("a queued message retried before the first welcome is sent at welcome without an error", async () => {
    openRoom("r1");
    sendChatMessage("cedo");
    retryChatMessage(state().pending[0].clientId);
    expect(state().pending[0]).toMatchObject({ error: "not_connected", queued: true });
    await settle();
    FakeSocket.last().open();
    FakeSocket.last().deliver({ type: "welcome", connectionId: "c1" });
    expect(state().pending[0]).toMatchObject({ error: null, queued: false });
    expect(
      FakeSocket.last()
        .json()
        .filter((m) => m.type === "send"),
    ).toHaveLength(1);
  });

  it("nothing is sent while muted; older pages are asked once", async () => {
    const socket = await room({ chatMutedUntil: "2999-01-01T00:00:00Z" });
    sendChatMessage("x");
    expect(state().pending).toEqual([]);
    socket.deliver({ type: "history", messages: [msg(5)], hasMore: true });
    loadOlderMessages();
    loadOlderMessages();
    expect(socket.json()).toEqual([{ type: "history", before: 5 }]);
    expect(state().loadingOlder).toBe(true);
  });
});

describe("reactions", () => {
  const groups = (n: number, userIds: (i: number) => string[]) =>
    Array.from({ length: n }, (_, i) => ({ emoji: `e${i}`, userIds: userIds(i) }));

  it.each([
    ["a 21st distinct emoji", groups(20, () => ["x"]), "new", true],
    ["an 11th reaction of the same user", groups(10, () => ["me"]), "new", true],
    ["a reaction to an existing emoji on a full message", groups(20, () => ["x"]), "e3", false],
    ["removing one of the user's ten", groups(10, () => ["me"]), "e0", false],
  ])("%s", async (_name, held, emoji, refused) => {
    const socket = await room();
    socket.deliver({ type: "history", messages: [msg(1, { reactions: held })] });
    const on = _name !== "removing one of the user's ten";
    toggleReaction(1, emoji, on, "me");
    if (refused) {
      expect(socket.json()).toEqual([]);
      expect(useAppStore.getState().toast).toMatchObject({ kind: "error", text: t("chat.errors.too_many_reactions", { count: 20 }) });
    } else {
      expect(socket.json()).toMatchObject([{ type: "react", seq: 1, emoji, on }]);
    }
  });

  it("applies at once, rolls back on refusal with the code's text, and forgets after 10 s", async () => {
    const socket = await room();
    socket.deliver({ type: "history", messages: [msg(1, { reactions: [] })] });
    toggleReaction(1, "👍", true, "me");
    expect(state().messages[0].reactions).toEqual([{ emoji: "👍", userIds: ["me"] }]);
    const clientId = socket.json()[0].clientId;
    socket.deliver({ type: "error", error: "too_many_reactions", clientId });
    expect(state().messages[0].reactions).toEqual([]);
    expect(useAppStore.getState().toast).toMatchObject({ text: t("chat.errors.too_many_reactions", { count: 20 }) });

    toggleReaction(1, "🎉", true, "me");
    const second = socket.json()[1].clientId;
    socket.deliver({ type: "error", error: "whatever", clientId: second });
    expect(useAppStore.getState().toast).toMatchObject({ text: t("chat.reactions.failed") });

    toggleReaction(1, "🔥", true, "me");
    const third = socket.json()[2].clientId;
    vi.advanceTimersByTime(10_000);
    useAppStore.setState({ toast: null });
    socket.deliver({ type: "error", error: "too_many_reactions", clientId: third }); // forgotten: only logged
    expect(state().messages[0].reactions).toEqual([{ emoji: "🔥", userIds: ["me"] }]);
    expect(useAppStore.getState().toast).toBeNull();
  });

  it("a confirmation or a deletion forgets the pending reaction", async () => {
    const socket = await room();
    socket.deliver({ type: "history", messages: [msg(1, { reactions: [] }), msg(2, { reactions: [] })] });
    toggleReaction(1, "👍", true, "me");
    toggleReaction(2, "👍", true, "me");
    const [a, b] = socket.json().map((m) => m.clientId);
    socket.deliver({ type: "reaction", seq: 1, emoji: "👍", userId: "me", on: true });
    socket.deliver({ type: "message_deleted", seq: 2, by: "author" });
    socket.deliver({ type: "error", error: "too_many_reactions", clientId: a });
    socket.deliver({ type: "error", error: "too_many_reactions", clientId: b });
    expect(state().messages[0].reactions).toEqual([{ emoji: "👍", userIds: ["me"] }]);
    expect(state().messages[1]).toMatchObject({ deleted: "author", reactions: [] });
  });

  it("without an open socket shows not_connected; in a read-only room does nothing", async () => {
    const socket = await room();
    socket.deliver({ type: "history", messages: [msg(1, { reactions: [] })] });
    socket.readyState = 3;
    toggleReaction(1, "👍", true, "me");
    expect(useAppStore.getState().toast).toMatchObject({ text: t("chat.errors.not_connected") });
    expect(state().messages[0].reactions).toEqual([]);
    useAppStore.setState({ toast: null });
    socket.readyState = 1;
    useRoomConnection.setState({ readOnly: true });
    toggleReaction(1, "👍", true, "me");
    expect(socket.json()).toEqual([]);
    expect(useAppStore.getState().toast).toBeNull();
  });
});

describe("read marks", () => {
  it("5, 7 and 9 within 2 s send 5 at once and 9 two seconds later, then nothing", async () => {
    const socket = await room({ lastRead: 0 });
    markRead(5);
    vi.advanceTimersByTime(500);
    markRead(7);
    vi.advanceTimersByTime(500);
    markRead(9);
    expect(socket.json()).toEqual([{ type: "read", seq: 5 }]);
    vi.advanceTimersByTime(1000);
    expect(socket.json()).toEqual([
      { type: "read", seq: 5 },
      { type: "read", seq: 9 },
    ]);
    expect(state().lastRead).toBe(9);
    vi.advanceTimersByTime(10_000);
    markRead(9);
    expect(socket.json()).toHaveLength(2);
  });

  it("the divider of the opening stays while the user reads, and goes with the next message once all is read", async () => {
    // opened with messages 4 and 5 unread: not following the live end
    const socket = await room({ lastRead: 3, lastSeq: 5 });
    socket.deliver({ type: "history", messages: [msg(3), msg(4), msg(5)] });
    expect(state().unreadAfter).toBe(3);
    markRead(4); // read part of it: still not following
    socket.deliver({ type: "message", message: msg(6) });
    expect(state().unreadAfter).toBe(3);
    vi.advanceTimersByTime(2000);
    markRead(6); // read to the newest: the divider stays where it was...
    expect(state().unreadAfter).toBe(3);
    socket.deliver({ type: "message", message: msg(7) }); // ...until the next message
    expect(state().unreadAfter).toBe(7);
  });

  it("a read mark from another device reaching the newest message also follows the live end", async () => {
    const socket = await room({ lastRead: 3, lastSeq: 5 });
    socket.deliver({ type: "history", messages: [msg(3), msg(4), msg(5)] });
    socket.deliver({ type: "read", seq: 5 });
    socket.deliver({ type: "message", message: msg(6) });
    expect(state().unreadAfter).toBe(6);
  });

  it("one's own reply is never new, also before the rest is read", async () => {
    const socket = await room({ lastRead: 3, lastSeq: 5 });
    socket.deliver({ type: "history", messages: [msg(3), msg(4), msg(5)] });
    socket.deliver({ type: "message", message: msg(6, { authorId: "me" }), clientId: "x" });
    expect(state().unreadAfter).toBe(6);
    socket.deliver({ type: "message", message: msg(7) });
    expect(state().unreadAfter).toBe(6);
  });

  it("a mark not above the server's read is not sent; one that cannot be sent goes with the next call", async () => {
    const socket = await room({ lastRead: 4 });
    markRead(4);
    expect(socket.json()).toEqual([]);
    socket.readyState = 3;
    markRead(6);
    socket.readyState = 1;
    markRead(6);
    expect(socket.json()).toEqual([{ type: "read", seq: 6 }]);
  });
});

describe("broadcast announcement", () => {
  it("sends start, peak viewer counts and stop on the pinned slot, and again at its welcome", async () => {
    const socket = await room();
    pinRoom("r1");
    announceBroadcast("peer-1");
    for (const n of [1, 2, 3, 2, 3]) reportViewerCount(n);
    socket.deliver({ type: "broadcast_started", broadcast: { ...bc, peerId: "peer-1" } });
    socket.deliver({ type: "welcome", connectionId: "c1" });
    const sent = socket.json().filter((m) => m.type.startsWith("broadcast"));
    expect(sent).toEqual([
      { type: "broadcast_start", peerId: "peer-1" },
      { type: "broadcast_viewers", viewers: 1 },
      { type: "broadcast_viewers", viewers: 2 },
      { type: "broadcast_viewers", viewers: 3 },
      { type: "broadcast_start", peerId: "peer-1" },
      { type: "broadcast_viewers", viewers: 3 },
    ]);
    socket.sent = [];
    socket.deliver({ type: "broadcast_started", broadcast: { ...bc, peerId: "peer-1" } });
    announceBroadcast("peer-2");
    reportViewerCount(1);
    announceBroadcast(null);
    expect(socket.json()).toEqual([
      { type: "broadcast_start", peerId: "peer-2" },
      { type: "broadcast_viewers", viewers: 1 },
      { type: "broadcast_stop" },
    ]);
  });
});
