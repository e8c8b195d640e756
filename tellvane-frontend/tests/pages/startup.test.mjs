// Start-up of the app in real Chromium: reports at start, the IPv6 probe, the H.264
// preference, address rewrites, the tray hint and failure paths of the dialogs.
import assert from "node:assert/strict";
import { beforeEach, describe, it } from "node:test";
import { catalogText, sharedEnv } from "./support.mjs";
import { hostCalls, pageLogs, startAppEnv, waitUntil, withAppPage } from "./appSupport.mjs";

const text = catalogText("pt-BR");

const env = sharedEnv(startAppEnv);
beforeEach(() => env.backend.reset());

const withApp = (options, body) => withAppPage(env, options, body);

const usage = (event) =>
  env.backend
    .telemetry()
    .usage.filter((u) => u.body.event === event)
    .map((u) => u.body);
const settled = () => new Promise((r) => setTimeout(r, 400));
const idleStatus = {
  phase: "idle",
  currentVersion: "1.5.0",
  version: null,
  progress: null,
  notes: null,
  failedVersion: null,
  installedVersion: null,
  previousVersion: null,
};

describe("reports at start", () => {
  it("sends app_opened from the landing page, drops the from key, and reports a finished update once per session", async () => {
    const stub = { responses: { update_status: { ...idleStatus, installedVersion: "1.5.0", previousVersion: "1.4.2" } } };
    await withApp({ path: "/?from=landing&code=AB12CD", stub }, async ({ page }) => {
      await waitUntil(() => usage("app_opened").length === 1 && usage("update_finished").length === 1);
      assert.equal(usage("app_opened")[0].from, "landing");
      assert.equal(new URL(page.url()).search, "?code=AB12CD");
      const [finished] = usage("update_finished");
      assert.deepEqual(
        { outcome: finished.outcome, from: finished.from, to: finished.to, channel: finished.channel },
        { outcome: "installed", from: "1.4.2", to: "1.5.0", channel: "stable" },
      );
      await page.reload();
      await waitUntil(() => usage("app_opened").length === 2);
      await settled();
      assert.equal(usage("update_finished").length, 1);
      assert.equal(usage("app_opened")[1].from, undefined);
    });
  });

  it("reports a failed update without a previous version", async () => {
    const stub = { responses: { update_status: { ...idleStatus, failedVersion: "1.6.0" } } };
    await withApp({ stub }, async () => {
      const [finished] = await waitUntil(() => usage("update_finished").length === 1 && usage("update_finished"));
      assert.equal(finished.outcome, "failed");
      assert.equal(finished.to, "1.6.0");
      assert.equal("from" in finished, false);
    });
  });

  it("counts a first run as an installation only on a fresh profile", async () => {
    const stub = { responses: { take_first_run: true } };
    await withApp({ stub }, async ({ page }) => {
      await waitUntil(() => usage("app_installed").length === 1);
      assert.deepEqual(usage("app_installed")[0].channel, "stable");
      assert.ok((await pageLogs(page)).includes("Primeira abertura do app nesta pasta: instalação nova"));
    });
    env.backend.reset();
    const init = () => localStorage.setItem("tellvane-settings", "{}");
    await withApp({ stub, init }, async ({ page }) => {
      await waitUntil(async () =>
        (await pageLogs(page)).includes("Primeira abertura nesta pasta, mas com dados de antes: não conta como instalação"),
      );
      await waitUntil(() => usage("app_opened").length === 1);
      assert.equal(usage("app_installed").length, 0);
    });
  });

  it("reports the host's crash of the previous run with the host source", async () => {
    const stub = { responses: { take_last_panic: { message: "index out of bounds", location: "src/sfu.cpp:120" } } };
    await withApp({ stub }, async ({ page }) => {
      const [report] = await waitUntil(() => env.backend.telemetry().error.length === 1 && env.backend.telemetry().error);
      assert.deepEqual(
        { source: report.body.source, kind: report.body.kind, message: report.body.message, stack: report.body.stack },
        { source: "desktop-host", kind: "panic", message: "index out of bounds", stack: "src/sfu.cpp:120" },
      );
      assert.ok((await pageLogs(page)).includes("O app fechou por um erro na última vez: index out of bounds"));
    });
  });

  it("logs the broadcast settings and that IPv6 is missing when the probe fails", async () => {
    env.backend.fail("GET", "/ipv6-probe", { hangup: true });
    await withApp({}, async ({ page }) => {
      await waitUntil(() => page.evaluate(() => window.__tvTest.appStore.useAppStore.getState().ipv6Missing));
      const logs = await pageLogs(page);
      assert.ok(logs.includes("IPv6 não detectado"));
      assert.ok(logs.some((l) => /^Configurações de transmissão: bitrate 4 Mbps, resolução 1920x1080@30/.test(l)));
    });
    env.backend.reset();
    await withApp({}, async ({ page }) => {
      await waitUntil(async () => (await pageLogs(page)).includes("IPv6 detectado"));
      assert.equal(await page.evaluate(() => window.__tvTest.appStore.useAppStore.getState().ipv6Missing), false);
    });
  });
});

describe("H.264 preference", () => {
  it("lists H.264 first on a video transceiver made by adding a track, before negotiation", async () => {
    await withApp({}, async ({ page }) => {
      const result = await page.evaluate(async () => {
        const canvas = document.createElement("canvas");
        canvas.getContext("2d").fillRect(0, 0, 1, 1);
        const track = canvas.captureStream(5).getVideoTracks()[0];
        const pc = new RTCPeerConnection();
        const seen = [];
        const transceiverProto = RTCRtpTransceiver.prototype;
        const original = transceiverProto.setCodecPreferences;
        transceiverProto.setCodecPreferences = function (codecs) {
          seen.push(codecs.map((c) => c.mimeType));
          return original.call(this, codecs);
        };
        pc.addTrack(track);
        transceiverProto.setCodecPreferences = original;
        const browser = RTCRtpSender.getCapabilities("video").codecs.map((c) => c.mimeType);
        pc.close();
        return { seen, browser };
      });
      assert.equal(result.seen.length, 1);
      const order = result.seen[0];
      const h264 = result.browser.filter((m) => m === "video/H264");
      assert.deepEqual(order, [...h264, ...result.browser.filter((m) => m !== "video/H264")]);
      if (h264.length) assert.equal(order[0], "video/H264");
    });
  });
});

describe("addresses", () => {
  it("rewrites an old confirmation link before the router starts", async () => {
    await withApp({ path: "/#access_token=abc&type=email_change" }, async ({ page }) => {
      await waitUntil(() => new URL(page.url()).pathname === "/confirmar-email");
      const url = new URL(page.url());
      assert.equal(url.search, "?result=confirmed&type=email_change");
      assert.equal(url.hash, "");
    });
  });

  it("a code-room address opened directly while in no room goes home with the code", async () => {
    await withApp({ path: "/sala/abc123" }, async ({ page }) => {
      await waitUntil(() => new URL(page.url()).pathname === "/");
      assert.equal(new URL(page.url()).search, "?code=ABC123");
    });
  });

  it("keeps the address on the open code room and goes back to the page before it", async () => {
    // A page that stays for a signed-out user (the friends page would send it home meanwhile).
    await withApp({ path: "/redefinir-senha?token_hash=abc" }, async ({ page }) => {
      await page.evaluate(() => {
        window.__tvTest.activity.setCodeRoomCode("QW12ER");
        window.__tvTest.appStore.setInRoom(true);
      });
      await waitUntil(() => new URL(page.url()).pathname === "/sala/QW12ER");
      await page.evaluate(() => window.__tvTest.appStore.setInRoom(false));
      await waitUntil(() => new URL(page.url()).pathname === "/redefinir-senha");
    });
  });

  it("opens the guest route", async () => {
    await withApp({ path: "/convidado/ABCDEF23" }, async ({ page }) => {
      await page.waitForSelector('[data-page=guest][data-code="ABCDEF23"]', { state: "attached" });
    });
  });
});

describe("tray hint and failures", () => {
  it("shows the tray hint at the first hiding only, across restarts, and labels the tray", async () => {
    let storage;
    await withApp({}, async ({ page }) => {
      await waitUntil(async () => (await hostCalls(page, "set_tray_labels")).length > 0);
      assert.deepEqual((await hostCalls(page, "set_tray_labels")).at(-1).args, { open: text("tray.open"), quit: text("tray.quit") });
      await waitUntil(() => page.evaluate(() => (window.__tvStub.listeners["window-hidden"] || []).length > 0));
      await page.evaluate(() => window.__tvEmit("window-hidden"));
      await waitUntil(async () => (await hostCalls(page, "plugin:notification|notify")).length === 1);
      const [notify] = await hostCalls(page, "plugin:notification|notify");
      assert.equal(notify.args.options.title, text("tray.hintTitle"));
      assert.equal(notify.args.options.body, text("tray.hintBody"));
      assert.equal("sound" in notify.args.options, false);
      await page.evaluate(() => window.__tvEmit("window-shown"));
      await page.evaluate(() => window.__tvEmit("window-hidden"));
      await settled();
      assert.equal((await hostCalls(page, "plugin:notification|notify")).length, 1);
      storage = await page.evaluate(() => localStorage.getItem("tellvane-tray-hint"));
    });
    assert.equal(storage, "1");
    const init = () => localStorage.setItem("tellvane-tray-hint", "1");
    await withApp({ init }, async ({ page }) => {
      await waitUntil(() => page.evaluate(() => (window.__tvStub.listeners["window-hidden"] || []).length > 0));
      await page.evaluate(() => window.__tvEmit("window-hidden"));
      await settled();
      assert.equal((await hostCalls(page, "plugin:notification|notify")).length, 0);
    });
  });

  it("a channel switch the host refuses shows channel.failed and keeps no invitation", async () => {
    const stub = { errors: { set_channel: "pasta de dados do app indisponível" }, responses: { session_get: "tok-bia" } };
    env.backend.seed({ users: [{ id: "u2", username: "bia", token: "tok-bia", canSwitchChannel: true }] });
    await withApp({ stub }, async ({ page }) => {
      const select = `select[aria-label="${text("channel.label")}"]`;
      await page.waitForSelector(select);
      await page.selectOption(select, "beta");
      await page.waitForSelector(`[data-slot=toast][data-kind=error] >> text=${text("channel.failed")}`);
      assert.ok((await pageLogs(page)).includes("Não foi possível trocar o canal pasta de dados do app indisponível"));
      assert.equal(await page.evaluate(() => localStorage.getItem("tellvane-pending-invite")), null);
    });
  });

  it("a report that fails can be sent again; without a widget it still goes out", async () => {
    const stub = { errors: { report_problem: "HTTP 503: indisponível" } };
    await withApp({ stub, turnstile: "down" }, async ({ page }) => {
      await page.evaluate(() => window.__tvTest.appStore.openReport());
      const dialog = page.locator("[data-slot=dialog-content]");
      await dialog.getByText(text("report.appLog")).waitFor();
      const send = dialog.getByRole("button", { name: text("common.send") });
      await send.click();
      await dialog.getByText(text("report.failed")).waitFor();
      assert.equal(await send.isEnabled(), true);
      const logs = await pageLogs(page);
      assert.ok(logs.includes("Relato sem token do Turnstile (não carregou ou não respondeu)"));
      assert.ok(logs.includes("Falha ao enviar relato de problema: HTTP 503: indisponível"));
      const [call] = await hostCalls(page, "report_problem");
      assert.deepEqual(call.args, { url: call.args.url, description: "", turnstileToken: null, reporterToken: null });
      await page.evaluate(() => {
        delete window.__tvStub.errors.report_problem;
        window.__tvStub.responses.report_problem = {};
      });
      await send.click();
      await dialog.getByText(text("report.sent")).waitFor();
      assert.equal(await send.isEnabled(), false);
      const [reported] = await waitUntil(() => usage("problem_reported").length === 1 && usage("problem_reported"));
      assert.equal(reported.withAccount, false);
    });
  });

  it("shows a toast with its kind and closes it by its button", async () => {
    await withApp({}, async ({ page }) => {
      await page.evaluate(() => window.__tvTest.appStore.showToast("Pronto", "info"));
      const toast = page.locator("[data-slot=toast][data-kind=info]");
      await toast.getByText("Pronto").waitFor();
      await toast.getByRole("button", { name: text("common.close") }).click();
      await toast.waitFor({ state: "detached" });
    });
  });
});
