// Addresses and keys of the outside services, per release channel. Build settings: each
// `VITE_TV_*` variable of the build (the host's CMake settings pass them) replaces its default.
import type { ReleaseChannel } from "./platform";
// Built-in values the host's build reads too (it admits reports only to the endpoint's origin).
import serviceDefaults from "./serviceDefaults.json";

/** A build setting, or the built-in value when the build leaves it unset or empty. */
const setting = (value: string | undefined, builtIn: string) => (value && value.trim() ? value.trim() : builtIn);
const env = import.meta.env;

export interface ChannelAddresses {
  apiBase: string;
  webBase: string;
}

const trimSlash = (url: string) => url.replace(/\/+$/, "");

export const channelAddresses: Record<ReleaseChannel, ChannelAddresses> = {
  stable: {
    apiBase: trimSlash(setting(env.VITE_TV_API_BASE_STABLE, "https://api.tellvane.app")),
    webBase: trimSlash(setting(env.VITE_TV_WEB_BASE_STABLE, "https://tellvane.app")),
  },
  beta: {
    apiBase: trimSlash(setting(env.VITE_TV_API_BASE_BETA, "https://api.staging.tellvane.app")),
    webBase: trimSlash(setting(env.VITE_TV_WEB_BASE_BETA, "https://staging.tellvane.app")),
  },
};

/** A public host reachable over IPv6 only, fetched once at start. */
export const IPV6_PROBE_URL = setting(env.VITE_TV_IPV6_PROBE_URL, "https://ipv6.tellvane.app/");

/** Download page linked from the update banner's failure notice. */
export const DOWNLOAD_PAGE_URL = "https://tellvane.app/download";

/** The problem report service (its path is /report). */
export const REPORT_ENDPOINT = setting(env.VITE_TV_REPORT_ENDPOINT, serviceDefaults.reportEndpoint);

/** Error report sources agreed with the backend. */
export const ERROR_SOURCE_PAGE = "desktop-page";
export const ERROR_SOURCE_HOST = "desktop-host";

/** Human-check service: explicit-render script and the public site key of each use. */
export const TURNSTILE_SCRIPT_URL = setting(
  env.VITE_TV_TURNSTILE_SCRIPT_URL,
  "https://challenges.cloudflare.com/turnstile/v0/api.js?render=explicit",
);
export const TURNSTILE_SITE_KEYS = {
  report: setting(env.VITE_TV_TURNSTILE_KEY_REPORT, "0x4AAAAAAAtellvaneReport"),
  guest: setting(env.VITE_TV_TURNSTILE_KEY_GUEST, "0x4AAAAAAAtellvaneGuests"),
} as const;
