// Notifier rules, badge totals, sound cues and notification preferences.
import { QueryClient } from "@tanstack/react-query";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { initI18n, t } from "../../src/i18n";

vi.mock("../../src/sounds/cues", () => ({
  cueUrls: {
    "viewer-joined": "/assets/j.wav",
    "viewer-left": "/assets/l.wav",
    "stream-started": "/assets/s.wav",
    "stream-ended": "/assets/e.wav",
  },
}));

const { desktopPlatform } = await import("../../src/lib/platform");
const { inbox, initialInboxState } = await import("../../src/inbox/inbox");
const { useRoomConnection, initialRoomState } = await import("../../src/room/state");
const n = await import("../../src/notifications");

let qc: QueryClient;
let focused = true;
const notify = vi.fn();
const fetchMock = vi.fn();
const ctx = () => ({
  queryClient: qc,
  navigate: vi.fn(),
  location: () => ({ pathname: "/", search: {} as Record<string, unknown> }),
});

beforeAll(async () => {
  await initI18n();
});
beforeEach(() => {
  qc = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  focused = true;
  vi.spyOn(document, "hasFocus").mockImplementation(() => focused);
  vi.spyOn(desktopPlatform, "notify").mockImplementation(notify);
  vi.spyOn(console, "warn").mockImplementation(() => {});
  notify.mockReset();
  fetchMock.mockReset();
  vi.stubGlobal("fetch", fetchMock);
  inbox.setState(initialInboxState(), true);
  useRoomConnection.setState(initialRoomState(), true);
  n.friendRequestCardsStore.setState({ cards: [] });
  n.notificationsToggleStore.setState({ on: true });
  n.notificationSoundStore.setState({ on: true });
  n.roomSoundsStore.setState({ on: true });
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  n.resetCuesForTest();
});

const message = (extra: Record<string, unknown> = {}) => ({
  type: "notification" as const,
  notification: { kind: "direct" as const, roomId: "d1", from: { userId: "u2", name: "Bia" }, preview: "oi", ...extra },
});
const prefs = (p: Partial<import("../../src/notifications").NotificationPrefs>) =>
  qc.setQueryData(n.notificationPrefsKey, { mutes: [], doNotDisturb: null, ...p });

describe("notifier", () => {
  it("a message of the room on screen notifies only while the app is not in front", async () => {
    prefs({});
    useRoomConnection.setState({ roomId: "d1" });
    await n.notifyInboxEvent(message(), ctx());
    expect(notify).not.toHaveBeenCalled();
    focused = false;
    const c = ctx();
    await n.notifyInboxEvent(message(), c);
    expect(notify).toHaveBeenCalledWith(expect.objectContaining({ title: "Bia", body: "oi", sound: true }));
    notify.mock.calls[0][0].onClick();
    expect(c.navigate).toHaveBeenCalledWith({ to: "/conversa/$userId", params: { userId: "u2" } });
  });

  it.each([
    [null, true],
    [{ until: null }, false],
    [{ until: "2000-01-01T00:00:00Z" }, true],
    [{ until: "2999-01-01T00:00:00Z" }, false],
  ])("do-not-disturb %j lets notifications through: %s", async (dnd, shown) => {
    prefs({ doNotDisturb: dnd });
    await n.notifyInboxEvent(message(), ctx());
    expect(notify.mock.calls.length).toBe(shown ? 1 : 0);
  });

  it("preferences that cannot be fetched never suppress a notification", async () => {
    fetchMock.mockRejectedValue(new TypeError("offline"));
    await n.notifyInboxEvent(message(), ctx());
    expect(notify).toHaveBeenCalledTimes(1);
  });

  it("friend requests: nothing on the pending tab, a card when in front, a notification in the background", async () => {
    prefs({});
    const request = { type: "friend_request" as const, request: { user: { id: "u9", username: "cid", displayName: "Cid" } } };
    const onTab = { ...ctx(), location: () => ({ pathname: "/amigos", search: { aba: "pendentes" } }) };
    await n.notifyInboxEvent(request, onTab);
    expect(n.friendRequestCardsStore.getState().cards).toEqual([]);
    await n.notifyInboxEvent(request, ctx());
    expect(n.friendRequestCardsStore.getState().cards).toEqual([request.request]);
    focused = false;
    const c = ctx();
    await n.notifyInboxEvent(request, c);
    expect(notify).toHaveBeenCalledWith(expect.objectContaining({ title: t("notifier.friendRequest", { name: "Cid" }), body: "@cid" }));
    notify.mock.calls[0][0].onClick();
    expect(c.navigate).toHaveBeenCalledWith({ to: "/amigos", search: { aba: "pendentes" } });
  });

  it("titles and routes of mentions, groups and community rooms", () => {
    qc.setQueryData(["groups"], [{ id: "g1", name: "Turma", people: [], createdAt: "" }]);
    expect(n.notificationContent({ ...message({ reason: "mention" }).notification }, qc).title).toBe(
      t("notifier.mentioned", { name: "Bia" }),
    );
    expect(n.notificationContent({ ...message({ kind: "group", roomId: "g1" }).notification }, qc).title).toBe(
      t("notifier.inGroup", { name: "Bia", group: "Turma" }),
    );
    expect(n.notificationContent({ ...message({ kind: "group", roomId: "g2" }).notification }, qc).title).toBe(
      t("notifier.inGroup", { name: "Bia", group: t("notifier.aGroup") }),
    );
    expect(n.notificationRoute(message({ kind: "group", roomId: "g1" }).notification)).toEqual({ to: "/grupo/$id", params: { id: "g1" } });
    inbox.setState({ communityOf: { r1: "k1" } });
    expect(n.notificationRoute(message({ kind: "community", roomId: "r1" }).notification)).toEqual({
      to: "/comunidade/$id/sala/$roomId",
      params: { id: "k1", roomId: "r1" },
    });
    expect(n.notificationRoute(message({ kind: "community", roomId: "r2" }).notification)).toEqual({ to: "/" });
    expect(console.warn).toHaveBeenCalledWith("Notificação de uma sala sem comunidade conhecida:", "r2");
  });
});

describe("badge", () => {
  it("leaves a muted room's unread count out but counts its mentions; community mutes do not apply", () => {
    const state = { unread: { a: 2, b: 3, c: 4 }, mentions: { a: 1 } };
    const p = {
      mutes: [
        { kind: "room" as const, id: "a", until: null },
        { kind: "community" as const, id: "b", until: null },
        { kind: "room" as const, id: "c", until: "2000-01-01T00:00:00Z" },
      ],
      doNotDisturb: null,
    };
    expect(n.unreadTotal(state, p)).toBe(3 + 4 + 1);
  });

  it("sends the badge only when the number changes, and the live dot when broadcasting changes", () => {
    const setBadge = vi.spyOn(desktopPlatform, "setBadge").mockImplementation(() => {});
    n.setUnreadBadge(12);
    n.setUnreadBadge(12);
    let broadcasting = false;
    const listeners: Array<(s: { broadcasting: boolean }) => void> = [];
    const stop = n.bindBadgeLive({ getState: () => ({ broadcasting }), subscribe: (l) => (listeners.push(l), () => {}) });
    broadcasting = true;
    listeners.forEach((l) => l({ broadcasting }));
    n.setUnreadBadge(0);
    expect(setBadge.mock.calls.map((c) => c[0])).toEqual([
      { unread: 12, live: false },
      { unread: 12, live: true },
      { unread: 0, live: true },
    ]);
    stop();
    n.setBadgeLive(false);
  });
});

describe("sound cues", () => {
  function audio() {
    const started: string[] = [];
    class Ctx {
      state = "suspended";
      destination = {};
      resume = vi.fn(async () => {
        this.state = "running";
      });
      decodeAudioData = vi.fn(async (b: ArrayBuffer) => ({ bytes: b.byteLength }));
      createBufferSource() {
        const source = {
          buffer: null as unknown,
          connect: vi.fn(),
          start: () => started.push(String((source.buffer as { bytes: number }).bytes)),
        };
        return source;
      }
    }
    vi.stubGlobal("AudioContext", Ctx);
    return started;
  }

  it("the same cue twice within 1 s plays once; two cues both play; a failed fetch is retried", async () => {
    vi.useFakeTimers();
    const started = audio();
    fetchMock.mockImplementation(async (url: string) => new Response(new Uint8Array(url.length)));
    await n.playCue("viewer-joined");
    await n.playCue("viewer-joined");
    await n.playCue("viewer-left");
    expect(started).toHaveLength(2);
    expect(fetchMock).toHaveBeenCalledTimes(2);
    vi.advanceTimersByTime(1000);
    fetchMock.mockRejectedValueOnce(new TypeError("gone"));
    await n.playCue("stream-started");
    vi.advanceTimersByTime(1000);
    await n.playCue("stream-started");
    expect(started).toHaveLength(3);
    expect(console.warn).toHaveBeenCalledWith("Não deu para tocar o som", "stream-started", expect.any(TypeError));
    n.roomSoundsStore.setState({ on: false });
    vi.advanceTimersByTime(1000);
    await n.playCue("viewer-joined");
    expect(started).toHaveLength(3);
    vi.useRealTimers();
  });

  it("room sounds skip code rooms, the user's own activity, the own connection and muted rooms", () => {
    useRoomConnection.setState({ connectionId: "c-me" });
    inbox.setState({ communityOf: { r2: "k2" } });
    prefs({ mutes: [{ kind: "community", id: "k2", until: null }] });
    const cases: Array<[string, Parameters<typeof n.roomSoundFor>[1], string | null]> = [
      ["code:AB12CD", { type: "joined", userId: "u2" }, null],
      ["r1", { type: "joined", userId: "me" }, null],
      ["r1", { type: "broadcast_started", userId: "u2", connectionId: "c-me" }, null],
      ["r2", { type: "left", userId: "u2" }, null],
      ["r1", { type: "joined", userId: "u2" }, "viewer-joined"],
      ["r1", { type: "left", userId: "u2" }, "viewer-left"],
      ["r1", { type: "broadcast_started", userId: "u2", connectionId: "c2" }, "stream-started"],
      ["r1", { type: "broadcast_stopped", userId: "u2", connectionId: "c2" }, "stream-ended"],
    ];
    for (const [roomId, activity, cue] of cases)
      expect(n.roomSoundFor(roomId, activity, "me", qc), JSON.stringify([roomId, activity])).toBe(cue);
  });
});

describe("preferences", () => {
  it("mutes replace the cached entry; do-not-disturb off clears it; texts", async () => {
    const api = await import("../../src/lib/api");
    fetchMock.mockImplementation(async () => new Response("{}", { status: 200 }));
    vi.spyOn(api, "apiRequest");
    prefs({ mutes: [{ kind: "room", id: "r1", until: "2000-01-01T00:00:00Z" }] });
    await n.muteTarget(qc, "room", "r1", null);
    await n.setDoNotDisturb(qc, "2999-01-01T00:00:00Z");
    expect(qc.getQueryData(n.notificationPrefsKey)).toEqual({
      mutes: [{ kind: "room", id: "r1", until: null }],
      doNotDisturb: { until: "2999-01-01T00:00:00Z" },
    });
    await n.setDoNotDisturb(qc, "off");
    await n.unmuteTarget(qc, "room", "r1");
    expect(qc.getQueryData(n.notificationPrefsKey)).toEqual({ mutes: [], doNotDisturb: null });
    const calls = fetchMock.mock.calls.map(([url, init]) => `${init.method} ${new URL(url).pathname} ${init.body ?? ""}`);
    expect(calls).toEqual([
      'PUT /notification-prefs/mutes/room/r1 {"until":null}',
      'PUT /notification-prefs/do-not-disturb {"until":"2999-01-01T00:00:00Z"}',
      "DELETE /notification-prefs/do-not-disturb ",
      "DELETE /notification-prefs/mutes/room/r1 ",
    ]);
    expect(n.muteDurationLabel(null, true)).toBe(t("notifications.untilITurnOff"));
    expect(n.muteDurationLabel(8)).toBe(t("notifications.forHours", { count: 8 }));
    expect(n.muteUntilText(null)).toBe(t("notifications.untilTurnedOn"));
    expect(n.hoursFromNow(1, Date.parse("2026-01-01T00:00:00Z"))).toBe("2026-01-01T01:00:00.000Z");
    n.setRoomSounds(false);
    expect([localStorage.getItem("tellvane-room-sounds"), n.roomSoundsStore.getState().on]).toEqual(["off", false]);
  });
});
