// Finding and joining communities, and the invitation page, in real Chromium against the
// stand-in's social model: the search with its pause and its two-letter minimum, suggestions,
// joining (also from a community's overview), and the invitation card signed in, signed out and
// without a username.
import assert from "node:assert/strict";
import { beforeEach, describe, it } from "node:test";
import { catalogText, sharedEnv } from "./support.mjs";
import { openApp, waitUntil } from "./appSupport.mjs";
import { ANA, BIA, CAIO, startSocialEnv } from "./social-support.mjs";

const env = sharedEnv(startSocialEnv);
const text = catalogText("pt-BR");
const NEW = { id: "u5", email: "nova@example.test", username: null, password: "senha-forte-1", token: "tok-new" };

beforeEach(() => {
  env.backend.reset();
  env.backend.seed({
    users: [{ ...ANA, password: "senha-forte-1" }, BIA, CAIO, NEW],
    communities: [
      {
        id: "c-cinema",
        name: "Cinema de Quinta",
        visibility: "public",
        description: "Filmes toda quinta.\nTraga pipoca.",
        members: [
          { userId: "u2", role: "owner" },
          { userId: "u1", role: "member" },
        ],
      },
      { id: "c-livros", name: "Clube do Livro", visibility: "public", members: [{ userId: "u3", role: "owner" }] },
      { id: "c-classicos", name: "Clássicos", visibility: "public", members: [{ userId: "u3", role: "owner" }] },
      { id: "c-segredo", name: "Clube Secreto", members: [{ userId: "u3", role: "owner" }] },
    ],
    bans: { "c-classicos": [{ userId: "u1" }] },
    invites: [
      { code: "LIVROS1234", communityId: "c-livros" },
      { code: "SEGREDO123", communityId: "c-segredo" },
      { code: "USADO12345", communityId: "c-livros", maxUses: 2, usesCount: 2 },
      { code: "VENCIDO123", communityId: "c-livros", expiresAt: "2000-01-01T00:00:00Z" },
      { code: "BANIDO1234", communityId: "c-classicos" },
    ],
  });
});

async function withPage(token, path, body) {
  const handle = await openApp(env, { path, stub: { responses: { session_get: token } } });
  try {
    await body(handle);
    assert.deepEqual(handle.errors.map(String), []);
  } finally {
    await handle.context.close();
  }
}

const searches = () => env.backend.requests().filter((r) => r.method === "GET" && r.path === "/communities/search");
const searchQueries = () => searches().map((r) => r.query);
const cards = (page) => page.locator('[data-page="explore"] [data-community]');
const cardIds = (page) => cards(page).evaluateAll((els) => els.map((el) => el.dataset.community));
const box = (page) => page.locator('input[name="explore-search"]');
const minLength = (page) => page.locator('[data-slot="min-length"]');
const pathOf = (page) => page.evaluate(() => location.pathname);

describe("explore", () => {
  it("suggests below two letters, searches once after the pause from two, and goes back to the cached suggestions", async () => {
    await withPage(ANA.token, "/explorar", async ({ page }) => {
      await page.locator('[data-section="suggestions"]').getByText(text("explore.suggestions")).waitFor();
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("name")), "explore-search");
      // public communities only, most members first
      assert.deepEqual(await cardIds(page), ["c-cinema", "c-classicos", "c-livros"]);
      assert.deepEqual(searchQueries(), [""]);

      await box(page).pressSequentially("c");
      assert.equal(await minLength(page).textContent(), text("explore.minLength"));
      assert.equal(await cards(page).count(), 3);

      await box(page).pressSequentially("l");
      assert.equal(await minLength(page).textContent(), "");
      await page.locator('[data-slot="card-placeholder"]').first().waitFor();
      assert.equal(await page.locator('[data-slot="searching"]').count(), 1);
      assert.deepEqual(searchQueries(), [""], "nothing is asked before the pause");
      await waitUntil(async () => (await cardIds(page)).join() === "c-classicos,c-livros");
      assert.equal(await page.locator('[data-slot="searching"]').count(), 0);
      await page.waitForTimeout(600);
      assert.deepEqual(searchQueries(), ["", "?q=cl"]);

      // white space only is an empty query: suggestions again, from the cache
      await box(page).fill("   ");
      await page.locator('[data-section="suggestions"]').waitFor();
      assert.equal(await minLength(page).textContent(), "");
      await box(page).fill("");
      await page.waitForTimeout(600);
      assert.deepEqual(await cardIds(page), ["c-cinema", "c-classicos", "c-livros"]);
      assert.deepEqual(searchQueries(), ["", "?q=cl"]);

      // a query answered before shows at once; surrounding spaces are not sent
      await box(page).fill("  cl ");
      assert.deepEqual(await cardIds(page), ["c-classicos", "c-livros"]);
      await box(page).fill("zzz");
      await page.locator('[data-slot="no-results"]').getByText(text("explore.none")).waitFor();
      assert.deepEqual(searchQueries(), ["", "?q=cl", "?q=zzz"]);
    });
  });

  it("a member opens, others join; a banned join says so and can be pressed again; joining opens the community", async () => {
    await withPage(ANA.token, "/explorar", async ({ page }) => {
      const card = (id) => page.locator(`[data-community="${id}"]`);
      await card("c-cinema").waitFor();
      assert.equal(await card("c-cinema").locator('[data-action="open-community"]').textContent(), text("common.open"));
      assert.equal(await card("c-cinema").locator('[data-action="join-community"]').count(), 0);

      const banned = card("c-classicos").locator('[data-action="join-community"]');
      assert.equal(await banned.textContent(), text("community.join"));
      env.backend.delay("POST", "/communities/c-classicos/join", 400, { times: 1 });
      await banned.click();
      assert.equal(await banned.textContent(), text("common.wait"));
      assert.equal(await banned.isDisabled(), true);
      await card("c-classicos").locator('[data-slot="join-error"]').getByText(text("errors.codes.banned")).waitFor();
      assert.equal(await banned.isDisabled(), false);
      assert.equal(await banned.textContent(), text("community.join"));
      await banned.click();
      await waitUntil(async () => env.backend.requests().filter((r) => r.path === "/communities/c-classicos/join").length === 2);

      await card("c-livros").locator('[data-action="join-community"]').click();
      await waitUntil(async () => (await pathOf(page)) === "/comunidade/c-livros");
      await page.locator('[data-page="community-overview"] [data-section="rooms"]').waitFor();
      assert.equal(
        env.backend.social.community("c-livros").members.some((m) => m.userId === "u1"),
        true,
      );
    });
  });

  it("a failed suggestion or search shows the error line, and another query tries again", async () => {
    env.backend.fail("GET", "/communities/search", { status: 500, body: { error: "internal" }, times: 2 });
    await withPage(ANA.token, "/explorar", async ({ page }) => {
      const line = page.locator('[data-page="explore"] .text-warning');
      await line.getByText(text("errors.unknownCode", { code: "internal" })).waitFor();
      env.backend.fail("GET", "/communities/search", { status: 503, body: { error: "busy" }, times: 2 });
      await box(page).fill("cl");
      await line.getByText(text("errors.unknownCode", { code: "busy" })).waitFor();
      await box(page).fill("cla");
      await waitUntil(async () => (await cardIds(page)).join() === "c-classicos");
    });
  });

  it("the search box has the card grid's left edge and width, wide and narrow", async () => {
    await withPage(ANA.token, "/explorar", async ({ page }) => {
      await cards(page).first().waitFor();
      for (const width of [1280, 760]) {
        await page.setViewportSize({ width, height: 700 });
        const [search, grid] = await Promise.all([box(page).boundingBox(), cards(page).first().locator("..").boundingBox()]);
        const at = `${width} px: ${JSON.stringify({ search, grid })}`;
        assert.ok(Math.abs(search.x - grid.x) < 1 && Math.abs(search.width - grid.width) < 1, at);
      }
    });
  });

  it("the overview of a public community joins from its bar", async () => {
    await withPage(ANA.token, "/comunidade/c-livros", async ({ page }) => {
      const bar = page.locator('[data-slot="not-member"]');
      await bar.getByText(text("community.notMember")).waitFor();
      await bar.locator('[data-action="join-community"]').click();
      await page.locator('[data-page="community-overview"] [data-section="rooms"]').waitFor();
      assert.equal(await page.locator('[data-slot="not-member"]').count(), 0);
      assert.equal(await pathOf(page), "/comunidade/c-livros");
    });
  });
});

describe("invitation page", () => {
  const accept = (page) => page.locator('[data-action="accept-invite"]');

  it("shows the community and joins it, also a private one", async () => {
    await withPage(ANA.token, "/convite/SEGREDO123", async ({ page }) => {
      const preview = page.locator('[data-slot="invite-preview"]');
      await preview.waitFor();
      assert.match(await preview.innerText(), /Você foi convidado para\s+CS\s+Clube Secreto\s+1 membro/);
      assert.equal(await page.locator('[data-slot="app-shell"]').count(), 0);
      assert.equal(await page.locator('[data-action="go-home"]').textContent(), text("invites.goHome"));
      await accept(page).click();
      await waitUntil(async () => (await pathOf(page)) === "/comunidade/c-segredo");
      await page.locator('[data-page="community-overview"] [data-section="rooms"]').waitFor();
      assert.equal(env.backend.social.invite("SEGREDO123").usesCount, 1);
    });
  });

  it("unknown, used-up and expired invitations are invalid with no join button; other failures say so", async () => {
    for (const code of ["NADA123456", "USADO12345", "VENCIDO123"]) {
      await withPage(ANA.token, `/convite/${code}`, async ({ page }) => {
        await page.getByRole("heading", { name: text("invites.invalid") }).waitFor();
        await page.getByText(text("invites.invalidHint")).waitFor();
        assert.equal(await accept(page).count(), 0, code);
      });
    }
    env.backend.fail("GET", "/invites/LIVROS1234", { status: 502, body: "<html>bad gateway</html>", type: "text/html" });
    await withPage(ANA.token, "/convite/LIVROS1234", async ({ page }) => {
      await page.getByRole("heading", { name: text("invites.openFailed") }).waitFor();
      await page.getByText(text("errors.unknownCode", { code: "http_502" })).waitFor();
      assert.equal(await accept(page).count(), 0);
    });
  });

  it("a banned accept shows its text under the button and enables it again", async () => {
    await withPage(ANA.token, "/convite/BANIDO1234", async ({ page }) => {
      await accept(page).click();
      await page.locator('[data-slot="accept-error"]').getByText(text("errors.codes.banned")).waitFor();
      assert.equal(await accept(page).isDisabled(), false);
      assert.equal(await pathOf(page), "/convite/BANIDO1234");
    });
  });

  it("signed out it offers the sign-in section, and signing in there brings the join button", async () => {
    await withPage(null, "/convite/LIVROS1234", async ({ page }) => {
      const section = page.locator('[data-slot="sign-in-to-accept"]');
      await section.getByText(text("invites.loginToAccept")).waitFor();
      await section.locator('[data-slot="account-section"][data-state="signed-out"]').waitFor();
      assert.equal(await accept(page).count(), 0);
      await section.locator('input[autocomplete="username"]').fill("ana");
      await section.locator('input[type="password"]').fill("senha-forte-1");
      await section.locator('input[type="password"]').press("Enter");
      await accept(page).waitFor();
      assert.equal(await section.count(), 0);
      await accept(page).click();
      await waitUntil(async () => (await pathOf(page)) === "/comunidade/c-livros");
    });
  });

  it("an account without a username sees the account section, not the join button", async () => {
    await withPage(NEW.token, "/convite/LIVROS1234", async ({ page }) => {
      await page.locator('[data-slot="sign-in-to-accept"] [data-slot="account-section"][data-state="signed-in"]').waitFor();
      assert.equal(await accept(page).count(), 0);
    });
  });
});
