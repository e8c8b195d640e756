// The thin bar a dock draws across the top of the shell's main column, in the live colour while
// broadcasting and the success colour in voice, with dark text on either.
import type { ReactNode } from "react";
import { cn } from "@/ui";

export function DockBar({ slot, tone, children }: { slot: string; tone: "live" | "success"; children: ReactNode }) {
  return (
    <div
      data-slot={slot}
      data-tone={tone}
      role="region"
      className={cn(
        "flex h-10 shrink-0 items-center gap-2 overflow-hidden px-3 text-meta font-medium whitespace-nowrap text-background",
        "animate-in fade-in slide-in-from-top-2 duration-200 motion-reduce:animate-none",
        tone === "live" ? "bg-live" : "bg-success",
      )}
    >
      {children}
    </div>
  );
}

export const dockLinkClass =
  "min-w-0 truncate font-bold text-background underline underline-offset-2 decoration-background/40 hover:decoration-background focus-visible:decoration-2 outline-none";

/** The secondary texts of a dock bar. */
export const dockTextClass = "min-w-0 truncate text-background/80";

/** A button drawn on a dock bar: dark, with the bar's colour around it. */
export const dockButtonClass = "bg-background text-foreground hover:bg-background/85 focus-visible:ring-background/60";
