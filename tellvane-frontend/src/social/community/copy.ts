// Copying links to the clipboard, and the short "copied" mark of the last copy.
import { useCallback, useEffect, useRef, useState } from "react";

export const COPIED_MARK_MS = 2_000;

/** Writes text to the clipboard; rejects when the clipboard refuses. */
export async function copyText(text: string): Promise<void> {
  if (!navigator.clipboard?.writeText) throw new Error("clipboard unavailable");
  await navigator.clipboard.writeText(text);
}

/**
 * The key of the last copy, cleared `ms` after it. One timer for all keys: every mark
 * restarts it, so an earlier copy's timer never clears a later copy's mark.
 */
export function useCopiedMark<K>(ms = COPIED_MARK_MS): { copied: K | null; mark: (key: K) => void } {
  const [copied, setCopied] = useState<K | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current !== null) clearTimeout(timer.current);
    },
    [],
  );
  const mark = useCallback(
    (key: K) => {
      if (timer.current !== null) clearTimeout(timer.current);
      setCopied(key);
      timer.current = setTimeout(() => {
        timer.current = null;
        setCopied(null);
      }, ms);
    },
    [ms],
  );
  return { copied, mark };
}
