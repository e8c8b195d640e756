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

export const focusRing = "outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50";

export const iconButtonClass = cn(
  "inline-flex size-8 shrink-0 items-center justify-center rounded-lg text-muted-foreground transition-colors",
  "hover:bg-card hover:text-foreground motion-reduce:transition-none [&_svg]:size-[18px]",
  focusRing,
);
