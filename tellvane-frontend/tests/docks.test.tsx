// The docks and the mini player: the geometry rules as tables, the place link by kind, and when
// each view shows.
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { createMemoryHistory, createRootRoute, createRouter, RouterProvider } from "@tanstack/react-router";
import { act, cleanup, render, screen } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { i18nMessage, initI18n, t } from "../src/i18n";
import {
  BroadcastDock,
  frameOffsets,
  isDragMove,
  knownCorner,
  knownWidth,
  MiniPlayer,
  pickCorner,
  PlaceLink,
  placeRoute,
  resizedWidth,
  resizeEdge,
  shownWidth,
  VoiceDock,
  widthLimit,
} from "../src/media/docks";
import { voiceStore, type VoiceStatus } from "../src/media/voice";
import { mediaPlaceStore, type MediaPlace } from "../src/media";
import { resetRoomMediaForTest, roomStore, type WatchedVideo } from "../src/media/roomMedia/store";
import { initialRoomState, useRoomConnection } from "../src/room";
import { TooltipProvider } from "../src/ui";

beforeAll(async () => {
  vi.spyOn(navigator, "languages", "get").mockReturnValue(["pt-BR"]);
  await initI18n();
});
afterEach(() => {
  cleanup();
  useRoomConnection.setState(initialRoomState(), true);
  mediaPlaceStore.setState({ place: null });
  resetRoomMediaForTest();
  voiceStore.setState({ status: "off", roomId: null, muted: false });
});

const WIDE = { width: 1280, height: 800, sidebar: 256 };
const SMALL = { width: 800, height: 600, sidebar: 256 };

describe("mini player geometry", () => {
  it("picks the corner by the release point beside the sidebar", () => {
    const table: Array<[number, number, string]> = [
      [768, 400, "top-left"],
      [769, 400, "top-right"],
      [768, 401, "bottom-left"],
      [769, 401, "bottom-right"],
      [0, 0, "top-left"], // over the sidebar itself
      [1279, 799, "bottom-right"],
    ];
    for (const [x, y, corner] of table) expect(pickCorner(x, y, WIDE), `${x},${y}`).toBe(corner);
    // With the sidebar hidden to its rail the middle moves left.
    expect(pickCorner(661, 100, { ...WIDE, sidebar: 40 })).toBe("top-right");
  });

  it("takes a move under 6 px for a tap and from 6 px on for a drag, in any direction", () => {
    const table: Array<[number, number, boolean]> = [
      [0, 0, false],
      [5, 0, false],
      [0, -5, false],
      [3, 4, false], // 5 px diagonally
      [6, 0, true],
      [0, -6, true],
      [4, 5, true], // 6.4 px diagonally
    ];
    for (const [dx, dy, drag] of table) expect(isDragMove(dx, dy), `${dx},${dy}`).toBe(drag);
  });

  it("limits the width to the window beside the sidebar and to a 16:9 picture below the header", () => {
    expect(widthLimit(WIDE)).toBe(992); // 1280 − 256 − 32 against (800 − 88) × 16/9 ≈ 1265.8
    expect(widthLimit(SMALL)).toBe(512);
    expect(widthLimit({ width: 1600, height: 500, sidebar: 0 })).toBeCloseTo(((500 - 88) * 16) / 9);
    expect(widthLimit({ width: 200, height: 600, sidebar: 256 })).toBe(0);
    const shown: Array<[number, typeof WIDE, number]> = [
      [960, WIDE, 960],
      [960, SMALL, 512],
      [320, SMALL, 320],
    ];
    for (const [own, viewport, width] of shown) expect(shownWidth(own, viewport), `${own} at ${viewport.width}`).toBe(width);
  });

  it("ends a resize at most at the current limit, rounded down, within the stored bounds", () => {
    const table: Array<[number, typeof WIDE, number]> = [
      [700.9, WIDE, 700],
      [960, WIDE, 960],
      [960, SMALL, 512],
      [512.7, SMALL, 512],
      [300, { width: 420, height: 800, sidebar: 256 }, 240], // the window allows 132: the bound's 240 is kept
    ];
    for (const [value, viewport, kept] of table) expect(resizedWidth(value, viewport), `${value} at ${viewport.width}`).toBe(kept);
  });

  it("places the frame per corner, beside the sidebar on the left, clear of the header at the top", () => {
    expect(frameOffsets("bottom-left", 256)).toEqual({ bottom: 16, left: 272 });
    expect(frameOffsets("bottom-right", 256)).toEqual({ bottom: 16, right: 16 });
    expect(frameOffsets("top-left", 256)).toEqual({ top: 72, left: 272 });
    expect(frameOffsets("top-right", 256)).toEqual({ top: 72, right: 16 });
    expect(frameOffsets("bottom-left", 40)).toEqual({ bottom: 16, left: 56 });
    expect(["bottom-left", "top-left", "bottom-right", "top-right"].map((c) => resizeEdge(c as never))).toEqual([
      "right",
      "right",
      "left",
      "left",
    ]);
  });

  it("reads a stored corner or width it does not know as the defaults", () => {
    expect(["top-right", "middle", null, 3].map(knownCorner)).toEqual(["top-right", "bottom-left", "bottom-left", "bottom-left"]);
    expect([480, 100, 5000, "480", Number.NaN, undefined].map(knownWidth)).toEqual([480, 240, 960, 320, 320, 320]);
  });
});

const COMMUNITY: MediaPlace = { kind: "community", roomId: "r1", roomName: "Geral", communityId: "c1" };

async function inRouter(node: ReactNode) {
  const rootRoute = createRootRoute({ component: () => <TooltipProvider>{node}</TooltipProvider> });
  const router = createRouter({ routeTree: rootRoute, history: createMemoryHistory({ initialEntries: ["/"] }) });
  await act(async () => {
    render(
      <QueryClientProvider client={new QueryClient()}>
        <RouterProvider router={router} />
      </QueryClientProvider>,
    );
  });
}

describe("place link", () => {
  it("leads to the place's room by kind, and is plain text for guest and code rooms", async () => {
    expect(placeRoute(COMMUNITY)).toEqual({ to: "/comunidade/$id/sala/$roomId", params: { id: "c1", roomId: "r1" } });
    expect(placeRoute({ kind: "group", roomId: "g-room", roomName: "G", groupId: "g1" })).toEqual({
      to: "/grupo/$id",
      params: { id: "g1" },
    });
    expect(placeRoute({ kind: "direct", roomId: "d1", roomName: "Bia", userId: "u2" })).toEqual({
      to: "/conversa/$userId",
      params: { userId: "u2" },
    });
    expect(placeRoute({ kind: "guest", roomId: "r1", roomName: "Geral" })).toBeNull();
    expect(placeRoute({ kind: "code", roomId: "code:ABC123", roomName: "ABC123" })).toBeNull();

    await inRouter(
      <>
        <PlaceLink place={COMMUNITY} className="x" title="Voltar" label="Voltar para Geral">
          Geral
        </PlaceLink>
        <PlaceLink place={{ kind: "guest", roomId: "r1", roomName: "Geral" }} className="y" label="never">
          Convidado
        </PlaceLink>
      </>,
    );
    const link = await screen.findByRole("link", { name: "Voltar para Geral" });
    expect(link.getAttribute("href")).toBe("/comunidade/c1/sala/r1");
    expect([link.className, link.title]).toEqual(["x", "Voltar"]);
    const plain = screen.getByText("Convidado");
    expect([plain.tagName, plain.className]).toEqual(["SPAN", "y"]);
    expect(screen.getAllByRole("link")).toHaveLength(1);
  });
});

describe("broadcast dock", () => {
  it("shows only while broadcasting in a place that is not the room on screen", async () => {
    await inRouter(<BroadcastDock />);
    const dock = () => document.querySelector('[data-slot="broadcast-dock"]');
    const cases: Array<{ name: string; place: MediaPlace | null; viewed: string | null; broadcasting: boolean; shown: boolean }> = [
      { name: "no place", place: null, viewed: null, broadcasting: true, shown: false },
      { name: "the place is on screen", place: COMMUNITY, viewed: "r1", broadcasting: true, shown: false },
      { name: "another page", place: COMMUNITY, viewed: null, broadcasting: true, shown: true },
      { name: "another room", place: COMMUNITY, viewed: "r2", broadcasting: true, shown: true },
      { name: "watching only", place: COMMUNITY, viewed: "r2", broadcasting: false, shown: false },
    ];
    for (const c of cases) {
      act(() => {
        mediaPlaceStore.setState({ place: c.place });
        useRoomConnection.setState({ roomId: c.viewed });
        roomStore.setState({ broadcasting: c.broadcasting, watcherCount: 2 });
      });
      expect(!!dock(), c.name).toBe(c.shown);
      if (c.shown)
        expect(dock()!.textContent, c.name).toBe(`${t("dock.broadcastingIn")}Geral· ${t("dock.watching", { count: 2 })}${t("dock.stop")}`);
    }
  });
});

describe("voice dock", () => {
  it("shows in voice away from the place unless broadcasting; mute only once voice is on; leave ends voice", async () => {
    await inRouter(<VoiceDock />);
    const dock = () => document.querySelector('[data-slot="voice-dock"]');
    const mute = () => document.querySelector<HTMLButtonElement>('[data-action="voice-mute"]');
    const cases: Array<{
      name: string;
      viewed: string | null;
      status: VoiceStatus;
      broadcasting: boolean;
      shown: boolean;
      muteOn?: boolean;
    }> = [
      { name: "voice off", viewed: "r2", status: "off", broadcasting: false, shown: false },
      { name: "the place is on screen", viewed: "r1", status: "on", broadcasting: false, shown: false },
      { name: "still joining", viewed: "r2", status: "joining", broadcasting: false, shown: true, muteOn: false },
      { name: "in voice", viewed: null, status: "on", broadcasting: false, shown: true, muteOn: true },
      { name: "broadcasting too", viewed: "r2", status: "on", broadcasting: true, shown: false },
    ];
    for (const c of cases) {
      act(() => {
        mediaPlaceStore.setState({ place: COMMUNITY });
        useRoomConnection.setState({ roomId: c.viewed });
        roomStore.setState({ broadcasting: c.broadcasting });
        voiceStore.setState({ status: c.status, roomId: "r1", muted: false });
      });
      expect(!!dock(), c.name).toBe(c.shown);
      if (!c.shown) continue;
      expect(dock()!.textContent, c.name).toBe(`${t("voice.dock")}Geral${t("voice.leave")}`);
      expect(mute()!.disabled, c.name).toBe(!c.muteOn);
      expect(mute()!.getAttribute("aria-label")).toBe(t("voice.mute"));
    }
    // Muted: the button reads unmute and is pressed.
    act(() => {
      roomStore.setState({ broadcasting: false });
      voiceStore.setState({ status: "on", muted: true });
    });
    expect([mute()!.getAttribute("aria-label"), mute()!.getAttribute("aria-pressed")]).toEqual([t("voice.unmute"), "true"]);
    // Leave ends voice, and the dock goes with it.
    act(() => screen.getByRole("button", { name: t("voice.leave") }).click());
    expect(voiceStore.getState().status).toBe("off");
    expect(dock()).toBeNull();
  });
});

describe("mini player", () => {
  const video = (id: string, name: string, extra: Partial<WatchedVideo> = {}): WatchedVideo => ({
    id,
    name,
    loading: null,
    reconnecting: false,
    muted: false,
    volume: 1,
    ...extra,
  });
  const player = () => document.querySelector('[data-slot="mini-player"]');
  const title = () => document.querySelector('[data-slot="mini-player-title"]')?.textContent;

  it("shows the focused video or else the first, names the others' count, and only away from the place", async () => {
    await inRouter(<MiniPlayer />);
    act(() => {
      mediaPlaceStore.setState({ place: COMMUNITY });
      useRoomConnection.setState({ roomId: "r1" });
      roomStore.setState({ watching: [video("w1", "Ana"), video("w2", "Bia")], focusedId: "w2" });
    });
    expect(player(), "on the place's room").toBeNull();
    act(() => useRoomConnection.setState({ roomId: "r2" }));
    expect(title()).toBe("Bia +1");
    act(() => roomStore.setState({ focusedId: "gone" }));
    expect(title()).toBe("Ana +1");
    act(() => roomStore.setState({ watching: [video("w2", "Bia")] }));
    expect(title()).toBe("Bia");
    act(() => roomStore.setState({ watching: [] }));
    expect(player()).toBeNull();
  });

  it("covers a loading video with its text, offers a retry once lost, and keeps the bar shown meanwhile", async () => {
    await inRouter(<MiniPlayer />);
    act(() => {
      mediaPlaceStore.setState({ place: COMMUNITY });
      useRoomConnection.setState({ roomId: null });
      roomStore.setState({ watching: [video("w1", "Ana", { loading: i18nMessage("watch.connecting") })], focusedId: null });
    });
    const cover = () => document.querySelector('[data-slot="mini-player-loading"]');
    expect(cover()?.textContent).toBe(t("watch.connecting"));
    expect(screen.queryByRole("button", { name: t("watch.retry") })).toBeNull();
    expect(document.querySelector('[data-slot="mini-player-bar"]')!.hasAttribute("data-shown")).toBe(true);
    act(() => roomStore.setState({ watching: [video("w1", "Ana", { loading: i18nMessage("watch.lost"), lost: true })] }));
    expect(cover()?.textContent).toContain(t("watch.lost"));
    expect(screen.getByRole("button", { name: t("watch.retry") })).toBeTruthy();
    act(() => roomStore.setState({ watching: [video("w1", "Ana")] }));
    expect(cover()).toBeNull();
    expect(document.querySelector('[data-slot="mini-player-bar"]')!.hasAttribute("data-shown")).toBe(false);
  });

  it("for a guest place shows the way back as plain text, with no link", async () => {
    await inRouter(<MiniPlayer />);
    act(() => {
      mediaPlaceStore.setState({ place: { kind: "guest", roomId: "r1", roomName: "Geral" } });
      useRoomConnection.setState({ roomId: null });
      roomStore.setState({ watching: [video("w1", "Ana")], focusedId: null });
    });
    const back = document.querySelector('[data-slot="mini-player"] [data-slot="place-link"]')!;
    expect(back.tagName).toBe("SPAN");
    expect(screen.queryAllByRole("link")).toHaveLength(0);
  });
});
