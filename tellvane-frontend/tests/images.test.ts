import { describe, expect, it } from "vitest";
import {
  clampView,
  cropGeometry,
  encodeCroppedImage,
  initialView,
  MAX_SOURCE_BYTES,
  moveView,
  sourceFileProblem,
  sourceSizeProblem,
  viewRect,
  wheelZoom,
  zoomView,
  type CropGeometry,
  type CropView,
  type EncodeCanvas,
  type ImageLimits,
} from "../src/social/images";

const close = (actual: Record<string, number>, expected: Record<string, number>) => {
  for (const key of Object.keys(expected)) expect(actual[key], key).toBeCloseTo(expected[key], 6);
};

/** The viewport is covered: the shown image reaches past every edge. */
function expectCovered(g: CropGeometry, view: CropView) {
  const scale = g.base * view.zoom;
  expect(view.x).toBeLessThanOrEqual(0);
  expect(view.y).toBeLessThanOrEqual(0);
  expect(view.x + g.imageWidth * scale).toBeGreaterThanOrEqual(g.viewWidth - 1e-9);
  expect(view.y + g.imageHeight * scale).toBeGreaterThanOrEqual(g.viewHeight - 1e-9);
}

describe("cropper geometry", () => {
  it.each([
    // image, aspect → viewport, base scale, centred crop at zoom 1
    { w: 4000, h: 3000, aspect: 1, vh: 300, base: 0.1, rect: { x: 500, y: 0, width: 3000, height: 3000 } },
    { w: 3000, h: 4000, aspect: 1, vh: 300, base: 0.1, rect: { x: 0, y: 500, width: 3000, height: 3000 } },
    { w: 256, h: 256, aspect: 1, vh: 300, base: 300 / 256, rect: { x: 0, y: 0, width: 256, height: 256 } },
    { w: 100, h: 50, aspect: 1, vh: 300, base: 6, rect: { x: 25, y: 0, width: 50, height: 50 } },
    { w: 4000, h: 3000, aspect: 3, vh: 100, base: 0.075, rect: { x: 0, y: 833.3333333, width: 4000, height: 1333.3333333 } },
    { w: 960, h: 320, aspect: 960 / 320, vh: 100, base: 0.3125, rect: { x: 0, y: 0, width: 960, height: 320 } },
    { w: 500, h: 2000, aspect: 3, vh: 100, base: 0.6, rect: { x: 0, y: 916.6666667, width: 500, height: 166.6666667 } },
    { w: 1, h: 1, aspect: 3, vh: 100, base: 300, rect: { x: 0, y: 1 / 3, width: 1, height: 1 / 3 } },
  ])("$w × $h at aspect $aspect", ({ w, h, aspect, vh, base, rect }) => {
    const g = cropGeometry(w, h, aspect);
    expect(g.viewWidth).toBe(300);
    expect(g.viewHeight).toBe(vh);
    expect(g.base).toBeCloseTo(base, 9);
    const start = initialView(g);
    expect(start.zoom).toBe(1);
    close(viewRect(g, start) as unknown as Record<string, number>, rect);
    expectCovered(g, start);
  });

  it("rounds the viewport height", () => {
    expect(cropGeometry(10, 10, 7).viewHeight).toBe(43); // 42.857…
    expect(cropGeometry(10, 10, 0.5).viewHeight).toBe(600);
  });

  it("a wider viewport keeps the aspect and covers it at zoom 1", () => {
    const g = cropGeometry(1800, 600, 3, 480);
    expect([g.viewWidth, g.viewHeight, g.base]).toEqual([480, 160, 480 / 1800]);
    expect(viewRect(g, initialView(g))).toEqual({ x: 0, y: 0, width: 1800, height: 600 });
  });

  it.each([
    { name: "photo", w: 4000, h: 3000, aspect: 1 },
    { name: "cover", w: 4000, h: 3000, aspect: 3 },
    { name: "tall cover", w: 800, h: 3000, aspect: 3 },
  ])("zooming to 4 and back to 1 returns to the centred crop ($name)", ({ w, h, aspect }) => {
    const g = cropGeometry(w, h, aspect);
    const start = initialView(g);
    const centre = viewRect(g, start);
    const zoomed = zoomView(g, start, 4);
    expect(zoomed.zoom).toBe(4);
    const inner = viewRect(g, zoomed);
    // The centre of the crop stays where it was, and the crop is a quarter as wide.
    expect(inner.x + inner.width / 2).toBeCloseTo(centre.x + centre.width / 2, 6);
    expect(inner.y + inner.height / 2).toBeCloseTo(centre.y + centre.height / 2, 6);
    expect(inner.width).toBeCloseTo(centre.width / 4, 6);
    close(viewRect(g, zoomView(g, zoomed, 1)) as unknown as Record<string, number>, centre as unknown as Record<string, number>);
    // In steps, as the wheel does.
    let view = start;
    for (let i = 0; i < 20; i++) view = zoomView(g, view, wheelZoom(view.zoom, -100));
    expect(view.zoom).toBe(4);
    for (let i = 0; i < 20; i++) view = zoomView(g, view, wheelZoom(view.zoom, 100));
    expect(view.zoom).toBe(1);
    close(viewRect(g, view) as unknown as Record<string, number>, centre as unknown as Record<string, number>);
  });

  it("keeps the zoom in [1, 4]", () => {
    const g = cropGeometry(1000, 1000, 1);
    expect(zoomView(g, initialView(g), 9).zoom).toBe(4);
    expect(zoomView(g, initialView(g), 0.2).zoom).toBe(1);
    expect(zoomView(g, initialView(g), Number.NaN).zoom).toBe(1);
    expect(wheelZoom(2, -1)).toBeCloseTo(2.2, 9);
    expect(wheelZoom(2, 1)).toBeCloseTo(2 / 1.1, 9);
    expect(wheelZoom(2, 0)).toBe(2);
  });

  it.each([
    { edge: "left", dx: 5000, dy: 0 },
    { edge: "right", dx: -5000, dy: 0 },
    { edge: "top", dx: 0, dy: 5000 },
    { edge: "bottom", dx: 0, dy: -5000 },
    { edge: "top left", dx: 5000, dy: 5000 },
    { edge: "bottom right", dx: -5000, dy: -5000 },
  ])("a drag past the $edge edge keeps the viewport covered", ({ dx, dy }) => {
    for (const [w, h, aspect, zoom] of [
      [4000, 3000, 1, 1],
      [4000, 3000, 1, 2.5],
      [4000, 3000, 3, 1],
      [700, 2100, 3, 4],
    ]) {
      const g = cropGeometry(w, h, aspect);
      const start = zoomView(g, initialView(g), zoom);
      const moved = moveView(g, start, start.x + dx, start.y + dy);
      expectCovered(g, moved);
      const rect = viewRect(g, moved);
      expect(rect.x).toBeGreaterThanOrEqual(0);
      expect(rect.y).toBeGreaterThanOrEqual(0);
      expect(rect.x + rect.width).toBeLessThanOrEqual(w + 1e-6);
      expect(rect.y + rect.height).toBeLessThanOrEqual(h + 1e-6);
    }
  });

  it("reaches each edge exactly when dragged there", () => {
    const g = cropGeometry(4000, 3000, 1);
    const v = initialView(g);
    expect(viewRect(g, moveView(g, v, 1e6, 0)).x).toBe(0);
    expect(viewRect(g, moveView(g, v, -1e6, 0)).x).toBeCloseTo(1000, 6);
    // A 4:3 photo at zoom 1 has no room to move up or down.
    expect(viewRect(g, moveView(g, v, v.x, -50)).y).toBe(0);
  });

  it("clamps a stored offset that no longer fits after zooming out", () => {
    const g = cropGeometry(2000, 2000, 1);
    const zoomed = moveView(g, zoomView(g, initialView(g), 4), -1e6, -1e6);
    const out = clampView(g, { ...zoomed, zoom: 1 });
    expectCovered(g, out);
    expect(out).toEqual({ zoom: 1, x: 0, y: 0 });
  });
});

describe("chosen files", () => {
  it.each([
    [MAX_SOURCE_BYTES, null],
    [MAX_SOURCE_BYTES + 1, "arquivo grande demais"],
    [25 * 1024 * 1024, "arquivo grande demais"],
    [0, null],
  ])("%d bytes", (bytes, problem) => {
    const found = sourceFileProblem(bytes);
    if (problem === null) expect(found).toBeNull();
    else expect(found).toContain(problem);
  });

  it.each([
    [4000, 3000, null],
    [16384, 3000, null],
    [7000, 7000, null], // 49 000 000 pixels
    [0, 150, "sem tamanho"],
    [300, 0, "sem tamanho"],
    [Number.NaN, 10, "sem tamanho"],
    [16385, 10, "grande demais"],
    [10, 16385, "grande demais"],
    [8000, 6251, "grande demais"], // 50 008 000 pixels
  ])("%d × %d", (w, h, problem) => {
    const found = sourceSizeProblem(w, h);
    if (problem === null) expect(found).toBeNull();
    else expect(found).toContain(problem);
  });
});

describe("encodeCroppedImage", () => {
  const limits: ImageLimits = { width: 256, height: 256, maxBytes: 1000 };

  /** A canvas whose encoder answers `sizeAt(quality)` bytes of `type`, recording what it was asked. */
  function fakeCanvas(sizeAt: (quality: number) => number, type = "image/webp") {
    const record = { qualities: [] as number[], types: [] as string[], draws: [] as unknown[][], smoothing: null as unknown };
    const context = {
      imageSmoothingEnabled: false,
      imageSmoothingQuality: "low" as ImageSmoothingQuality,
      drawImage: (...args: unknown[]) => {
        record.draws.push(args.slice(1));
        record.smoothing = [context.imageSmoothingEnabled, context.imageSmoothingQuality];
      },
    };
    const canvas: EncodeCanvas = {
      width: 0,
      height: 0,
      getContext: () => context as never,
      toBlob: (callback, asked = "image/png", quality = 0.92) => {
        record.types.push(asked);
        record.qualities.push(quality);
        setTimeout(() => callback(new Blob([new Uint8Array(sizeAt(quality))], { type })), 0);
      },
    };
    return { canvas, record };
  }

  const image = {} as CanvasImageSource;
  const rect = { x: 500, y: 0, width: 3000, height: 3000 };

  it.each([
    { name: "fits at once", size: () => 900, qualities: [0.9], result: 900 },
    { name: "fits at 0.6", size: (q: number) => (q > 0.65 ? 1500 : 1000), qualities: [0.9, 0.8, 0.7, 0.6], result: 1000 },
    { name: "fits only at 0.4", size: (q: number) => (q > 0.45 ? 1001 : 10), qualities: [0.9, 0.8, 0.7, 0.6, 0.5, 0.4], result: 10 },
    { name: "never fits", size: () => 1001, qualities: [0.9, 0.8, 0.7, 0.6, 0.5, 0.4], result: null },
  ])("$name", async ({ size, qualities, result }) => {
    const { canvas, record } = fakeCanvas(size);
    const blob = await encodeCroppedImage(image, rect, limits, () => canvas);
    expect(record.qualities).toEqual(qualities);
    expect(new Set(record.types)).toEqual(new Set(["image/webp"]));
    expect(blob === null ? null : blob.size).toBe(result);
    if (blob) expect(blob.type).toBe("image/webp");
    expect([canvas.width, canvas.height]).toEqual([256, 256]);
    expect(record.draws).toEqual([[500, 0, 3000, 3000, 0, 0, 256, 256]]);
    expect(record.smoothing).toEqual([true, "high"]);
  });

  it("gives up at once when the system answers another type", async () => {
    const { canvas, record } = fakeCanvas(() => 10, "image/png");
    expect(await encodeCroppedImage(image, rect, limits, () => canvas)).toBeNull();
    expect(record.qualities).toEqual([0.9]);
  });

  it("draws onto a canvas of the limit's size", async () => {
    const { canvas, record } = fakeCanvas(() => 10);
    await encodeCroppedImage(image, { x: 0, y: 10, width: 960, height: 320 }, { width: 960, height: 320, maxBytes: 307200 }, () => canvas);
    expect([canvas.width, canvas.height]).toEqual([960, 320]);
    expect(record.draws[0]).toEqual([0, 10, 960, 320, 0, 0, 960, 320]);
  });
});
