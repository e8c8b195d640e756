// A watch's video element: handed to the watch on mount, its volume changes reported, and handed
// back by name on unmount (so an element another view attached since stays).
import { useEffect, type RefObject } from "react";
import { attachVideoElement, detachVideoElement, setWatchAudio } from "../watch/watch";

export function useWatchVideo(id: string, videoRef: RefObject<HTMLVideoElement | null>): void {
  useEffect(() => {
    const video = videoRef.current;
    if (!video) return;
    attachVideoElement(id, video);
    const onVolume = () => setWatchAudio(id, video.muted, video.volume);
    video.addEventListener("volumechange", onVolume);
    return () => {
      video.removeEventListener("volumechange", onVolume);
      detachVideoElement(id, video);
    };
  }, [id, videoRef]);
}
