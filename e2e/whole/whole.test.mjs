// The whole client end to end: two real `tellvane_windows` processes of a test build (with the
// front end built against the stand-in backend's address, see tellvane-windows/cmake/95-whole.cmake)
// on one X display with a window manager, a sound server and a keyring each, against the demo
// stand-in. The test drives each window's page as a person would (the real screens, clicks and
// keys) over the loopback DevTools port of the test build, and keeps screenshots of both windows
// at each step in TV_WHOLE_OUT.
//
//   TV_WHOLE_HOST=build/whole/tellvane_windows TV_WHOLE_BACKEND=http://127.x.y.1:port \
//     node e2e/whole/whole.test.mjs        (ctest -R whole_client sets both)
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { startDemoBackend } from "../backend/demo.mjs";
import { Rig, SKIP, missing, waitFor } from "./rig.mjs";

const host = process.env.TV_WHOLE_HOST;
const why = missing(host) ?? (process.env.TV_WHOLE_BACKEND ? null : "TV_WHOLE_BACKEND is not set");
let chromium;
try {
  ({ chromium } = await import("playwright-core"));
} catch {
  console.log("skipped: playwright-core is not installed (run scripts/setup)");
  process.exit(SKIP);
}
if (why) {
  console.log(`skipped: ${why}`);
  process.exit(SKIP);
}

const out = process.env.TV_WHOLE_OUT ?? join(process.cwd(), "whole-out");
mkdirSync(out, { recursive: true });
const figures = {};

/** A client: the host process and its window's page, reached over the test build's DevTools port. */
async function openClient(rig, name) {
  const client = await rig.startClient(host, name, { LANG: "en_US.UTF-8", LANGUAGE: "en" });
  client.browser = await waitFor(
    `${name}'s DevTools port`,
    () => chromium.connectOverCDP(`http://127.0.0.1:${client.devtools}`),
    30_000,
    250,
  );
  client.page = await waitFor(`${name}'s window`, () =>
    client.browser
      .contexts()
      .flatMap((c) => c.pages())
      .find((p) => p.url().startsWith("http://tellvane.localhost/")),
  );
  await client.page.waitForLoadState("load");
  return client;
}

let step = 0;
/** Screenshots of both windows' pages, named after the step. */
async function shoot(label, ...clients) {
  step++;
  for (const c of clients) await c.page.screenshot({ path: join(out, `${String(step).padStart(2, "0")}-${label}-${c.name}.png`) });
}

describe("two clients against the stand-in backend", { timeout: 240_000 }, () => {
  const rig = new Rig();
  let demo;
  let ana;
  let bruno;

  before(async () => {
    await rig.startDisplay();
    await rig.startSound();
    const address = new URL(process.env.TV_WHOLE_BACKEND);
    demo = await startDemoBackend({ host: address.hostname, port: Number(address.port) });
    [ana, bruno] = await Promise.all([openClient(rig, "ana"), openClient(rig, "bruno")]);
  });

  after(async () => {
    for (const c of [ana, bruno]) await c?.browser?.close().catch(() => {});
    await rig.close(); // the clients first: their sockets would hold the backend's close
    await demo?.close();
    console.log(`figures: ${JSON.stringify(figures)}`);
  });

  it("shows the start page in each window, without a warning above it", async () => {
    for (const c of [ana, bruno]) {
      await c.page.getByRole("button", { name: "Sign in", exact: true }).waitFor();
      const paint = await c.page.evaluate(() => {
        const fcp = performance.getEntriesByName("first-contentful-paint")[0];
        return fcp ? performance.timeOrigin + fcp.startTime : null;
      });
      if (paint) figures[`${c.name}FirstPaintMs`] = Math.round(paint - c.startedAt);
      // Nothing of the browser's own above the page: the inner height is the window's.
      const [outer, inner] = await c.page.evaluate(() => [outerHeight, innerHeight]);
      assert.ok(outer - inner <= 4, `${c.name}: ${outer - inner} px above the page`);
    }
    await shoot("start", ana, bruno);
  });

  it("signs both in with the form", async () => {
    for (const [c, account] of [
      [ana, demo.accounts[0]],
      [bruno, demo.accounts[1]],
    ]) {
      await c.page.getByLabel("Username or email").click();
      await c.page.keyboard.type(account.username);
      await c.page.getByLabel("Password", { exact: true }).click();
      await c.page.keyboard.type(account.password);
      c.signInAt = Date.now();
      await c.page.keyboard.press("Enter");
    }
    for (const c of [ana, bruno]) await c.page.getByRole("heading", { name: "Your communities" }).waitFor({ timeout: 20_000 });
    await shoot("signed-in", ana, bruno);
  });

  it("opens the same room in both, with its history", async () => {
    for (const c of [ana, bruno]) {
      await c.page.getByText("Estúdio Aberto").first().click();
      await c.page.getByText("geral", { exact: true }).first().click();
      await c.page.getByPlaceholder("Message").waitFor({ timeout: 20_000 });
      await c.page.getByText("Bem-vindos ao Estúdio Aberto!").waitFor();
      figures[`${c.name}SignInToRoomMs`] = Date.now() - c.signInAt;
    }
    // Each sees the other among the room's people.
    await ana.page.getByText("Bruno Lima").first().waitFor();
    await bruno.page.getByText("Ana Costa").first().waitFor();
    await shoot("room", ana, bruno);
  });

  it("carries a message from one window to the other, confirmed in the sender's", async () => {
    const text = `Oi Bruno, aqui é a Ana (${Date.now().toString(36)})`;
    await ana.page.getByPlaceholder("Message").click();
    await ana.page.keyboard.type(text);
    await ana.page.keyboard.press("Enter");
    await bruno.page.getByText(text).waitFor({ timeout: 10_000 });
    // In the sender's window the message stops being pending once the room confirmed it.
    await waitFor("Ana's message confirmed", async () => {
      const pending = await ana.page.locator('[data-slot="pending-message"]').count();
      return pending === 0 && (await ana.page.getByText(text).count()) === 1;
    });
    assert.deepEqual(
      demo
        .chat("r-geral")
        .map((m) => m.body)
        .slice(-1),
      [text],
    );
    await shoot("message", ana, bruno);
  });
});
