import { useRef, useState, type KeyboardEvent, type PointerEvent } from "react";
import { cn } from "./cn";

export type ResizeEdge = "left" | "right" | "top";

export interface ResizeHandleProps {
  value: number;
  min: number;
  max: number;
  initial: number;
  edge: ResizeEdge;
  label: string;
  onChange: (value: number) => void;
  onCommit: (value: number) => void;
  onDragging?: (dragging: boolean) => void;
  className?: string;
}

export function clampSize(value: number, min: number, max: number): number {
  return Math.min(max, Math.max(min, Math.round(value)));
}

/** The value a key gives, or null for keys the handle leaves alone. */
export function keyValue(key: string, shift: boolean, edge: ResizeEdge, value: number, min: number, max: number): number | null {
  const step = shift ? 64 : 16;
  const grow = edge === "right" ? "ArrowRight" : edge === "left" ? "ArrowLeft" : "ArrowUp";
  const shrink = edge === "right" ? "ArrowLeft" : edge === "left" ? "ArrowRight" : "ArrowDown";
  if (key === grow) return clampSize(value + step, min, max);
  if (key === shrink) return clampSize(value - step, min, max);
  if (key === "Home") return min;
  if (key === "End") return max;
  return null;
}

export function ResizeHandle({ value, min, max, initial, edge, label, onChange, onCommit, onDragging, className }: ResizeHandleProps) {
  const drag = useRef<{ start: number; value: number; last: number; cursor: string; select: string } | null>(null);
  // What the handle shows; a ref alone would not render the change.
  const [dragging, setDragging] = useState(false);
  const vertical = edge === "top";

  const position = (e: PointerEvent) => (vertical ? e.clientY : e.clientX);
  const signed = (delta: number) => (edge === "right" ? delta : -delta);

  const end = (e: PointerEvent<HTMLDivElement>) => {
    const state = drag.current;
    if (!state) return;
    drag.current = null;
    setDragging(false);
    try {
      e.currentTarget.releasePointerCapture(e.pointerId);
    } catch {
      // already released
    }
    document.documentElement.style.cursor = state.cursor;
    document.body.style.userSelect = state.select;
    onDragging?.(false);
    onCommit(state.last);
  };

  return (
    <div
      role="separator"
      tabIndex={0}
      aria-label={label}
      aria-orientation={vertical ? "horizontal" : "vertical"}
      aria-valuenow={value}
      aria-valuemin={min}
      aria-valuemax={max}
      data-slot="resize-handle"
      data-edge={edge}
      data-dragging={dragging ? "" : undefined}
      className={cn(
        "group/resize absolute z-10 flex items-center justify-center outline-none",
        vertical ? "inset-x-0 -top-1 h-2 cursor-row-resize" : "inset-y-0 w-2 cursor-col-resize",
        edge === "right" && "-right-1",
        edge === "left" && "-left-1",
        className,
      )}
      onPointerDown={(e) => {
        if (e.button !== 0) return;
        e.currentTarget.setPointerCapture(e.pointerId);
        drag.current = {
          start: position(e),
          value,
          last: value,
          cursor: document.documentElement.style.cursor,
          select: document.body.style.userSelect,
        };
        document.documentElement.style.cursor = vertical ? "row-resize" : "col-resize";
        document.body.style.userSelect = "none";
        setDragging(true);
        onDragging?.(true);
      }}
      onPointerMove={(e) => {
        const state = drag.current;
        if (!state) return;
        const next = clampSize(state.value + signed(position(e) - state.start), min, max);
        state.last = next;
        onChange(next);
      }}
      onPointerUp={end}
      onPointerCancel={end}
      onLostPointerCapture={end}
      onKeyDown={(e: KeyboardEvent<HTMLDivElement>) => {
        const next = keyValue(e.key, e.shiftKey, edge, value, min, max);
        if (next === null) return;
        e.preventDefault();
        onChange(next);
        onCommit(next);
      }}
      onDoubleClick={() => {
        onChange(initial);
        onCommit(initial);
      }}
    >
      <span
        className={cn(
          "rounded-full bg-transparent transition-colors delay-100 motion-reduce:transition-none",
          vertical ? "h-1 w-8" : "h-8 w-1",
          "group-hover/resize:bg-primary/60 group-focus-visible/resize:bg-primary group-data-[dragging]/resize:bg-primary",
        )}
      />
    </div>
  );
}
