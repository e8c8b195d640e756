// Helpers for page tests in real Chromium: a static server on 127.0.0.1 and the browser.
import { createServer } from "node:http";
import { existsSync, readFileSync, statSync } from "node:fs";
import { extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before } from "node:test";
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
