// The client where it meets the desktop, with two real `tellvane_windows` processes of a test
// build against the demo stand-in (the same rig and host as whole.test.mjs), each on a session
// bus of its own without a tray host:
// - "Report a problem" in one window reaches the stand-in's report service with that client's
//   log, and the other room member's log follows under the report's id;
// - a tellvane: invitation link opened with xdg-open, through the desktop entry that
//   register-desktop writes into the user's applications folder (xdg-open's generic mode, as on a
//   desktop without an opener of its own), is handed to the running client, which shows it;
// - a close (Alt+F4 through the window manager) minimises the window, which stays on the
//   taskbar, and the page does not show its "still running in the tray" hint;
// - quitting while a report uploads to a stand-in that never answers ends the process in 2 s.
// Screenshots of the invitation at a wide and a narrow window go to TV_WHOLE_OUT.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { DEMO_INVITE, startDemoBackend } from "../backend/demo.mjs";
import { Rig, attachWindow, chromiumOrSkip, descendants, has, logPath, missing, sleep, waitFor } from "./rig.mjs";

const host = process.env.TV_WHOLE_HOST;
const packaging = process.env.TV_PACKAGING;
const why =
  missing(host) ??
  (process.env.TV_WHOLE_BACKEND ? null : "TV_WHOLE_BACKEND is not set") ??
  (packaging ? null : "TV_PACKAGING is not set") ??
  ["xdg-open", "xdg-mime", "xdotool", "xprop"].map((p) => (has(p) ? null : `${p} is not installed`)).find(Boolean) ??
  null;
const chromium = await chromiumOrSkip(why);

const out = process.env.TV_WHOLE_OUT ?? join(process.cwd(), "desktop-out");
rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });
const figures = {};

/** A client without a sound server (none is needed here) and its window's page. */
async function openClient(rig, name) {
  const client = await rig.startClient(host, name, { PULSE_SERVER: "unix:/nonexistent", LANG: "en_US.UTF-8", LANGUAGE: "en" });
  await attachWindow(chromium, client);
  // A close's beforeunload prompt is the host's to answer, not the test connection's.
  client.page.on("dialog", () => {});
  // The environment of a program this user starts from the desktop (the opener of a link).
  client.env = {
    ...rig.env,
    HOME: client.home,
    XDG_DATA_HOME: join(client.home, "data"),
    XDG_RUNTIME_DIR: join(client.home, "run"),
  };
  for (const k of ["XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID", "BROWSER"])
    delete client.env[k];
  return client;
}

const hostPid = (client) => descendants(client.child.pid).find((p) => p.exe.endsWith("/tellvane_windows"))?.pid;
const alive = (pid) => {
  try {
    process.kill(pid, 0);
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2)[0] !== "Z";
  } catch {
    return false;
  }
};
/** The client's X window (the browser's top-level of the product's class). */
function windowOf(rig, client) {
  const pids = new Set(descendants(client.child.pid).map((p) => String(p.pid)));
  const ids = spawnSync("xdotool", ["search", "--class", "^Tellvane$"], { env: rig.env, encoding: "utf8" })
    .stdout.split("\n")
    .filter(Boolean);
  return ids.find((id) => {
    const props = spawnSync("xprop", ["-id", id, "_NET_WM_PID", "WM_STATE"], { env: rig.env, encoding: "utf8" }).stdout;
    const pid = /_NET_WM_PID\(CARDINAL\) = (\d+)/.exec(props)?.[1];
    return pid && pids.has(pid) && /WM_STATE/.test(props) && !/WM_STATE:\s+not found/.test(props);
  });
}
const wmState = (rig, id) =>
  /window state: (\w+)/.exec(spawnSync("xprop", ["-id", id, "WM_STATE"], { env: rig.env, encoding: "utf8" }).stdout)?.[1];

describe("the client on the desktop", { timeout: 200_000 }, () => {
  const rig = new Rig();
  let demo;
  let ana;
  let bruno;

  before(async () => {
    await rig.startDisplay();
    const address = new URL(process.env.TV_WHOLE_BACKEND);
    demo = await startDemoBackend({ host: address.hostname, port: Number(address.port) });
    [ana, bruno] = await Promise.all([openClient(rig, "ana"), openClient(rig, "bruno")]);
    for (const [c, account] of [
      [ana, demo.accounts[0]],
      [bruno, demo.accounts[1]],
    ]) {
      await c.page.getByLabel("Username or email").fill(account.username);
      await c.page.getByLabel("Password", { exact: true }).fill(account.password);
      await c.page.keyboard.press("Enter");
    }
    for (const c of [ana, bruno]) {
      await c.page.getByRole("heading", { name: "Your communities" }).waitFor({ timeout: 20_000 });
      await c.page.getByText("Estúdio Aberto").first().click();
      await c.page.getByText("geral", { exact: true }).first().click();
      await c.page.getByPlaceholder("Message").waitFor({ timeout: 20_000 });
    }
  });

  after(async () => {
    for (const c of [ana, bruno]) await c?.browser?.close().catch(() => {});
    await rig.close();
    await demo?.close();
    console.log(`figures: ${JSON.stringify(figures)}`);
  });

  it("sends a report from the page to the stand-in with the log, and the other member's log follows", async () => {
    const description = `O vídeo travou (${Date.now().toString(36)})`;
    await ana.page.getByRole("button", { name: "Report a problem" }).first().click();
    const dialog = ana.page.getByRole("dialog");
    await dialog.getByRole("textbox").fill(description);
    const sentAt = Date.now();
    await dialog.getByRole("button", { name: "Send" }).click();
    await dialog.getByText("Report sent. Thank you!").waitFor({ timeout: 30_000 });
    figures.reportSentMs = Date.now() - sentAt;
    const report = await waitFor("the report at the stand-in", () => demo.reports().find((r) => r.body.description === description));
    assert.equal(report.body.platform, "windows");
    assert.match(report.body.turnstileToken ?? "", /^stand-in-/); // the stand-in's human check answered
    assert.match(report.body.reporterToken ?? "", /^rep-/); // signed in: the account is named
    assert.match(report.log, /Tellvane desktop iniciado \(canal stable\)/);
    assert.match(report.log, /Enviando relato de problema/); // the page's own line, through the host's log
    const theirs = await waitFor(
      "Bruno's log under the report's id",
      () => demo.reports().find((r) => r.id === report.id)?.logs[0],
      20_000,
    );
    assert.equal(theirs.body.description, undefined);
    assert.match(theirs.log, /Ana Costa relatou um problema, enviando meu log junto/);
    await bruno.page.getByText("Ana Costa reported a problem; your log was sent along with it.").waitFor();
    await dialog.waitFor({ state: "detached", timeout: 10_000 }); // it closes by itself after a success
  });

  it("hands a tellvane: link opened with xdg-open to the running client, which shows the invitation", async () => {
    const reg = spawnSync("bash", [join(packaging, "register-desktop"), host], { env: ana.env, encoding: "utf8" });
    assert.equal(reg.status, 0, reg.stderr);
    const query = spawnSync("xdg-mime", ["query", "default", "x-scheme-handler/tellvane"], { env: ana.env, encoding: "utf8" });
    assert.equal(query.stdout.trim(), "com.quorvenhallet.tellvane.desktop");
    const link = `tellvane://convite/${DEMO_INVITE.code}`;
    const openedAt = Date.now();
    const opened = spawnSync("xdg-open", [link], { env: ana.env, encoding: "utf8", timeout: 30_000 });
    assert.equal(opened.status, 0, `xdg-open: ${opened.status} ${opened.stderr}`);
    await ana.page.getByText(DEMO_INVITE.community.name).first().waitFor({ timeout: 20_000 });
    await ana.page.getByText("You've been invited to").waitFor();
    figures.linkToInvitationMs = Date.now() - openedAt;
    assert.equal(new URL(ana.page.url()).pathname, `/convite/${DEMO_INVITE.code}`);
    assert.equal(descendants(ana.child.pid).filter((p) => p.exe.endsWith("/tellvane_windows")).length, 1);
    await ana.page.screenshot({ path: join(out, "invitation-wide.png") });
    const id = windowOf(rig, ana);
    spawnSync("xdotool", ["windowsize", id, "800", "600"], { env: rig.env });
    await waitFor("the narrow window", () => ana.page.evaluate(() => innerWidth <= 800));
    await sleep(300);
    await ana.page.screenshot({ path: join(out, "invitation-narrow.png") });
    spawnSync("xdotool", ["windowsize", id, "1200", "800"], { env: rig.env });
  });

  it("minimises the window on a close without a tray host, with no tray hint", async () => {
    const id = windowOf(rig, ana);
    assert.ok(id, "Ana's window");
    assert.equal(wmState(rig, id), "Normal");
    spawnSync("xdotool", ["windowactivate", "--sync", id], { env: rig.env });
    await sleep(500); // the activation settled: it would restore the window it raised
    spawnSync("xdotool", ["key", "alt+F4"], { env: rig.env }); // the window manager's close
    await waitFor("the window minimised", () => wmState(rig, id) === "Iconic", 10_000).catch((e) => {
      const log = readFileSync(logPath(ana), "utf8");
      throw new Error(`${e.message}\n${log.split("\n").slice(-15).join("\n")}`);
    });
    await sleep(500);
    assert.equal(await ana.page.evaluate(() => localStorage.getItem("tellvane-tray-hint")), null);
    assert.ok(alive(hostPid(ana)));
    // Back from the taskbar, the same page.
    spawnSync("xdotool", ["windowactivate", "--sync", id], { env: rig.env });
    await waitFor("the window back", () => wmState(rig, id) === "Normal", 10_000);
    await ana.page.getByText(DEMO_INVITE.community.name).first().waitFor();
    await ana.page.screenshot({ path: join(out, "after-close-restored.png") });
  });

  it("ends the process within 2 s when it quits during an upload to a server that never answers", async () => {
    demo.fail("POST", "/report", { hold: true });
    const pid = hostPid(bruno);
    await bruno.page.evaluate((url) => {
      window.__tvIpc(JSON.stringify({ id: 900001, cmd: "report_problem", args: { url } }));
    }, `${process.env.TV_WHOLE_BACKEND}/report`);
    const upload = (r) => r.method === "POST" && r.path === "/report" && typeof r.body?.log === "string" && !("description" in r.body);
    await waitFor("the upload at the stand-in", () => demo.requests().some(upload), 10_000);
    await sleep(500); // the upload is waiting on the answer
    const quitAt = Date.now();
    await bruno.page.evaluate(() => window.__tvIpc(JSON.stringify({ id: 900002, cmd: "app_quit", args: {} }))).catch(() => {});
    await waitFor("the host's end", () => !alive(pid), 10_000, 20);
    figures.quitDuringUploadMs = Date.now() - quitAt;
    assert.ok(figures.quitDuringUploadMs < 2000, `the host ended ${figures.quitDuringUploadMs} ms after app_quit`);
    const log = readFileSync(logPath(bruno), "utf8");
    assert.match(log, /Tellvane desktop encerrado\n$/);
  });
});
