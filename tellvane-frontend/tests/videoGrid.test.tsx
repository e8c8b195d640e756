// The video grid's layout plan, the tiles' names and mute rule, and the small stage pieces.
import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { initI18n } from "../src/i18n";
import { planGrid, thumbsPerRow, tileRole, viewTransitionName } from "../src/media/grid/layout";
import { nextMuteState } from "../src/media/grid/tileActions";
import { StagePlaceholder } from "../src/media/grid/StagePlaceholder";
import { ViewerAvatars, viewerNames } from "../src/media/grid/ViewerAvatars";
import { ViewerEventsOverlay } from "../src/media/grid/ViewerEventsOverlay";
import { VideoGrid } from "../src/media/grid/VideoGrid";
import { mediaEventsStore, pushMediaEvent, resetRoomMediaForTest, roomStore, type WatchedVideo } from "../src/media/roomMedia/store";
import { uiStore } from "../src/lib/settings";
import { TooltipProvider } from "../src/ui";

beforeAll(async () => {
  vi.spyOn(console, "info").mockImplementation(() => {});
  vi.spyOn(navigator, "languages", "get").mockReturnValue(["pt-BR"]);
  await initI18n();
});
beforeEach(() => resetRoomMediaForTest());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("layout plan", () => {
  it("grid: columns × rows and the cell sizes for 2 to 12 watches", () => {
    const cases: Array<[number, number, number]> = [
      [2, 2, 1],
      [3, 2, 2],
      [4, 2, 2],
      [5, 3, 2],
      [6, 3, 2],
      [7, 3, 3],
      [8, 3, 3],
      [9, 3, 3],
      [10, 4, 3],
      [11, 4, 3],
      [12, 4, 3],
    ];
    for (const [n, columns, rows] of cases) {
      const plan = planGrid(n, "grid", 1000);
      expect([plan.kind, plan.columns, plan.rows], `n = ${n}`).toEqual(["grid", columns, rows]);
      expect(plan.cell, `n = ${n}`).toEqual({
        width: `calc((100% - ${(columns - 1) * 8}px) / ${columns} - 1px)`,
        height: `calc((100% - ${(rows - 1) * 8}px) / ${rows} - 1px)`,
      });
      expect([...Array(n).keys()].every((i) => tileRole(plan, i, 0) === "cell")).toBe(true);
    }
  });

  it("spotlight: thumbs per row from the measured width", () => {
    const cases: Array<[number, number]> = [
      [0, 1],
      [191, 1],
      [192, 1],
      [391, 1],
      [392, 2],
      [1000, 5],
      [1040, 5],
    ];
    for (const [width, p] of cases) {
      expect(thumbsPerRow(width), `W = ${width}`).toBe(p);
      expect(planGrid(3, "spotlight", width).thumbsPerRow, `W = ${width}`).toBe(p);
    }
  });

  it("spotlight: seven watches at 1000 px have a 232 px strip of 192 × 108 thumbs under the main tile", () => {
    const plan = planGrid(7, "spotlight", 1000);
    expect(plan.stripHeight).toBe(232);
    expect(plan.main).toEqual({ width: "100%", height: "max(50%, calc(100% - 232px))" });
    expect(plan.thumb).toEqual({ width: "192px", height: "108px" });
    expect([0, 1, 2, 3, 4, 5, 6].map((i) => tileRole(plan, i, 3))).toEqual(["thumb", "thumb", "thumb", "main", "thumb", "thumb", "thumb"]);
  });

  it("one watch fills the box in both layouts", () => {
    for (const layout of ["grid", "spotlight"] as const) {
      const plan = planGrid(1, layout, 800);
      expect(plan.kind).toBe("single");
      expect(plan.main).toEqual({ width: "100%", height: "100%" });
      expect(tileRole(plan, 0, 0)).toBe("main");
    }
    expect(planGrid(0, "grid", 800).kind).toBe("empty");
  });

  it("nine watches in a narrow window: the strip outgrows the box, the main tile keeps half of it", () => {
    // 560 px window, the stage's padding taken off: two thumbs a row, four rows.
    const plan = planGrid(9, "spotlight", 536);
    expect([plan.thumbsPerRow, plan.stripHeight]).toEqual([2, 464]);
    expect(plan.main?.height).toBe("max(50%, calc(100% - 464px))");
  });
});

it("view-transition names keep letters, digits and dashes", () => {
  expect(viewTransitionName("c0nn-3f")).toBe("tile-c0nn-3f");
  expect(viewTransitionName("a.b:c/d é_1")).toBe("tile-a-b-c-d---1");
});

it("the mute toggle: counted muted (muted, or volume 0) unmutes and brings volume 0 back to 1; else it mutes", () => {
  const cases: Array<[{ muted: boolean; volume: number }, { muted: boolean; volume: number }]> = [
    [
      { muted: false, volume: 1 },
      { muted: true, volume: 1 },
    ],
    [
      { muted: false, volume: 0.4 },
      { muted: true, volume: 0.4 },
    ],
    [
      { muted: true, volume: 0.4 },
      { muted: false, volume: 0.4 },
    ],
    [
      { muted: false, volume: 0 },
      { muted: false, volume: 1 },
    ],
    [
      { muted: true, volume: 0 },
      { muted: false, volume: 1 },
    ],
  ];
  for (const [before, after] of cases) expect(nextMuteState(before), JSON.stringify(before)).toEqual(after);
  // Two presses from the slider at 0 end where they started: audible, then muted.
  expect(nextMuteState(nextMuteState({ muted: false, volume: 0 }))).toEqual({ muted: true, volume: 1 });
});

describe("viewer avatars", () => {
  const viewers = ["Ana", "Bia", "Caio", "Duda", "Edu", "Fê", "Gil"].map((name, i) => ({
    key: `k${i}`,
    id: `u${i}`,
    name,
    guest: i === 6,
  }));

  it("seven viewers and the defaults: four avatars, +3, and every name in the tooltip", () => {
    const { container } = render(
      <TooltipProvider>
        <ViewerAvatars viewers={viewers} />
      </TooltipProvider>,
    );
    expect(container.querySelectorAll("[data-slot=viewer-avatar]")).toHaveLength(4);
    expect(container.querySelector("[data-slot=viewer-avatars-more]")?.textContent).toBe("+3");
    expect(viewerNames(viewers, "Convidado")).toBe("Ana, Bia, Caio, Duda, Edu, Fê, Gil (Convidado)");
  });

  it("no viewers draw nothing", () => {
    const { container } = render(<ViewerAvatars viewers={[]} />);
    expect(container.innerHTML).toBe("");
  });
});

describe("stage placeholder", () => {
  const face = (props: Partial<Parameters<typeof StagePlaceholder>[0]>) => {
    const { container } = render(
      <TooltipProvider>
        <StagePlaceholder broadcasting={false} live={[]} watcherCount={0} viewers={[]} {...props} />
      </TooltipProvider>,
    );
    return container.querySelector("[data-slot=stage-placeholder]") as HTMLElement;
  };

  it("broadcasting with others live shows the live list, and each entry's button watches", () => {
    const watch = vi.fn();
    const box = face({ broadcasting: true, live: [{ key: "p1", name: "Ana", watch }] });
    expect(box.dataset.face).toBe("live");
    const button = box.querySelector("[data-live-entry=p1]") as HTMLButtonElement;
    expect(button.textContent).toBe("Assistir · Ana");
    fireEvent.click(button);
    expect(watch).toHaveBeenCalledTimes(1);
    cleanup();
    expect(face({ broadcasting: true, watcherCount: 2 }).textContent).toContain("2 assistindo");
    cleanup();
    const empty = face({ hint: false });
    expect([empty.dataset.face, empty.textContent]).toEqual(["empty", "Ninguém está transmitindo aqui"]);
  });

  it("a blocked reason disables every entry", () => {
    const box = face({ live: [{ key: "p1", name: "Ana", watch: () => {} }], blockedReason: "Não dá agora" });
    expect((box.querySelector("[data-live-entry=p1]") as HTMLButtonElement).disabled).toBe(true);
  });
});

it("viewer events: the last three of the scope, the fourth pushing off the oldest, each gone after 5.6 s", () => {
  vi.useFakeTimers();
  const { container } = render(<ViewerEventsOverlay scope="mine" />);
  const names = () => [...container.querySelectorAll("[data-slot=viewer-event-text]")].map((e) => e.textContent);
  act(() => {
    for (const name of ["Ana", "Bia", "Caio"]) pushMediaEvent("mine", { key: name, id: name, name }, "join");
    pushMediaEvent("other-watch", { key: "x", id: "x", name: "Xavier" }, "join");
  });
  expect(names()).toEqual(["Anaentrou na transmissão", "Biaentrou na transmissão", "Caioentrou na transmissão"]);
  act(() => {
    vi.advanceTimersByTime(1000);
    pushMediaEvent("mine", { key: "Ana", id: "Ana", name: "Ana" }, "leave");
  });
  expect(names()).toEqual(["Biaentrou na transmissão", "Caioentrou na transmissão", "Anasaiu da transmissão"]);
  act(() => vi.advanceTimersByTime(4599));
  expect(names()).toHaveLength(3);
  act(() => vi.advanceTimersByTime(1));
  expect(names()).toEqual(["Anasaiu da transmissão"]);
  act(() => vi.advanceTimersByTime(1000));
  expect(container.querySelector("[data-slot=viewer-events]")).toBeNull();
  expect(mediaEventsStore.getState().events.map((e) => e.viewer.name)).toEqual([]);
});

describe("video grid", () => {
  const video = (id: string, name: string): WatchedVideo => ({ id, name, loading: null, reconnecting: false, muted: false, volume: 1 });

  it("nothing watched: the empty state; one: a main tile and no layout switch; two: the switch", () => {
    const { container } = render(
      <TooltipProvider>
        <VideoGrid />
      </TooltipProvider>,
    );
    expect(container.textContent).toContain("Ninguém selecionado.");
    act(() => roomStore.setState({ watching: [video("a", "Ana")], focusedId: "a" }));
    expect([...container.querySelectorAll("[data-slot=video-tile]")].map((t) => (t as HTMLElement).dataset.role)).toEqual(["main"]);
    expect(container.querySelector("[data-slot=layout-switch]")).toBeNull();
    const first = container.querySelector("video");
    act(() => roomStore.setState({ watching: [video("a", "Ana"), video("b", "Bia")], focusedId: "b" }));
    expect(container.querySelector("[data-slot=layout-switch]")).not.toBeNull();
    const roles = () =>
      [...container.querySelectorAll<HTMLElement>("[data-slot=video-tile]")].map((t) => [t.dataset.watch, t.dataset.role, t.style.order]);
    expect(roles()).toEqual([
      ["a", "thumb", "0"],
      ["b", "main", "-1"],
    ]);
    // The thumb is a one-stop button named for the spotlight; the main tile is none.
    const thumb = container.querySelector<HTMLElement>("[data-watch=a]")!;
    expect([thumb.getAttribute("role"), thumb.tabIndex, thumb.getAttribute("aria-label")]).toEqual(["button", 0, "Pôr em destaque: Ana"]);
    expect(container.querySelector("[data-watch=b]")!.getAttribute("role")).toBeNull();
    // Switching layout moves the tiles and keeps their video elements.
    act(() => uiStore.setState({ videoLayout: "grid" }));
    expect(roles().map(([, role]) => role)).toEqual(["cell", "cell"]);
    expect(container.querySelector("[data-watch=a] video")).toBe(first);
    // Enter on a cell switches to the spotlight with it as main.
    fireEvent.keyDown(container.querySelector("[data-watch=a]")!, { key: "Enter" });
    expect(uiStore.getState().videoLayout).toBe("spotlight");
    expect(roomStore.getState().focusedId).toBe("a");
    expect(container.querySelector("[data-watch=a] video")).toBe(first);
  });
});

describe("fullscreen rules", () => {
  const container = (standard: boolean) => ({ requestFullscreen: standard ? vi.fn(() => Promise.resolve()) : undefined }) as never;
  const video = (fallback: boolean, readyState = 0) =>
    ({ readyState, webkitEnterFullscreen: fallback ? vi.fn() : undefined }) as unknown as HTMLVideoElement & {
      webkitEnterFullscreen?: () => void;
    };

  it("canFullscreen: the standard call, or no fallback to wait for, or the metadata loaded", async () => {
    const { canFullscreen } = await import("../src/media/grid/tileActions");
    const cases: Array<[boolean, boolean, number, boolean]> = [
      [true, true, 0, true],
      [true, false, 0, true],
      [false, false, 0, true],
      [false, true, 0, false],
      [false, true, 1, true],
    ];
    for (const [standard, fallback, ready, expected] of cases) {
      expect(canFullscreen(container(standard), video(fallback, ready)), JSON.stringify({ standard, fallback, ready })).toBe(expected);
    }
  });

  it("toggleFullscreen leaves whatever is in fullscreen, else asks the container, else the video alone", async () => {
    const { toggleFullscreen } = await import("../src/media/grid/tileActions");
    const exit = vi.fn(() => Promise.resolve());
    Object.defineProperty(document, "exitFullscreen", { configurable: true, value: exit });
    let held: Element | null = document.body;
    Object.defineProperty(document, "fullscreenElement", { configurable: true, get: () => held });
    const box = container(true) as unknown as { requestFullscreen: ReturnType<typeof vi.fn> };
    toggleFullscreen(box as never, video(true));
    expect([exit.mock.calls.length, box.requestFullscreen.mock.calls.length]).toEqual([1, 0]);
    held = null;
    toggleFullscreen(box as never, video(true));
    expect(box.requestFullscreen).toHaveBeenCalledTimes(1);
    const v = video(true, 1);
    toggleFullscreen(container(false), v);
    expect(v.webkitEnterFullscreen).toHaveBeenCalledTimes(1);
    delete (document as { fullscreenElement?: unknown }).fullscreenElement;
  });
});

describe("a tile on a touch screen and a phone", () => {
  let queries: Record<string, boolean>;
  const listeners = new Set<() => void>();
  beforeEach(() => {
    queries = {};
    Object.defineProperty(window, "matchMedia", {
      configurable: true,
      value: (query: string) => ({
        matches: queries[query] ?? false,
        addEventListener: (_: string, l: () => void) => listeners.add(l),
        removeEventListener: (_: string, l: () => void) => listeners.delete(l),
      }),
    });
  });
  afterEach(() => {
    delete (window as { matchMedia?: unknown }).matchMedia;
    listeners.clear();
  });

  const one = (fields: Partial<WatchedVideo> = {}) => {
    roomStore.setState({
      watching: [{ id: "a", name: "Ana", loading: null, reconnecting: false, muted: false, volume: 1, ...fields }],
      focusedId: "a",
    });
    return render(
      <TooltipProvider>
        <VideoGrid />
      </TooltipProvider>,
    ).container;
  };

  it("a tap on a control keeps the controls shown for 3 s; a tap elsewhere toggles them", () => {
    vi.useFakeTimers();
    queries["(hover: none)"] = true;
    const root = one();
    const shown = () => root.querySelector("[data-slot=tile-controls]")!.hasAttribute("data-shown");
    const tile = root.querySelector("[data-slot=video-tile]")!;
    expect(shown()).toBe(false);
    fireEvent.click(tile.querySelector("video")!);
    expect(shown()).toBe(true);
    fireEvent.click(tile.querySelector("video")!);
    expect(shown()).toBe(false);
    fireEvent.click(tile.querySelector("[data-control=pip]")!);
    expect(shown()).toBe(true);
    act(() => vi.advanceTimersByTime(2000));
    fireEvent.click(tile.querySelector("[data-control=pip]")!);
    act(() => vi.advanceTimersByTime(2999));
    expect(shown()).toBe(true);
    act(() => vi.advanceTimersByTime(1));
    expect(shown()).toBe(false);
  });

  it("the rotate hint, once tapped away, stays away from later main tiles until reload", async () => {
    const { rotateHintStore } = await import("../src/media/grid/RotateHint");
    rotateHintStore.setState({ dismissed: false });
    queries["(orientation: portrait) and (pointer: coarse)"] = true;
    let root = one({ loading: { key: "watch.connecting" } });
    expect(root.querySelector("[data-slot=rotate-hint]")).toBeNull();
    cleanup();
    root = one();
    const hint = root.querySelector("[data-slot=rotate-hint]")!;
    expect(hint.textContent).toBe("Vire a tela para assistirToque para fechar");
    fireEvent.click(hint);
    expect(root.querySelector("[data-slot=rotate-hint]")).toBeNull();
    expect(roomStore.getState().focusedId).toBe("a");
    cleanup();
    root = one();
    expect(root.querySelector("[data-slot=rotate-hint]")).toBeNull();
  });

  it("F and M are ignored while typing and with Ctrl; M mutes the main tile", () => {
    const root = one();
    const video = root.querySelector("video")!;
    const input = document.body.appendChild(document.createElement("input"));
    fireEvent.keyDown(input, { key: "m" });
    fireEvent.keyDown(document.body, { key: "m", ctrlKey: true });
    expect(video.muted).toBe(false);
    fireEvent.keyDown(document.body, { key: "M" });
    expect(video.muted).toBe(true);
    input.remove();
  });

  it("where only the video can go fullscreen, F before its metadata is consumed and does nothing, the button disabled", () => {
    const enter = vi.fn();
    Object.defineProperty(HTMLVideoElement.prototype, "webkitEnterFullscreen", { configurable: true, value: enter });
    try {
      const root = one();
      expect(root.querySelector<HTMLButtonElement>("[data-control=fullscreen]")!.disabled).toBe(true);
      const press = new KeyboardEvent("keydown", { key: "f", bubbles: true, cancelable: true });
      document.body.dispatchEvent(press);
      expect([press.defaultPrevented, enter.mock.calls.length]).toEqual([true, 0]);
    } finally {
      delete (HTMLVideoElement.prototype as { webkitEnterFullscreen?: unknown }).webkitEnterFullscreen;
    }
  });

  it("a lost watch offers to try again; the echo notice names the broadcaster", () => {
    const root = one({ loading: { key: "watch.lost" }, lost: true, echo: "unmuted" });
    const layer = root.querySelector("[data-slot=tile-loading]")!;
    expect(layer.textContent).toBe("A conexão com a transmissão caiu.Tentar de novo");
    expect(layer.querySelector(".animate-spin")).toBeNull();
    expect(root.querySelector("[data-slot=tile-echo]")!.textContent).toBe(
      "Vai dar eco: Ana ouve o próprio som de volta pela sua transmissão",
    );
  });
});
