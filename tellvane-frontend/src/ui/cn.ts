import { clsx, type ClassValue } from "clsx";
import { extendTailwindMerge } from "tailwind-merge";

const merge = extendTailwindMerge({
  extend: {
    theme: {
      text: ["nano", "micro", "caption", "meta", "body", "title", "heading", "page", "display", "hero"],
    },
  },
});

/** Joins class names; a later class wins over an earlier one of the same kind. */
export function cn(...inputs: ClassValue[]): string {
  return merge(clsx(inputs));
}

/** No outline; a 2-pixel ring in the ring colour at 60 % when focused by keyboard. */
export const focusRing = "outline-none focus-visible:ring-2 focus-visible:ring-ring/60";

/**
 * A square icon button: 32 px with 18 px icons and a large radius, or 24 px with 16 px icons
 * and a medium radius when small; muted, on the card colour while hovered and while its menu
 * or popover is open.
 */
export function iconButtonClass(small = false): string {
  return cn(
    "inline-flex shrink-0 items-center justify-center text-muted-foreground transition-colors",
    small ? "size-6 rounded-md [&_svg]:size-4" : "size-8 rounded-lg [&_svg]:size-[18px]",
    "hover:bg-card hover:text-foreground motion-reduce:transition-none",
    "data-[popup-open]:bg-card data-[popup-open]:text-foreground",
    focusRing,
  );
}
