// Builds the app with its backend address pointing at the realtime stand-in backend, and
// opens signed-in pages of it with the host transport's stand-in.
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { build } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { soundCues } from "../../tools/vite-sound-cues.mjs";
import { startRealtimeBackend } from "../../../e2e/backend/realtime.mjs";
import { FRONTEND, hostPage, launch, serve } from "./support.mjs";

const CONFIG = join(FRONTEND, "src", "lib", "config.ts");

export async function startRealtimeEnv() {
  const backend = await startRealtimeBackend();
  const outDir = mkdtempSync(join(tmpdir(), "tv-rt-"));
  const swapConfig = {
    name: "tv-test-addresses",
    enforce: "pre",
    load(id) {
      if (id !== CONFIG) return null;
      return readFileSync(CONFIG, "utf8")
        .replaceAll("https://api.tellvane.app", backend.url)
        .replaceAll("https://api.staging.tellvane.app", backend.url)
        .replace("https://ipv6.tellvane.app/", `${backend.url}/ipv6-probe`);
    },
  };
  await build({
    root: join(FRONTEND, "tests", "pages", "realtime-harness"),
    configFile: false,
    logLevel: "error",
    plugins: [swapConfig, react(), tailwindcss(), soundCues()],
    resolve: { alias: { "@": join(FRONTEND, "src") } },
    build: { outDir, emptyOutDir: true, target: "es2022", assetsInlineLimit: 0 },
  });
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

/** A page of the app signed in with the session token. */
export async function openSignedIn(env, token, path = "/") {
  const handle = await hostPage(env.browser, {}, { responses: { session_get: token } });
  await handle.page.goto(`${env.server.url}${path}`);
  await handle.page.waitForFunction(() => !!window.__rt && document.querySelector("#root")?.childElementCount > 0);
  return handle;
}

export const hostCalls = (page, cmd) => page.evaluate((c) => window.__tvCalls.filter((x) => x.cmd === c).map((x) => x.args), cmd);

export const roomState = (page) => page.evaluate(() => {
  const s = window.__rt.room.useRoomConnection.getState();
  return { status: s.status, connectionId: s.connectionId, messages: s.messages, pending: s.pending, users: s.users };
});

export async function waitUntil(check, ms = 8000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error("condition not met in time");
    await new Promise((r) => setTimeout(r, 25));
  }
}
