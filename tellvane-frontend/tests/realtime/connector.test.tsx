// Friend request cards and the page-leave withdrawal of a broadcast.
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { initI18n, t } from "../../src/i18n";
import { FakeSocket, fakeFactory, quietConsole, settle } from "./fakeSocket";

vi.mock("../../src/sounds/cues", () => ({ cueUrls: {} }));
const { FriendRequestCards, InboxConnector } = await import("../../src/notifications/InboxConnector");
const { desktopPlatform } = await import("../../src/lib/platform");
const { inbox } = await import("../../src/inbox/inbox");
const { roomListeners } = await import("../../src/room/state");
const { friendRequestCardsStore, putCard } = await import("../../src/notifications/notifier");
const { connectInbox, disconnectInbox } = await import("../../src/inbox/inbox");
const { setRealtimeDeps } = await import("../../src/realtime/common");
const { announceBroadcast, openRoom, pinRoom } = await import("../../src/room");
const { resetRoomsForTest } = await import("../../src/room/socket");
const { runPageHideHandlers } = await import("../../src/lib/api");

beforeAll(async () => {
  await initI18n();
});
beforeEach(() => {
  quietConsole(vi);
  FakeSocket.reset();
  setRealtimeDeps({
    request: vi.fn(async () => ({ token: "t" })),
    openSocket: fakeFactory,
    usageEvent: () => {},
    apiBase: () => "http://x",
  });
});
afterEach(() => {
  cleanup();
  disconnectInbox();
  resetRoomsForTest();
  setRealtimeDeps();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const request = (id: string) => ({ user: { id, username: `user${id}`, displayName: `Pessoa ${id}` } });
const names = () =>
  screen
    .queryAllByText(/Pessoa/)
    .map((el) => (el.closest("[data-slot=friend-request-card]")!.hasAttribute("data-leaving") ? `-${el.textContent}` : el.textContent));

describe("friend request cards", () => {
  it("shows the newest three; a fourth waits until one goes; a withdrawn request removes its card", async () => {
    vi.useFakeTimers();
    render(
      <QueryClientProvider client={new QueryClient()}>
        <FriendRequestCards />
      </QueryClientProvider>,
    );
    act(() => ["1", "2", "3", "4"].forEach((id) => putCard(request(id))));
    const label = (id: string) => t("notifier.friendRequest", { name: `Pessoa ${id}` });
    expect(names()).toEqual([label("4"), label("3"), label("2")]);
    expect(screen.getByRole("status")).toHaveProperty("ariaLive", "polite");

    connectInbox();
    await act(settle);
    FakeSocket.last().open();
    act(() => FakeSocket.last().deliver({ type: "welcome", friends: [], unread: [], dots: [], mentions: [], communityOf: {} }));
    act(() => FakeSocket.last().deliver({ type: "friend_request_removed", userId: "3" }));
    expect(names()).toEqual([label("4"), label("2"), label("1"), `-${label("3")}`]);
    act(() => vi.advanceTimersByTime(200));
    expect(names()).toEqual([label("4"), label("2"), label("1")]);
    act(() => FakeSocket.last().deliver({ type: "friend_status", status: { userId: "4", online: true } }));
    expect(friendRequestCardsStore.getState().cards.map((c) => c.user.id)).toEqual(["2", "1"]);
    cleanup();
    expect(friendRequestCardsStore.getState().cards).toEqual([]);
  });
});

describe("page leave", () => {
  it("withdraws a running broadcast on the pinned slot", async () => {
    openRoom("r1");
    await settle();
    const socket = FakeSocket.last();
    socket.open();
    socket.deliver({ type: "welcome", connectionId: "c1" });
    pinRoom("r1");
    announceBroadcast("peer-1");
    runPageHideHandlers();
    expect(socket.json().filter((m) => m.type.startsWith("broadcast"))).toEqual([
      { type: "broadcast_start", peerId: "peer-1" },
      { type: "broadcast_stop" },
    ]);
  });
});

describe("inbox connector", () => {
  it("connects for a complete profile, feeds caches and badge, and cleans up at unmount", async () => {
    const setBadge = vi.spyOn(desktopPlatform, "setBadge").mockImplementation(() => {});
    const qc = new QueryClient({ defaultOptions: { queries: { retry: false, staleTime: Infinity } } });
    qc.setQueryData(["me"], { id: "u1", username: "ana" });
    qc.setQueryData(["notification-prefs"], { mutes: [{ kind: "room", id: "d2", until: null }], doNotDisturb: null });
    qc.setQueryData(["groups"], []);
    qc.setQueryData(["community", "k1", "rooms"], []);
    const view = render(
      <QueryClientProvider client={qc}>
        <InboxConnector />
      </QueryClientProvider>,
    );
    await act(settle);
    expect(inbox.getState().status).toBe("connecting");
    FakeSocket.last().open();
    act(() =>
      FakeSocket.last().deliver({
        type: "welcome",
        friends: [],
        unread: [
          { roomId: "d1", count: 2 },
          { roomId: "d2", count: 5 },
        ],
        dots: [],
        mentions: [{ roomId: "d2", count: 1 }],
        communityOf: {},
      }),
    );
    expect(setBadge).toHaveBeenLastCalledWith({ unread: 3, live: false });
    act(() => FakeSocket.last().deliver({ type: "changed", what: "groups" }));
    expect(qc.getQueryState(["groups"])?.isInvalidated).toBe(true);
    act(() => roomListeners.roleChanged.emit("k1"));
    expect(qc.getQueryState(["community", "k1", "rooms"])?.isInvalidated).toBe(true);
    view.unmount();
    expect(setBadge).toHaveBeenLastCalledWith({ unread: 0, live: false });
    expect(inbox.getState().status).toBe("idle");
    expect(FakeSocket.last().closedWith).toBe(1000);
  });

  it("opens no inbox for a user without a username", async () => {
    const qc = new QueryClient({ defaultOptions: { queries: { retry: false, staleTime: Infinity } } });
    qc.setQueryData(["me"], { id: "u1", username: null });
    render(
      <QueryClientProvider client={qc}>
        <InboxConnector />
      </QueryClientProvider>,
    );
    await act(settle);
    expect(FakeSocket.all).toHaveLength(0);
    expect(inbox.getState().status).toBe("idle");
  });
});
