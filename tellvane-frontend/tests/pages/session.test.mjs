// The app in real Chromium against the stand-in backend: session, API errors, deep links,
// channel switch, the dialogs that ask first, telemetry, human check and problem reports.
import assert from "node:assert/strict";
import { beforeEach, describe, it } from "node:test";
import { catalogText, screenshots, sharedEnv } from "./support.mjs";
import { hostCalls, pageLogs, startAppEnv, waitUntil, withAppPage } from "./appSupport.mjs";

const text = catalogText("pt-BR");
const { shot } = screenshots("session", { settle: 300 });

const env = sharedEnv(startAppEnv);
beforeEach(() => {
  env.backend.reset();
  env.backend.seed({
    users: [
      { id: "u1", username: "ana", displayName: "Ana", password: "pw-ana-123", token: "tok-ana" },
      { id: "u2", username: "bia", displayName: "Bia", password: "pw-bia-123", token: "tok-bia", canSwitchChannel: true },
    ],
  });
});

const withApp = (options, body) => withAppPage(env, options, body);

const pathOf = (page) => new URL(page.url()).pathname;
const signedIn = (token) => ({ responses: { session_get: token } });

describe("session", () => {
  it("signs in with the bearer token read through session_get, and logs no token", async () => {
    await withApp({ stub: signedIn("tok-bia") }, async ({ page }) => {
      // the channel select appears only once the user's canSwitchChannel is known
      await page.waitForSelector(`select[aria-label="${text("channel.label")}"]`);
      const me = env.backend.requests().filter((r) => r.path === "/me");
      assert.equal(me.length, 1);
      assert.equal(me[0].headers.authorization, "Bearer tok-bia");
      assert.equal(me[0].headers.cookie, undefined);
      const logs = await pageLogs(page);
      assert.ok(!logs.some((l) => l.includes("tok-bia")));
      const opened = await waitUntil(() => env.backend.telemetry().usage.find((u) => u.body.event === "app_opened"));
      assert.deepEqual(opened.body, {
        event: "app_opened",
        channel: "stable",
        device: "computer",
        language: "pt-BR",
        platform: "desktop",
        os: "windows",
        version: "1.4.2-build.58",
      });
      assert.equal(opened.headers.authorization, undefined);
    });
  });

  it("a 401 answered with an HTML page on /me clears the stored token", async () => {
    env.backend.fail("GET", "/me", { status: 401, body: "<!doctype html><h1>401</h1>", type: "text/html" });
    await withApp({ stub: signedIn("tok-old") }, async ({ page }) => {
      await waitUntil(async () => (await hostCalls(page, "session_clear")).length === 1);
      assert.equal(await page.evaluate(() => window.__tvTest.api.hasSession()), false);
    });
  });

  it("ApiError and errorText for each error family, uploads and the client_throttled rule", async () => {
    env.backend.fail("GET", "/e/taken", { status: 409, body: { error: "username_taken" } });
    env.backend.fail("GET", "/e/empty", { status: 502, body: "" });
    env.backend.fail("GET", "/e/html", { status: 404, body: "<html>nope</html>", type: "text/html" });
    env.backend.fail("GET", "/e/cut", { hangup: true });
    await withApp({ stub: signedIn("tok-ana") }, async ({ page }) => {
      const results = await page.evaluate(async () => {
        const { apiRequest, apiUpload, errorText, ApiError } = window.__tvTest.api;
        const out = {};
        for (const path of ["/e/taken", "/e/empty", "/e/html", "/e/cut"]) {
          const e = await apiRequest("GET", path).catch((x) => x);
          out[path] = { isApiError: e instanceof ApiError, status: e.status, code: e.code, text: errorText(e) };
        }
        const png = new Blob([new Uint8Array([137, 80, 78, 71])], { type: "image/png" });
        out.upload = (await apiUpload("PUT", "/me/avatar", png)).user.avatarUrl;
        const codes = [];
        for (let i = 0; i < 22; i++)
          codes.push(
            await apiRequest("GET", "/rooms/r9/messages").then(
              () => "ok",
              (e) => e.code,
            ),
          );
        out.codes = codes;
        out.throttledText = errorText(new ApiError(0, "client_throttled"));
        return out;
      });
      assert.deepEqual(results["/e/taken"], {
        isApiError: true,
        status: 409,
        code: "username_taken",
        text: text("errors.codes.username_taken"),
      });
      assert.deepEqual(results["/e/empty"], {
        isApiError: true,
        status: 502,
        code: "http_502",
        text: text("errors.unknownCode", { code: "http_502" }),
      });
      assert.deepEqual(results["/e/html"], {
        isApiError: true,
        status: 404,
        code: "http_404",
        text: text("errors.unknownCode", { code: "http_404" }),
      });
      assert.deepEqual(results["/e/cut"], { isApiError: true, status: 0, code: "network", text: text("errors.codes.network") });
      assert.match(results.upload, /\/avatar$/);
      assert.equal(env.backend.requests().find((r) => r.path === "/me/avatar").headers["content-type"], "image/png");
      assert.deepEqual(results.codes.slice(18), ["not_found", "not_found", "client_throttled", "client_throttled"]);
      assert.equal(env.backend.requests().filter((r) => r.path === "/rooms/r9/messages").length, 20);
      const logs = await pageLogs(page);
      assert.equal(logs.filter((l) => l === "Chamadas demais à API em sequência (possível loop): GET /rooms/r9/messages").length, 1);
      const throttled = await waitUntil(() => {
        const found = env.backend.telemetry().usage.filter((u) => u.body.event === "client_throttled");
        return found.length > 0 && found;
      });
      assert.deepEqual(
        throttled.map((u) => u.body.route),
        ["GET /rooms/:id/messages"],
      );
    });
  });
});

describe("deep links", () => {
  it("opens an invitation given at start and one handed over while running", async () => {
    const stub = { responses: { "plugin:deep-link|get_current": ["tellvane://convite/AB12CD34EF"] } };
    await withApp({ stub }, async ({ page }) => {
      await waitUntil(() => pathOf(page) === "/convite/AB12CD34EF");
      await page.evaluate(() => window.__tvEmit("deep-link://new-url", ["tellvane://convite/ZY98XW76VU/"]));
      await waitUntil(() => pathOf(page) === "/convite/ZY98XW76VU");
      await page.evaluate(() => window.__tvEmit("deep-link://new-url", ["tellvane://convite/../../me"]));
      await waitUntil(async () => (await pageLogs(page)).includes("Link do app não reconhecido"));
      assert.equal(pathOf(page), "/convite/ZY98XW76VU");
    });
  });

  it("refuses an invitation for the other channel when the user may not switch", async () => {
    await withApp({ stub: signedIn("tok-ana") }, async ({ page }) => {
      await waitUntil(() => env.backend.requests().some((r) => r.path === "/me"));
      await page.evaluate(() => window.__tvEmit("deep-link://new-url", ["tellvane://convite/AB12CD34EF?env=staging"]));
      await page.waitForSelector(`[data-slot=toast][data-kind=error] >> text=${text("invites.otherChannelStaging")}`);
      assert.equal(await page.locator("[data-slot=dialog-content]").count(), 0);
      assert.equal((await hostCalls(page, "set_channel")).length, 0);
      assert.equal(pathOf(page), "/");
    });
  });

  it("asks before switching for an invitation of the other channel, then keeps it across the restart", async () => {
    await withApp({ stub: signedIn("tok-bia") }, async ({ page }) => {
      await page.evaluate(() => window.__tvEmit("deep-link://new-url", ["tellvane://convite/AB12CD34EF?env=staging"]));
      const dialog = page.locator("[data-slot=dialog-content]");
      await dialog.getByText(text("channel.inviteTitle")).waitFor();
      await dialog.getByText(text("channel.inviteToBeta")).waitFor();
      assert.equal((await hostCalls(page, "set_channel")).length, 0);
      await dialog.getByRole("button", { name: text("channel.openOnBeta") }).click();
      await waitUntil(async () => (await hostCalls(page, "set_channel")).length === 1);
      assert.deepEqual((await hostCalls(page, "set_channel"))[0].args, { channel: "beta" });
      const pending = await page.evaluate(() => localStorage.getItem("tellvane-pending-invite"));
      assert.deepEqual(JSON.parse(pending), { code: "AB12CD34EF", channel: "beta" });
    });
    // the restarted page on beta opens the invitation
    const init = () => localStorage.setItem("tellvane-pending-invite", JSON.stringify({ code: "AB12CD34EF", channel: "beta" }));
    await withApp({ stub: { channel: "beta" }, init }, async ({ page }) => {
      await waitUntil(() => pathOf(page) === "/convite/AB12CD34EF");
      assert.ok((await pageLogs(page)).includes("Abrindo o convite que pediu a troca de canal"));
    });
  });
});

describe("asking first while something is active", () => {
  const select = `select[aria-label="${text("channel.label")}"]`;

  it("switches channel at once when idle, and asks with channel.endsRoom while active", async () => {
    // A page outside the shell, where the floating badge carries the channel choice.
    await withApp({ path: "/redefinir-senha", stub: signedIn("tok-bia") }, async ({ page }) => {
      await page.waitForSelector(select);
      await page.evaluate(() => window.__tvTest.setActive(true));
      await page.selectOption(select, "beta");
      const dialog = page.locator("[data-slot=dialog-content]");
      await dialog.getByText(text("channel.endsRoom")).waitFor();
      await dialog.getByRole("button", { name: text("common.cancel") }).click();
      await dialog.waitFor({ state: "detached" });
      assert.equal((await hostCalls(page, "set_channel")).length, 0);
      await page.evaluate(() => window.__tvTest.setActive(false));
      await page.selectOption(select, "beta");
      await waitUntil(async () => (await hostCalls(page, "set_channel")).length === 1);
      assert.equal(await page.locator("[data-slot=dialog-content]").count(), 0);
    });
  });

  it("quits from the tray at once when idle, after confirmation while active", async () => {
    await withApp({}, async ({ page }) => {
      await waitUntil(() => page.evaluate(() => (window.__tvStub.listeners["quit-requested"] || []).length > 0));
      await page.evaluate(() => window.__tvEmit("quit-requested"));
      await waitUntil(async () => (await hostCalls(page, "app_quit")).length === 1);
      const [ack] = await hostCalls(page, "quit_ack");
      const [quit] = await hostCalls(page, "app_quit");
      assert.ok(quit.at - ack.at >= 290, `quit ${quit.at - ack.at} ms after the ack`);
      assert.ok((await pageLogs(page)).includes("Saindo pela bandeja"));
    });
    await withApp({}, async ({ page }) => {
      await waitUntil(() => page.evaluate(() => (window.__tvStub.listeners["quit-requested"] || []).length > 0));
      await page.evaluate(() => window.__tvTest.setActive(true));
      await page.evaluate(() => window.__tvEmit("quit-requested"));
      const dialog = page.locator("[data-slot=dialog-content]");
      await dialog.getByText(text("tray.confirmBody")).waitFor();
      assert.ok((await hostCalls(page, "plugin:window|show")).length >= 1);
      await new Promise((r) => setTimeout(r, 400));
      assert.equal((await hostCalls(page, "app_quit")).length, 0);
      await dialog.getByRole("button", { name: text("tray.confirmQuit") }).click();
      await waitUntil(async () => (await hostCalls(page, "app_quit")).length === 1);
    });
  });

  it("installs an update at once when idle, after confirmation while active", async () => {
    const ready = {
      phase: "ready",
      currentVersion: "1.4.2",
      version: "1.5.0",
      progress: null,
      notes: "# Novidades\n- voz melhor\n\n",
      failedVersion: null,
      installedVersion: null,
      previousVersion: null,
    };
    await withApp({ stub: { responses: { update_status: ready } } }, async ({ page }) => {
      const banner = page.locator("[data-slot=update-banner]");
      await banner.getByText(text("update.ready", { version: "1.5.0" })).waitFor();
      await banner.getByRole("button", { name: text("update.whatsNew") }).click();
      const notes = page.locator("[data-slot=release-notes]");
      assert.deepEqual(await notes.locator("h3, p").allTextContents(), ["Novidades", "• voz melhor"]);
      await page.keyboard.press("Escape");
      await notes.waitFor({ state: "detached" });
      await page.evaluate(() => window.__tvTest.setActive(true));
      await banner.getByRole("button", { name: text("update.update") }).click();
      const dialog = page.locator("[data-slot=dialog-content]");
      await dialog.getByText(text("update.confirmBody")).waitFor();
      assert.equal((await hostCalls(page, "update_install")).length, 0);
      // the banner is the toast row: 8 px from the top, 64 px below 1099 px, above an open dialog
      const onTop = () =>
        banner.evaluate((el) => {
          const r = el.getBoundingClientRect();
          return { top: r.top, hit: el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)) };
        });
      assert.deepEqual(await onTop(), { top: 8, hit: true });
      await shot(page, "banner-over-dialog-1280");
      await page.setViewportSize({ width: 1000, height: 720 });
      assert.deepEqual(await onTop(), { top: 64, hit: true });
      await shot(page, "banner-over-dialog-1000");
      await page.setViewportSize({ width: 1280, height: 720 });
      await dialog.getByRole("button", { name: text("update.confirmUpdate") }).click();
      await waitUntil(async () => (await hostCalls(page, "update_install")).length === 1);
      await page.evaluate(() => window.__tvTest.setActive(false));
      await dialog.waitFor({ state: "detached" });
      await banner.getByRole("button", { name: text("update.update") }).click();
      await waitUntil(async () => (await hostCalls(page, "update_install")).length === 2);
    });
  });

  it("shows download progress and the failure notice until it is closed", async () => {
    const status = {
      phase: "downloading",
      currentVersion: "1.4.2",
      version: "1.5.0",
      progress: 0.257,
      notes: null,
      failedVersion: null,
      installedVersion: null,
      previousVersion: null,
    };
    await withApp({ stub: { responses: { update_status: status } } }, async ({ page }) => {
      const banner = page.locator("[data-slot=update-banner]");
      await banner.getByText(`${text("update.downloading", { from: "1.4.2", to: "1.5.0" })} 26%`).waitFor();
      await page.evaluate(() =>
        window.__tvEmit("update-status", {
          phase: "idle",
          currentVersion: "1.4.2",
          version: null,
          progress: null,
          notes: null,
          failedVersion: "1.5.0",
          installedVersion: null,
          previousVersion: null,
        }),
      );
      await banner.getByText(text("update.failed", { version: "1.5.0" })).waitFor();
      await banner.getByRole("button", { name: text("common.close") }).click();
      await banner.waitFor({ state: "detached" });
    });
  });
});

describe("telemetry", () => {
  it("queues a failed event without showing anything, and replays it at the next start", async () => {
    env.backend.fail("POST", "/telemetry/usage", { status: 503, body: "" });
    await withApp({}, async ({ page }) => {
      const queue = await waitUntil(() => page.evaluate(() => localStorage.getItem("tellvane-telemetry-queue")));
      const [entry] = JSON.parse(queue);
      assert.equal(entry.tries, 1);
      assert.equal(entry.path, "/telemetry/usage");
      assert.equal(entry.body.event, "app_opened");
      assert.equal(await page.locator("[data-slot=toast]").count(), 0);
      env.backend.clearRules();
      const started = Date.now();
      await page.reload();
      const replayed = await waitUntil(
        () => env.backend.telemetry().usage.filter((u) => u.body.event === "app_opened").length === 2,
        20_000,
      );
      assert.ok(replayed);
      assert.ok(Date.now() - started >= 9_500, "replayed about 10 s after start");
      await waitUntil(() => page.evaluate(() => localStorage.getItem("tellvane-telemetry-queue") === null));
      for (const u of env.backend.telemetry().usage) assert.equal(u.headers.authorization, undefined);
    });
  });

  it("reports an uncaught page error once and shows it as the status line", async () => {
    await withApp({}, async ({ page, errors }) => {
      await page.evaluate(() => {
        for (let i = 0; i < 2; i++)
          setTimeout(() => {
            throw new TypeError("quebrou");
          }, 0);
      });
      const reports = await waitUntil(() => env.backend.telemetry().error.length > 0 && env.backend.telemetry().error);
      await new Promise((r) => setTimeout(r, 200));
      assert.equal(env.backend.telemetry().error.length, 1);
      assert.equal(reports[0].body.source, "desktop-page");
      assert.equal(reports[0].body.kind, "error");
      assert.equal(reports[0].body.message, "TypeError: quebrou");
      const status = await page.evaluate(() => window.__tvTest.appStore.useAppStore.getState().status);
      assert.deepEqual(status, { key: "room.status.unexpected", values: { error: "Uncaught TypeError: quebrou" } });
      errors.length = 0; // thrown on purpose
    });
  });
});

describe("human check", () => {
  it("hands each token out once and resets the widget for a fresh one", async () => {
    await withApp({}, async ({ page }) => {
      const tokens = await page.evaluate(async () => {
        const el = document.createElement("div");
        document.body.append(el);
        const handle = window.__tvTest.turnstile.createTurnstileWidget("report", el);
        const first = await handle.getToken();
        const second = await handle.getToken();
        const options = window.__turnstileWidgets.w1.options;
        handle.remove();
        const afterRemove = await handle.getToken();
        return {
          first,
          second,
          sitekey: options.sitekey,
          appearance: options.appearance,
          removed: window.__turnstileWidgets.w1.removed,
          afterRemove,
        };
      });
      assert.deepEqual(tokens, {
        first: "ts-w1-1",
        second: "ts-w1-2",
        sitekey: "0x4AAAAAAAtellvaneReport",
        appearance: "interaction-only",
        removed: true,
        afterRemove: null,
      });
    });
  });

  it("gives null at once when the script fails or has no widget, and loads again later", async () => {
    for (const mode of ["down", "empty"]) {
      await withApp({ turnstile: mode }, async ({ page }) => {
        const result = await page.evaluate(async () => {
          const started = performance.now();
          const handle = window.__tvTest.turnstile.createTurnstileWidget("guest", document.body);
          const token = await handle.getToken();
          const scripts = () => document.querySelectorAll('script[src*="challenges.cloudflare.com"]').length;
          const before = scripts();
          window.__tvTest.turnstile.createTurnstileWidget("guest", document.body);
          await new Promise((r) => setTimeout(r, 50));
          return { token, ms: performance.now() - started, before, after: scripts() };
        });
        assert.equal(result.token, null, mode);
        assert.ok(result.ms < 5000, mode);
        assert.equal(result.after, result.before + 1, `${mode}: a later use loads the script again`);
      });
    }
  });

  it("remove before the script loads renders nothing", async () => {
    await withApp({}, async ({ page }) => {
      const result = await page.evaluate(async () => {
        const handle = window.__tvTest.turnstile.createTurnstileWidget("report", document.body);
        handle.remove();
        const token = await handle.getToken();
        return { token, renders: window.__turnstileRenders ?? 0 };
      });
      assert.deepEqual(result, { token: null, renders: 0 });
    });
  });
});

describe("problem report", () => {
  it("sends the description with the human-check and reporter tokens, then closes", async () => {
    await withApp(
      { stub: { responses: { session_get: "tok-ana", report_problem: { reportId: "0f8fad5b-d9cb-469f-a165-70867728950e" } } } },
      async ({ page }) => {
        await waitUntil(() => env.backend.requests().some((r) => r.path === "/me"));
        await page.evaluate(() => window.__tvTest.appStore.openReport());
        const dialog = page.locator("[data-slot=dialog-content]");
        await dialog.getByText(`${text("report.appLog")} ${text("report.account")}`).waitFor();
        await dialog.locator("textarea").fill("  a tela ficou preta  ");
        await dialog.getByRole("button", { name: text("common.send") }).click();
        await dialog.getByText(text("report.sent")).waitFor();
        const [call] = await hostCalls(page, "report_problem");
        assert.equal(call.args.description, "a tela ficou preta");
        assert.match(call.args.turnstileToken, /^ts-w\d+-1$/);
        assert.match(call.args.reporterToken, /^rep-/);
        assert.match(call.args.url, /\/report$/);
        const event = await waitUntil(() => env.backend.telemetry().usage.find((u) => u.body.event === "problem_reported"));
        assert.deepEqual(
          { withAccount: event.body.withAccount, inRoom: event.body.inRoom, channel: event.body.channel },
          { withAccount: true, inRoom: false, channel: "stable" },
        );
        await dialog.waitFor({ state: "detached", timeout: 4000 });
      },
    );
  });
});
