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
