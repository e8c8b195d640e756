// Keeps the room header on one row with its title readable: its labels (marked `data-fold` with
// their order, the least needed first) fold into their buttons' icons one by one until the header
// holds one row and the title is not cut (or has 16 rem), and unfold again as soon as there is
// room. Which labels may show at all follows the header's own width (the `room-header`
// container, styles.css).
import { useLayoutEffect, type RefObject } from "react";

/** The header's height with one row of controls (min-h-14). */
const ONE_ROW_PX = 56.5;
/** A title at least this wide may be cut rather than fold more labels. */
const TITLE_ENOUGH_PX = 256;

/** Whether a text is cut: its laid-out width (fractional, as the ellipsis is decided) passes its box's. */
function isCut(el: HTMLElement): boolean {
  const range = document.createRange();
  range.selectNodeContents(el);
  return range.getBoundingClientRect().width > el.getBoundingClientRect().width + 0.05;
}

function fits(header: HTMLElement, title: HTMLElement | null): boolean {
  if (header.getBoundingClientRect().height > ONE_ROW_PX) return false;
  if (!title || title.clientWidth >= TITLE_ENOUGH_PX) return true;
  return ![...title.querySelectorAll<HTMLElement>(".truncate")].some(isCut);
}

/**
 * Folds labels in their order until the header fits (all of them when even that is not enough),
 * then gives back, most needed first, any folded label that still fits beside the others.
 */
export function fitHeader(header: HTMLElement): void {
  const title = header.querySelector<HTMLElement>('[data-slot="room-title"]');
  const labels = [...header.querySelectorAll<HTMLElement>("[data-fold]")].sort((a, b) => Number(a.dataset.fold) - Number(b.dataset.fold));
  for (const label of labels) label.removeAttribute("data-folded");
  const folded: HTMLElement[] = [];
  for (const label of labels) {
    if (fits(header, title)) break;
    label.setAttribute("data-folded", "");
    folded.push(label);
  }
  if (!fits(header, title)) return;
  for (const label of folded.slice(0, -1).reverse()) {
    label.removeAttribute("data-folded");
    if (!fits(header, title)) label.setAttribute("data-folded", "");
  }
}

export function useHeaderFit(ref: RefObject<HTMLElement | null>): void {
  useLayoutEffect(() => {
    const header = ref.current;
    if (!header) return;
    let frame = 0;
    const fit = () => {
      cancelAnimationFrame(frame);
      frame = 0;
      fitHeader(header);
    };
    const later = () => {
      if (!frame) frame = requestAnimationFrame(fit);
    };
    fit();
    // A new width, or new controls and texts (a broadcast starting, the language changing).
    const resized = new ResizeObserver(later);
    resized.observe(header);
    const changed = new MutationObserver(later);
    changed.observe(header, { childList: true, subtree: true, characterData: true });
    void document.fonts?.ready.then(later);
    return () => {
      cancelAnimationFrame(frame);
      resized.disconnect();
      changed.disconnect();
    };
  }, [ref]);
}
