// Output sizes and byte limits of the images people upload, and the bounds on a chosen file
// before and after it is decoded.

export interface ImageLimits {
  /** Output width in pixels. */
  width: number;
  /** Output height in pixels. */
  height: number;
  /** Largest encoded file the server takes, in bytes. */
  maxBytes: number;
}

export const avatarLimits: ImageLimits = { width: 256, height: 256, maxBytes: 204_800 };
export const bannerLimits: ImageLimits = { width: 960, height: 320, maxBytes: 307_200 };
export const communityIconLimits: ImageLimits = { width: 256, height: 256, maxBytes: 204_800 };
export const communityBannerLimits: ImageLimits = { width: 960, height: 320, maxBytes: 307_200 };

export const imageLimits = { avatarLimits, bannerLimits, communityIconLimits, communityBannerLimits } as const;

/** A chosen file above this is refused before it is decoded. */
export const MAX_SOURCE_BYTES = 20 * 1024 * 1024;
/** Largest decoded width or height. */
export const MAX_SOURCE_SIDE = 16_384;
/** Largest decoded area. */
export const MAX_SOURCE_PIXELS = 50_000_000;

/** Why a file of this size may not be decoded, or null. */
export function sourceFileProblem(bytes: number): string | null {
  return bytes > MAX_SOURCE_BYTES ? `arquivo grande demais (${bytes} bytes; o máximo é ${MAX_SOURCE_BYTES})` : null;
}

/**
 * Why a decoded image of this size cannot be cropped, or null. A side of 0 (an SVG without
 * an intrinsic size) would make the crop scale infinite.
 */
export function sourceSizeProblem(width: number, height: number): string | null {
  if (!(width > 0 && height > 0)) return `imagem sem tamanho (${width} × ${height})`;
  if (width > MAX_SOURCE_SIDE || height > MAX_SOURCE_SIDE || width * height > MAX_SOURCE_PIXELS) {
    return `imagem grande demais (${width} × ${height}; no máximo ${MAX_SOURCE_SIDE} px por lado e ${MAX_SOURCE_PIXELS} pixels)`;
  }
  return null;
}
