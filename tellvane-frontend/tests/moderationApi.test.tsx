// Moderation calls and queries against the stand-in backend: paging with cursors that a query
// string would change, the request bodies, and the caches each change refreshes.
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, renderHook, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { resetApiForTest } from "../src/lib/api";
import {
  banMember,
  moderationKeys,
  refreshModeration,
  setChatMute,
  setMemberRole,
  unbanMember,
  useBans,
  useMember,
  useModerationLog,
} from "../src/social/moderation";
import { useStandInBackend } from "./standInBackend";

type Req = { method: string; path: string; query: string; body: unknown };
const w = window as unknown as { __tvStub: { responses: Record<string, unknown> } };

beforeAll(() => {
  vi.spyOn(console, "info").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
const backend = useStandInBackend();

const minute = (i: number) => new Date(Date.UTC(2024, 4, 1, 10, i)).toISOString();
let qc: QueryClient;
beforeEach(() => {
  backend.seed({
    users: [
      { id: "u1", username: "ana", token: "tok-ana" },
      { id: "u2", username: "bia" },
      { id: "u3", username: "caio" },
      ...Array.from({ length: 55 }, (_, i) => ({ id: `x${i}`, username: `x${i}` })),
    ],
    communities: [
      {
        id: "c1",
        name: "Clube",
        members: [
          { userId: "u1", role: "owner" },
          { userId: "u2", role: "member" },
        ],
      },
    ],
    pageSize: 50,
    moderationLog: {
      c1: Array.from({ length: 60 }, (_, i) => ({ action: "chat_muted", actorId: "u1", targetId: "u2", createdAt: minute(i) })),
    },
    bans: { c1: Array.from({ length: 55 }, (_, i) => ({ userId: `x${i}`, bannedBy: "u1", reason: null })) },
  });
  resetApiForTest();
  w.__tvStub.responses.session_get = "tok-ana";
  qc = new QueryClient({ defaultOptions: { queries: { retry: false } } });
});
afterEach(() => {
  cleanup();
  qc.clear();
});

const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={qc}>{children}</QueryClientProvider>;
const requests = (path: string): Req[] => backend.requests().filter((r: Req) => r.path === path);

describe("paged reads", () => {
  it("the moderation log's second page sends the cursor encoded, and the backend reads it back unchanged", async () => {
    const { result } = renderHook(() => useModerationLog("c1"), { wrapper });
    await waitFor(() => expect(result.current.data?.pages).toHaveLength(1));
    const cursor = result.current.data!.pages[0].nextCursor!;
    expect(cursor).toMatch(/\+00:00&e\d+$/);
    await act(() => result.current.fetchNextPage());
    await waitFor(() => expect(result.current.data?.pages).toHaveLength(2));
    const [first, second] = requests("/communities/c1/moderation-log");
    expect(first.query).toBe("");
    expect(second.query).toBe(`?before=${encodeURIComponent(cursor)}`);
    expect(new URLSearchParams(second.query).get("before")).toBe(cursor);
    expect(result.current.data!.pages.map((p) => p.entries.length)).toEqual([50, 10]);
    expect(result.current.data!.pages[1].nextCursor).toBeNull();
    expect(result.current.hasNextPage).toBe(false);
  });

  it("bans page with ?cursor= encoded until no cursor comes back", async () => {
    const { result } = renderHook(() => useBans("c1"), { wrapper });
    await waitFor(() => expect(result.current.data?.pages).toHaveLength(1));
    const cursor = result.current.data!.pages[0].nextCursor!;
    expect(cursor).toMatch(/[+/=&]/);
    await act(() => result.current.fetchNextPage());
    await waitFor(() => expect(result.current.data?.pages).toHaveLength(2));
    expect(requests("/communities/c1/bans").map((r) => r.query)).toEqual(["", `?cursor=${encodeURIComponent(cursor)}`]);
    expect(result.current.data!.pages.map((p) => p.bans.length)).toEqual([50, 5]);
    expect(result.current.hasNextPage).toBe(false);
  });

  it("a non-member's membership fails at once with 404, without a retry", async () => {
    const { result } = renderHook(() => useMember("c1", "u3"), {
      wrapper: ({ children }) => <QueryClientProvider client={new QueryClient()}>{children}</QueryClientProvider>,
    });
    await waitFor(() => expect(result.current.isError).toBe(true));
    expect(result.current.error).toMatchObject({ status: 404, code: "not_found" });
    expect(requests("/communities/c1/members/u3")).toHaveLength(1);
    const disabled = renderHook(() => useMember(null, "u3"), { wrapper });
    expect(disabled.result.current.fetchStatus).toBe("idle");
  });
});

describe("changes", () => {
  /** Caches every moderation query of c1 (and another community's) so invalidation shows. */
  function cacheAll() {
    const keys = [
      moderationKeys.members("c1"),
      moderationKeys.bans("c1"),
      moderationKeys.log("c1"),
      moderationKeys.member("c1", "u2"),
      moderationKeys.member("c1", "u3"),
      moderationKeys.community("c1"),
      moderationKeys.members("c2"),
    ];
    for (const key of keys) qc.setQueryData(key, {});
    return (key: readonly unknown[]) => qc.getQueryState(key)?.isInvalidated === true;
  }

  it.each([
    ["a blank reason and 7 days", "   \n ", 7, { days: 7 }],
    ["a trimmed reason, permanent", "  spam  ", null, { reason: "spam", days: null }],
  ] as const)(
    "ban with %s sends %o and refreshes members, bans, log, members' and the community's own queries",
    async (_, reason, days, body) => {
      const invalidated = cacheAll();
      await banMember(qc, "c1", "u2", reason, days);
      expect(requests("/communities/c1/bans/u2").map((r) => [r.method, r.body])).toEqual([["PUT", body]]);
      for (const key of [
        moderationKeys.members("c1"),
        moderationKeys.bans("c1"),
        moderationKeys.log("c1"),
        moderationKeys.member("c1", "u2"),
        moderationKeys.member("c1", "u3"),
        moderationKeys.community("c1"),
      ]) {
        expect(invalidated(key), JSON.stringify(key)).toBe(true);
      }
      expect(invalidated(moderationKeys.members("c2"))).toBe(false);
      expect(backend.social.bans("c1").find((b: { userId: string }) => b.userId === "u2")).toMatchObject({ reason: body.reason ?? null });
    },
  );

  it("mute for minutes is a PUT, null is a DELETE without a body; role and unban refresh without touching the community", async () => {
    await setChatMute(qc, "c1", "u2", 60);
    expect(Date.parse(backend.social.member("c1", "u2").chatMutedUntil) - Date.now()).toBeGreaterThan(59 * 60_000);
    await setChatMute(qc, "c1", "u2", null);
    expect(backend.social.member("c1", "u2").chatMutedUntil).toBeNull();
    expect(requests("/communities/c1/members/u2/chat-mute").map((r) => [r.method, r.body])).toEqual([
      ["PUT", { minutes: 60 }],
      ["DELETE", null],
    ]);
    const invalidated = cacheAll();
    await setMemberRole(qc, "c1", "u2", "moderator");
    expect(backend.social.member("c1", "u2").role).toBe("moderator");
    expect([invalidated(moderationKeys.member("c1", "u3")), invalidated(moderationKeys.community("c1"))]).toEqual([true, false]);
    await unbanMember(qc, "c1", "x3");
    expect(backend.social.bans("c1").some((b: { userId: string }) => b.userId === "x3")).toBe(false);
  });

  it("a refused change throws the server's code and refreshes nothing", async () => {
    const invalidated = cacheAll();
    await expect(setMemberRole(qc, "c1", "u1", "member")).rejects.toMatchObject({ status: 400, code: "cannot_act_on_self" });
    expect(invalidated(moderationKeys.members("c1"))).toBe(false);
  });

  it("refreshModeration without a user leaves the member queries alone and resolves after all invalidations", async () => {
    const invalidated = cacheAll();
    await refreshModeration(qc, "c1");
    expect(
      [moderationKeys.members("c1"), moderationKeys.bans("c1"), moderationKeys.log("c1"), moderationKeys.member("c1", "u2")].map(
        invalidated,
      ),
    ).toEqual([true, true, true, false]);
  });
});
