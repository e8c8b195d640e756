// Choosing an image file for a crop: a hidden file input, the kind the chooser was opened
// for, and the decoded image of the crop in progress. The hook owns that image's object URL
// and gives it back on every way out: a refused file, a newer choice, endCrop (cancel or
// success) and unmount.
import { useCallback, useEffect, useRef, useState, type ChangeEvent, type ReactElement } from "react";
import { loadImage, releaseImage } from "./load";

export interface ImageCrop<K extends string> {
  kind: K;
  image: HTMLImageElement;
}

export interface ImageChoiceOptions {
  /** Called when a chosen file could not be opened (not an image, too large, no size). */
  onOpenFailed: (error: unknown) => void;
  /** Called when a chosen file has been decoded and its crop begins. */
  onOpened?: () => void;
}

export interface ImageChoice<K extends string> {
  /** The hidden file input; render it once. */
  input: ReactElement;
  /** Notes the kind and opens the file chooser. */
  choose: (kind: K) => void;
  /** The crop in progress, or null. */
  crop: ImageCrop<K> | null;
  /** Ends the crop and releases its image. */
  endCrop: () => void;
}

export function useImageChoice<K extends string>({ onOpenFailed, onOpened }: ImageChoiceOptions): ImageChoice<K> {
  const [crop, setCrop] = useState<ImageCrop<K> | null>(null);
  const inputRef = useRef<HTMLInputElement>(null);
  const kind = useRef<K | null>(null);
  // Each load or end moves this on, so an older load that finishes late is dropped.
  const generation = useRef(0);
  const held = useRef<HTMLImageElement | null>(null);
  const callbacks = useRef({ onOpenFailed, onOpened });
  callbacks.current = { onOpenFailed, onOpened };

  const hold = useCallback((next: ImageCrop<K> | null) => {
    if (held.current && held.current !== next?.image) releaseImage(held.current);
    held.current = next?.image ?? null;
    setCrop(next);
  }, []);

  useEffect(
    () => () => {
      generation.current++;
      releaseImage(held.current);
      held.current = null;
    },
    [],
  );

  const onChange = async (event: ChangeEvent<HTMLInputElement>) => {
    const file = event.target.files?.[0];
    // Cleared at once, so choosing the same file again is a change too.
    event.target.value = "";
    const chosenKind = kind.current;
    if (!file || chosenKind === null) return;
    const mine = ++generation.current;
    let image: HTMLImageElement;
    try {
      image = await loadImage(file);
    } catch (error) {
      if (mine === generation.current) callbacks.current.onOpenFailed(error);
      return;
    }
    if (mine !== generation.current) {
      releaseImage(image);
      return;
    }
    hold({ kind: chosenKind, image });
    callbacks.current.onOpened?.();
  };

  const choose = useCallback((next: K) => {
    kind.current = next;
    inputRef.current?.click();
  }, []);

  const endCrop = useCallback(() => {
    generation.current++;
    hold(null);
  }, [hold]);

  const input = (
    <input
      ref={inputRef}
      type="file"
      accept="image/*"
      hidden
      tabIndex={-1}
      data-slot="image-file-input"
      onChange={(event) => void onChange(event)}
    />
  );
  return { input, choose, crop, endCrop };
}
