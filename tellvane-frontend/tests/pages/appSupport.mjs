// Builds the app harness with the backend addresses pointing at the stand-in backend, and
// opens pages of it with the host transport's stand-in.
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { build } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { soundCues } from "../../tools/vite-sound-cues.mjs";
import { startBackend } from "../../../e2e/backend/server.mjs";
import { FRONTEND, harnessPage, hostPage, launch, pollUntil, serve } from "./support.mjs";

const CONFIG = join(FRONTEND, "src", "lib", "config.ts");

export const FAKE_TURNSTILE = `
window.__turnstileRenders = 0;
window.turnstile = {
  render(element, options) {
    const id = "w" + (++window.__turnstileRenders);
    let n = 0;
    const issue = () => setTimeout(() => options.callback("ts-" + id + "-" + (++n)), 20);
    window.__turnstileWidgets = window.__turnstileWidgets || {};
    window.__turnstileWidgets[id] = { options, issue, removed: false };
    issue();
    return id;
  },
  reset(id) { window.__turnstileWidgets[id].issue(); },
  remove(id) { window.__turnstileWidgets[id].removed = true; },
};`;

export const startAppEnv = () => startHarnessEnv({ harness: "appharness", backend: startBackend, prefix: "tv-app-" });

/**
 * Builds the real app from the harness folder `harness` (here) into a fresh temporary folder,
 * with the backend addresses pointing at `backendUrl`; returns that folder.
 */
export async function buildHarness({ harness, backendUrl, prefix }) {
  const outDir = mkdtempSync(join(tmpdir(), prefix));
  const swapConfig = {
    name: "tv-test-addresses",
    enforce: "pre",
    load(id) {
      if (id !== CONFIG) return null;
      return readFileSync(CONFIG, "utf8")
        .replaceAll("https://api.tellvane.app", backendUrl)
        .replaceAll("https://api.staging.tellvane.app", backendUrl)
        .replace("https://ipv6.tellvane.app/", `${backendUrl}/ipv6-probe`);
    },
  };
  const root = join(FRONTEND, "tests", "pages", harness);
  await build({
    root,
    configFile: false,
    logLevel: "error",
    plugins: [harnessPage(root), swapConfig, react(), tailwindcss(), soundCues()],
    resolve: { alias: { "@": join(FRONTEND, "src") } },
    build: { outDir, emptyOutDir: true, target: "es2022", assetsInlineLimit: 0 },
  });
  return outDir;
}

/**
 * Starts a backend, builds the real app from the harness folder `harness` (here) with the
 * backend addresses pointing at it, and serves the build to a Chromium; close() ends all three.
 */
export async function startHarnessEnv({ harness, backend: startBackendOf, prefix }) {
  const backend = await startBackendOf();
  const outDir = await buildHarness({ harness, backendUrl: backend.url, prefix });
  const server = await serve(outDir);
  const browser = await launch();
  return {
    backend,
    server,
    browser,
    async close() {
      await browser.close();
      await server.close();
      await backend.close();
      rmSync(outDir, { recursive: true, force: true });
    },
  };
}

/**
 * Opens the app at path. stub: options of the host stand-in; turnstile: "ok" (fake widget),
 * "empty" (a script without the widget) or "down" (unreachable).
 */
export async function openApp(env, { path = "/", stub = {}, turnstile = "ok", init } = {}) {
  const handle = await hostPage(env.browser, {}, stub);
  const { context, page } = handle;
  await context.route(/^https:\/\/challenges\.cloudflare\.com\//, (route) => {
    if (turnstile === "down") return route.abort();
    return route.fulfill({ contentType: "text/javascript", body: turnstile === "ok" ? FAKE_TURNSTILE : "/* nothing */" });
  });
  if (init) await context.addInitScript(init);
  await page.goto(`${env.server.url}${path}`);
  await page.waitForFunction(() => !!window.__tvTest && document.querySelector("#root")?.childElementCount > 0);
  return handle;
}

/** Runs body with a page opened by openApp; the page must raise no error. The page is closed after. */
export async function withAppPage(env, options, body) {
  const handle = await openApp(env, options);
  try {
    await body(handle);
    assert.deepEqual(handle.errors.map(String), []);
  } finally {
    await handle.context.close();
  }
}

export const hostCalls = (page, cmd) =>
  page.evaluate((c) => window.__tvCalls.filter((x) => !c || x.cmd === c).map((x) => ({ cmd: x.cmd, args: x.args, at: x.at })), cmd);

export const pageLogs = (page) => page.evaluate(() => window.__tvCalls.filter((c) => c.cmd === "frontend_log").map((c) => c.args.message));

export const waitUntil = (check, ms = 5000) => pollUntil(check, ms);
