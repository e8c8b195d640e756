// URLs of the four sound cues, generated at build time under /assets/.
import urls from "virtual:sound-cues";

export type CueName = "viewer-joined" | "viewer-left" | "stream-started" | "stream-ended";

export const cueUrls: Record<CueName, string> = urls;
