import { afterEach, describe, expect, it, vi } from "vitest";

// The service addresses are build settings: each VITE_TV_* variable replaces its built-in value.
const load = async (settings: Record<string, string>) => {
  vi.resetModules();
  for (const [name, value] of Object.entries(settings)) vi.stubEnv(name, value);
  return import("../src/lib/config");
};

afterEach(() => {
  vi.unstubAllEnvs();
  vi.resetModules();
});

describe("service settings", () => {
  it("keeps today's addresses and keys when the build sets nothing (or only blanks)", async () => {
    for (const settings of [{}, { VITE_TV_API_BASE_STABLE: "", VITE_TV_REPORT_ENDPOINT: "  " }]) {
      const c = await load(settings);
      expect(c.channelAddresses).toEqual({
        stable: { apiBase: "https://api.tellvane.app", webBase: "https://tellvane.app" },
        beta: { apiBase: "https://api.staging.tellvane.app", webBase: "https://staging.tellvane.app" },
      });
      expect(c.IPV6_PROBE_URL).toBe("https://ipv6.tellvane.app/");
      expect(c.REPORT_ENDPOINT).toBe("https://reports.tellvane.app/report");
      expect(c.TURNSTILE_SCRIPT_URL).toBe("https://challenges.cloudflare.com/turnstile/v0/api.js?render=explicit");
      expect(c.TURNSTILE_SITE_KEYS).toEqual({ report: "0x4AAAAAAAtellvaneReport", guest: "0x4AAAAAAAtellvaneGuests" });
    }
  });

  it("points every address and key where the build says, without a trailing slash on the bases", async () => {
    const c = await load({
      VITE_TV_API_BASE_STABLE: "http://127.0.0.1:4100/",
      VITE_TV_WEB_BASE_STABLE: "http://127.0.0.1:4100",
      VITE_TV_API_BASE_BETA: "http://127.0.0.1:4200//",
      VITE_TV_WEB_BASE_BETA: " http://127.0.0.1:4200 ",
      VITE_TV_IPV6_PROBE_URL: "http://[::1]:4100/",
      VITE_TV_REPORT_ENDPOINT: "http://127.0.0.1:4100/report",
      VITE_TV_TURNSTILE_SCRIPT_URL: "http://127.0.0.1:4100/turnstile.js",
      VITE_TV_TURNSTILE_KEY_REPORT: "local-report",
      VITE_TV_TURNSTILE_KEY_GUEST: "local-guest",
    });
    expect(c.channelAddresses).toEqual({
      stable: { apiBase: "http://127.0.0.1:4100", webBase: "http://127.0.0.1:4100" },
      beta: { apiBase: "http://127.0.0.1:4200", webBase: "http://127.0.0.1:4200" },
    });
    expect(c.IPV6_PROBE_URL).toBe("http://[::1]:4100/");
    expect(c.REPORT_ENDPOINT).toBe("http://127.0.0.1:4100/report");
    expect(c.TURNSTILE_SCRIPT_URL).toBe("http://127.0.0.1:4100/turnstile.js");
    expect(c.TURNSTILE_SITE_KEYS).toEqual({ report: "local-report", guest: "local-guest" });
  });
});
