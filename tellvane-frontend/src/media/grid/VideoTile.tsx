// One watched broadcast: the video with its controls, status layer, labels, context menu and,
// on the main tile, the F and M keys.
import {
  EyeIcon,
  LayoutPanelTopIcon,
  MaximizeIcon,
  MinimizeIcon,
  PictureInPicture2Icon,
  RotateCwIcon,
  TriangleAlertIcon,
  Volume2Icon,
  VolumeXIcon,
  XIcon,
} from "lucide-react";
import { useEffect, useRef, useState, type CSSProperties, type KeyboardEvent, type MouseEvent } from "react";
import { useTranslation } from "react-i18next";
import { translateMessage } from "@/i18n";
import { setUiValue } from "@/lib/settings";
import {
  Button,
  cn,
  ContextMenu,
  ContextMenuContent,
  ContextMenuTrigger,
  DropdownMenuItem,
  DropdownMenuSeparator,
  DropdownMenuShortcut,
  focusRing,
  Hint,
  isEditableTarget,
  Slider,
} from "@/ui";
import type { WatchedVideo } from "../roomMedia/store";
import { retryWatch, stopWatching } from "../watch/watch";
import { viewTransitionName, type TileRole } from "./layout";
import { RotateHint } from "./RotateHint";
import { useMediaQuery } from "./useMediaQuery";
import { useWatchVideo } from "./useWatchVideo";
import { canFullscreen, countsMuted, focusTile, toggleFullscreen, toggleMute, togglePictureInPicture } from "./tileActions";
import { ViewerAvatars } from "./ViewerAvatars";
import { ViewerEventsOverlay } from "./ViewerEventsOverlay";

export const CONTROLS_HIDE_DELAY_MS = 3000;
export const VOLUME_STEP = 0.05;
const TOUCH_QUERY = "(hover: none)";
export const STOPPED_BY_USER = "fechado pelo usuário";

export interface VideoTileProps {
  tile: WatchedVideo;
  role: TileRole;
  style?: CSSProperties;
}

const controlClass = cn(
  "inline-flex size-8 shrink-0 items-center justify-center rounded-full bg-black/45 text-white transition-colors",
  "hover:bg-black/70 disabled:pointer-events-none disabled:opacity-40 [&_svg]:size-4",
  focusRing,
);

/** Whether a click landed on one of the tile's own controls. */
const onControl = (target: EventTarget | null, tile: HTMLElement) => {
  const hit = target instanceof Element ? target.closest("button, input") : null;
  return !!hit && hit !== tile && tile.contains(hit);
};

function VolumeSlider({ value, onChange, className }: { value: number; onChange: (v: number) => void; className?: string }) {
  const { t } = useTranslation();
  return (
    <Slider
      value={[value]}
      min={0}
      max={1}
      step={VOLUME_STEP}
      getAriaLabel={() => t("watch.volume")}
      onValueChange={(v) => onChange(Array.isArray(v) ? v[0] : v)}
      className={cn("w-24 [&_[data-slot=slider-track]]:bg-white/30", className)}
    />
  );
}

export function VideoTile({ tile, role, style }: VideoTileProps) {
  const { t } = useTranslation();
  const [container, setContainer] = useState<HTMLDivElement | null>(null);
  const videoRef = useRef<HTMLVideoElement | null>(null);
  const [isFullscreen, setIsFullscreen] = useState(false);
  const [canFs, setCanFs] = useState(true);
  const [taps, setTaps] = useState({ shown: false, serial: 0 });
  const touch = useMediaQuery(TOUCH_QUERY);
  const main = role === "main";
  const muted = countsMuted(tile);
  const id = tile.id;

  useWatchVideo(id, videoRef);

  useEffect(() => {
    const video = videoRef.current;
    if (!video || !container) return;
    const check = () => setCanFs(canFullscreen(container, video));
    check();
    video.addEventListener("loadedmetadata", check);
    video.addEventListener("emptied", check);
    const onFullscreen = () => setIsFullscreen(document.fullscreenElement === container);
    document.addEventListener("fullscreenchange", onFullscreen);
    return () => {
      video.removeEventListener("loadedmetadata", check);
      video.removeEventListener("emptied", check);
      document.removeEventListener("fullscreenchange", onFullscreen);
    };
  }, [container]);

  // F and M belong to the main tile alone.
  useEffect(() => {
    if (!main || !container) return;
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.ctrlKey || e.metaKey || e.altKey || !e.key || isEditableTarget(e.target)) return;
      const video = videoRef.current;
      if (!video) return;
      const key = e.key.toLowerCase();
      if (key === "f") {
        e.preventDefault();
        if (canFullscreen(container, video)) toggleFullscreen(container, video);
      } else if (key === "m") {
        e.preventDefault();
        toggleMute(video);
      }
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [main, container]);

  // Controls shown by a tap hide again after 3 s; each tap starts the wait again.
  useEffect(() => {
    if (!taps.shown) return;
    const timer = setTimeout(() => setTaps((s) => ({ ...s, shown: false })), CONTROLS_HIDE_DELAY_MS);
    return () => clearTimeout(timer);
  }, [taps]);

  const video = () => videoRef.current;
  const mute = () => {
    const v = video();
    if (v) toggleMute(v);
  };
  const setVolume = (value: number) => {
    const v = video();
    if (!v) return;
    v.volume = value;
    v.muted = false;
  };
  const fullscreen = () => {
    const v = video();
    if (v && container) toggleFullscreen(container, v);
  };
  const pip = () => {
    const v = video();
    if (v) togglePictureInPicture(v);
  };
  const stop = () => stopWatching(id, STOPPED_BY_USER);
  const spotlight = () => (role === "cell" ? focusTile(id, () => setUiValue("videoLayout", "spotlight")) : focusTile(id));

  const onClick = (e: MouseEvent<HTMLDivElement>) => {
    const control = onControl(e.target, e.currentTarget);
    if (touch) setTaps((s) => ({ shown: control ? true : !s.shown, serial: s.serial + 1 }));
    if (!main && !control) spotlight();
  };
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (main || e.target !== e.currentTarget || (e.key !== "Enter" && e.key !== " ")) return;
    e.preventDefault();
    spotlight();
  };

  const forced = tile.loading !== null || taps.shown;
  const muteLabel = t("watch.mute");
  const fsLabel = t("watch.fullscreen");
  const MuteIcon = muted ? VolumeXIcon : Volume2Icon;

  return (
    <ContextMenu>
      <ContextMenuTrigger
        ref={setContainer}
        data-slot="video-tile"
        data-role={role}
        data-watch={id}
        role={main ? undefined : "button"}
        tabIndex={main ? undefined : 0}
        aria-label={main ? undefined : `${t("watch.spotlightOn")}: ${tile.name}`}
        onClick={onClick}
        onKeyDown={onKeyDown}
        className={cn(
          "group/tile relative isolate shrink-0 overflow-hidden rounded-xl bg-black select-none",
          !main && "cursor-pointer",
          focusRing,
          main &&
            "phone-landscape:fixed phone-landscape:inset-0 phone-landscape:z-40 phone-landscape:size-full! phone-landscape:rounded-none",
          isFullscreen && "rounded-none",
        )}
        style={{ ...style, viewTransitionName: viewTransitionName(id) }}
      >
        <video
          ref={videoRef}
          data-slot="tile-video"
          autoPlay
          playsInline
          className="size-full object-contain"
          onDoubleClick={(e) => {
            e.preventDefault();
            if (canFs) fullscreen();
          }}
        />

        {tile.loading !== null && (
          <div
            data-slot="tile-loading"
            className="absolute inset-0 z-10 flex flex-col items-center justify-center gap-2.5 bg-black/75 p-3 text-center"
          >
            {!tile.lost && (
              <span
                aria-hidden="true"
                className={cn(
                  "animate-spin rounded-full border-2 border-white/25 border-t-white motion-reduce:animate-none",
                  role === "thumb" ? "size-5" : "size-8",
                )}
              />
            )}
            <p className={cn("max-w-xs text-white/90", role === "thumb" ? "line-clamp-2 text-micro" : "text-meta")}>
              {translateMessage(tile.loading)}
            </p>
            {tile.lost && (
              <Button size={role === "thumb" ? "xs" : "sm"} variant="secondary" onClick={() => retryWatch(id)}>
                <RotateCwIcon />
                {t("watch.retry")}
              </Button>
            )}
          </div>
        )}

        {main && tile.loading === null && <RotateHint />}

        <div
          data-slot="tile-controls"
          data-shown={forced ? "" : undefined}
          className={cn(
            "absolute inset-x-0 top-0 z-20 flex items-center gap-1.5 bg-gradient-to-b from-black/70 to-transparent p-2 pb-6",
            "transition-opacity duration-150 motion-reduce:transition-none",
            forced
              ? "opacity-100"
              : "pointer-events-none opacity-0 group-focus-within/tile:pointer-events-auto group-focus-within/tile:opacity-100 group-hover/tile:pointer-events-auto group-hover/tile:opacity-100",
          )}
        >
          <Hint side="bottom" label={main ? `${muteLabel} (M)` : muteLabel}>
            <button type="button" aria-label={muteLabel} aria-pressed={muted} data-control="mute" className={controlClass} onClick={mute}>
              <MuteIcon />
            </button>
          </Hint>
          {main && (
            <>
              <VolumeSlider value={muted ? 0 : tile.volume} onChange={setVolume} className="mx-1" />
              <Hint side="bottom" label={t("watch.pip")}>
                <button type="button" aria-label={t("watch.pip")} data-control="pip" className={controlClass} onClick={pip}>
                  <PictureInPicture2Icon />
                </button>
              </Hint>
              <Hint side="bottom" label={`${fsLabel} (F)`}>
                <button
                  type="button"
                  aria-label={fsLabel}
                  aria-pressed={isFullscreen}
                  disabled={!canFs}
                  data-control="fullscreen"
                  className={controlClass}
                  onClick={fullscreen}
                >
                  {isFullscreen ? <MinimizeIcon /> : <MaximizeIcon />}
                </button>
              </Hint>
            </>
          )}
          <Hint side="bottom" label={t("watch.stop")}>
            <button type="button" aria-label={t("watch.stop")} data-control="stop" className={cn(controlClass, "ml-auto")} onClick={stop}>
              <XIcon />
            </button>
          </Hint>
        </div>

        {tile.echo && role !== "thumb" && (
          <div
            data-slot="tile-echo"
            data-echo={tile.echo}
            className="absolute top-12 right-2 left-2 z-20 flex justify-center pointer-events-none"
          >
            <span className="flex max-w-full items-center gap-1.5 rounded-full bg-black/75 px-2.5 py-1 text-caption text-white [&_svg]:size-3.5 [&_svg]:shrink-0">
              {tile.echo === "muted" ? <VolumeXIcon /> : <TriangleAlertIcon className="text-warning" />}
              <span className="truncate">{t(tile.echo === "muted" ? "watch.echoMuted" : "watch.echoUnmuted", { name: tile.name })}</span>
            </span>
          </div>
        )}

        <div
          data-slot="tile-label"
          className={cn(
            "pointer-events-none absolute bottom-2 left-2 z-20 flex max-w-[calc(100%-1rem)] items-center gap-1.5 rounded-md bg-black/65 font-medium text-white",
            role === "thumb" ? "px-1.5 py-0.5 text-micro" : "px-2 py-1 text-caption",
          )}
        >
          <span className="truncate">{tile.name}</span>
          {main && tile.viewers && tile.viewers.length > 0 && (
            <span className="pointer-events-auto flex shrink-0 items-center gap-1 text-white/80">
              <EyeIcon className="size-3.5" aria-hidden="true" />
              <ViewerAvatars viewers={tile.viewers} size={18} max={3} ring="ring-black" />
            </span>
          )}
        </div>

        {role !== "thumb" && <ViewerEventsOverlay scope={id} compact={role === "cell"} />}
      </ContextMenuTrigger>

      <ContextMenuContent container={isFullscreen ? container : undefined}>
        <DropdownMenuItem onClick={mute} data-item="mute">
          <MuteIcon />
          {muted ? t("watch.unmute") : muteLabel}
          {main && <DropdownMenuShortcut>M</DropdownMenuShortcut>}
        </DropdownMenuItem>
        <div data-slot="tile-menu-volume" className="flex items-center gap-2 px-2 py-1.5" onKeyDown={(e) => e.stopPropagation()}>
          <Volume2Icon className="size-4 shrink-0 text-muted-foreground" />
          <VolumeSlider value={muted ? 0 : tile.volume} onChange={setVolume} className="flex-1 [&_[data-slot=slider-track]]:bg-muted" />
        </div>
        <DropdownMenuSeparator />
        {!main && (
          <DropdownMenuItem onClick={spotlight} data-item="spotlight">
            <LayoutPanelTopIcon />
            {t("watch.spotlightOn")}
          </DropdownMenuItem>
        )}
        <DropdownMenuItem onClick={pip} data-item="pip">
          <PictureInPicture2Icon />
          {t("watch.pip")}
        </DropdownMenuItem>
        <DropdownMenuItem onClick={fullscreen} disabled={!canFs} data-item="fullscreen">
          {isFullscreen ? <MinimizeIcon /> : <MaximizeIcon />}
          {isFullscreen ? t("watch.exitFullscreen") : fsLabel}
          {main && <DropdownMenuShortcut>F</DropdownMenuShortcut>}
        </DropdownMenuItem>
        <DropdownMenuSeparator />
        <DropdownMenuItem variant="destructive" onClick={stop} data-item="stop">
          <XIcon />
          {t("watch.stop")}
        </DropdownMenuItem>
      </ContextMenuContent>
    </ContextMenu>
  );
}
