import { Tooltip as TooltipPrimitive } from "@base-ui/react/tooltip";
import { isValidElement, type ReactElement, type ReactNode } from "react";
import { cn } from "./cn";

export function TooltipProvider({ delay = 400, children }: { delay?: number; children?: ReactNode }) {
  return <TooltipPrimitive.Provider delay={delay}>{children}</TooltipPrimitive.Provider>;
}

export interface HintProps {
  label?: ReactNode;
  side?: "top" | "bottom" | "left" | "right";
  wrap?: boolean;
  children: ReactElement;
}

// Focus that a layer closed by Escape hands back to its opener shows no hint there: the hint
// would take the next Escape, which belongs to the layer below (a card under its menu).
let lastEscape = -Infinity;
if (typeof document !== "undefined") {
  document.addEventListener("keydown", (event) => event.key === "Escape" && (lastEscape = performance.now()), true);
}
const FOCUS_AFTER_ESCAPE_MS = 500;

function onHintOpenChange(open: boolean, details: { reason: string; cancel: () => void }) {
  if (open && details.reason === "trigger-focus" && performance.now() - lastEscape < FOCUS_AFTER_ESCAPE_MS) details.cancel();
}

/** Wraps its single child in a tooltip; `wrap` gives disabled controls a focusable trigger. */
export function Hint({ label, side = "top", wrap, children }: HintProps) {
  if (label === undefined || label === null || label === "") return children;
  const trigger = wrap ? (
    <span
      data-slot="hint-wrap"
      tabIndex={0}
      className="inline-flex rounded-lg outline-none focus-visible:ring-2 focus-visible:ring-ring/60"
    >
      {children}
    </span>
  ) : (
    children
  );
  return (
    <TooltipPrimitive.Root onOpenChange={onHintOpenChange}>
      <TooltipPrimitive.Trigger
        data-slot="tooltip-trigger"
        render={isValidElement(trigger) ? (trigger as ReactElement<Record<string, unknown>>) : undefined}
      />
      <TooltipPrimitive.Portal>
        <TooltipPrimitive.Positioner side={side} sideOffset={6} align="center" className="z-70">
          <TooltipPrimitive.Popup
            data-slot="tooltip-content"
            className={cn(
              "max-w-[16rem] rounded-md bg-foreground px-2 py-1 text-caption text-background",
              "origin-(--transform-origin) transition-[opacity,scale] duration-100 motion-reduce:transition-none",
              "data-[starting-style]:scale-95 data-[starting-style]:opacity-0 data-[ending-style]:scale-95 data-[ending-style]:opacity-0",
            )}
          >
            {label}
          </TooltipPrimitive.Popup>
        </TooltipPrimitive.Positioner>
      </TooltipPrimitive.Portal>
    </TooltipPrimitive.Root>
  );
}
