// Addresses and keys of the outside services, per release channel. Build settings.
import type { ReleaseChannel } from "./platform";

export interface ChannelAddresses {
  apiBase: string;
  webBase: string;
}

const trimSlash = (url: string) => url.replace(/\/+$/, "");

export const channelAddresses: Record<ReleaseChannel, ChannelAddresses> = {
  stable: { apiBase: trimSlash("https://api.tellvane.app"), webBase: trimSlash("https://tellvane.app") },
  beta: { apiBase: trimSlash("https://api.staging.tellvane.app"), webBase: trimSlash("https://staging.tellvane.app") },
};

/** A public host reachable over IPv6 only, fetched once at start. */
export const IPV6_PROBE_URL = "https://ipv6.tellvane.app/";

/** Download page linked from the update banner's failure notice. */
export const DOWNLOAD_PAGE_URL = "https://tellvane.app/download";

/** The problem report service (its path is /report). */
export const REPORT_ENDPOINT = "https://reports.tellvane.app/report";

/** Error report sources agreed with the backend. */
export const ERROR_SOURCE_PAGE = "desktop-page";
export const ERROR_SOURCE_HOST = "desktop-host";

/** Human-check service: explicit-render script and the public site key of each use. */
export const TURNSTILE_SCRIPT_URL = "https://challenges.cloudflare.com/turnstile/v0/api.js?render=explicit";
export const TURNSTILE_SITE_KEYS = {
  report: "0x4AAAAAAAtellvaneReport",
  guest: "0x4AAAAAAAtellvaneGuests",
} as const;
