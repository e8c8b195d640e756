// The account dialogs in real Chromium against the stand-in backend: signing in, up and out,
// the forgotten password, the profile set-up, the profile editor with its images, and
// deleting the account. TV_SCREENSHOT_DIR set: each state is also saved, wide and narrow.
import assert from "node:assert/strict";
import { beforeEach, describe, it } from "node:test";
import { startBackend } from "../../../e2e/backend/server.mjs";
import { hostCalls, openApp, pageLogs, startHarnessEnv, waitUntil } from "./appSupport.mjs";
import { catalogText, screenshots, sharedEnv } from "./support.mjs";

const text = catalogText("pt-BR");
const env = sharedEnv(() => startHarnessEnv({ harness: "account-harness", backend: startBackend, prefix: "tv-account-" }));

const FUTURE = new Date(Date.now() + 12 * 86_400_000).toISOString();
const PAST = new Date(Date.now() - 86_400_000).toISOString();

beforeEach(() => {
  env.backend.reset();
  env.backend.seed({
    users: [
      { id: "u1", username: "ana", displayName: "Ana", email: "ana@example.test", password: "pw-ana-123", token: "tok-ana" },
      { id: "u2", email: "nova@example.test", password: "pw-nova-123", token: "tok-nova" },
      { id: "u3", username: "caio", email: "caio@example.test", password: "pw-caio-123", emailConfirmed: false },
      {
        id: "u4",
        username: "dono",
        email: "dono@example.test",
        password: "pw-dono-123",
        token: "tok-dono",
      },
      { id: "u5", username: "velho", displayName: "Velho", password: "pw-velho-1", token: "tok-velho", noBanner: true },
      { id: "u6", username: "preso", displayName: "Preso", password: "pw-preso-1", token: "tok-preso", usernameChangeableAt: FUTURE },
      { id: "u7", username: "livre", displayName: null, password: "pw-livre-1", token: "tok-livre", usernameChangeableAt: PAST },
      { id: "u8", username: "hostil", displayName: "</b><link>x</link>", password: "pw-hostil-1", token: "tok-hostil" },
    ],
    communities: [
      { id: "c1", name: "Clube do Filme", members: [{ userId: "u4", role: "owner" }] },
      {
        id: "c/2",
        name: "Jogos </b><link>x</link>",
        members: [
          { userId: "u4", role: "owner" },
          { userId: "u1", role: "admin" },
        ],
      },
      {
        id: "c3",
        name: "Só membro",
        members: [
          { userId: "u8", role: "owner" },
          { userId: "u4", role: "member" },
        ],
      },
      { id: "c4", name: "Apagada", deleted: true, members: [{ userId: "u4", role: "owner" }] },
    ],
  });
});

// Counts the object URLs the page makes and gives back.
const COUNT_URLS = `(() => {
  const live = new Set();
  window.__urls = { live, made: 0 };
  const make = URL.createObjectURL.bind(URL);
  const revoke = URL.revokeObjectURL.bind(URL);
  URL.createObjectURL = (o) => { const u = make(o); live.add(u); window.__urls.made++; return u; };
  URL.revokeObjectURL = (u) => { live.delete(u); revoke(u); };
})();`;

// Every canvas answers PNG, as a system without a WebP encoder does.
const PNG_ONLY = `(() => {
  const toBlob = HTMLCanvasElement.prototype.toBlob;
  HTMLCanvasElement.prototype.toBlob = function (callback) { return toBlob.call(this, callback, "image/png"); };
})();`;

async function open(token, { init, path } = {}) {
  const stub = token ? { responses: { session_get: token } } : {};
  const handle = await openApp(env, { stub, path, init: [COUNT_URLS, init ?? ""].join("\n") });
  await handle.page.waitForSelector("[data-slot=account-section]");
  return handle;
}

async function withPage(token, options, body) {
  const handle = await open(token, options);
  try {
    await body(handle);
    assert.deepEqual(handle.errors.map(String), []);
  } finally {
    await handle.context.close();
  }
}

const SIZES = { wide: { width: 1280, height: 800 }, narrow: { width: 800, height: 600 } };

/** With TV_SCREENSHOT_DIR set, saves the page at a wide and at a narrow window size. */
const { shots: shot } = screenshots("account", { sizes: Object.entries(SIZES), settle: 350 });

const field = (scope, label) =>
  scope.locator("[data-slot=form-field]", { has: scope.page().locator("label", { hasText: new RegExp(`^${escape(label)}$`) }) });
const escape = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
const input = (scope, label) => field(scope, label).locator("input");
const fieldError = async (scope, label) => {
  const error = field(scope, label).locator("[data-slot=form-field-error]");
  return (await error.count()) ? (await error.textContent()).trim() : null;
};
/** The first error line's text; "" where none is shown (the crop step shows its line only with an error). */
const formError = async (scope) => {
  const line = scope.locator("[data-slot=form-error]").first();
  return (await line.count()) ? ((await line.textContent()) ?? "").trim() : "";
};
const dialog = (page) => page.locator("[data-slot=dialog-content]");
const requests = (method, path) => env.backend.requests().filter((r) => r.method === method && r.path === path);
const button = (scope, name) => scope.getByRole("button", { name, exact: true });

// ---- images made in the page ----

/** A PNG made in the page: `centre` is red with a blue central square, `noise` random pixels. */
async function png(page, { width, height, kind }) {
  const b64 = await page.evaluate(
    async ({ width, height, kind }) => {
      const canvas = new OffscreenCanvas(width, height);
      const context = canvas.getContext("2d");
      if (kind === "centre") {
        context.fillStyle = "#ff0000";
        context.fillRect(0, 0, width, height);
        context.fillStyle = "#0000ff";
        const side = Math.min(width, height);
        context.fillRect((width - side) / 2, (height - side) / 2, side, side);
      } else {
        const data = context.createImageData(width, height);
        for (let at = 0; at < data.data.length; at += 65536) crypto.getRandomValues(data.data.subarray(at, at + 65536));
        for (let i = 3; i < data.data.length; i += 4) data.data[i] = 255;
        context.putImageData(data, 0, 0);
      }
      const bytes = new Uint8Array(await (await canvas.convertToBlob({ type: "image/png" })).arrayBuffer());
      let out = "";
      for (let i = 0; i < bytes.length; i += 32768) out += String.fromCharCode(...bytes.subarray(i, i + 32768));
      return btoa(out);
    },
    { width, height, kind },
  );
  return { name: `${kind}.png`, mimeType: "image/png", buffer: Buffer.from(b64, "base64") };
}

/** Decodes bytes in the page: size, and the largest red and smallest blue over all pixels. */
const decode = (page, bytes) =>
  page.evaluate(async (b64) => {
    const raw = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const bitmap = await createImageBitmap(new Blob([raw]));
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    const context = canvas.getContext("2d");
    context.drawImage(bitmap, 0, 0);
    const data = context.getImageData(0, 0, bitmap.width, bitmap.height).data;
    let maxRed = 0;
    let minBlue = 255;
    for (let i = 0; i < data.length; i += 4) {
      maxRed = Math.max(maxRed, data[i]);
      minBlue = Math.min(minBlue, data[i + 2]);
    }
    return { width: bitmap.width, height: bitmap.height, maxRed, minBlue };
  }, bytes.toString("base64"));

async function choose(page, trigger, file) {
  const [chooser] = await Promise.all([page.waitForEvent("filechooser"), trigger.click()]);
  await chooser.setFiles(file);
}

/** Waits until no animation or transition runs (the dialog's and the views' slide-ins). */
const settled = (page) => page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== "running"));

const liveUrls = (page) => page.evaluate(() => ({ live: window.__urls.live.size, made: window.__urls.made }));

async function openEditor(page) {
  await page.click("[data-slot=my-account-button]");
  await dialog(page).locator("[data-slot=profile-form]").waitFor();
  return dialog(page);
}

// ---- signing in, up and out ----

describe("auth panel", () => {
  it("sign-up: differing passwords send nothing; weak_password and invalid_email sit under their fields; success shows the notice", async () => {
    await withPage(null, {}, async ({ page }) => {
      await page.waitForSelector("[data-slot=auth-panel]");
      await shot(page, "login-tab");
      await page.getByRole("tab", { name: text("account.signup") }).click();
      const form = page.locator("[data-slot=signup-form]");
      await input(form, text("account.email")).fill("bia@example.test");
      await field(form, text("account.password")).locator("input").fill("uma-senha-boa");
      await field(form, text("account.confirmPassword")).locator("input").fill("outra-senha");
      await button(form, text("account.signup")).click();
      await waitUntil(async () => (await fieldError(form, text("account.confirmPassword"))) === text("account.passwordsDiffer"));
      assert.equal(await fieldError(form, text("account.password")), null);
      // every problem shows at once
      await input(form, text("account.email")).fill("sem-arroba");
      await button(form, text("account.signup")).click();
      await waitUntil(async () => (await fieldError(form, text("account.email"))) === text("errors.codes.invalid_email"));
      assert.equal(await fieldError(form, text("account.confirmPassword")), text("account.passwordsDiffer"));
      await shot(page, "signup-errors");
      assert.equal(requests("POST", "/auth/signup").length, 0);

      // the stand-in refuses passwords under 8 characters
      await input(form, text("account.email")).fill(" bia@example.test ");
      await field(form, text("account.password")).locator("input").fill("curta");
      await field(form, text("account.confirmPassword")).locator("input").fill("curta");
      await button(form, text("account.signup")).click();
      await waitUntil(async () => (await fieldError(form, text("account.password"))) === text("errors.codes.weak_password"));
      assert.deepEqual(requests("POST", "/auth/signup")[0].body, { email: "bia@example.test", password: "curta" });
      assert.equal(await formError(form), "");

      env.backend.fail("POST", "/auth/signup", { status: 400, body: { error: "invalid_email" }, times: 1 });
      await field(form, text("account.password")).locator("input").fill("uma-senha-boa");
      await field(form, text("account.confirmPassword")).locator("input").fill("uma-senha-boa");
      await button(form, text("account.signup")).click();
      await waitUntil(async () => (await fieldError(form, text("account.email"))) === text("errors.codes.invalid_email"));
      assert.equal(await fieldError(form, text("account.password")), null);

      env.backend.fail("POST", "/auth/signup", { status: 500, body: { error: "internal" }, times: 1 });
      await button(form, text("account.signup")).click();
      await waitUntil(async () => (await formError(form)) === text("errors.unknownCode", { code: "internal" }));

      await button(form, text("account.signup")).click();
      const sent = page.locator("[data-slot=signup-sent]");
      await sent.waitFor();
      assert.equal(await sent.locator("[data-slot=notice-box] b").textContent(), "bia@example.test");
      await shot(page, "signup-sent");
      await button(sent, text("emailConfirm.resend")).click();
      await page.waitForSelector("[data-slot=resend-confirmation][data-sent]");
      assert.deepEqual(requests("POST", "/auth/email/resend").at(-1).body, { email: "bia@example.test" });
      await button(sent, text("account.login")).click();
      await page.waitForSelector("[data-slot=auth-panel][data-view=login] [data-slot=login-form]");
      const logs = await pageLogs(page);
      assert.ok(logs.includes("Cadastro enviado; aguardando a confirmação do email"));
      assert.ok(logs.some((l) => l.startsWith("Falha no cadastro:") && l.includes("weak_password")));
    });
  });

  it("sign-in: an unconfirmed account offers the resend only by e-mail; resending shows the bold address", async () => {
    await withPage(null, {}, async ({ page }) => {
      const form = page.locator("[data-slot=login-form]");
      await button(form, text("account.login")).click();
      await waitUntil(async () => (await fieldError(form, text("account.identifier"))) === text("account.identifierRequired"));
      assert.equal(await fieldError(form, text("account.password")), text("account.passwordRequired"));
      assert.equal(requests("POST", "/auth/login").length, 0);

      await input(form, text("account.identifier")).fill("caio");
      await field(form, text("account.password")).locator("input").fill("pw-caio-123");
      await button(form, text("account.login")).click();
      await waitUntil(async () => (await formError(form)) === text("errors.codes.email_not_confirmed"));
      assert.equal(await form.locator("[data-slot=resend-confirmation]").count(), 0);

      await input(form, text("account.identifier")).fill("  caio@example.test ");
      await button(form, text("account.login")).click();
      const resend = form.locator("[data-slot=resend-confirmation]");
      await resend.waitFor();
      assert.deepEqual(requests("POST", "/auth/login").at(-1).body, {
        identifier: "caio@example.test",
        password: "pw-caio-123",
        client: "desktop",
      });
      await shot(page, "login-unconfirmed");
      env.backend.fail("POST", "/auth/email/resend", { status: 429, body: { error: "rate_limited" }, times: 1 });
      await button(resend, text("emailConfirm.resend")).click();
      await waitUntil(async () => (await resend.locator("[data-slot=form-error]").textContent()) === text("errors.codes.rate_limited"));
      await button(resend, text("emailConfirm.resend")).click();
      await form.locator("[data-slot=resend-confirmation][data-sent]").waitFor();
      assert.equal(await form.locator("[data-slot=resend-confirmation] b").textContent(), "caio@example.test");
      assert.deepEqual(requests("POST", "/auth/email/resend").at(-1).body, { email: "caio@example.test" });

      // a new attempt takes the offer away again
      await field(form, text("account.password")).locator("input").fill("errada");
      await button(form, text("account.login")).click();
      await waitUntil(async () => (await formError(form)) === text("errors.codes.invalid_credentials"));
      assert.equal(await form.locator("[data-slot=resend-confirmation]").count(), 0);

      await input(form, text("account.identifier")).fill("ANA");
      await field(form, text("account.password")).locator("input").fill("pw-ana-123");
      await button(form, text("account.login")).click();
      await page.waitForSelector("[data-slot=account-section][data-state=signed-in]");
      assert.equal(await page.locator("[data-slot=my-account-button] b").textContent(), "Ana");
      assert.equal((await hostCalls(page, "session_set")).length, 1);
      await shot(page, "signed-in");
      const logs = await pageLogs(page);
      assert.ok(logs.some((l) => l.startsWith("Falha no login:") && l.includes("email_not_confirmed")));
      assert.ok(logs.includes("Confirmação do email reenviada"));
      assert.ok(logs.some((l) => l.startsWith("Falha ao reenviar a confirmação do email:")));
    });
  });

  it("the forgotten-password view sends the link, shows its notice and returns to the login tab", async () => {
    await withPage(null, {}, async ({ page }) => {
      await page.click("[data-slot=forgot-link]");
      const view = page.locator("[data-slot=auth-panel][data-view=forgot]");
      await view.waitFor();
      assert.equal(await view.locator("h2").textContent(), text("account.forgot"));
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("autocomplete")), "username");
      await shot(page, "forgot");
      await button(view, text("common.back")).click();
      await page.waitForSelector("[data-slot=auth-panel][data-view=login]");
      await page.click("[data-slot=forgot-link]");

      env.backend.fail("POST", "/auth/password/forgot", { hangup: true, times: 1 });
      await input(view, text("account.identifier")).fill("quem@example.test");
      await button(view, text("account.sendLink")).click();
      await waitUntil(async () => (await formError(view)) === text("errors.codes.network"));
      await button(view, text("account.sendLink")).click();
      await view.locator("[data-slot=forgot-sent]").waitFor();
      assert.equal((await view.locator("[data-slot=notice-box]").textContent()).trim(), text("account.forgotSent"));
      assert.deepEqual(requests("POST", "/auth/password/forgot").at(-1).body, { identifier: "quem@example.test" });
      await shot(page, "forgot-sent");
      await button(view, text("account.login")).click();
      await page.waitForSelector("[data-slot=auth-panel][data-view=login] [data-slot=login-form]");
      const logs = await pageLogs(page);
      assert.ok(logs.includes("Pedido de redefinição de senha enviado"));
      assert.ok(logs.some((l) => l.startsWith("Falha ao pedir a redefinição de senha:")));
    });
  });

  it("shows a display name exactly as typed", async () => {
    await withPage("tok-hostil", {}, async ({ page }) => {
      const name = page.locator("[data-slot=my-account-button] b");
      await name.waitFor();
      assert.equal(await name.textContent(), "</b><link>x</link>");
      assert.equal(await name.locator("*").count(), 0);
    });
  });

  it("an account that cannot load offers to try again", async () => {
    env.backend.fail("GET", "/me", { status: 500, body: { error: "internal" }, times: 1 });
    await withPage("tok-ana", {}, async ({ page }) => {
      const failed = page.locator("[data-slot=account-section][data-state=failed]");
      await failed.waitFor();
      assert.ok((await failed.textContent()).includes(text("account.loadFailed")));
      await shot(page, "load-failed");
      await button(failed, text("common.tryAgain")).click();
      await page.waitForSelector("[data-slot=account-section][data-state=signed-in]");
    });
  });
});

describe("logout", () => {
  for (const media of [false, true]) {
    it(`asks first, ${media ? "with" : "without"} the media hint, then signs out`, async () => {
      await withPage("tok-ana", {}, async ({ page }) => {
        await page.waitForSelector("[data-slot=account-section][data-state=signed-in]");
        if (media)
          await page.evaluate(() =>
            window.__tvTest.mediaPlaceStore.setState({ place: { kind: "community", roomId: "r1", roomName: "Geral" } }),
          );
        await button(page.locator("[data-slot=account-section]"), text("account.logout")).click();
        const hint = dialog(page).locator("[data-slot=logout-hint]");
        await hint.waitFor();
        const expected = text("account.logoutHint") + (media ? " " + text("account.logoutMediaHint") : "");
        assert.equal(await hint.textContent(), expected);
        await shot(page, media ? "logout-media" : "logout");
        await button(dialog(page), text("common.cancel")).click();
        await dialog(page).waitFor({ state: "detached" });
        assert.equal(requests("POST", "/auth/logout").length, 0);

        await button(page.locator("[data-slot=account-section]"), text("account.logout")).click();
        await button(dialog(page), text("account.logout")).click();
        await page.waitForSelector("[data-slot=account-section][data-state=signed-out]");
        assert.equal(requests("POST", "/auth/logout")[0].headers.authorization, "Bearer tok-ana");
        assert.equal((await hostCalls(page, "session_clear")).length, 1);
        assert.ok((await pageLogs(page)).includes("Logout feito"));
        await dialog(page).waitFor({ state: "detached" });
      });
    });
  }

  it("signs out within 6 s when the server never answers", async () => {
    env.backend.fail("POST", "/auth/logout", { hold: true });
    await withPage("tok-ana", {}, async ({ page }) => {
      await page.waitForSelector("[data-slot=account-section][data-state=signed-in]");
      await button(page.locator("[data-slot=account-section]"), text("account.logout")).click();
      await button(dialog(page), text("account.logout")).click();
      const started = Date.now();
      // busy: both buttons wait, and the dialog cannot be closed
      const confirm = button(dialog(page), text("common.wait"));
      await confirm.waitFor();
      assert.equal(await confirm.isDisabled(), true);
      assert.equal(await button(dialog(page), text("common.cancel")).isDisabled(), true);
      await page.keyboard.press("Escape");
      await shot(page, "logout-busy");
      assert.equal(await dialog(page).count(), 1);
      await page.waitForSelector("[data-slot=account-section][data-state=signed-out]", { timeout: 6000 });
      const took = Date.now() - started;
      assert.ok(took < 6000, `signed out after ${took} ms`);
      assert.ok(took >= 4500, `signed out after ${took} ms, before the time limit`);
      assert.equal((await hostCalls(page, "session_clear")).length, 1);
      const logs = await pageLogs(page);
      assert.ok(logs.some((l) => l.startsWith("Logout sem resposta do servidor:") && l.includes("network")));
      assert.ok(logs.includes("Logout feito"));
    });
  });
});

// ---- profile set-up ----

describe("profile set-up", () => {
  it("holds a new account until a valid, free username is saved, then closes by itself", async () => {
    const init = `localStorage.setItem("tellvane-name", "Maria da Silva");`;
    await withPage("tok-nova", { init }, async ({ page }) => {
      const form = dialog(page).locator("[data-slot=profile-setup-form]");
      await form.waitFor();
      assert.equal(await dialog(page).locator("[data-slot=dialog-close]").count(), 0);
      assert.equal(await input(form, text("account.displayNameOptional")).inputValue(), "Maria da Silva");
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("placeholder")), text("account.usernamePlaceholder"));
      await shot(page, "profile-setup");
      await page.keyboard.press("Escape");
      await page.mouse.click(5, 5);
      await page.waitForTimeout(300);
      assert.equal(await form.count(), 1);

      await input(form, text("account.username")).fill("ma");
      await button(form, text("common.save")).click();
      await waitUntil(async () => (await fieldError(form, text("account.username"))) === text("fields.usernameRule"));
      assert.equal(requests("PATCH", "/me").length, 0);

      await input(form, text("account.username")).fill("Ana");
      await button(form, text("common.save")).click();
      await waitUntil(async () => (await fieldError(form, text("account.username"))) === text("errors.codes.username_taken"));
      await shot(page, "profile-setup-taken");

      await input(form, text("account.username")).fill(" Maria.Silva ");
      await button(form, text("common.save")).click();
      await form.waitFor({ state: "detached" });
      assert.deepEqual(requests("PATCH", "/me").at(-1).body, { username: "maria.silva", displayName: "Maria da Silva" });
      const logs = await pageLogs(page);
      assert.ok(logs.includes("Perfil completo: maria.silva"));
      assert.ok(logs.some((l) => l.startsWith("Falha ao completar o perfil:") && l.includes("username_taken")));
      assert.equal(await page.locator("[data-slot=my-account-button] b").textContent(), "Maria da Silva");
    });
  });

  it("its logout signs out at once", async () => {
    await withPage("tok-nova", {}, async ({ page }) => {
      const form = dialog(page).locator("[data-slot=profile-setup-form]");
      await form.waitFor();
      assert.equal(await input(form, text("account.displayNameOptional")).inputValue(), "");
      await button(form, text("account.logout")).click();
      await form.waitFor({ state: "detached" });
      await page.waitForSelector("[data-slot=account-section][data-state=signed-out]");
      assert.equal(requests("POST", "/auth/logout").length, 1);
      assert.equal((await hostCalls(page, "session_clear")).length, 1);
    });
  });
});

// ---- the profile editor ----

describe("profile editor", () => {
  it("saves only what was edited and differs; refusals sit under the username", async () => {
    await withPage("tok-ana", {}, async ({ page }) => {
      let editor = await openEditor(page);
      await shot(page, "editor");
      await editor.evaluate((e) => e.scrollTo(0, e.scrollHeight));
      await shot(page, "editor-bottom");
      await button(editor, text("common.save")).click();
      await editor.waitFor({ state: "detached" });

      editor = await openEditor(page);
      await input(editor, text("account.displayNameOptional")).fill("Ana Maria");
      assert.equal(await editor.locator("[data-slot=profile-preview] div").first().textContent(), "Ana Maria");
      await input(editor, text("account.displayNameOptional")).fill("  Ana ");
      await input(editor, text("account.username")).fill("ANA");
      assert.equal(await editor.locator("[data-slot=profile-preview] div").nth(1).textContent(), "@ana");
      await button(editor, text("common.save")).click();
      await editor.waitFor({ state: "detached" });
      assert.equal(requests("PATCH", "/me").length, 0);

      editor = await openEditor(page);
      await input(editor, text("account.username")).fill("bia");
      env.backend.fail("PATCH", "/me", { status: 409, body: { error: "username_change_too_soon" }, times: 1 });
      await button(editor, text("common.save")).click();
      await waitUntil(async () => (await fieldError(editor, text("account.username"))) === text("errors.codes.username_change_too_soon"));
      env.backend.fail("PATCH", "/me", { status: 409, body: { error: "username_taken" }, times: 1 });
      await button(editor, text("common.save")).click();
      await waitUntil(async () => (await fieldError(editor, text("account.username"))) === text("errors.codes.username_taken"));
      env.backend.fail("PATCH", "/me", { status: 503, body: { error: "unavailable" }, times: 1 });
      await button(editor, text("common.save")).click();
      await waitUntil(async () => (await formError(editor)) === text("errors.codes.unavailable"));
      assert.equal(await fieldError(editor, text("account.username")), null);
      await shot(page, "editor-error");

      await input(editor, text("account.displayNameOptional")).fill("");
      await button(editor, text("common.save")).click();
      await editor.waitFor({ state: "detached" });
      assert.deepEqual(requests("PATCH", "/me").at(-1).body, { username: "bia", displayName: null });
      assert.equal(await page.locator("[data-slot=my-account-button] b").textContent(), "bia");
      const logs = await pageLogs(page);
      assert.ok(logs.includes("Perfil alterado: username, displayName"));
      assert.equal(logs.filter((l) => l.startsWith("Falha ao salvar o perfil:")).length, 3);
    });
  });

  it("locks the username only while its change time lies ahead", async () => {
    await withPage("tok-preso", {}, async ({ page }) => {
      const editor = await openEditor(page);
      const username = input(editor, text("account.username"));
      assert.equal(await username.isDisabled(), true);
      const date = new Date(FUTURE).toLocaleDateString("pt-BR", { day: "2-digit", month: "2-digit", year: "numeric" });
      assert.ok((await field(editor, text("account.username")).textContent()).includes(text("account.usernameLockedUntil", { date })));
      await shot(page, "editor-locked");
      await input(editor, text("account.displayNameOptional")).fill("Preso Novo");
      await button(editor, text("common.save")).click();
      await editor.waitFor({ state: "detached" });
      assert.deepEqual(requests("PATCH", "/me").at(-1).body, { displayName: "Preso Novo" });
    });
    await withPage("tok-livre", {}, async ({ page }) => {
      const editor = await openEditor(page);
      assert.equal(await input(editor, text("account.username")).isDisabled(), false);
      assert.ok((await field(editor, text("account.username")).textContent()).includes(text("account.usernameChangeable")));
    });
  });

  it("a cover that fails to load leaves the gradient and is not tried again", async () => {
    env.backend.addUser({ id: "u9", username: "capa", token: "tok-capa", bannerUrl: `${env.backend.url}/account-media/u9/1/banner` });
    await withPage("tok-capa", {}, async ({ page }) => {
      let editor = await openEditor(page);
      await waitUntil(() => requests("GET", "/account-media/u9/1/banner").length === 1);
      await waitUntil(async () => (await editor.locator("[data-slot=profile-banner] img").count()) === 0);
      assert.equal((await editor.locator("[data-slot=cover-choose]").textContent()).trim(), text("profile.changeCover"));
      await page.keyboard.press("Escape");
      await editor.waitFor({ state: "detached" });
      editor = await openEditor(page);
      assert.equal(await editor.locator("[data-slot=profile-banner] img").count(), 0);
      assert.equal(requests("GET", "/account-media/u9/1/banner").length, 1);
    });
  });

  it("a server without banners shows the gradient cover without cover buttons", async () => {
    await withPage("tok-velho", {}, async ({ page }) => {
      const editor = await openEditor(page);
      assert.equal(await editor.locator("[data-slot=cover-choose]").count(), 0);
      const background = await editor.locator("[data-slot=profile-banner]").evaluate((e) => getComputedStyle(e).backgroundImage);
      assert.match(background, /^linear-gradient\(135deg, oklch/);
      await shot(page, "editor-no-banners");
    });
    await withPage("tok-ana", {}, async ({ page }) => {
      const editor = await openEditor(page);
      assert.equal((await editor.locator("[data-slot=cover-choose]").textContent()).trim(), text("profile.addCover"));
      assert.equal(await editor.locator("[data-slot=cover-remove]").count(), 0);
      assert.equal(await button(editor, text("account.removePhoto")).count(), 0);
    });
  });

  it("a 4000 × 3000 photo used as it is uploads its central square as 256 × 256 WebP", async () => {
    await withPage("tok-ana", {}, async ({ page }) => {
      const editor = await openEditor(page);
      const photo = await png(page, { width: 4000, height: 3000, kind: "centre" });
      await choose(page, editor.locator("[data-slot=photo-choose]"), photo);
      const step = editor.locator("[data-view=crop][data-kind=avatar]");
      await step.waitFor();
      await settled(page);
      assert.equal(await step.locator("[data-slot=image-cropper-mask]").count(), 1);
      const box = await step.locator("[data-slot=image-cropper-viewport]").boundingBox();
      assert.deepEqual([Math.round(box.width), Math.round(box.height)], [300, 300]);
      await shot(page, "crop-photo");
      // with no error the footer follows the zoom slider at the dialog's usual spacing
      const [cropper, footer] = await Promise.all([
        step.locator("[data-slot=image-cropper]").boundingBox(),
        step.locator("[data-slot=dialog-footer]").boundingBox(),
      ]);
      const gap = footer.y - (cropper.y + cropper.height);
      assert.ok(gap >= 12 && gap <= 24, `gap under the slider: ${gap} px`);
      // the range goes to 4 and back; back at 1 the crop is centred again
      const viewport = step.locator("[data-slot=image-cropper-viewport]");
      const shown = async () => {
        await settled(page);
        const [image, frame] = [await viewport.locator("img").boundingBox(), await viewport.boundingBox()];
        return { width: Math.round(image.width), x: Math.round(image.x - frame.x), y: Math.round(image.y - frame.y) };
      };
      assert.deepEqual(await shown(), { width: 400, x: -50, y: 0 });
      await step.getByRole("slider", { name: "Zoom" }).focus();
      await page.keyboard.press("End");
      assert.deepEqual(await shown(), { width: 1600, x: -650, y: -450 });
      await page.keyboard.press("Home");
      assert.deepEqual(await shown(), { width: 400, x: -50, y: 0 });
      await button(step, text("account.usePhoto")).click();
      await editor.locator("[data-view=form]").waitFor();
      const put = requests("PUT", "/me/avatar");
      assert.equal(put.length, 1);
      assert.equal(put[0].headers["content-type"], "image/webp");
      const upload = env.backend.lastUpload("avatar");
      assert.ok(upload.bytes.length <= 204800, `${upload.bytes.length} bytes`);
      const decoded = await decode(page, upload.bytes);
      assert.deepEqual([decoded.width, decoded.height], [256, 256]);
      assert.ok(decoded.maxRed < 40 && decoded.minBlue > 215, JSON.stringify(decoded));
      // the new photo is shown, and can be removed
      await editor.locator("[data-slot=photo-choose] img").waitFor();
      await shot(page, "editor-with-photo");
      assert.deepEqual(await liveUrls(page), { live: 0, made: 1 });
      await button(editor, text("account.removePhoto")).click();
      await waitUntil(async () => (await button(editor, text("account.removePhoto")).count()) === 0);
      assert.equal(requests("DELETE", "/me/avatar").length, 1);
      assert.ok((await pageLogs(page)).includes("Foto de perfil trocada"));
    });
  });

  it("a noisy cover is brought under its byte limit at 960 × 320, shown, and can be removed", async () => {
    await withPage("tok-ana", {}, async ({ page }) => {
      const editor = await openEditor(page);
      const cover = await png(page, { width: 1800, height: 900, kind: "noise" });
      await choose(page, editor.locator("[data-slot=cover-choose]"), cover);
      const step = editor.locator("[data-view=crop][data-kind=banner]");
      await step.waitFor();
      await settled(page);
      assert.equal(await step.locator("[data-slot=image-cropper-mask]").count(), 0);
      const box = await step.locator("[data-slot=image-cropper-viewport]").boundingBox();
      assert.deepEqual([Math.round(box.width), Math.round(box.height)], [300, 100]);
      await shot(page, "crop-cover");
      // zoom in with the wheel and drag far past the top-left corner
      const viewport = step.locator("[data-slot=image-cropper-viewport]");
      await viewport.hover();
      for (let i = 0; i < 5; i++) await page.mouse.wheel(0, -100);
      await page.mouse.down();
      await page.mouse.move(box.x + box.width + 600, box.y + box.height + 600, { steps: 4 });
      await page.mouse.up();
      const [image, frame] = [await viewport.locator("img").boundingBox(), await viewport.boundingBox()];
      assert.ok(Math.abs(image.x - frame.x) < 0.5 && Math.abs(image.y - frame.y) < 0.5, JSON.stringify({ image, frame }));
      assert.ok(image.width > 300 * 1.6, `zoomed to ${image.width}`);
      await button(step, text("profile.useCover")).click();
      await editor.locator("[data-view=form]").waitFor();
      const upload = env.backend.lastUpload("banner");
      assert.equal(upload.type, "image/webp");
      assert.ok(upload.bytes.length <= 307200, `${upload.bytes.length} bytes`);
      const decoded = await decode(page, upload.bytes);
      assert.deepEqual([decoded.width, decoded.height], [960, 320]);
      await editor.locator("[data-slot=profile-banner] img").waitFor();
      assert.equal((await editor.locator("[data-slot=cover-choose]").textContent()).trim(), text("profile.changeCover"));
      await shot(page, "editor-with-cover");
      await editor.locator("[data-slot=cover-remove]").click();
      await waitUntil(async () => (await editor.locator("[data-slot=cover-remove]").count()) === 0);
      assert.equal(requests("DELETE", "/me/banner").length, 1);
      const logs = await pageLogs(page);
      assert.ok(logs.includes("Capa de perfil trocada"));
      assert.ok(logs.includes("Capa de perfil removida"));
      assert.deepEqual(await liveUrls(page), { live: 0, made: 1 });
    });
  });

  it("refuses files it cannot open or prepare, sends nothing, and gives back every object URL", async () => {
    await withPage("tok-ana", { init: PNG_ONLY }, async ({ page }) => {
      await page.setViewportSize(SIZES.narrow);
      const editor = await openEditor(page);
      const photo = await png(page, { width: 600, height: 400, kind: "centre" });
      const huge = { name: "grande.png", mimeType: "image/png", buffer: Buffer.alloc(25 * 1024 * 1024, 7) };
      const fake = { name: "texto.png", mimeType: "image/png", buffer: Buffer.from("isto não é uma imagem\n") };
      // decodes to a width of 0 (an SVG with no size at all gets 300 × 150 here)
      const sizeless = {
        name: "sem-largura.svg",
        mimeType: "image/svg+xml",
        buffer: Buffer.from('<svg xmlns="http://www.w3.org/2000/svg" width="0" height="10"><rect width="10" height="10"/></svg>'),
      };
      for (const file of [huge, fake, sizeless]) {
        await choose(page, editor.locator("[data-slot=photo-choose]"), file);
        await waitUntil(async () => (await formError(editor)) === text("image.openFailed"));
        assert.equal(await editor.locator("[data-view=form]").count(), 1, file.name);
        // the error line at the foot of the form is brought into view above the footer
        await settled(page);
        const line = await editor.locator("[data-slot=form-error]").boundingBox();
        const footer = await editor.locator("[data-slot=dialog-footer]").boundingBox();
        assert.ok(line.y >= 0 && line.y + line.height <= footer.y, JSON.stringify({ line, footer }));
        await shot(page, "open-failed");
        assert.equal((await liveUrls(page)).live, 0, file.name);
        // the next choice clears the error
        await choose(page, editor.locator("[data-slot=photo-choose]"), photo);
        await editor.locator("[data-view=crop]").waitFor();
        assert.equal(await formError(editor), "");
        await button(editor, text("common.cancel")).click();
        await editor.locator("[data-view=form]").waitFor();
        assert.equal((await liveUrls(page)).live, 0, `${file.name}, then cancel`);
      }
      // a 25 MiB file is refused before it is read into an image
      assert.equal((await liveUrls(page)).made, 5);

      // no WebP encoder: nothing is sent
      await choose(page, editor.locator("[data-slot=photo-choose]"), photo);
      await button(editor, text("account.usePhoto")).click();
      await waitUntil(async () => (await formError(editor)) === text("image.prepareFailed"));
      assert.equal(await editor.locator("[data-view=crop]").count(), 1);
      await shot(page, "prepare-failed");
      assert.equal(requests("PUT", "/me/avatar").length, 0);

      // a second file chosen over the first, then the dialog closed mid-crop
      await page.setInputFiles("[data-slot=image-file-input]", photo);
      await waitUntil(async () => (await page.evaluate(() => window.__urls.made)) === 7);
      // the first file's address is given back once the second one is shown (a moment later on a loaded machine)
      await waitUntil(async () => (await liveUrls(page)).live === 1);
      await page.keyboard.press("Escape");
      await dialog(page).waitFor({ state: "detached" });
      assert.deepEqual(await liveUrls(page), { live: 0, made: 7 });
    });
  });

  it("an upload refused by the server keeps the crop with its error, and cancel gives back the image", async () => {
    env.backend.fail("PUT", "/me/avatar", { status: 413, body: { error: "payload_too_large" }, times: 1 });
    await withPage("tok-ana", {}, async ({ page }) => {
      const editor = await openEditor(page);
      await choose(page, editor.locator("[data-slot=photo-choose]"), await png(page, { width: 300, height: 300, kind: "centre" }));
      const step = editor.locator("[data-view=crop]");
      await button(step, text("account.usePhoto")).click();
      await waitUntil(async () => (await formError(step)) === text("errors.codes.payload_too_large"));
      await shot(page, "upload-refused");
      assert.equal((await liveUrls(page)).live, 1);
      await button(step, text("common.cancel")).click();
      await editor.locator("[data-view=form]").waitFor();
      assert.equal(await formError(editor), "");
      assert.deepEqual(await liveUrls(page), { live: 0, made: 1 });
      assert.ok((await pageLogs(page)).some((l) => l.startsWith("Falha ao enviar a foto:") && l.includes("payload_too_large")));
      // the stand-in refuses a body over the limit by itself
      const status = await page.evaluate(async () => {
        const body = new Blob([new Uint8Array(204801)], { type: "image/webp" });
        return window.__tvTest.api.apiUpload("PUT", "/me/avatar", body).then(
          () => "ok",
          (e) => e.code,
        );
      });
      assert.equal(status, "payload_too_large");
    });
  });
});

describe("deleting the account", () => {
  it("an owner's deletion lists the communities and deletes nothing", async () => {
    await withPage("tok-dono", {}, async ({ page }) => {
      const editor = await openEditor(page);
      await button(editor, text("account.delete")).click();
      const form = editor.locator("[data-slot=delete-account-form]");
      await form.waitFor();
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("autocomplete")), "current-password");
      await button(form, text("account.deleteConfirm")).click();
      await waitUntil(async () => (await fieldError(form, text("account.password"))) === text("account.deletePasswordRequired"));
      await shot(page, "delete");
      await field(form, text("account.password")).locator("input").fill("errada");
      await button(form, text("account.deleteConfirm")).click();
      await waitUntil(async () => (await fieldError(form, text("account.password"))) === text("errors.codes.invalid_password"));

      await field(form, text("account.password")).locator("input").fill("pw-dono-123");
      await button(form, text("account.deleteConfirm")).click();
      const owned = editor.locator("[data-slot=owns-communities]");
      await owned.waitFor();
      const links = await owned.locator("li a").evaluateAll((as) => as.map((a) => [a.textContent, a.getAttribute("href")]));
      assert.deepEqual(links, [
        ["Clube do Filme", "/comunidade/c1"],
        ["Jogos </b><link>x</link>", "/comunidade/c%2F2"],
      ]);
      await shot(page, "delete-owner");
      assert.equal(env.backend.requests().filter((r) => r.method === "DELETE" && r.path === "/me").length, 2);
      assert.equal((await hostCalls(page, "session_clear")).length, 0);
      assert.ok((await pageLogs(page)).some((l) => l.startsWith("Falha ao excluir a conta:") && l.includes("owns_communities")));

      await button(owned, text("common.back")).click();
      await editor.locator("[data-view=form]").waitFor();
      await button(editor, text("account.delete")).click();
      await editor.locator("[data-slot=delete-account-form]").waitFor();
      await button(editor, text("common.cancel")).click();
      await editor.locator("[data-view=form]").waitFor();

      await button(editor, text("account.delete")).click();
      await field(editor, text("account.password")).locator("input").fill("pw-dono-123");
      await button(editor, text("account.deleteConfirm")).click();
      await editor.locator("[data-slot=owns-communities] a", { hasText: "Clube do Filme" }).click();
      await page.waitForSelector("[data-page=community]");
      assert.equal(await page.locator("[data-page=community]").textContent(), "c1");
    });
  });

  it("deletes the account, signs out and says so", async () => {
    await withPage("tok-ana", {}, async ({ page }) => {
      const editor = await openEditor(page);
      await button(editor, text("account.delete")).click();
      await field(editor, text("account.password")).locator("input").fill("pw-ana-123");
      await button(editor, text("account.deleteConfirm")).click();
      await page.waitForSelector("[data-slot=account-section][data-state=signed-out]");
      await page.waitForSelector(`[data-slot=toast] >> text=${text("account.deleted")}`);
      assert.equal((await hostCalls(page, "session_clear")).length, 1);
      assert.ok((await pageLogs(page)).includes("Conta excluída"));
      await dialog(page).waitFor({ state: "detached" });
    });
  });
});
