// The client on a GNOME Wayland desktop (wayland.mjs: headless mutter with XWayland, PipeWire,
// the desktop portal with GNOME's backend): two real `tellvane_windows` of the test build, the
// first on the desktop's own session bus and runtime folder as a user's client, the second as
// `scripts/run --second` starts one (its own runtime folder, bus and keyring, the compositor's
// socket by its absolute path). The window shows, closes, comes back on a second start and is
// raised; a broadcast of the whole desktop goes through the portal (its dialog answered with the
// compositor's own input) and the second client decodes it, with the moving test pattern read
// back. Screenshots of the desktop and of the viewer's page go to TV_WAYLAND_OUT.
//
//   TV_WHOLE_HOST=build/whole/tellvane_windows TV_WHOLE_BACKEND=http://127.x.y.1:port \
//     node e2e/whole/wayland.test.mjs        (ctest -R wayland_client sets both)
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { startDemoBackend } from "../backend/demo.mjs";
import {
  Rig,
  attachWindow,
  chromiumOrSkip,
  descendants,
  firstFrame,
  median,
  missing,
  openDemoRoom,
  p95,
  patternDelays,
  readWatch,
  signIn,
  sleep,
  waitFor,
} from "./rig.mjs";
import { GnomeDesktop, missingDesktop } from "./wayland.mjs";

const host = process.env.TV_WHOLE_HOST;
const why = missing(host) ?? missingDesktop() ?? (process.env.TV_WHOLE_BACKEND ? null : "TV_WHOLE_BACKEND is not set");
const chromium = await chromiumOrSkip(why && `the Wayland desktop cannot run here: ${why}`);

const out = process.env.TV_WAYLAND_OUT ?? join(process.cwd(), "wayland-out");
rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });
const figures = {};
// Wide enough for the middle of the screen to stay free between the two windows: the portal's
// dialog opens there without a parent window, and mutter keeps a window that did not get the
// focus below the one that has it (mutter keeps windows inside the screen, so a 1920 wide one
// has no room for that).
const SCREEN = { width: 2560, height: 1080 };
// The moving pattern right of the first window, below the middle.
const PATTERN = { x: 1240, y: 700, width: 640, height: 360 };
let step = 0;
const name = (label) => join(out, `${String(++step).padStart(2, "0")}-${label}.png`);

const logOf = (client) => client.child.output.join("");
// The host's output is read between the test's steps: a line is waited for.
const logged = (client, re) => waitFor(`${client.name}'s log line ${re}`, () => re.test(logOf(client)), 5000);
const browserOf = (client) => descendants(client.child.pid).find((p) => p.exe.includes("/chromium/") && p.exe.endsWith("chromium"));

async function openClient(rig, desktop, clientName, { ownSession }) {
  const env = {
    ...(await rig.startSound(clientName)),
    ...desktop.clientEnv(),
    LANG: "en_US.UTF-8",
    LANGUAGE: "en",
    // Media plays without a click first.
    TELLVANE_TEST_BROWSER_ARGS: "--autoplay-policy=no-user-gesture-required",
  };
  let client;
  if (ownSession) {
    // As scripts/run --second: a runtime folder of its own, so the compositor's socket by path.
    client = await rig.startClient(host, clientName, { ...env, WAYLAND_DISPLAY: desktop.waylandSocket });
  } else {
    client = await rig.startClient(host, clientName, { ...env, XDG_RUNTIME_DIR: desktop.runtime }, { bus: desktop.bus });
  }
  await attachWindow(chromium, client);
  return client;
}

describe("the client on a GNOME Wayland desktop", { timeout: 240_000 }, () => {
  const rig = new Rig();
  let desktop;
  let demo;
  let ana;
  let bruno;
  let carla;
  let anaWindow;

  before(async () => {
    desktop = await GnomeDesktop.start(rig, SCREEN);
    rig.env = { ...rig.env, DISPLAY: desktop.display, XAUTHORITY: desktop.env.XAUTHORITY };
    const address = new URL(process.env.TV_WHOLE_BACKEND);
    demo = await startDemoBackend({ host: address.hostname, port: Number(address.port) });
    ana = await openClient(rig, desktop, "ana", { ownSession: false });
    bruno = await openClient(rig, desktop, "bruno", { ownSession: true });
  });

  after(async () => {
    // Every process's kept output, for a failure's reading.
    writeFileSync(join(out, "processes.log"), rig.output());
    for (const c of [ana, bruno, carla]) await c?.browser?.close().catch(() => {});
    await rig.close();
    await demo?.close();
    console.log(`figures: ${JSON.stringify(figures)}`);
  });

  it("starts both on XWayland with the portal's capture, and their windows show, painted", async () => {
    for (const c of [ana, bruno]) {
      await logged(c, /Sessão gráfica: Wayland com XWayland \(DISPLAY :\d+\)/);
      await c.page.getByRole("button", { name: "Sign in", exact: true }).waitFor();
      const paint = await c.page.evaluate(() => {
        const fcp = performance.getEntriesByName("first-contentful-paint")[0];
        return fcp ? performance.timeOrigin + fcp.startTime : null;
      });
      assert.ok(paint, `${c.name}: no first paint`);
      figures[`${c.name}StartToFirstPaintMs`] = Math.round(paint - c.startedAt);
      const browser = browserOf(c);
      assert.ok(browser, `${c.name}: no browser process`);
      c.window = await waitFor(`${c.name}'s window on the X server`, () => desktop.windowOf(browser.pid));
      assert.ok(desktop.windowState(c.window).viewable, `${c.name}'s window is not shown`);
    }
    anaWindow = ana.window;
    desktop.screenshot(name("start-desktop"));
    // Both open at the same place; a person moves Bruno's to the right by its title bar.
    const brunoAt = desktop.windowState(bruno.window);
    await desktop.moveWindow(bruno.window, 1620, 60);
    await waitFor("Bruno's window moved", () => desktop.windowState(bruno.window).x > brunoAt.x + 1500, 5000);
    desktop.screenshot(name("apart-desktop"));
  });

  it("without a notification area, minimises the window on close; a second start brings it back in front", async () => {
    // The close's "leave the page?" question is the host's to answer, not the test's.
    ana.page.on("dialog", () => {});
    await desktop.closeWindow(anaWindow);
    await waitFor("Ana's window minimised", () => desktop.isMinimized(anaWindow), 5000);
    await logged(ana, /Janela minimizada em vez de escondida: não há área de notificação/);
    assert.doesNotMatch(logOf(ana), /Janela escondida na bandeja/);
    desktop.screenshot(name("closed-desktop"));
    // Bruno's window is the active one; a second start of Ana's client hands over and ends.
    const second = spawnSync(host, [], { env: ana.env, encoding: "utf8", timeout: 20_000 });
    assert.equal(second.status, 0, `second start: ${second.stderr}`);
    await waitFor("Ana's window shown again", () => !desktop.isMinimized(anaWindow) && desktop.windowState(anaWindow).viewable, 5000);
    await waitFor("Ana's window active", () => desktop.activeWindow() === anaWindow, 5000);
    await logged(ana, /Janela reaberta \(app aberto de novo\)/);
    desktop.screenshot(name("second-start-desktop"));
  });

  it("with a notification area, hides the window on close and its icon brings it back in front", async () => {
    const tray = await desktop.startTrayHost();
    // Ana's client is on the desktop's bus: its icon joins the area (Bruno's has a bus of its own).
    await waitFor("Ana's tray icon", () => tray.items().length === 1, 10_000);
    await logged(ana, /Área de notificação disponível: fechar a janela a esconde na bandeja/);
    await desktop.closeWindow(anaWindow);
    await waitFor("Ana's window hidden", () => !desktop.windowState(anaWindow).viewable, 5000);
    await logged(ana, /Janela escondida na bandeja \(X, Alt\+F4 ou barra de tarefas\)/);
    desktop.screenshot(name("hidden-in-tray-desktop"));
    await tray.click();
    await waitFor("Ana's window shown again", () => desktop.windowState(anaWindow).viewable, 5000);
    await waitFor("Ana's window active", () => desktop.activeWindow() === anaWindow, 5000);
    await logged(ana, /Janela reaberta \(clique na bandeja\)/);
    await tray.stop();
    await logged(ana, /Sem área de notificação: fechar a janela a minimiza/);
  });

  it("signs both in and opens the same room", async () => {
    for (const [c, account] of [
      [ana, demo.accounts[0]],
      [bruno, demo.accounts[1]],
    ]) {
      await signIn(c.page, account);
    }
    for (const c of [ana, bruno]) {
      await c.page.getByRole("heading", { name: "Your communities" }).waitFor({ timeout: 20_000 });
      await openDemoRoom(c.page);
    }
  });

  it("broadcasts the desktop through the portal, and the second client decodes the moving pattern", async () => {
    const pattern = rig.startPattern(PATTERN.x, PATTERN.y, PATTERN.width, PATTERN.height);
    await waitFor("the test pattern", () => pattern.frames.size > 10);
    const clicked = Date.now();
    await ana.page.getByRole("button", { name: "Share screen" }).click();
    // The browser's picker and the desktop's dialog (which monitor), answered as a person would.
    try {
      desktop.pickScreen(anaWindow);
    } catch (error) {
      desktop.screenshot(name("picker-failed-desktop"));
      throw error;
    }
    const shared = Date.now();
    figures.pickerAnsweredMs = shared - clicked;
    await ana.page.getByText("You're streaming").waitFor({ timeout: 20_000 });
    await bruno.page.getByRole("button", { name: "Watch · Ana Costa" }).click();
    await firstFrame(bruno.page, "Bruno's first frame");
    figures.broadcastToFirstFrameMs = Date.now() - shared;
    // The picture settles at the sender's rate before it is measured.
    await sleep(2000);
    const watch = await readWatch(bruno.page, 5000, PATTERN, SCREEN);
    desktop.screenshot(name("broadcast-desktop"));
    await bruno.page.screenshot({ path: name("broadcast-viewer") });
    // Chromium's "… is sharing your screen" bar, an X window of its own here, stays off the screen.
    assert.deepEqual(desktop.shownWindows(/is sharing your/), [], "the browser's sharing bar is shown");
    assert.ok(watch.frames >= 20, `only ${watch.frames} frames decoded in 5 s`);
    // The sender scales a wide screen down as the machine's load wants; the pattern still reads.
    assert.ok(watch.width >= 320, `picture ${watch.width}x${watch.height}`);
    const delays = patternDelays(watch, pattern.frames);
    assert.ok(delays.length >= 10, `only ${delays.length} pattern frames read back`);
    // The pattern moves: many different frames of it were seen, not one picture repeated.
    assert.ok(new Set(watch.seen.map((f) => f.index)).size >= 10, "the pattern does not move in the picture");
    figures.glassToGlassMedianMs = Math.round(median(delays));
    figures.glassToGlassP95Ms = Math.round(p95(delays));
    figures.viewerFps = Math.round(watch.frames / 5);
    figures.picture = `${watch.width}x${watch.height}`;
  });

  it("without an X server, puts the window on Wayland itself, painted, and its close minimises it", async () => {
    // Another user's client with no DISPLAY at all: the browser is told to use Wayland.
    const env = { ...(await rig.startSound("carla")), ...desktop.clientEnv(), WAYLAND_DISPLAY: desktop.waylandSocket, DISPLAY: "" };
    carla = await rig.startClient(host, "carla", env);
    await attachWindow(chromium, carla);
    await logged(carla, /Sessão gráfica: Wayland \(\/.+, sem DISPLAY\): janela no Wayland/);
    await carla.page.getByRole("button", { name: "Sign in", exact: true }).waitFor();
    figures.waylandStartToFirstPaintMs = Math.round(
      (await carla.page.evaluate(() => performance.timeOrigin + performance.getEntriesByName("first-contentful-paint")[0].startTime)) -
        carla.startedAt,
    );
    // A window of the compositor's own: none on the X server.
    assert.equal(desktop.windowOf(browserOf(carla).pid), null);
    const cdp = await carla.browser.newBrowserCDPSession();
    const { targetInfos } = await cdp.send("Target.getTargets");
    const target = targetInfos.find((t) => t.type === "page" && t.url.startsWith("http://tellvane.localhost/"));
    const { bounds } = await cdp.send("Browser.getWindowForTarget", { targetId: target.targetId });
    assert.equal(bounds.windowState, "normal");
    desktop.screenshot(name("wayland-window-desktop"));
    // Without a notification area its close minimises it, through the browser (a Wayland program
    // cannot hide its own window), and the client goes on.
    carla.page.on("dialog", () => {});
    await carla.page.bringToFront();
    await sleep(300);
    desktop.closeFocused();
    await logged(carla, /Janela minimizada em vez de escondida: não há área de notificação/);
    const { bounds: closed } = await cdp.send("Browser.getWindowForTarget", { targetId: target.targetId });
    assert.equal(closed.windowState, "minimized");
    assert.equal(carla.child.exitCode, null);
    desktop.screenshot(name("wayland-window-closed-desktop"));
    assert.doesNotMatch(logOf(carla), /Janela escondida na bandeja/);
  });
});
