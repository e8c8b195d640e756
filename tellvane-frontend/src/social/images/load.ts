// Decoding a chosen file into an image element. Each loaded image holds one object URL,
// which its owner gives back with releaseImage on every way out.
import { sourceFileProblem, sourceSizeProblem } from "./limits";

const objectUrls = new WeakMap<HTMLImageElement, string>();

/**
 * Decodes a file into an image element. A file above the size bound is refused before it is
 * read; a file that does not decode rejects with "imagem ilegível"; a decoded image with no
 * size or too many pixels is refused too. Nothing stays allocated after a refusal.
 */
export async function loadImage(file: Blob): Promise<HTMLImageElement> {
  const tooBig = sourceFileProblem(file.size);
  if (tooBig) throw new Error(tooBig);
  const url = URL.createObjectURL(file);
  const image = new Image();
  image.decoding = "async";
  image.src = url;
  try {
    await image.decode();
  } catch {
    URL.revokeObjectURL(url);
    throw new Error("imagem ilegível");
  }
  const badSize = sourceSizeProblem(image.naturalWidth, image.naturalHeight);
  if (badSize) {
    URL.revokeObjectURL(url);
    throw new Error(badSize);
  }
  objectUrls.set(image, url);
  return image;
}

/** Gives back the object URL of an image from loadImage; later calls do nothing. */
export function releaseImage(image: HTMLImageElement | null | undefined): void {
  if (!image) return;
  const url = objectUrls.get(image);
  if (url === undefined) return;
  objectUrls.delete(image);
  URL.revokeObjectURL(url);
}
