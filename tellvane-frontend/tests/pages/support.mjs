// Helpers for page tests in real Chromium: a static server on 127.0.0.1 and the browser.
import { createServer } from "node:http";
import { existsSync, mkdirSync, readFileSync, statSync } from "node:fs";
import { extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, beforeEach } from "node:test";
import { chromium } from "playwright-core";
import { installHostStub } from "../stub/hostStub.mjs";

export const FRONTEND = resolve(fileURLToPath(new URL("../..", import.meta.url)));
export const DIST = join(FRONTEND, "dist", "windows");

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json",
  ".png": "image/png",
  ".txt": "text/plain; charset=utf-8",
  ".wav": "audio/wav",
  ".woff2": "font/woff2",
  ".wasm": "application/wasm",
};

/** Serves a folder; paths without a file fall back to /index.html, as the host does. */
export async function serve(root) {
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, "http://x").pathname);
    let file = normalize(join(root, path));
    if (!file.startsWith(root)) {
      res.writeHead(403).end();
      return;
    }
    if (!existsSync(file) || statSync(file).isDirectory()) {
      if (extname(path)) {
        res.writeHead(404).end();
        return;
      }
      file = join(root, "index.html");
    }
    res.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(r)) };
}

/**
 * A Vite plugin that gives the harness folder `root` its page: every harness is the same page but
 * for its title and its script (main.tsx, or main.ts). A harness with an index.html of its own keeps it.
 */
export function harnessPage(root, title = "Tellvane") {
  const page = join(root, "index.html");
  if (existsSync(page)) return { name: "tv-harness-page" };
  const script = existsSync(join(root, "main.tsx")) ? "./main.tsx" : "./main.ts";
  const html = `<!doctype html>
<html lang="pt-br">
  <head>
    <meta charset="UTF-8" />
    <title>${title}</title>
  </head>
  <body>
    <div id="root"></div>
    <script type="module" src="${script}"></script>
  </body>
</html>
`;
  return {
    name: "tv-harness-page",
    enforce: "pre",
    resolveId: (id) => (id === page ? page : null),
    load: (id) => (id === page ? html : null),
  };
}

export async function launch(extraArgs = []) {
  const env = { ...process.env };
  delete env.CHROMIUM_FLAGS;
  const args = [
    "--disable-gpu",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    ...extraArgs,
  ];
  if (typeof process.geteuid === "function" && process.geteuid() === 0) args.push("--no-sandbox");
  return chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args, env });
}

/** A page with the host transport's stand-in installed before any script runs. */
export async function hostPage(browser, contextOptions = {}, stubOptions = {}) {
  const context = await browser.newContext({ locale: "fr-FR", ...contextOptions });
  // Tests reach nothing but 127.0.0.1: the backend, probe and widget addresses are refused.
  await context.route(/^https?:\/\/(?!127\.0\.0\.1[:/])/, (route) => route.abort());
  await context.addInitScript({ content: `(${installHostStub.toString()})(window, ${JSON.stringify(stubOptions)});` });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e));
  return { context, page, errors };
}

export function catalog(code) {
  const file = join(FRONTEND, "src", "locales", `${code}.json`);
  return existsSync(file) ? JSON.parse(readFileSync(file, "utf8")) : null;
}

/** text(key, values) of a catalog: the text at the dotted key with its {{name}} values filled in. */
export function catalogText(code) {
  const texts = catalog(code);
  return (key, values = {}) =>
    key
      .split(".")
      .reduce((o, k) => o[k], texts)
      .replace(/\{\{(\w+)\}\}/g, (_, name) => String(values[name]));
}

/** Polls check until it returns a truthy value (returned), or throws after ms. */
export async function pollUntil(check, ms) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error("condition not met in time");
    await new Promise((r) => setTimeout(r, 25));
  }
}

/**
 * One environment for the whole file: started by start() before the first test, closed after
 * the last. The returned object takes the environment's fields once it has started.
 */
export function sharedEnv(start) {
  const env = {};
  before(async () => {
    Object.assign(env, await start());
  });
  after(async () => {
    await env.close?.();
  });
  return env;
}

/**
 * A stand-in backend for the whole file (started by start(), closed after the last test), reset
 * before each test and, with `seed`, given seed()'s fixture. The returned object takes the
 * backend's fields once it has started.
 */
export function seededBackend(start, seed) {
  const backend = sharedEnv(start);
  beforeEach(() => {
    backend.reset();
    if (seed) backend.seed(seed());
  });
  return backend;
}

/**
 * A request to a stand-in backend: `token` as the bearer (none when empty), `body` as JSON or,
 * with a content `type`, as it stands. Resolves with the status and the JSON body (null if none).
 */
export async function backendCall(backend, method, path, token, body, type) {
  const headers = token ? { Authorization: `Bearer ${token}` } : {};
  if (body !== undefined) headers["Content-Type"] = type ?? "application/json";
  const res = await fetch(backend.url + path, {
    method,
    headers,
    body: body === undefined ? undefined : type ? body : JSON.stringify(body),
  });
  return { status: res.status, body: await res.json().catch(() => null) };
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/**
 * A file's screenshots, kept in TV_SCREENSHOT_DIR as `<prefix>-<name>.png` when it is set (else
 * nothing is taken). shot(page, name, viewport) takes the page as it stands, or at `viewport`
 * with its size put back after; shots(page, name, size) takes it at each [label, viewport] of
 * `sizes` as `<name>-<label>` and leaves it at `size` (by default `leaveAt`, or the size it had).
 * `settle` is how the page settles before each picture: milliseconds, or an async function of it.
 */
export function screenshots(prefix, { sizes = [], settle = 400, leaveAt } = {}) {
  const dir = process.env.TV_SCREENSHOT_DIR;
  const settled = typeof settle === "function" ? settle : () => sleep(settle);
  async function shot(page, name, viewport) {
    if (!dir) return;
    mkdirSync(dir, { recursive: true });
    const was = page.viewportSize();
    if (viewport) await page.setViewportSize(viewport);
    await settled(page);
    await page.screenshot({ path: join(dir, `${prefix}-${name}.png`) });
    if (viewport && was) await page.setViewportSize(was);
  }
  async function shots(page, name, size = leaveAt ?? page.viewportSize()) {
    if (!dir) return;
    for (const [label, viewport] of sizes) {
      await page.setViewportSize(viewport);
      await shot(page, `${name}-${label}`);
    }
    if (size) await page.setViewportSize(size);
  }
  return { dir, shot, shots };
}
