// The watched broadcast in a small floating player while its room is not on screen: dragged to a
// corner, resized from the edge facing the middle, with the way back, mute and stop.
import { useNavigate } from "@tanstack/react-router";
import { CornerUpLeftIcon, RotateCwIcon, Volume2Icon, VolumeXIcon, XIcon } from "lucide-react";
import { useEffect, useLayoutEffect, useRef, useState, type PointerEvent } from "react";
import { useTranslation } from "react-i18next";
import { translateMessage } from "@/i18n";
import { layoutBounds, setUiValue, uiStore } from "@/lib/settings";
import {
  Button,
  cn,
  ContextMenu,
  ContextMenuContent,
  ContextMenuTrigger,
  DropdownMenuItem,
  DropdownMenuSeparator,
  focusRing,
  Hint,
  ResizeHandle,
} from "@/ui";
import { useMediaQuery } from "../grid/useMediaQuery";
import { stopAllWatching, type MediaPlace } from "../place/place";
import { roomStore, type WatchedVideo } from "../roomMedia/store";
import { useWatchVideo } from "../grid/useWatchVideo";
import { retryWatch } from "../watch/watch";
import {
  frameOffsets,
  GLIDE_EASING,
  GLIDE_MS,
  isDragMove,
  knownCorner,
  knownWidth,
  pickCorner,
  resizedWidth,
  resizeEdge,
  shownWidth,
  TAP_BAR_MS,
  type Viewport,
} from "./geometry";
import { PlaceLink, placeRoute, useOtherMediaPlace } from "./place";

export const STOPPED_IN_MINI_PLAYER = "fechado no mini player";
const REDUCED_MOTION = "(prefers-reduced-motion: reduce)";
const NO_HOVER = "(hover: none)";
const SHELL = '[data-slot="app-shell"]';

function readViewport(): Viewport {
  const shell = document.querySelector(SHELL);
  const sidebar = shell ? Number.parseFloat(getComputedStyle(shell).getPropertyValue("--sidebar-w")) : 0;
  return { width: window.innerWidth, height: window.innerHeight, sidebar: Number.isFinite(sidebar) ? sidebar : 0 };
}

/** The window's size and the shell's sidebar width, followed live. */
function useViewport(): Viewport {
  const [viewport, setViewport] = useState(readViewport);
  useEffect(() => {
    const update = () =>
      setViewport((old) => {
        const next = readViewport();
        return next.width === old.width && next.height === old.height && next.sidebar === old.sidebar ? old : next;
      });
    update();
    window.addEventListener("resize", update);
    const shell = document.querySelector(SHELL);
    const observer = shell && typeof MutationObserver !== "undefined" ? new MutationObserver(update) : null;
    if (shell) observer?.observe(shell, { attributes: true, attributeFilter: ["style"] });
    return () => {
      window.removeEventListener("resize", update);
      observer?.disconnect();
    };
  }, []);
  return viewport;
}

export function MiniPlayer() {
  const place = useOtherMediaPlace();
  const watching = roomStore((s) => s.watching);
  const focusedId = roomStore((s) => s.focusedId);
  if (!place || watching.length === 0) return null;
  const shown = watching.find((w) => w.id === focusedId) ?? watching[0];
  // A new shown video is a new player: its own element, attached afresh.
  return <Player key={shown.id} place={place} video={shown} others={watching.length - 1} />;
}

interface PlayerProps {
  place: MediaPlace;
  video: WatchedVideo;
  others: number;
}

interface Press {
  pointerId: number;
  x: number;
  y: number;
  moved: boolean;
}

function Player({ place, video, others }: PlayerProps) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const viewport = useViewport();
  const corner = knownCorner(uiStore((s) => s.miniPlayerCorner));
  const storedWidth = uiStore((s) => s.miniPlayerWidth);
  const [ownWidth, setOwnWidth] = useState(() => knownWidth(storedWidth));
  const [shift, setShift] = useState<{ x: number; y: number } | null>(null);
  const [taps, setTaps] = useState(0);
  const [glideFrom, setGlideFrom] = useState<DOMRect | null>(null);
  const frame = useRef<HTMLDivElement | null>(null);
  const videoRef = useRef<HTMLVideoElement | null>(null);
  const press = useRef<Press | null>(null);
  const touch = useMediaQuery(NO_HOVER);
  const id = video.id;

  // The element is handed to the watch, and only this element is taken back.
  useWatchVideo(id, videoRef);

  // A tap on a screen without hover shows the top bar for a while; a new tap restarts the time.
  useEffect(() => {
    if (taps === 0) return;
    const timer = setTimeout(() => setTaps(0), TAP_BAR_MS);
    return () => clearTimeout(timer);
  }, [taps]);

  // After a corner change the frame glides from where it was released to its new place.
  useLayoutEffect(() => {
    const element = frame.current;
    if (!glideFrom || !element) return;
    setGlideFrom(null);
    const to = element.getBoundingClientRect();
    const dx = glideFrom.left - to.left;
    const dy = glideFrom.top - to.top;
    if ((dx === 0 && dy === 0) || typeof element.animate !== "function" || window.matchMedia?.(REDUCED_MOTION).matches) return;
    element.animate([{ transform: `translate(${dx}px, ${dy}px)` }, { transform: "translate(0, 0)" }], {
      duration: GLIDE_MS,
      easing: GLIDE_EASING,
    });
  }, [glideFrom]);

  const width = shownWidth(ownWidth, viewport);
  const offsets = frameOffsets(corner, viewport.sidebar);
  const top = corner.startsWith("top");
  const back = t("dock.backTo", { room: place.roomName });
  const route = placeRoute(place);
  const loadingShown = video.loading !== null;
  const barShown = loadingShown || taps > 0;

  const flipMute = () => {
    const element = videoRef.current;
    if (element) element.muted = !element.muted;
  };
  const stopAll = () => stopAllWatching(STOPPED_IN_MINI_PLAYER);
  const goBack = () => {
    if (route) void navigate({ to: route.to, params: route.params });
  };

  const endPress = (e: PointerEvent<HTMLDivElement>) => {
    try {
      e.currentTarget.releasePointerCapture(e.pointerId);
    } catch {
      // not captured
    }
    press.current = null;
  };
  const onPointerDown = (e: PointerEvent<HTMLDivElement>) => {
    if (e.button !== 0 || press.current) return;
    const target = e.target instanceof Element ? e.target : null;
    // Presses in the context menu reach here through its portal; they are not on the player.
    if (!target || !e.currentTarget.contains(target)) return;
    if (target.closest('button, a, input, [data-slot="resize-handle"]')) return;
    press.current = { pointerId: e.pointerId, x: e.clientX, y: e.clientY, moved: false };
    e.currentTarget.setPointerCapture(e.pointerId);
  };
  const onPointerMove = (e: PointerEvent<HTMLDivElement>) => {
    const state = press.current;
    if (!state || state.pointerId !== e.pointerId) return;
    const dx = e.clientX - state.x;
    const dy = e.clientY - state.y;
    if (!state.moved && !isDragMove(dx, dy)) return;
    state.moved = true;
    setShift({ x: dx, y: dy });
  };
  const onPointerUp = (e: PointerEvent<HTMLDivElement>) => {
    const state = press.current;
    if (!state || state.pointerId !== e.pointerId) return;
    endPress(e);
    if (!state.moved) {
      if (touch) setTaps((n) => n + 1);
      return;
    }
    const released = frame.current?.getBoundingClientRect() ?? null;
    const next = pickCorner(e.clientX, e.clientY, readViewport());
    setShift(null);
    if (next !== corner) setUiValue("miniPlayerCorner", next);
    setGlideFrom(released);
  };
  const onPointerCancel = (e: PointerEvent<HTMLDivElement>) => {
    if (!press.current || press.current.pointerId !== e.pointerId) return;
    endPress(e);
    setShift(null);
  };

  const MuteIcon = video.muted ? VolumeXIcon : Volume2Icon;
  const muteLabel = t(video.muted ? "watch.unmute" : "watch.mute");
  const control = cn(
    "inline-flex size-7 shrink-0 items-center justify-center rounded-full bg-black/45 text-white transition-colors hover:bg-black/70 [&_svg]:size-4",
    focusRing,
  );
  const title = others > 0 ? `${video.name} +${others}` : video.name;

  return (
    <Hint label={t("dock.drag")} side={top ? "bottom" : "top"}>
      <div
        ref={frame}
        data-slot="mini-player"
        data-corner={corner}
        data-dragging={shift ? "" : undefined}
        className={cn(
          "group/mini fixed z-40 overflow-visible rounded-xl bg-black shadow-2xl ring-1 ring-white/10 select-none touch-none",
          "animate-in fade-in zoom-in-95 duration-200 motion-reduce:animate-none",
          shift ? "cursor-grabbing opacity-85" : "cursor-grab",
        )}
        style={{
          ...offsets,
          width,
          transform: shift ? `translate(${shift.x}px, ${shift.y}px)` : undefined,
        }}
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={onPointerUp}
        onPointerCancel={onPointerCancel}
      >
        <ContextMenu>
          <ContextMenuTrigger className="relative block overflow-hidden rounded-xl">
            <video
              ref={videoRef}
              data-slot="mini-player-video"
              autoPlay
              playsInline
              className="pointer-events-none block aspect-video w-full object-contain"
            />
            {loadingShown && (
              <div
                data-slot="mini-player-loading"
                className="absolute inset-0 flex flex-col items-center justify-center gap-2 bg-black/75 p-3 text-center"
              >
                <p className="max-w-xs text-caption text-white/90">{translateMessage(video.loading!)}</p>
                {video.lost && (
                  <Button size="xs" variant="secondary" onClick={() => retryWatch(id)}>
                    <RotateCwIcon />
                    {t("watch.retry")}
                  </Button>
                )}
              </div>
            )}
          </ContextMenuTrigger>
          <ContextMenuContent>
            <DropdownMenuItem onClick={flipMute} data-item="mute">
              <MuteIcon />
              {muteLabel}
            </DropdownMenuItem>
            <DropdownMenuItem onClick={goBack} disabled={!route} data-item="back">
              <CornerUpLeftIcon />
              {back}
            </DropdownMenuItem>
            <DropdownMenuSeparator />
            <DropdownMenuItem variant="destructive" onClick={stopAll} data-item="stop">
              <XIcon />
              {t("watch.stop")}
            </DropdownMenuItem>
          </ContextMenuContent>
        </ContextMenu>

        <div
          data-slot="mini-player-bar"
          data-shown={barShown ? "" : undefined}
          className={cn(
            "absolute inset-x-0 top-0 flex items-center gap-1 rounded-t-xl bg-gradient-to-b from-black/75 to-transparent p-1.5 pb-5",
            "transition-opacity duration-150 motion-reduce:transition-none",
            barShown
              ? "opacity-100"
              : "pointer-events-none opacity-0 group-focus-within/mini:pointer-events-auto group-focus-within/mini:opacity-100 group-hover/mini:pointer-events-auto group-hover/mini:opacity-100",
          )}
        >
          <span data-slot="mini-player-title" className="min-w-0 flex-1 truncate px-1 text-caption font-medium text-white">
            {title}
          </span>
          <Hint label={back} side={top ? "bottom" : "top"}>
            <PlaceLink place={place} className={control} title={route ? undefined : back} label={back}>
              <CornerUpLeftIcon aria-hidden="true" />
            </PlaceLink>
          </Hint>
          <Hint label={muteLabel} side={top ? "bottom" : "top"}>
            <button
              type="button"
              aria-label={muteLabel}
              aria-pressed={video.muted}
              data-control="mute"
              className={control}
              onClick={flipMute}
            >
              <MuteIcon />
            </button>
          </Hint>
          <Hint label={t("watch.stop")} side={top ? "bottom" : "top"}>
            <button type="button" aria-label={t("watch.stop")} data-control="stop" className={control} onClick={stopAll}>
              <XIcon />
            </button>
          </Hint>
        </div>

        <ResizeHandle
          edge={resizeEdge(corner)}
          label={t("dock.resize")}
          value={Math.round(width)}
          min={layoutBounds.miniPlayerWidth.min}
          max={layoutBounds.miniPlayerWidth.max}
          initial={layoutBounds.miniPlayerWidth.initial}
          onChange={setOwnWidth}
          onCommit={(value) => {
            const kept = resizedWidth(value, readViewport());
            setOwnWidth(kept);
            setUiValue("miniPlayerWidth", kept);
          }}
        />
      </div>
    </Hint>
  );
}
