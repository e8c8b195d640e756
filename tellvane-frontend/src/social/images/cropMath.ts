// The cropper's geometry: a fixed-width viewport that the scaled image always covers, a zoom
// about the viewport's centre, and the part of the source image that the viewport shows.

/** A part of the source image, in its pixels. */
export interface CropRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export const VIEWPORT_WIDTH = 300;
export const MIN_ZOOM = 1;
export const MAX_ZOOM = 4;
export const WHEEL_FACTOR = 1.1;

export interface CropGeometry {
  imageWidth: number;
  imageHeight: number;
  viewWidth: number;
  viewHeight: number;
  /** The scale at zoom 1: the smallest that covers the viewport. */
  base: number;
}

/** Zoom and the image's top-left corner in the viewport. */
export interface CropView {
  zoom: number;
  x: number;
  y: number;
}

export function cropGeometry(imageWidth: number, imageHeight: number, aspect: number, viewWidth = VIEWPORT_WIDTH): CropGeometry {
  const viewHeight = Math.round(viewWidth / aspect);
  return { imageWidth, imageHeight, viewWidth, viewHeight, base: Math.max(viewWidth / imageWidth, viewHeight / imageHeight) };
}

const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value));

export const clampZoom = (zoom: number) => clamp(Number.isFinite(zoom) ? zoom : MIN_ZOOM, MIN_ZOOM, MAX_ZOOM);

/** The view with its zoom in range and its offset such that the image covers the viewport. */
export function clampView(g: CropGeometry, view: CropView): CropView {
  const zoom = clampZoom(view.zoom);
  const scale = g.base * zoom;
  return {
    zoom,
    x: clamp(view.x, g.viewWidth - g.imageWidth * scale, 0),
    y: clamp(view.y, g.viewHeight - g.imageHeight * scale, 0),
  };
}

/** Zoom 1, image centred. */
export function initialView(g: CropGeometry): CropView {
  return clampView(g, {
    zoom: MIN_ZOOM,
    x: (g.viewWidth - g.imageWidth * g.base) / 2,
    y: (g.viewHeight - g.imageHeight * g.base) / 2,
  });
}

/** Zooms to `zoom` keeping the viewport's centre on the same point of the image. */
export function zoomView(g: CropGeometry, view: CropView, zoom: number): CropView {
  const from = clampView(g, view);
  const to = clampZoom(zoom);
  const cx = g.viewWidth / 2;
  const cy = g.viewHeight / 2;
  const k = to / from.zoom;
  return clampView(g, { zoom: to, x: cx - (cx - from.x) * k, y: cy - (cy - from.y) * k });
}

/** Moves the image's corner to (x, y), kept covering the viewport. */
export const moveView = (g: CropGeometry, view: CropView, x: number, y: number): CropView => clampView(g, { zoom: view.zoom, x, y });

/** The wheel's zoom: up (negative delta) zooms in by the factor, down zooms out. */
export function wheelZoom(zoom: number, deltaY: number): number {
  if (deltaY === 0) return zoom;
  return deltaY < 0 ? zoom * WHEEL_FACTOR : zoom / WHEEL_FACTOR;
}

/** The part of the source image the viewport shows. */
export function viewRect(g: CropGeometry, view: CropView): CropRect {
  const v = clampView(g, view);
  const scale = g.base * v.zoom;
  // `|| 0` keeps an uncropped edge at 0 rather than -0.
  return { x: -v.x / scale || 0, y: -v.y / scale || 0, width: g.viewWidth / scale, height: g.viewHeight / scale };
}
