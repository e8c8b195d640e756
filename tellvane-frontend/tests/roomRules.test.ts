// The room screens' rules: rooms-list markers, the collapsed chat's unread count, who may end a
// broadcast or remove a guest, the floating chat's box and the placeholder's room, member rows.
import { describe, expect, it } from "vitest";
import type { PresentUser } from "../src/inbox/inbox";
import type { NotificationPrefs } from "../src/notifications/prefs";
import type { BroadcastInfo, RoomUser } from "../src/room";
import {
  canEndBroadcasts,
  canRemoveGuest,
  chatSpace,
  floatingChatSize,
  liveFirst,
  memberRows,
  memberSuffix,
  placeholderFits,
  roomMarkers,
  roomUnreadCount,
  type MarkerInput,
} from "../src/social/room/rules";

const FUTURE = "2999-01-01T00:00:00.000Z";
const PAST = "2000-01-01T00:00:00.000Z";
const prefs = (...mutes: NotificationPrefs["mutes"]): NotificationPrefs => ({ mutes, doNotDisturb: null });
const person = (userId: string, live = false): PresentUser => ({ userId, name: userId, live });

describe("rooms list markers", () => {
  const base: MarkerInput = {
    roomId: "r1",
    communityId: "c1",
    current: false,
    prefs: prefs(),
    dots: [],
    mentions: {},
    presence: {},
    viewed: { roomId: null, broadcasts: [] },
  };
  it.each<[string, Partial<MarkerInput>, Partial<ReturnType<typeof roomMarkers>>]>([
    ["nothing", {}, { muted: false, mentions: 0, unread: false, bold: false, live: false }],
    ["a dot", { dots: ["r1"] }, { unread: true, bold: true }],
    ["another room's dot", { dots: ["r2"] }, { unread: false, bold: false }],
    [
      "a dot in a muted room: no dot, not bold",
      { dots: ["r1"], prefs: prefs({ kind: "room", id: "r1", until: null }) },
      { muted: true, unread: false, bold: false },
    ],
    [
      "a dot in a muted community",
      { dots: ["r1"], prefs: prefs({ kind: "community", id: "c1", until: FUTURE }) },
      { muted: true, unread: false },
    ],
    ["a mute that ran out", { dots: ["r1"], prefs: prefs({ kind: "room", id: "r1", until: PAST }) }, { muted: false, unread: true }],
    ["another community's mute", { prefs: prefs({ kind: "community", id: "c2", until: null }) }, { muted: false }],
    [
      "mentions in a muted room still bold",
      { mentions: { r1: 2 }, prefs: prefs({ kind: "room", id: "r1", until: null }) },
      { muted: true, mentions: 2, unread: false, bold: true },
    ],
    [
      "the room on screen: no dot, no mentions",
      { current: true, dots: ["r1"], mentions: { r1: 3 } },
      { mentions: 0, unread: false, bold: false },
    ],
    ["someone live in the preview", { presence: { r1: [person("u2"), person("u3", true)] } }, { live: true }],
    ["nobody live in the preview", { presence: { r1: [person("u2")] } }, { live: false }],
    ["on screen: the preview is not used", { current: true, presence: { r1: [person("u3", true)] } }, { live: false }],
    ["on screen: live from the connection", { current: true, viewed: { roomId: "r1", broadcasts: [{}] } }, { live: true }],
    ["on screen, the connection of another room", { current: true, viewed: { roomId: "r2", broadcasts: [{}] } }, { live: false }],
    ["on screen, no broadcast", { current: true, viewed: { roomId: "r1", broadcasts: [] } }, { live: false }],
  ])("%s", (_, input, expected) => {
    expect(roomMarkers({ ...base, ...input })).toMatchObject(expected);
  });

  it("the room on screen has no preview; others have their presence list", () => {
    const presence = { r1: [person("u2")] };
    expect(roomMarkers({ ...base, presence }).people).toEqual(presence.r1);
    expect(roomMarkers({ ...base, presence, current: true }).people).toEqual([]);
  });
});

describe("unread messages of the collapsed chat", () => {
  const messages = [
    { seq: 1, authorId: "u2" },
    { seq: 2, authorId: "u1" },
    { seq: 3, authorId: "u2" },
    { seq: 4, authorId: null },
    { seq: 5, authorId: "u1" },
  ];
  it.each([
    ["after the last read, not mine (a deleted account counts)", { roomId: "r1", userId: "u1", lastRead: 1 }, "r1", 2],
    ["nothing read", { roomId: "r1", userId: "u1", lastRead: 0 }, "r1", 3],
    ["all read", { roomId: "r1", userId: "u1", lastRead: 5 }, "r1", 0],
    ["another room on the connection", { roomId: "r2", userId: "u1", lastRead: 0 }, "r1", 0],
    ["no user yet: all after the mark", { roomId: "r1", userId: null, lastRead: 2 }, "r1", 3],
  ])("%s", (_, state, roomId, expected) => {
    expect(roomUnreadCount({ ...state, messages }, roomId)).toBe(expected);
  });
});

describe("ending broadcasts", () => {
  const me = (role: string | null, moderateChat = true) => ({ role, moderateChat, userId: "u1" });
  // rows: my role; columns: their role owner, admin, moderator, member, none, guest
  const matrix: Array<[string | null, boolean, boolean[]]> = [
    ["owner", true, [false, true, true, true, true, true]],
    ["admin", true, [false, false, true, true, true, true]],
    ["moderator", true, [false, false, false, true, true, true]],
    ["member", true, [false, false, false, false, false, false]],
    ["guest", true, [false, false, false, false, false, false]],
    [null, true, [false, false, false, false, false, false]],
    ["owner", false, [false, false, false, false, false, false]],
  ];
  const theirs: Array<Pick<RoomUser, "role" | "guest">> = [
    { role: "owner" },
    { role: "admin" },
    { role: "moderator" },
    { role: "member" },
    {},
    { role: "guest", guest: true },
  ];
  it.each(matrix)("%s (moderateChat %s) on owner, admin, moderator, member, no role, guest", (role, moderate, expected) => {
    expect(theirs.map((p) => canEndBroadcasts(me(role, moderate), p))).toEqual(expected);
  });
  it("a guest flag outweighs a role", () => {
    expect(canEndBroadcasts(me("moderator"), { role: "admin", guest: true })).toBe(true);
  });
});

describe("removing guests", () => {
  it.each([
    ["a moderator, any guest", { moderateChat: true, userId: "u1", role: "moderator" }, { guest: true, guestHostId: "u9" }, true],
    ["the guest's host without rights", { moderateChat: false, userId: "u1", role: "member" }, { guest: true, guestHostId: "u1" }, true],
    [
      "someone else's guest without rights",
      { moderateChat: false, userId: "u1", role: "member" },
      { guest: true, guestHostId: "u9" },
      false,
    ],
    ["a guest without host, no rights", { moderateChat: false, userId: "u1", role: "member" }, { guest: true, guestHostId: null }, false],
    ["no user id matches no host", { moderateChat: false, userId: null, role: "member" }, { guest: true, guestHostId: null }, false],
    ["not a guest", { moderateChat: true, userId: "u1", role: "owner" }, { guest: false, guestHostId: "u1" }, false],
  ])("%s", (_, me, p, expected) => {
    expect(canRemoveGuest(me, p)).toBe(expected);
  });
});

describe("the floating chat", () => {
  const stage = { stageWidth: 1000, stageHeight: 700, chatWidth: 380, chatHeight: 520 };
  it.each([
    ["collapsed", { open: false, hasVideo: false }, { width: 288, height: 44 }],
    ["collapsed with video", { open: false, hasVideo: true }, { width: 288, height: 44 }],
    ["open without video: the stage's height less 16", { open: true, hasVideo: false }, { width: 380, height: 684 }],
    ["open with video: its own height", { open: true, hasVideo: true }, { width: 380, height: 520 }],
    ["taller than the stage", { open: true, hasVideo: true, chatHeight: 900 }, { width: 380, height: 684 }],
    ["wider than the stage less 32", { open: true, hasVideo: true, stageWidth: 350 }, { width: 318, height: 520 }],
    ["collapsed on a narrow stage", { open: false, hasVideo: false, stageWidth: 200 }, { width: 168, height: 44 }],
    ["a tiny stage: never below 0", { open: true, hasVideo: true, stageWidth: 10, stageHeight: 8 }, { width: 0, height: 0 }],
    ["collapsed on a tiny stage", { open: false, hasVideo: false, stageWidth: 20, stageHeight: 30 }, { width: 0, height: 14 }],
    ["not measured yet", { open: true, hasVideo: false, stageWidth: 0, stageHeight: 0 }, { width: 0, height: 0 }],
  ])("%s", (_, input, expected) => {
    expect(floatingChatSize({ ...stage, ...input })).toEqual(expected);
  });

  it.each([
    [false, true, 380, 412],
    [false, false, 380, 0],
    [true, true, 380, 0],
    [true, false, 380, 0],
    [false, true, 640, 672],
  ])("pinned %s, open %s, width %i: chat space %i", (pinned, open, width, expected) => {
    expect(chatSpace(pinned, open, width)).toBe(expected);
  });

  it.each([
    [692, 412, true],
    [691, 412, false],
    [280, 0, true],
    [279, 0, false],
    [0, 0, false],
  ])("stage %i with chat space %i: placeholder %s", (width, space, expected) => {
    expect(placeholderFits(width, space)).toBe(expected);
  });
});

describe("member rows", () => {
  const b = (peerId: string, userId: string, connectionId: string): BroadcastInfo => ({ peerId, userId, connectionId, name: userId });
  const users: RoomUser[] = [
    { userId: "u1", name: "Ana", connectionId: "k1" },
    { userId: "u2", name: "Bia", connectionId: "k2" },
    { userId: "u3", name: "Caio", connectionId: "k3" },
  ];
  const rows = memberRows({
    users,
    broadcasts: [b("p1", "u1", "k1"), b("p2", "u2", "k2"), b("p3", "u3", "k3a"), b("p4", "u3", "k3b"), b("p5", "u1", "k1b")],
    voice: [
      { voiceId: "v1", userId: "u1", muted: false },
      { voiceId: "v2", userId: "u2", muted: true },
      { voiceId: "v3a", userId: "u3", muted: true },
      { voiceId: "v3b", userId: "u3", muted: false },
    ],
    connectionId: "k1",
    userId: "u1",
    myVoiceId: "v1",
    speaking: { me: true, v1: false, v3b: true },
    watchOf: (broadcast) => (broadcast.peerId === "p2" ? "w2" : null),
  });

  it("one's own broadcasts of this connection are not watchable; another device's is", () => {
    expect(rows[0].self).toBe(true);
    expect(rows[0].broadcasts.map((x) => x.peerId)).toEqual(["p1", "p5"]);
    expect(rows[0].watchable.map((x) => x.broadcast.peerId)).toEqual(["p5"]);
    expect(rows[0].single?.broadcast.peerId).toBe("p5");
  });

  it("a single broadcast carries one's watch; two give no single", () => {
    expect(rows[1].single).toEqual({ broadcast: expect.objectContaining({ peerId: "p2" }), watchId: "w2" });
    expect(rows[2].single).toBeNull();
    expect(rows[2].watchable.map((x) => x.broadcast.peerId)).toEqual(["p3", "p4"]);
  });

  it.each([
    [0, { inVoice: true, muted: false, speaking: true }, ", Ao vivo, na voz, falando"],
    [1, { inVoice: true, muted: true, speaking: false }, ", Ao vivo, na voz, microfone desligado"],
    [2, { inVoice: true, muted: false, speaking: true }, ", Ao vivo, na voz, falando"],
  ])("row %i: voice state and what screen readers hear", (i, voice, suffix) => {
    expect(rows[i]).toMatchObject(voice);
    const t = (key: string) =>
      ({ "broadcast.liveShort": "Ao vivo", "voice.inVoice": "na voz", "voice.muted": "microfone desligado", "voice.talking": "falando" })[
        key
      ]!;
    expect(memberSuffix(rows[i], t)).toBe(suffix);
  });

  it("own speaking reads the `me` flag, not the own voice id's", () => {
    expect(rows[0].speaking).toBe(true);
  });

  it("nobody in voice and not live hears nothing after the name", () => {
    expect(memberSuffix({ broadcasts: [], inVoice: false, muted: false, speaking: true }, (k) => k)).toBe("");
  });
});

describe("live people first", () => {
  it("keeps each group's order", () => {
    const people = [person("a"), person("b", true), person("c"), person("d", true), person("e")];
    expect(liveFirst(people).map((p) => p.userId)).toEqual(["b", "d", "a", "c", "e"]);
  });
});
