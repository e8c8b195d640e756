/// <reference types="vite/client" />

declare module "virtual:sound-cues" {
  const urls: Record<"viewer-joined" | "viewer-left" | "stream-started" | "stream-ended", string>;
  export default urls;
}

/** Service addresses and keys set by the build (empty or unset: the built-in value). */
interface ImportMetaEnv {
  readonly VITE_TV_API_BASE_STABLE?: string;
  readonly VITE_TV_WEB_BASE_STABLE?: string;
  readonly VITE_TV_API_BASE_BETA?: string;
  readonly VITE_TV_WEB_BASE_BETA?: string;
  readonly VITE_TV_IPV6_PROBE_URL?: string;
  readonly VITE_TV_REPORT_ENDPOINT?: string;
  readonly VITE_TV_TURNSTILE_SCRIPT_URL?: string;
  readonly VITE_TV_TURNSTILE_KEY_REPORT?: string;
  readonly VITE_TV_TURNSTILE_KEY_GUEST?: string;
}
