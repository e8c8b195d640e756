// The host's CMake service settings reach the bundle it embeds: the build step that CMake runs
// (tellvane-windows/cmake/frontend/build.cmake) against the default bundle of scripts/build.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, describe, it } from "node:test";
import { fileURLToPath } from "node:url";

const frontend = fileURLToPath(new URL("../..", import.meta.url));
const script = fileURLToPath(new URL("../../../tellvane-windows/cmake/frontend/build.cmake", import.meta.url));
const bundleText = (dir) =>
  readdirSync(join(dir, "assets"))
    .filter((f) => f.endsWith(".js"))
    .map((f) => readFileSync(join(dir, "assets", f), "utf8"))
    .join("\n");

const settings = {
  API_BASE_STABLE: "http://127.0.0.1:47901",
  WEB_BASE_STABLE: "http://127.0.0.1:47902",
  API_BASE_BETA: "http://127.0.0.1:47903",
  WEB_BASE_BETA: "http://127.0.0.1:47904",
  IPV6_PROBE_URL: "http://[::1]:47905/",
  REPORT_ENDPOINT: "http://127.0.0.1:47906/report",
  TURNSTILE_SCRIPT_URL: "http://127.0.0.1:47907/turnstile.js",
  TURNSTILE_KEY_REPORT: "local-report-key",
  TURNSTILE_KEY_GUEST: "local-guest-key",
};

describe("service settings of the host's build", () => {
  const out = mkdtempSync(join(tmpdir(), "tv-settings-"));
  after(() => rmSync(out, { recursive: true, force: true }));

  it("builds the bundle with every setting given", () => {
    const args = Object.entries(settings).map(([k, v]) => `-D${k}=${v}`);
    execFileSync("cmake", [`-DOUT_DIR=${out}`, `-DFRONTEND_DIR=${frontend}`, ...args, "-P", script], { stdio: "pipe" });
    const text = bundleText(out);
    for (const [name, value] of Object.entries(settings)) assert.ok(quoted(text, value), `${name} = ${value} in the bundle`);
  });

  it(
    "leaves today's addresses in the default bundle",
    { skip: !readdirSafe(join(frontend, "dist/windows")) && "no default bundle" },
    () => {
      const text = bundleText(join(frontend, "dist/windows"));
      for (const value of ["https://api.tellvane.app", "https://reports.tellvane.app/report", "https://ipv6.tellvane.app/"])
        assert.ok(text.includes(value), value);
      for (const value of Object.values(settings)) assert.ok(!text.includes(value), `${value} not in the default bundle`);
    },
  );
});

/** True when `value` stands in `text` as a whole string literal (any of the three quotes). */
function quoted(text, value) {
  return ['"', "'", "`"].some((q) => text.includes(`${q}${value}${q}`));
}

function readdirSafe(dir) {
  try {
    return readdirSync(dir).length > 0;
  } catch {
    return false;
  }
}
