// Pages outside the shell in real Chromium against the stand-in: the landing page with its
// code-room box, who is sent where, and the e-mail confirmation and password reset pages.
import assert from "node:assert/strict";
import { beforeEach, describe, it } from "node:test";
import { catalogText, sharedEnv } from "./support.mjs";
import { hostCalls, waitUntil, withAppPage } from "./appSupport.mjs";
import { ANA, requestLines, startSocialEnv } from "./social-support.mjs";

const env = sharedEnv(startSocialEnv);
const text = catalogText("pt-BR");
beforeEach(() => {
  env.backend.reset();
  env.backend.seed({ users: [ANA, { id: "u5", email: "nova@example.test", username: null, token: "tok-new" }] });
});

const withPage = (token, path, body, options = {}) =>
  withAppPage(env, { path, ...options, stub: { responses: { session_get: token } } }, body);
const statusLine = (page) => page.locator('[data-slot="app-status"]').textContent({ timeout: 3000 });
const pathOf = (page) => page.evaluate(() => location.pathname + location.search);

describe("landing page", () => {
  it("fills the code from ?code=, cut to 8 after upper-casing", async () => {
    await withPage(null, "/?code=abcdefghijk", async ({ page }) => {
      await page.locator('[data-page="home-landing"]').waitFor();
      assert.equal(await page.locator('input[name="room-code"]').inputValue(), "ABCDEFGH");
      await page.locator('input[name="room-code"]').fill("straße12");
      assert.equal(await page.locator('input[name="room-code"]').inputValue(), "STRASSE1");
    });
  });

  it("a blank name blocks both actions, a bad code sends nothing, and eight characters open the guest page", async () => {
    await withPage(null, "/", async ({ page }) => {
      await page.locator('input[name="display-name"]').fill("   ");
      await page.locator('input[name="room-code"]').fill("ab12cd");
      for (const action of ["create-code-room", "join-code-room"]) {
        await page.evaluate(() => window.__tvTest.appStore.setAppStatus(null));
        await page.click(`[data-action="${action}"]`);
        assert.equal(await statusLine(page), text("codeRooms.nameRequired"));
      }
      assert.equal(await page.evaluate(() => localStorage.getItem("tellvane-name")), null);
      await page.locator('input[name="display-name"]').fill("  Rita ");
      for (const code of ["abc1234", "A/B?C#"]) {
        await page.evaluate(() => window.__tvTest.appStore.setAppStatus(null));
        await page.locator('input[name="room-code"]').fill(code);
        await page.locator('input[name="room-code"]').press("Enter");
        assert.equal(await statusLine(page), text("guest.codeLength"));
      }
      assert.equal(await page.evaluate(() => localStorage.getItem("tellvane-name")), "Rita");
      assert.deepEqual(requestLines(env, /code-rooms/), []);
      await page.locator('input[name="room-code"]').fill("ab/cd?ef");
      await page.click('[data-action="join-code-room"]');
      await page.locator('[data-page="guest"]').waitFor({ state: "attached" });
      assert.equal(await page.evaluate(() => location.pathname), "/convidado/AB%2FCD%3FEF");
      assert.equal(await page.locator('[data-page="guest"]').getAttribute("data-code"), "AB/CD?EF");
      assert.deepEqual(requestLines(env, /code-rooms|guest/), []);
    });
  });
});

describe("code rooms from the landing", () => {
  it("joins six letters or digits in upper case, and creating enters the new room", async () => {
    await withPage(null, "/", async ({ page }) => {
      await page.locator('input[name="display-name"]').fill("Rita");
      await page.locator('input[name="room-code"]').fill("ab12cd");
      await page.locator('input[name="room-code"]').press("Enter");
      await waitUntil(async () => (await statusLine(page)) === text("room.status.errors.notFound"));
      const [join] = env.backend.requests().filter((r) => r.path.startsWith("/code-rooms"));
      assert.equal(`${join.method} ${join.path}`, "POST /code-rooms/AB12CD/join");
      assert.deepEqual(join.body, { name: "Rita" });
      await page.locator('input[name="display-name"]').press("Enter");
      await waitUntil(async () => /^\/sala\/[A-Z0-9]{6}$/.test(await page.evaluate(() => location.pathname)), 8000);
      assert.deepEqual(requestLines(env, /^POST \/code-rooms/), ["POST /code-rooms/AB12CD/join", "POST /code-rooms"]);
    });
  });
});

describe("landing extras", () => {
  it("warns without IPv6 until closed, with the steps folded; the report button opens the report", async () => {
    await withPage(null, "/", async ({ page }) => {
      await page.locator('[data-page="home-landing"]').waitFor();
      assert.equal(await page.locator('[data-slot="ipv6-warning"]').count(), 0);
      await page.evaluate(() => window.__tvTest.appStore.setIpv6Missing(true));
      const warning = page.locator('[data-slot="ipv6-warning"]');
      await warning.getByText(text("ipv6.missing")).waitFor();
      assert.equal(await warning.locator("ol").isVisible(), false);
      await warning.getByText(text("ipv6.howTo")).click();
      assert.deepEqual(
        await warning.locator("ol li").allTextContents(),
        [1, 2, 3, 4, 5].map((n) => text(`ipv6.step${n}`)),
      );
      await warning.getByRole("button", { name: text("common.close") }).click();
      await warning.waitFor({ state: "detached" });
      await page.locator('[data-action="report"]:visible').click();
      await waitUntil(() => page.evaluate(() => window.__tvTest.appStore.useAppStore.getState().reportOpen));
    });
  });
});

describe("who is sent where", () => {
  it("signed out: the landing at /, and every signed-in page sends home without a history entry", async () => {
    for (const token of [null, "tok-new"]) {
      await withPage(token, "/", async ({ page }) => {
        await page.locator('[data-page="home-landing"]').waitFor();
      });
    }
    for (const [token, path] of [
      [null, "/explorar"],
      [null, "/comunidade/x"],
      ["tok-new", "/amigos"],
      ["tok-new", "/conversa/u1"],
      ["tok-new", "/grupo/g1"],
      ["tok-new", "/comunidade/x/sala/r1"],
    ]) {
      await withPage(token, path, async ({ page }) => {
        await page.locator('[data-page="home-landing"]').waitFor();
        assert.equal(await pathOf(page), "/", path);
        assert.equal(await page.evaluate(() => history.length), 2, `${path} left no entry behind`);
        await page.goBack();
        assert.notEqual(await page.evaluate(() => location.pathname), path);
      });
    }
  });

  it("a code travels between the landing and the code-rooms page", async () => {
    await withPage(null, "/salas-por-codigo?code=AB12CD", async ({ page }) => {
      await page.locator('[data-page="home-landing"]').waitFor();
      assert.equal(await pathOf(page), "/?code=AB12CD");
      assert.equal(await page.locator('input[name="room-code"]').inputValue(), "AB12CD");
    });
    await withPage(ANA.token, "/?code=AB12CD", async ({ page }) => {
      await page.locator('[data-page="code-rooms"]').waitFor();
      assert.equal(await pathOf(page), "/salas-por-codigo?code=AB12CD");
      assert.equal(await page.locator('input[name="room-code"]').inputValue(), "AB12CD");
      assert.equal(await page.locator('input[name="display-name"]').inputValue(), "Ana Souza");
      assert.equal(await page.evaluate(() => history.length), 2);
    });
  });
});

const card = (page) => page.locator('[data-page="email-confirm"] section');
const heading = (page) => page.locator("h1").textContent();

describe("e-mail confirmation page", () => {
  it("sends one request for a token however often the page is drawn, and a new one only on retry", async () => {
    env.backend.seed({ emailTokens: { t1: { status: 500, error: "internal" } } });
    await withPage(null, "/confirmar-email?token_hash=t1", async ({ page }) => {
      await card(page).getByText(text("emailConfirm.failed"), { exact: false }).waitFor();
      assert.match(await card(page).textContent(), /Algo deu errado \(internal\)/);
      // Drawn again: another language, then away and back to the same link.
      await page.click("[data-language-menu]");
      await page.click('[data-language="en"]');
      await card(page).getByText("Try again").waitFor();
      await page.click('a[href="/"]');
      await page.locator('[data-page="home-landing"]').waitFor();
      await page.goBack();
      await card(page).getByText("Try again").waitFor();
      assert.deepEqual(requestLines(env, /email\/confirm/), ["POST /auth/email/confirm"]);
      env.backend.seed({ emailTokens: { t1: { pending: true } } });
      await page.click('[data-action="retry"]');
      await card(page).getByText("This address is confirmed", { exact: false }).waitFor();
      assert.deepEqual(requestLines(env, /email\/confirm/), ["POST /auth/email/confirm", "POST /auth/email/confirm"]);
    });
  });

  it("a held answer ends at the time limit as a network failure", async () => {
    env.backend.delay("POST", "/auth/email/confirm", 8000);
    await withPage(
      null,
      "/confirmar-email?token_hash=t2",
      async ({ page }) => {
        await card(page).getByText(text("emailConfirm.confirming")).waitFor();
        await card(page).getByText(text("errors.codes.network"), { exact: false }).waitFor({ timeout: 4000 });
        await card(page).locator('[data-action="retry"]').waitFor();
      },
      { init: "window.__tvRequestLimits = { request: 700 };" },
    );
  });

  it("a spent sign-up link offers a new one; a spent address-change link does not", async () => {
    await withPage(null, "/confirmar-email?token_hash=gone", async ({ page }) => {
      await card(page).getByText(text("emailConfirm.invalidHint")).waitFor();
      const form = page.locator('[data-form="resend"]');
      await form.locator("input").fill("nada");
      await form.locator('button[type="submit"]').click();
      await form.getByText(text("errors.codes.invalid_email")).waitFor();
      assert.deepEqual(requestLines(env, /resend/), []);
      await form.locator("input").fill("  rita@example.test ");
      await form.locator('button[type="submit"]').click();
      await page.locator('[data-slot="resent"] b').waitFor();
      assert.equal(await page.locator('[data-slot="resent"] b').textContent(), "rita@example.test");
      const [resend] = env.backend.requests().filter((r) => r.path === "/auth/email/resend");
      assert.deepEqual(resend.body, { email: "rita@example.test" });
    });
    await withPage(null, "/confirmar-email?token_hash=gone&type=email_change", async ({ page }) => {
      await card(page).getByText(text("emailConfirm.invalidChangeHint"), { exact: false }).waitFor();
      assert.equal(await page.locator('[data-form="resend"]').count(), 0);
    });
  });

  it("a confirmed sign-up offers the login form with the address, and signing in goes home", async () => {
    env.backend.seed({
      users: [{ id: "u7", username: "rita", displayName: "Rita", email: "rita@example.test", password: "senha-da-rita" }],
    });
    env.backend.seed({ emailTokens: { t4: { email: "rita@example.test" } } });
    await withPage(null, "/confirmar-email?token_hash=t4", async ({ page }) => {
      await page.getByText(text("emailConfirm.confirmed")).waitFor();
      await card(page).getByText(text("emailConfirm.confirmedLogin")).waitFor();
      const login = card(page).locator('[data-slot="login-form"]');
      assert.equal(await login.locator('input[autocomplete="username"]').inputValue(), "rita@example.test");
      await waitUntil(() => page.evaluate(() => document.activeElement?.getAttribute("autocomplete") === "current-password"));
      await page.keyboard.type("senha-da-rita");
      await page.keyboard.press("Enter");
      await page.locator('[data-page="communities-home"]').waitFor();
      assert.equal(await page.evaluate(() => location.pathname), "/");
      assert.deepEqual(requestLines(env, /email\/confirm/), ["POST /auth/email/confirm"]);
    });
  });

  it("shows the outcome of each link: changed address, rewritten old link, incomplete link", async () => {
    env.backend.seed({ emailTokens: { t3: { email: "novo@example.test" } } });
    await withPage(null, "/confirmar-email?token_hash=t3&type=email_change", async ({ page }) => {
      await page.getByText(text("emailConfirm.confirmed")).waitFor();
      assert.equal(await card(page).locator("b").textContent(), "novo@example.test");
    });
    await withPage(null, "/confirmar-email?result=confirmed&token_hash=old", async ({ page }) => {
      await card(page).getByText(text("emailConfirm.confirmedNoEmail")).waitFor();
      assert.equal(await heading(page), text("emailConfirm.confirmed"));
      await card(page).locator('[data-slot="login-form"]').waitFor();
      assert.equal(await card(page).locator('input[autocomplete="username"]').inputValue(), "");
    });
    await withPage(null, "/confirmar-email", async ({ page }) => {
      await card(page).getByText(text("emailConfirm.incomplete")).waitFor();
    });
    await withPage(ANA.token, "/confirmar-email?token_hash=valid-hash", async ({ page }) => {
      await card(page).getByText(text("emailConfirm.loggedIn")).waitFor();
      await page.getByText(text("emailConfirm.goHome")).click();
      await page.locator('[data-page="communities-home"]').waitFor();
    });
    assert.deepEqual(requestLines(env, /email\/confirm/), ["POST /auth/email/confirm", "POST /auth/email/confirm"]);
  });
});

describe("password reset page", () => {
  const form = (page) => page.locator('[data-form="reset-password"]');
  const fill = async (page, password, confirm) => {
    await form(page).locator('input[autocomplete="new-password"]').nth(0).fill(password);
    await form(page).locator('input[autocomplete="new-password"]').nth(1).fill(confirm);
    await form(page).locator('button[type="submit"]').click();
  };
  const fieldErrors = (page) => form(page).locator('[data-slot="form-field-error"]').allTextContents();

  it("checks the fields before sending anything", async () => {
    await withPage(null, "/redefinir-senha?token_hash=valid-hash", async ({ page }) => {
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("autocomplete")), "new-password");
      await fill(page, "abcdef", "abcdeg");
      await waitUntil(async () => (await fieldErrors(page)).length === 1);
      assert.deepEqual(await fieldErrors(page), [text("account.passwordsDiffer")]);
      await fill(page, "abcde", "abcde");
      await waitUntil(async () => (await fieldErrors(page))[0] === text("resetPassword.tooShort", { count: 6 }));
      assert.deepEqual(requestLines(env, /password\/reset/), []);
    });
  });

  it("a spent link replaces the form; a server error keeps it", async () => {
    env.backend.seed({ resetTokens: { weak: { error: "weak_password" }, boom: { status: 500, error: "internal" } } });
    await withPage(null, "/redefinir-senha?token_hash=weak", async ({ page }) => {
      await fill(page, "abcdef", "abcdef");
      await page.locator('[data-slot="reset-spent"]').waitFor();
      assert.equal(
        await page.locator('[data-slot="reset-spent"]').textContent(),
        `${text("errors.codes.weak_password")} ${text("resetPassword.linkSpent")}`,
      );
      assert.equal(await form(page).count(), 0);
    });
    await withPage(null, "/redefinir-senha?token_hash=nope", async ({ page }) => {
      await fill(page, "abcdef", "abcdef");
      await page.locator('[data-slot="reset-spent"]').getByText(text("errors.codes.invalid_token")).waitFor();
    });
    await withPage(null, "/redefinir-senha?token_hash=boom", async ({ page }) => {
      await fill(page, "abcdef", "abcdef");
      await form(page).locator('[data-slot="form-error"]').getByText("internal", { exact: false }).waitFor();
      assert.equal(await form(page).count(), 1);
    });
    await withPage(null, "/redefinir-senha", async ({ page }) => {
      await page.getByText(text("resetPassword.incomplete")).waitFor();
    });
  });

  it("a new password signs this device out", async () => {
    await withPage(ANA.token, "/redefinir-senha?token_hash=valid-hash", async ({ page }) => {
      await fill(page, "senha-nova", "senha-nova");
      await page.getByText(text("resetPassword.done")).waitFor();
      const [reset] = env.backend.requests().filter((r) => r.path === "/auth/password/reset");
      assert.deepEqual(reset.body, { tokenHash: "valid-hash", password: "senha-nova" });
      await waitUntil(async () => (await hostCalls(page, "session_clear")).length === 1);
    });
  });
});
