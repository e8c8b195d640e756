// Re-encoding a cropped part of an image as WebP at a fixed size under a byte limit.
import type { CropRect } from "./cropMath";
import type { ImageLimits } from "./limits";

export const WEBP_QUALITIES = [0.9, 0.8, 0.7, 0.6, 0.5, 0.4] as const;

/** The part of a canvas the encoder uses; a test can hand in its own. */
export interface EncodeCanvas {
  width: number;
  height: number;
  getContext(kind: "2d"): Pick<CanvasRenderingContext2D, "drawImage" | "imageSmoothingEnabled" | "imageSmoothingQuality"> | null;
  toBlob(callback: (blob: Blob | null) => void, type?: string, quality?: number): void;
}

const newCanvas = (): EncodeCanvas => document.createElement("canvas");

const toBlob = (canvas: EncodeCanvas, quality: number) =>
  new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, "image/webp", quality));

/**
 * Draws rect of the image onto a canvas of exactly limits.width × limits.height and encodes
 * it as WebP at falling qualities until it fits limits.maxBytes. Null when the system does not
 * encode WebP (it answers another type) or when even the lowest quality is too large.
 */
export async function encodeCroppedImage(
  image: CanvasImageSource,
  rect: CropRect,
  limits: ImageLimits,
  createCanvas: () => EncodeCanvas = newCanvas,
): Promise<Blob | null> {
  const canvas = createCanvas();
  canvas.width = limits.width;
  canvas.height = limits.height;
  const context = canvas.getContext("2d");
  if (!context) return null;
  context.imageSmoothingEnabled = true;
  context.imageSmoothingQuality = "high";
  context.drawImage(image, rect.x, rect.y, rect.width, rect.height, 0, 0, limits.width, limits.height);
  for (const quality of WEBP_QUALITIES) {
    const blob = await toBlob(canvas, quality);
    if (!blob || blob.type !== "image/webp") return null;
    if (blob.size <= limits.maxBytes) return blob;
  }
  return null;
}
