// The thin bar a dock draws across the top of the shell's main column.
import type { ReactNode } from "react";
import { cn } from "@/ui";

export function DockBar({ slot, tone, children }: { slot: string; tone: "live" | "success"; children: ReactNode }) {
  return (
    <div
      data-slot={slot}
      role="region"
      className={cn(
        "flex h-10 shrink-0 items-center gap-2 overflow-hidden border-b px-3 text-meta whitespace-nowrap",
        "animate-in fade-in slide-in-from-top-2 duration-200 motion-reduce:animate-none",
        tone === "live" ? "border-live/30 bg-live/15" : "border-success/30 bg-success/15",
      )}
    >
      {children}
    </div>
  );
}

export const dockLinkClass =
  "min-w-0 truncate font-semibold text-foreground underline-offset-2 hover:underline focus-visible:underline outline-none";
