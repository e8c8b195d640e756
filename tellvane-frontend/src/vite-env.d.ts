/// <reference types="vite/client" />

declare module "virtual:sound-cues" {
  const urls: Record<"viewer-joined" | "viewer-left" | "stream-started" | "stream-ended", string>;
  export default urls;
}
