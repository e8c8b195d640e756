// Where the mini player sits and how wide it may be: pure functions of the window, the sidebar
// width and the corner, so the rules are tested apart from the pointer handling.
import { layoutBounds, type MiniPlayerCorner } from "@/lib/settings";

/** A press that moves less than this is a tap; from here on it is a drag. */
export const DRAG_THRESHOLD_PX = 6;
export const GLIDE_MS = 280;
export const GLIDE_EASING = "cubic-bezier(0.22, 1, 0.36, 1)";
export const TAP_BAR_MS = 3000;

const REM = 16;
/** Distance from the window's edge, and from the sidebar's. */
const EDGE = 1 * REM;
/** Distance of the top corners from the top: clear of the page header. */
const TOP = 4.5 * REM;

export interface Viewport {
  width: number;
  height: number;
  /** The shell's sidebar width (`--sidebar-w`). */
  sidebar: number;
}

export const isDragMove = (dx: number, dy: number): boolean => Math.hypot(dx, dy) >= DRAG_THRESHOLD_PX;

/** The corner for a release point: right of the middle of the area beside the sidebar, below half the height. */
export function pickCorner(x: number, y: number, { width, height, sidebar }: Viewport): MiniPlayerCorner {
  const right = x > sidebar + (width - sidebar) / 2;
  const bottom = y > height / 2;
  return `${bottom ? "bottom" : "top"}-${right ? "right" : "left"}`;
}

export interface FrameOffsets {
  top?: number;
  bottom?: number;
  left?: number;
  right?: number;
}

/** The frame's offsets in pixels from the window's edges for a corner. */
export function frameOffsets(corner: MiniPlayerCorner, sidebar: number): FrameOffsets {
  const [vertical, horizontal] = corner.split("-") as ["top" | "bottom", "left" | "right"];
  return {
    ...(vertical === "top" ? { top: TOP } : { bottom: EDGE }),
    ...(horizontal === "left" ? { left: sidebar + EDGE } : { right: EDGE }),
  };
}

/** The largest width the window allows: beside the sidebar with 1rem each side, and a 16:9 picture below the header. */
export function widthLimit({ width, height, sidebar }: Viewport): number {
  return Math.max(0, Math.min(width - sidebar - 2 * REM, ((height - 5.5 * REM) * 16) / 9));
}

/** The width shown: the player's own, no larger than the window allows. */
export const shownWidth = (own: number, viewport: Viewport): number => Math.min(own, widthLimit(viewport));

/** The width kept at the end of a resize: cut to the current limit, rounded down, within the stored bounds. */
export function resizedWidth(value: number, viewport: Viewport): number {
  const { min, max } = layoutBounds.miniPlayerWidth;
  return Math.min(max, Math.max(min, Math.floor(Math.min(value, widthLimit(viewport)))));
}

/** The side the resize handle takes: the one facing the middle of the screen. */
export const resizeEdge = (corner: MiniPlayerCorner): "left" | "right" => (corner.endsWith("left") ? "right" : "left");

const CORNERS: readonly MiniPlayerCorner[] = ["bottom-left", "bottom-right", "top-left", "top-right"];

/** The stored corner, or the default one for anything else the storage holds. */
export const knownCorner = (value: unknown): MiniPlayerCorner =>
  CORNERS.includes(value as MiniPlayerCorner) ? (value as MiniPlayerCorner) : "bottom-left";

/** The stored width within its bounds, or the initial one when the storage holds no number. */
export function knownWidth(value: unknown): number {
  const { min, max, initial } = layoutBounds.miniPlayerWidth;
  return typeof value === "number" && Number.isFinite(value) ? Math.min(max, Math.max(min, value)) : initial;
}
