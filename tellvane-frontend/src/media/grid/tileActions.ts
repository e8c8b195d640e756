// What the tile's controls do to its video element and the focus: fullscreen, picture-in-picture,
// muting, and focusing a watch inside a view transition.
import { flushSync } from "react-dom";
import { writeLog } from "@/lib/log";
import { setFocusedVideo } from "../watch/watch";

type VideoWithFallback = HTMLVideoElement & { webkitEnterFullscreen?: () => void };

const REDUCED_MOTION = "(prefers-reduced-motion: reduce)";

interface ViewTransitionLike {
  ready: Promise<void>;
  finished: Promise<void>;
  updateCallbackDone: Promise<void>;
}

/** Runs `change` inside a view transition where the page has them and motion is allowed. */
export function inTileTransition(change: () => void): void {
  const doc = document as Document & { startViewTransition?: (cb: () => void) => ViewTransitionLike };
  const reduced = typeof window.matchMedia === "function" && window.matchMedia(REDUCED_MOTION).matches;
  if (typeof doc.startViewTransition !== "function" || reduced) {
    change();
    return;
  }
  // The state change lands synchronously inside the callback, so the new places are what the
  // transition captures. A transition the browser gives up on (a busy page) still ends with the
  // change made, and its refusal is no page error.
  let done = false;
  const apply = () => {
    if (done) return;
    done = true;
    flushSync(change);
  };
  const transition = doc.startViewTransition(apply);
  transition.ready.catch(() => {});
  transition.updateCallbackDone.catch(() => {});
  transition.finished.then(apply, apply);
}

/** Makes the watch the focused one; `before` (a layout switch) runs first in the same transition. */
export function focusTile(id: string, before?: () => void): void {
  inTileTransition(() => {
    before?.();
    setFocusedVideo(id);
  });
}

export function canFullscreen(container: HTMLElement, video: HTMLVideoElement): boolean {
  if (typeof container.requestFullscreen === "function") return true;
  if (typeof (video as VideoWithFallback).webkitEnterFullscreen !== "function") return true;
  return video.readyState >= 1; // HAVE_METADATA
}

export function enterVideoFullscreen(video: HTMLVideoElement): void {
  try {
    (video as VideoWithFallback).webkitEnterFullscreen?.();
  } catch (error) {
    writeLog("warn", "Tela cheia recusada pelo navegador:", error instanceof Error ? error.message : String(error));
  }
}

export function toggleFullscreen(container: HTMLElement, video: HTMLVideoElement): void {
  if (document.fullscreenElement) {
    document.exitFullscreen().catch(() => {});
    return;
  }
  if (typeof container.requestFullscreen === "function") {
    container.requestFullscreen().catch(() => {});
    return;
  }
  enterVideoFullscreen(video);
}

export function togglePictureInPicture(video: HTMLVideoElement): void {
  if (document.pictureInPictureElement === video) {
    document.exitPictureInPicture().catch(() => {});
    return;
  }
  if (!video.srcObject) return;
  video.requestPictureInPicture().catch(() => {});
}

/** A tile counts as muted when its element is muted or at volume 0. */
export const countsMuted = (audio: { muted: boolean; volume: number }) => audio.muted || audio.volume === 0;

/**
 * The mute toggle's next state: a tile that counts as muted is unmuted, and at volume 0 its
 * volume goes back to 1 (flipping only the flag would leave it silent); otherwise it is muted.
 */
export function nextMuteState(audio: { muted: boolean; volume: number }): { muted: boolean; volume: number } {
  if (countsMuted(audio)) return { muted: false, volume: audio.volume === 0 ? 1 : audio.volume };
  return { muted: true, volume: audio.volume };
}

export function toggleMute(video: HTMLVideoElement): void {
  const next = nextMuteState(video);
  if (video.volume !== next.volume) video.volume = next.volume;
  video.muted = next.muted;
}
