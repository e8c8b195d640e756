// Presence: the effective presence, the choice kept on this device, saving a choice against the
// stand-in backend (with and without presence on the server), and friends' status dots.
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, renderHook, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { meQueryKey, resetApiForTest, type Me } from "../src/lib/api";
import { notificationPrefsKey, type NotificationPrefs } from "../src/notifications/prefs";
import {
  displayStatus,
  presenceStore,
  PRESENCE_STORAGE_KEY,
  resetPresenceForTest,
  serverKeepsPresence,
  setLocalPresence,
  setPresence,
  usePresence,
} from "../src/social/presence";
import { useStandInBackend } from "./standInBackend";

type Call = { cmd: string; args: Record<string, any> };
const w = window as unknown as { __tvCalls: Call[]; __tvStub: { responses: Record<string, unknown> } };
const logs = () => w.__tvCalls.filter((c) => c.cmd === "frontend_log").map((c) => c.args.message as string);

beforeAll(() => {
  vi.spyOn(console, "info").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
const backend = useStandInBackend();

let qc: QueryClient;
beforeEach(() => {
  backend.seed({ users: [{ id: "u1", username: "ana", token: "tok-ana" }] });
  resetApiForTest();
  w.__tvStub.responses.session_get = "tok-ana";
  w.__tvCalls.length = 0;
  localStorage.clear();
  resetPresenceForTest();
  qc = new QueryClient({ defaultOptions: { queries: { retry: false, staleTime: Infinity } } });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  qc.clear();
});

const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={qc}>{children}</QueryClientProvider>;
const prefs = (doNotDisturb: NotificationPrefs["doNotDisturb"]): NotificationPrefs => ({ mutes: [], doNotDisturb });
const ana = (presence?: string): Me => ({ id: "u1", username: "ana", ...(presence ? { presence } : {}) });
const presenceCalls = () => backend.requests().filter((r: { path: string }) => r.path === "/me/presence");

describe("displayStatus", () => {
  const live = [{ room: { kind: "community", id: "r1", name: "Geral" } }];
  it.each([
    ["no entry", undefined, true, "offline"],
    ["online without presence", { userId: "u2", online: true }, true, "online"],
    ["online and away", { userId: "u2", online: true, presence: "away" }, true, "away"],
    ["online and busy", { userId: "u2", online: true, presence: "busy" }, true, "busy"],
    ["offline with a stale presence", { userId: "u2", online: false, presence: "away" }, true, "offline"],
    ["broadcasting", { userId: "u2", online: true, broadcasting: live }, true, "live"],
    ["broadcasting without live", { userId: "u2", online: true, presence: "away", broadcasting: live }, false, "away"],
    ["an empty broadcasting list", { userId: "u2", online: true, broadcasting: [] }, true, "online"],
  ] as const)("%s → %s", (_, entry, showLive, expected) => {
    expect(displayStatus(entry, showLive)).toBe(expected);
  });
});

describe("usePresence", () => {
  const now = Date.parse("2030-03-01T12:00:00Z");
  it.each([
    [
      "do-not-disturb until later wins over the server",
      { until: "2030-03-01T14:00:00Z" },
      "away",
      { presence: "busy", until: "2030-03-01T14:00:00Z" },
    ],
    ["do-not-disturb until turned off wins", { until: null }, "invisible", { presence: "busy", until: null }],
    ["an expired do-not-disturb is ignored", { until: "2030-03-01T11:59:59Z" }, "away", { presence: "away" }],
    ["no do-not-disturb: the server's value", null, "invisible", { presence: "invisible" }],
    ["nothing anywhere: available", null, undefined, { presence: "available" }],
  ] as const)("%s", (_, dnd, server, expected) => {
    vi.useFakeTimers({ now, toFake: ["Date"] });
    qc.setQueryData(notificationPrefsKey, prefs(dnd));
    const { result } = renderHook(() => usePresence(ana(server)), { wrapper });
    expect(result.current).toEqual(expected);
  });

  it("uses the choice kept on this device when the server has none, and reports it again once do-not-disturb runs out", () => {
    vi.useFakeTimers({ now });
    setLocalPresence("u1", "away");
    qc.setQueryData(notificationPrefsKey, prefs({ until: new Date(now + 60_000).toISOString() }));
    const { result } = renderHook(() => usePresence(ana()), { wrapper });
    expect(result.current.presence).toBe("busy");
    act(() => void vi.advanceTimersByTime(61_000));
    expect(result.current).toEqual({ presence: "away" });
  });
});

describe("the store kept on this device", () => {
  it.each([
    ["missing", null, {}],
    ["not JSON", "{nope", {}],
    ["a list", '["away"]', {}],
    ["null", "null", {}],
    ["an object with a bad value", '{"u1":"away","u2":"busy","u3":7}', { u1: "away" }],
  ])("%s gives %o", (_, raw, expected) => {
    if (raw !== null) localStorage.setItem(PRESENCE_STORAGE_KEY, raw);
    resetPresenceForTest();
    expect(presenceStore.getState()).toEqual(expected);
  });

  it("writes the whole map on every change and keeps working when storage refuses", () => {
    setLocalPresence("u1", "away");
    setLocalPresence("u2", "invisible");
    expect(JSON.parse(localStorage.getItem(PRESENCE_STORAGE_KEY)!)).toEqual({ u1: "away", u2: "invisible" });
    const refuse = vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("quota");
    });
    setLocalPresence("u1", "available");
    refuse.mockRestore();
    expect(presenceStore.getState()).toEqual({ u1: "available", u2: "invisible" });
  });
});

describe("setPresence", () => {
  it("keeps the choice on this device after the server's first 404, and stops asking the server for this page's life", async () => {
    backend.social.setPresenceKept(false);
    await setPresence(qc, ana(), "invisible");
    expect(JSON.parse(localStorage.getItem(PRESENCE_STORAGE_KEY)!)).toEqual({ u1: "invisible" });
    expect(serverKeepsPresence()).toBe(false);
    expect(logs()).toContain("O servidor ainda não guarda o status: fica só neste aparelho");
    backend.social.setPresenceKept(true);
    await setPresence(qc, ana(), "away");
    expect(presenceCalls()).toHaveLength(1);
    expect(presenceStore.getState()).toEqual({ u1: "away" });
  });

  it("saves on the server and writes the cached user", async () => {
    qc.setQueryData(meQueryKey, ana("available"));
    await setPresence(qc, ana("available"), "away");
    expect(backend.social.presence("u1")).toBe("away");
    expect(qc.getQueryData<Me>(meQueryKey)?.presence).toBe("away");
    expect(localStorage.getItem(PRESENCE_STORAGE_KEY)).toBeNull();
  });

  it("busy for 8 h is do-not-disturb until about now + 8 h, and the presence is left alone", async () => {
    qc.setQueryData(notificationPrefsKey, prefs(null));
    const before = Date.now();
    await setPresence(qc, ana("away"), "busy", 8);
    const until = Date.parse(backend.social.prefs("u1").doNotDisturb.until);
    expect(until - before).toBeGreaterThanOrEqual(8 * 3_600_000);
    expect(until - Date.now()).toBeLessThanOrEqual(8 * 3_600_000);
    expect(presenceCalls()).toHaveLength(0);
    expect(qc.getQueryData<NotificationPrefs>(notificationPrefsKey)?.doNotDisturb?.until).toBe(new Date(until).toISOString());
  });

  it("turns an active do-not-disturb off before saving another choice", async () => {
    qc.setQueryData(notificationPrefsKey, prefs({ until: null }));
    backend.seed({ notificationPrefs: { u1: { mutes: [], doNotDisturb: { until: null } } } });
    await setPresence(qc, ana("available"), "away");
    const paths = backend.requests().map((r: { method: string; path: string }) => `${r.method} ${r.path}`);
    expect(paths).toEqual(["DELETE /notification-prefs/do-not-disturb", "PUT /me/presence"]);
    expect(backend.social.prefs("u1").doNotDisturb).toBeNull();
  });

  it("passes any other failure to the caller and stores nothing", async () => {
    backend.fail("PUT", "/me/presence", { status: 500, body: { error: "internal" } });
    await expect(setPresence(qc, ana(), "away")).rejects.toMatchObject({ status: 500, code: "internal" });
    expect(serverKeepsPresence()).toBe(true);
    expect(presenceStore.getState()).toEqual({});
  });
});

describe("a choice kept on this device meets a server that keeps presence", () => {
  it.each([
    ["the server says available: the kept choice is sent once, then removed", "available", [{ presence: "invisible" }], "invisible"],
    ["the server holds another choice: it wins and nothing is sent", "away", [], "away"],
    ["the server holds the same choice: removed, nothing sent", "invisible", [], "invisible"],
  ])("%s", async (_, server, sent, shown) => {
    setLocalPresence("u1", "invisible");
    backend.social.setUserPresence("u1", server);
    qc.setQueryData(meQueryKey, ana(server));
    qc.setQueryData(notificationPrefsKey, prefs(null));
    const { result, rerender } = renderHook(() => usePresence(qc.getQueryData<Me>(meQueryKey)), { wrapper });
    await waitFor(() => expect(presenceStore.getState()).toEqual({}));
    rerender();
    rerender();
    expect(presenceCalls().map((r: { body: unknown }) => r.body)).toEqual(sent);
    expect(result.current.presence).toBe(shown);
    expect(JSON.parse(localStorage.getItem(PRESENCE_STORAGE_KEY)!)).toEqual({});
  });

  it("keeps the entry when sending fails, and does not try again in this page's life", async () => {
    setLocalPresence("u1", "away");
    backend.fail("PUT", "/me/presence", { status: 503, body: { error: "unavailable" } });
    qc.setQueryData(notificationPrefsKey, prefs(null));
    const { rerender, result } = renderHook(({ user }) => usePresence(user), { wrapper, initialProps: { user: ana("available") } });
    await waitFor(() => expect(logs().some((l) => l.startsWith("Falha ao enviar o status guardado neste aparelho:"))).toBe(true));
    rerender({ user: { ...ana("available"), displayName: "Ana" } });
    expect(presenceCalls()).toHaveLength(1);
    expect(presenceStore.getState()).toEqual({ u1: "away" });
    expect(result.current.presence).toBe("available");
  });
});
