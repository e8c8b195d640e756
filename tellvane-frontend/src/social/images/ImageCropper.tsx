// Drag-and-zoom framing of an image in a fixed-width viewport; reports the shown part of the
// source image after every change, the first layout included.
import { ZoomInIcon, ZoomOutIcon } from "lucide-react";
import { useEffect, useRef, useState, type KeyboardEvent, type PointerEvent } from "react";
import { cn, focusRing, Slider } from "../../ui";
import {
  clampView,
  cropGeometry,
  initialView,
  MAX_ZOOM,
  MIN_ZOOM,
  moveView,
  viewRect,
  wheelZoom,
  zoomView,
  type CropGeometry,
  type CropRect,
  type CropView,
} from "./cropMath";

export interface ImageCropperProps {
  image: HTMLImageElement;
  /** Width over height of the crop. */
  aspect: number;
  /** Darkens everything outside the inscribed circle (profile photos). */
  round?: boolean;
  /** The viewport's width in pixels (300 unless given); its height follows the aspect. */
  viewWidth?: number;
  onChange: (rect: CropRect) => void;
}

const KEY_STEP = 8;
const KEY_STEP_LARGE = 32;

interface Framing {
  image: HTMLImageElement;
  aspect: number;
  viewWidth?: number;
  g: CropGeometry;
  view: CropView;
}

function frame(image: HTMLImageElement, aspect: number, viewWidth?: number): Framing {
  const g = cropGeometry(image.naturalWidth, image.naturalHeight, aspect, viewWidth);
  return { image, aspect, viewWidth, g, view: initialView(g) };
}

export function ImageCropper({ image, aspect, round, viewWidth, onChange }: ImageCropperProps) {
  const [framing, setFraming] = useState(() => frame(image, aspect, viewWidth));
  // A new image, aspect or viewport starts over, centred at zoom 1.
  let current = framing;
  if (framing.image !== image || framing.aspect !== aspect || framing.viewWidth !== viewWidth) {
    current = frame(image, aspect, viewWidth);
    setFraming(current);
  }
  const { g, view } = current;
  const viewport = useRef<HTMLDivElement>(null);
  const grab = useRef<{ pointerId: number; dx: number; dy: number } | null>(null);
  const report = useRef(onChange);
  report.current = onChange;

  const update = (next: (g: CropGeometry, view: CropView) => CropView) => setFraming((f) => ({ ...f, view: next(f.g, f.view) }));

  useEffect(() => {
    report.current(viewRect(g, view));
  }, [g, view]);

  // The wheel listener must be able to cancel the page's scrolling, so it is not passive.
  useEffect(() => {
    const element = viewport.current;
    if (!element) return;
    const onWheel = (event: WheelEvent) => {
      event.preventDefault();
      update((g, v) => zoomView(g, v, wheelZoom(v.zoom, event.deltaY)));
    };
    element.addEventListener("wheel", onWheel, { passive: false });
    return () => element.removeEventListener("wheel", onWheel);
  }, []);

  const local = (event: PointerEvent<HTMLDivElement>) => {
    const box = event.currentTarget.getBoundingClientRect();
    return { x: event.clientX - box.left, y: event.clientY - box.top };
  };

  const onPointerDown = (event: PointerEvent<HTMLDivElement>) => {
    if (event.button !== 0) return;
    event.preventDefault();
    event.currentTarget.focus();
    event.currentTarget.setPointerCapture(event.pointerId);
    const at = local(event);
    const shown = clampView(g, view);
    grab.current = { pointerId: event.pointerId, dx: at.x - shown.x, dy: at.y - shown.y };
  };

  const onPointerMove = (event: PointerEvent<HTMLDivElement>) => {
    const held = grab.current;
    if (!held || held.pointerId !== event.pointerId) return;
    const at = local(event);
    update((g, v) => moveView(g, v, at.x - held.dx, at.y - held.dy));
  };

  const endDrag = (event: PointerEvent<HTMLDivElement>) => {
    if (grab.current?.pointerId !== event.pointerId) return;
    grab.current = null;
    if (event.currentTarget.hasPointerCapture(event.pointerId)) event.currentTarget.releasePointerCapture(event.pointerId);
  };

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const step = event.shiftKey ? KEY_STEP_LARGE : KEY_STEP;
    const moves: Record<string, [number, number]> = {
      ArrowLeft: [step, 0],
      ArrowRight: [-step, 0],
      ArrowUp: [0, step],
      ArrowDown: [0, -step],
    };
    const move = moves[event.key];
    if (!move) return;
    event.preventDefault();
    update((g, v) => moveView(g, v, v.x + move[0], v.y + move[1]));
  };

  const shown = clampView(g, view);
  const scale = g.base * shown.zoom;
  return (
    <div data-slot="image-cropper" className="flex flex-col items-center gap-3">
      <div
        ref={viewport}
        data-slot="image-cropper-viewport"
        tabIndex={0}
        className={cn(
          "relative shrink-0 cursor-grab touch-none overflow-hidden rounded-lg bg-muted select-none active:cursor-grabbing",
          focusRing,
        )}
        style={{ width: g.viewWidth, height: g.viewHeight }}
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={endDrag}
        onPointerCancel={endDrag}
        onLostPointerCapture={() => (grab.current = null)}
        onKeyDown={onKeyDown}
      >
        <img
          src={image.src}
          alt=""
          draggable={false}
          className="pointer-events-none absolute top-0 left-0 max-w-none origin-top-left"
          style={{
            width: g.imageWidth * scale,
            height: g.imageHeight * scale,
            transform: `translate(${shown.x}px, ${shown.y}px)`,
          }}
        />
        <div
          aria-hidden="true"
          data-slot={round ? "image-cropper-mask" : undefined}
          className={cn(
            "pointer-events-none absolute inset-0",
            round ? "rounded-full shadow-[0_0_0_9999px_rgb(0_0_0/0.55)]" : "rounded-lg ring-1 ring-white/15 ring-inset",
          )}
        />
      </div>
      <div className="flex w-[300px] items-center gap-2 text-muted-foreground [&_svg]:size-4 [&_svg]:shrink-0">
        <ZoomOutIcon aria-hidden="true" />
        <Slider
          data-slot="image-cropper-zoom"
          min={MIN_ZOOM}
          max={MAX_ZOOM}
          step={0.01}
          value={[shown.zoom]}
          getAriaLabel={() => "Zoom"}
          onValueChange={(value) => {
            const next = Array.isArray(value) ? value[0] : value;
            update((g, v) => zoomView(g, v, next));
          }}
        />
        <ZoomInIcon aria-hidden="true" />
      </div>
    </div>
  );
}
