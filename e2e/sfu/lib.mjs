// Shared helpers for the sidecar's browser tests: headless Chromium pages in a secure context,
// and the real tellvane-sfu binary driven over its control lines.
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { createInterface } from "node:readline";

export const ORIGIN = "http://sfu-test.localhost";
export const SKIP = 77; // ctest SKIP_RETURN_CODE

export const CHROMIUM = "/usr/lib/chromium/chromium";
let chromium;
try {
  ({ chromium } = await import("playwright-core"));
} catch {
  console.log("skipped: playwright-core is not installed (run scripts/setup)");
  process.exit(SKIP);
}
if (!existsSync(CHROMIUM)) {
  console.log(`skipped: ${CHROMIUM} is not installed`);
  process.exit(SKIP);
}

// `executablePath`: another way to start it (a wrapper that runs it in a network namespace).
export async function launchBrowser(extraArgs = [], executablePath = CHROMIUM) {
  const args = [
    "--headless=new",
    "--use-fake-ui-for-media-stream",
    "--use-fake-device-for-media-stream",
    "--allow-loopback-in-peer-connection",
    "--autoplay-policy=no-user-gesture-required",
    "--disable-gpu",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-background-timer-throttling",
    "--disable-renderer-backgrounding",
    "--disable-backgrounding-occluded-windows",
  ];
  args.push(...extraArgs);
  if (process.geteuid && process.geteuid() === 0) args.push("--no-sandbox");
  const env = { ...process.env };
  delete env.CHROMIUM_FLAGS;
  return chromium.launch({ executablePath, headless: true, args, env });
}

// A page served from memory at a localhost origin, so it is a secure context.
export async function newPage(browser) {
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  await page.route(`${ORIGIN}/**`, (route) =>
    route.fulfill({ status: 200, contentType: "text/html", body: "<!doctype html><title>t</title>" }),
  );
  await page.goto(`${ORIGIN}/`);
  return page;
}

// The sidecar binary with line-oriented access to its standard output; `env` is added to this
// process's environment. Every standard output line is kept as it came in `raw`; those that are
// not JSON go to `invalid` as well.
export class Sidecar {
  // `args` for a `bin` that starts the sidecar itself (`ip netns exec NS sidecar`).
  constructor(bin, { env = {}, args = [] } = {}) {
    this.proc = spawn(bin, args, { stdio: ["pipe", "pipe", "pipe"], env: { ...process.env, ...env } });
    this.raw = [];
    this.invalid = [];
    this.lines = [];
    this.times = []; // arrival of each line, ms
    this.waiters = [];
    this.stderr = "";
    this.proc.stderr.on("data", (d) => {
      this.stderr += d;
    });
    createInterface({ input: this.proc.stdout }).on("line", (l) => {
      this.raw.push(l);
      let msg;
      try {
        msg = JSON.parse(l);
      } catch {
        this.invalid.push(l);
        return;
      }
      this.lines.push(msg);
      this.times.push(Date.now());
      this.waiters = this.waiters.filter((w) => !w(msg));
    });
  }
  send(obj) {
    this.proc.stdin.write(JSON.stringify(obj) + "\n");
  }
  // Resolves with the first line (past, from index `from` on, or future) that satisfies pred.
  waitFor(pred, ms = 15000, what = "line", from = 0) {
    const found = this.lines.slice(from).find(pred);
    if (found) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const t = setTimeout(
        () => reject(new Error(`timeout waiting for ${what}; lines: ${JSON.stringify(this.lines)}\nstderr: ${this.stderr}`)),
        ms,
      );
      this.waiters.push((m) => {
        if (pred(m)) {
          clearTimeout(t);
          resolve(m);
          return true;
        }
        return false;
      });
    });
  }
  close() {
    try {
      this.proc.stdin.end();
    } catch {}
    setTimeout(() => this.proc.kill("SIGKILL"), 2000).unref();
  }
}

export function check(cond, msg) {
  if (!cond) throw new Error(msg);
}

// Runs an async test body and exits 0/1 (ctest reads the exit code).
export async function runTest(name, body, timeoutMs = 50000) {
  const timer = setTimeout(() => {
    console.error(`${name}: overall timeout`);
    process.exit(1);
  }, timeoutMs);
  try {
    await body();
    console.log(`${name}: ok`);
    clearTimeout(timer);
    process.exit(0);
  } catch (e) {
    console.error(`${name}: FAILED\n${e.stack || e}`);
    process.exit(1);
  }
}
