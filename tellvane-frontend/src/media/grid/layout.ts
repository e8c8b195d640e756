// Where the tiles of the video grid lie: one pure plan from the number of watches, the layout and
// the grid's measured width. Sizes are CSS lengths relative to the tile box.
export type VideoLayout = "spotlight" | "grid";
export type TileRole = "main" | "cell" | "thumb";

export const TILE_GAP = 8;
export const THUMB_WIDTH = 192;
export const THUMB_HEIGHT = 108;

export interface TileSize {
  width: string;
  height: string;
}

export interface GridPlan {
  /** `single`: one main tile filling the box, whatever the layout. */
  kind: "empty" | "single" | "grid" | "spotlight";
  columns: number;
  rows: number;
  /** Spotlight: thumbs in one row of the strip, and the strip's height in px. */
  thumbsPerRow: number;
  stripHeight: number;
  main: TileSize | null;
  cell: TileSize | null;
  thumb: TileSize | null;
}

const FULL: TileSize = { width: "100%", height: "100%" };

/** (100% − (k − 1) × gap) / k − 1 px: k tiles and their gaps across the box, 1 px of slack against rounding. */
const share = (k: number) => `calc((100% - ${(k - 1) * TILE_GAP}px) / ${k} - 1px)`;

export function thumbsPerRow(width: number): number {
  return Math.max(1, Math.floor((width + TILE_GAP) / (THUMB_WIDTH + TILE_GAP)));
}

export function planGrid(n: number, layout: VideoLayout, width: number): GridPlan {
  const none = { columns: 0, rows: 0, thumbsPerRow: 0, stripHeight: 0, main: null, cell: null, thumb: null };
  if (n <= 0) return { kind: "empty", ...none };
  if (n === 1) return { kind: "single", ...none, columns: 1, rows: 1, main: FULL };
  if (layout === "grid") {
    const columns = Math.ceil(Math.sqrt(n));
    const rows = Math.ceil(n / columns);
    return { kind: "grid", ...none, columns, rows, cell: { width: share(columns), height: share(rows) } };
  }
  const p = thumbsPerRow(width);
  const stripRows = Math.ceil((n - 1) / p);
  const stripHeight = stripRows * (THUMB_HEIGHT + TILE_GAP);
  // The main tile keeps at least half the box: a strip taller than that makes the box scroll
  // instead of leaving the main tile no height.
  return {
    kind: "spotlight",
    ...none,
    columns: p,
    rows: stripRows + 1,
    thumbsPerRow: p,
    stripHeight,
    main: { width: "100%", height: `max(50%, calc(100% - ${stripHeight}px))` },
    thumb: { width: `${THUMB_WIDTH}px`, height: `${THUMB_HEIGHT}px` },
  };
}

/** The role of the tile at `index` given the plan and the main candidate's index. */
export function tileRole(plan: GridPlan, index: number, mainIndex: number): TileRole {
  if (plan.kind === "grid") return "cell";
  return index === mainIndex ? "main" : "thumb";
}

export function tileSize(plan: GridPlan, role: TileRole): TileSize {
  return (role === "main" ? plan.main : role === "cell" ? plan.cell : plan.thumb) ?? FULL;
}

/** `tile-` and the id with every character but letters, digits and "-" made "-". */
export const viewTransitionName = (id: string) => `tile-${id.replace(/[^A-Za-z0-9-]/g, "-")}`;
