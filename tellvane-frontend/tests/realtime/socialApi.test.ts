// Social data layer: permissions, schemas, helpers, cache effects of changes and of inbox events.
import { QueryClient } from "@tanstack/react-query";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { initI18n, t } from "../../src/i18n";
import { inbox, initialInboxState } from "../../src/inbox/inbox";

vi.mock("../../src/lib/api", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../../src/lib/api")>()),
  apiRequest: vi.fn(),
}));
const api = await import("../../src/lib/api");
const request = api.apiRequest as unknown as ReturnType<typeof vi.fn>;
const social = await import("../../src/social/api");
const { socialQueryKeys: keys } = social;

let qc: QueryClient;
beforeAll(async () => {
  await initI18n();
});
beforeEach(() => {
  qc = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  request.mockReset();
  inbox.setState(initialInboxState(), true);
  vi.spyOn(console, "info").mockImplementation(() => {});
});
afterEach(() => {
  qc.clear();
  vi.restoreAllMocks();
});

const invalidated = (key: readonly unknown[]) => qc.getQueryState(key)?.isInvalidated;

describe("model", () => {
  it("fills default permissions by role only when none are sent", () => {
    const owner = social.withDefaultPermissions({ id: "c", name: "C", role: "owner" });
    expect(
      Object.entries(owner.permissions)
        .filter(([, v]) => v)
        .map(([k]) => k)
        .sort(),
    ).toEqual([
      "deleteCommunity",
      "enterRestrictedRooms",
      "manageCanCreateRooms",
      "manageCommunity",
      "manageInvites",
      "manageRooms",
      "mentionEveryone",
      "removeMembers",
      "transferCommunity",
    ]);
    expect(Object.keys(owner.permissions)).toHaveLength(15);
    expect(Object.values(social.withDefaultPermissions({ id: "c", name: "C", role: "admin" }).permissions).some(Boolean)).toBe(false);
    const sent = { moderateChat: true } as never;
    expect(social.withDefaultPermissions({ id: "c", name: "C", role: "owner", permissions: sent }).permissions).toBe(sent);
    expect([social.outranks("admin", "moderator"), social.outranks("member", "member"), social.outranks("owner", "admin")]).toEqual([
      true,
      false,
      true,
    ]);
  });

  it.each([
    ["a".repeat(51), false],
    ["   ", false],
    ["a\tb", false],
    ["a\u200bb", false],
    ["  Sala boa  ", true],
  ])("community name %j accepted: %s", (name, ok) => {
    expect(social.communityNameSchema.safeParse(name).success).toBe(ok);
    expect(social.roomNameSchema.safeParse(name).success).toBe(ok);
  });

  it("descriptions keep LF line ends; empty texts become null", () => {
    const text = ("x".repeat(98) + "\r\n").repeat(5).slice(0, 500);
    const parsed = social.communityDescriptionSchema.safeParse(text);
    expect(parsed.success).toBe(true);
    expect(parsed.data).not.toContain("\r");
    expect(social.communityDescriptionSchema.parse("  ")).toBeNull();
    expect(social.communityDescriptionSchema.safeParse("a\u0007b").success).toBe(false);
    expect(social.groupNameSchema.parse("")).toBeNull();
    expect(social.groupNameSchema.safeParse("a".repeat(51)).success).toBe(false);
  });

  it("helpers", () => {
    const now = Date.parse("2026-06-30T12:00:00Z");
    expect(social.trashDaysLeft(now - (29 * 24 + 23) * 3_600_000, now)).toBe(1);
    expect(social.trashDaysLeft(now, now)).toBe(30);
    expect(social.initials("  ana  maria souza ")).toBe("AM");
    expect(social.personName({ displayName: null, username: "ana" })).toBe("ana");
    expect(social.personName(null)).toBe(t("users.deleted"));
    expect(social.groupTitle({ name: null, people: [{ id: "me" }] }, "me")).toBe(t("groups.onlyYou"));
    expect(
      social.groupTitle({ name: null, people: [{ id: "me" }, { id: "b", displayName: "Bia" }, { id: "c", username: "cid" }] }, "me"),
    ).toBe("Bia, cid");
    expect(social.inviteLink("AbCdEfGhIj")).toBe("https://tellvane.app/convite/AbCdEfGhIj");
  });
});

describe("changes", () => {
  it("a friend request answered accepted refetches both friends and requests", async () => {
    qc.setQueryData(keys.friends, []);
    qc.setQueryData(keys.friendRequests, { incoming: [], outgoing: [] });
    request.mockResolvedValue({ status: "accepted" });
    await social.sendFriendRequest(qc, "bia");
    expect(request).toHaveBeenCalledWith("POST", "/friends/requests", { username: "bia" });
    expect([invalidated(keys.friends), invalidated(keys.friendRequests)]).toEqual([true, true]);
  });

  it("deleting or leaving a community removes all of its cached queries", async () => {
    for (const fn of [social.deleteCommunity, social.leaveCommunity]) {
      qc.setQueryData(keys.communities, [
        { id: "k1", name: "A" },
        { id: "k2", name: "B" },
      ]);
      for (const key of [keys.community("k1"), keys.rooms("k1"), keys.members("k1"), keys.invites("k1"), keys.rooms("k2")])
        qc.setQueryData(key, []);
      request.mockResolvedValue({});
      await fn(qc, "k1");
      expect(qc.getQueryData<Array<{ id: string }>>(keys.communities)!.map((c) => c.id)).toEqual(["k2"]);
      expect(qc.getQueryCache().findAll({ queryKey: ["community", "k1"] })).toHaveLength(0);
      expect(qc.getQueryData(keys.rooms("k2"))).toEqual([]);
    }
  });

  it("a created community is stored, appended and sorted; path segments are encoded", async () => {
    qc.setQueryData(keys.communities, [{ id: "b", name: "Beta", permissions: {} }]);
    request.mockResolvedValue({ community: { id: "a/x", name: "Alfa", role: "owner" } });
    await social.createCommunity(qc, { name: "Alfa", description: null, visibility: "public" });
    expect(qc.getQueryData<Array<{ id: string }>>(keys.communities)!.map((c) => c.id)).toEqual(["a/x", "b"]);
    expect(qc.getQueryData<{ permissions: { manageRooms: boolean } }>(keys.community("a/x"))!.permissions.manageRooms).toBe(true);
    request.mockResolvedValue({});
    await social.removeFriend(qc, "../me");
    expect(request).toHaveBeenLastCalledWith("DELETE", "/friends/..%2Fme");
  });

  it("accepting a request drops that user's requests and sets the inbox count", async () => {
    qc.setQueryData(keys.friendRequests, { incoming: [{ user: { id: "a" } }, { user: { id: "b" } }], outgoing: [{ user: { id: "a" } }] });
    request.mockResolvedValue({});
    await social.acceptFriendRequest(qc, "a");
    expect(qc.getQueryData(keys.friendRequests)).toEqual({ incoming: [{ user: { id: "b" } }], outgoing: [] });
    expect(inbox.getState().friendRequests).toBe(1);
  });

  it("groups are upserted newest first only when cached", async () => {
    request.mockResolvedValue({ group: { id: "g2", name: null, people: [], createdAt: "2026-02-01T00:00:00Z" } });
    await social.createGroup(qc, null, ["u1"]);
    expect(request).toHaveBeenCalledWith("POST", "/groups", { userIds: ["u1"] });
    expect(qc.getQueryData(keys.groups)).toBeUndefined();
    qc.setQueryData(keys.groups, [
      { id: "g1", createdAt: "2026-03-01T00:00:00Z" },
      { id: "g2", createdAt: "2026-02-01T00:00:00Z", name: "old" },
    ]);
    await social.renameGroup(qc, "g2", null);
    expect(qc.getQueryData<Array<{ id: string; name: unknown }>>(keys.groups)!.map((g) => [g.id, g.name])).toEqual([
      ["g1", undefined],
      ["g2", null],
    ]);
  });
});

describe("inbox events to caches", () => {
  it("a friend_request from a user with a cached request replaces it at the top; the count follows", () => {
    qc.setQueryData(keys.friendRequests, { incoming: [{ user: { id: "x" } }, { user: { id: "a" }, old: true }], outgoing: [] });
    social.applyInboxEventToCache(qc, { type: "friend_request", request: { user: { id: "a" } } });
    expect(qc.getQueryData(keys.friendRequests)).toEqual({ incoming: [{ user: { id: "a" } }, { user: { id: "x" } }], outgoing: [] });
    expect(inbox.getState().friendRequests).toBe(2);
  });

  it("a dot invalidates only its own community's room list, and only for a room it does not know", () => {
    qc.setQueryData(keys.rooms("k1"), [{ id: "r1" }]);
    qc.setQueryData(keys.rooms("k2"), [{ id: "r9" }]);
    qc.setQueryData(keys.deletedRooms("k1"), []);
    qc.setQueryData(keys.roomAllowed("k1", "r1"), []);
    inbox.setState({ communityOf: { r1: "k1", r2: "k1" } });
    social.applyInboxEventToCache(qc, { type: "dot", roomId: "r1" });
    expect(invalidated(keys.rooms("k1"))).toBe(false);
    social.applyInboxEventToCache(qc, { type: "dot", roomId: "r2" });
    expect([
      invalidated(keys.rooms("k1")),
      invalidated(keys.rooms("k2")),
      invalidated(keys.deletedRooms("k1")),
      invalidated(keys.roomAllowed("k1", "r1")),
    ]).toEqual([true, false, false, false]);
  });

  it.each([
    [{ type: "reconnected" }, [keys.friends, keys.friendRequests, keys.directRooms, keys.groups], [keys.blocks]],
    [{ type: "changed", what: "direct_rooms" }, [keys.directRooms, keys.friends], [keys.groups]],
    [{ type: "changed", what: "blocks" }, [keys.blocks], [keys.friends]],
    [{ type: "changed", what: "notifications" }, [keys.notificationPrefs], [keys.me]],
    [{ type: "changed", what: "me" }, [keys.me], [keys.blocks]],
    [{ type: "changed", what: "community", id: "k1" }, [keys.community("k1"), keys.rooms("k1")], [keys.rooms("k2")]],
    [{ type: "friend_status", status: { userId: "new", online: true } }, [keys.friends, keys.directRooms], [keys.groups]],
    [{ type: "friend_status", status: { userId: "old", online: true } }, [], [keys.friends, keys.directRooms]],
    [
      { type: "notification", notification: { kind: "direct", roomId: "dX", from: { userId: "a", name: "A" }, preview: "" } },
      [keys.directRooms],
      [keys.groups],
    ],
    [
      { type: "notification", notification: { kind: "direct", roomId: "d1", from: { userId: "a", name: "A" }, preview: "" } },
      [],
      [keys.directRooms],
    ],
    [
      { type: "notification", notification: { kind: "group", roomId: "gX", from: { userId: "a", name: "A" }, preview: "" } },
      [keys.groups],
      [keys.directRooms],
    ],
  ] as const)("%j", (event, refreshed, untouched) => {
    const all = [
      keys.friends,
      keys.friendRequests,
      keys.directRooms,
      keys.groups,
      keys.blocks,
      keys.notificationPrefs,
      keys.me,
      keys.community("k1"),
      keys.rooms("k1"),
      keys.rooms("k2"),
    ];
    for (const key of all) qc.setQueryData(key, []);
    qc.setQueryData(keys.friends, [{ user: { id: "old" } }]);
    qc.setQueryData(keys.directRooms, [{ id: "d1" }]);
    qc.setQueryData(keys.friendRequests, { incoming: [], outgoing: [] });
    social.applyInboxEventToCache(qc, event as never);
    for (const key of refreshed) expect(invalidated(key), JSON.stringify(key)).toBe(true);
    for (const key of untouched) expect(invalidated(key), JSON.stringify(key)).toBe(false);
  });
});
