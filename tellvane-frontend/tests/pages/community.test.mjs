// Community management in real Chromium against the stand-in (with its broadcast layer): the
// invite links, the members dialog with its filter, tabs and moderation, bans and the log,
// leaving, the community menu per role, settings with icon and banner, deleting and the trash,
// and guest invites to live broadcasts. With TV_SCREENSHOT_DIR set, each state is saved at a
// wide and a narrow window.
import assert from "node:assert/strict";
import { deflateSync } from "node:zlib";
import { beforeEach, describe, it } from "node:test";
import { startBroadcastBackend } from "../../../e2e/backend/broadcast.mjs";
import { catalogText, pollUntil, screenshots, sharedEnv } from "./support.mjs";
import { openApp, startHarnessEnv } from "./appSupport.mjs";

const env = sharedEnv(() => startHarnessEnv({ harness: "appharness", backend: startBroadcastBackend, prefix: "tv-community-" }));
const text = catalogText("pt-BR");
const WEB = "https://tellvane.app";
const HOUR = 3_600_000;
const DAY = 24 * HOUR;

const person = (id, username, displayName) => ({ id, username, displayName, token: `tok-${id}` });
const ANA = person("u1", "ana.souza", "Ana Souza");
const BIA = person("u2", "bia", "Bia Lima");
const CAIO = person("u3", "caio", "Caio Reis");
const DUDA = person("u4", "duda", "Duda Melo");
const OUTSIDERS = [person("u5", "edu", "Edu"), person("u6", "fabi", "Fabi"), person("u7", "gil", "Gil")];
// 116 members after the owner, admin and moderator; with Duda, 120. The first page (50) holds
// the three Ritas and João; Duda's id sorts last.
const special = { 5: ["jp", "João Pedro"], 10: ["rita.a", "Rita Alves"], 20: ["rita.b", "Rita Braga"], 30: ["rita.c", "Rita Costa"] };
const EXTRA = Array.from({ length: 116 }, (_, i) => {
  const n = i + 1;
  const [username, name] = special[n] ?? [`membro${n}`, `Membro ${String(n).padStart(3, "0")}`];
  return person(`m${String(n).padStart(3, "0")}`, username, name);
});

function seedAll({ users = [], ...extra } = {}) {
  env.backend.reset();
  env.backend.seed({
    users: [ANA, BIA, CAIO, DUDA, ...OUTSIDERS, ...EXTRA, ...users],
    communities: [
      {
        id: "c1",
        name: "Minha Comunidade",
        description: "Um lugar para jogar\ne conversar.",
        visibility: "private",
        allowGuests: true,
        members: [
          { userId: ANA.id, role: "owner" },
          { userId: BIA.id, role: "admin" },
          { userId: CAIO.id, role: "moderator" },
          { userId: DUDA.id, role: "member" },
          ...EXTRA.map((u) => ({ userId: u.id, role: "member" })),
        ],
        rooms: [
          { id: "r1", name: "Geral" },
          { id: "r2", name: "Jogos" },
        ],
      },
      {
        id: "c2",
        name: "Outra Turma",
        visibility: "public",
        members: [
          { userId: ANA.id, role: "owner" },
          { userId: DUDA.id, role: "member" },
        ],
        rooms: [{ id: "r3", name: "Geral" }],
      },
    ],
    ...extra,
  });
}
beforeEach(() => seedAll());

const SIZES = { wide: { width: 1280, height: 800 }, narrow: { width: 760, height: 600 } };

/** With TV_SCREENSHOT_DIR set, saves the page at a wide and at a narrow window size. */
const { shots: shot } = screenshots("community", { sizes: Object.entries(SIZES), settle: 350 });

/** Opens the app as a user; clipboard allowed unless `clipboard` is false. */
async function open(user, path, { clipboard = true, init } = {}) {
  const handle = await openApp(env, { path, init, stub: { responses: { session_get: user.token } } });
  if (clipboard) await handle.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: env.server.url });
  await handle.page.setViewportSize(SIZES.wide);
  return handle;
}

async function withPage(user, path, body, options) {
  const handle = await open(user, path, options);
  try {
    await body(handle.page, handle);
    assert.deepEqual(handle.errors.map(String), []);
  } finally {
    await handle.context.close();
  }
}

const dialog = (page, kind) => page.locator(`[data-dialog="${kind}"]`);
const toast = (page) => page.locator('[data-slot="toast-text"]');
const requests = (method, pattern) => env.backend.requests().filter((r) => r.method === method && pattern.test(r.path));
const clipboard = (page) => page.evaluate(() => navigator.clipboard.readText());

async function openMenu(page) {
  await page.locator('[data-slot="community-menu"]').click();
  await page.locator('[data-menu="community"]').waitFor();
}

async function menuEntries(page) {
  await openMenu(page);
  const entries = await page.locator('[data-menu="community"] [data-entry]').evaluateAll((els) => els.map((e) => e.dataset.entry));
  await page.keyboard.press("Escape");
  await page.locator('[data-menu="community"]').waitFor({ state: "detached" });
  return entries;
}

async function openDialog(page, entry) {
  await openMenu(page);
  await page.locator(`[data-menu="community"] [data-entry="${entry}"]`).click();
  await dialog(page, entry).waitFor();
  return dialog(page, entry);
}

const communityPage = (user, body, options) =>
  withPage(
    user,
    "/comunidade/c1",
    async (page, handle) => {
      await page.locator('[data-page="community-overview"]').waitFor();
      await body(page, handle);
    },
    options,
  );

// ---- invites ----

describe("invite links", () => {
  it("creates with the chosen uses and validity, copies the link and lists it; no limit and no expiry send nulls", async () => {
    await communityPage(BIA, async (page) => {
      await page.locator('[data-action="invite"]').click();
      const panel = page.locator('[data-slot="community-invites"]');
      await panel.waitFor();
      await panel.getByText(text("invites.none")).waitFor();
      await shot(page, "invites-empty");
      await panel.locator('[data-field="uses"]').selectOption({ label: text("invites.usesCount_other", { count: 5 }) });
      await panel.locator('[data-field="validity"]').selectOption({ label: text("invites.days_other", { count: 7 }) });
      await panel.locator('[data-action="create-invite"]').click();
      const row = panel.locator("[data-invite]");
      await row.waitFor();
      const [post] = requests("POST", /^\/communities\/c1\/invites$/);
      assert.deepEqual(post.body, { maxUses: 5, expiresInDays: 7 });
      const [stored] = env.backend.social.communityInvites("c1");
      assert.equal(await clipboard(page), `${WEB}/convite/${stored.code}`);
      assert.equal(await row.locator('[data-slot="invite-link"]').textContent(), `${WEB}/convite/${stored.code}`);
      assert.equal(await row.locator("a").count(), 0, "the link is text, not an anchor");
      const until = new Date(Date.parse(stored.expiresAt)).toLocaleDateString("pt-BR", {
        day: "2-digit",
        month: "2-digit",
        year: "numeric",
      });
      assert.match(until, /^\d\d\/\d\d\/\d{4}$/);
      assert.equal(await row.locator('[data-slot="invite-usage"]').textContent(), `0 de 5 usos · vale até ${until}`);
      assert.equal(await row.locator('[data-action="copy-invite"]').textContent(), text("common.copied"));
      await shot(page, "invites-created");

      await panel.locator('[data-field="uses"]').selectOption({ label: text("invites.noLimit") });
      await panel.locator('[data-field="validity"]').selectOption({ label: text("invites.noExpiry") });
      await panel.locator('[data-action="create-invite"]').click();
      await pollUntil(async () => (await row.count()) === 2, 3000);
      assert.deepEqual(requests("POST", /^\/communities\/c1\/invites$/)[1].body, { maxUses: null, expiresInDays: null });
      assert.equal(await row.first().locator('[data-slot="invite-usage"]').textContent(), "0 usos, sem limite · não expira");
      assert.equal(await panel.locator('[data-slot="list-heading"]').textContent(), `${text("invites.active")}2`);

      // two people accept the five-use invite; a refetch shows it
      for (const user of OUTSIDERS.slice(0, 2)) {
        const res = await fetch(`${env.backend.url}/invites/${stored.code}/accept`, {
          method: "POST",
          headers: { Authorization: `Bearer ${user.token}` },
        });
        assert.equal(res.status, 200);
      }
      await page.evaluate(() => window.__tvTest.queryClient.invalidateQueries({ queryKey: ["community", "c1", "invites"] }));
      await pollUntil(async () => (await row.nth(1).locator('[data-slot="invite-usage"]').textContent()).startsWith("2 de 5 usos"), 3000);

      await row.first().locator('[data-action="revoke-invite"]').click();
      await pollUntil(async () => (await row.count()) === 1, 3000);
      assert.equal(requests("DELETE", /^\/communities\/c1\/invites\//).length, 1);
    });
  });

  it("an invite ending within 24 hours takes the warning colour; the copied mark moves to the newest copy", async () => {
    env.backend.social.addCommunityInvite("c1", { code: "Soon000001", expiresAt: new Date(Date.now() + 23 * HOUR).toISOString() });
    env.backend.social.addCommunityInvite("c1", { code: "Later00001", expiresAt: new Date(Date.now() + 25 * HOUR).toISOString() });
    await communityPage(BIA, async (page) => {
      await page.locator('[data-action="invite"]').click();
      const soon = page.locator("[data-invite]", { hasText: "Soon000001" });
      const later = page.locator("[data-invite]", { hasText: "Later00001" });
      await soon.waitFor();
      assert.equal(await soon.locator('[data-slot="invite-usage"]').getAttribute("data-soon"), "");
      assert.equal(await later.locator('[data-slot="invite-usage"]').getAttribute("data-soon"), null);
      const colour = (row) => row.locator('[data-slot="invite-usage"]').evaluate((el) => getComputedStyle(el).color);
      const warning = await page.evaluate(() => {
        const probe = document.createElement("span");
        probe.className = "text-warning";
        document.body.append(probe);
        const c = getComputedStyle(probe).color;
        probe.remove();
        return c;
      });
      assert.equal(await colour(soon), warning);
      assert.notEqual(await colour(later), warning);
      await soon.locator('[data-action="copy-invite"]').click();
      await later.locator('[data-action="copy-invite"]').click();
      assert.equal(await clipboard(page), `${WEB}/convite/Later00001`);
      assert.equal(await soon.locator('[data-action="copy-invite"]').textContent(), text("common.copy"));
      assert.equal(await later.locator('[data-action="copy-invite"]').textContent(), text("common.copied"));
      await pollUntil(async () => (await later.locator('[data-action="copy-invite"]').textContent()) === text("common.copy"), 4000);
    });
  });

  it("a code holding path characters becomes one encoded segment of the link", async () => {
    env.backend.social.addCommunityInvite("c1", { code: "AB/CD?x" });
    await communityPage(BIA, async (page) => {
      await page.locator('[data-action="invite"]').click();
      const row = page.locator("[data-invite]");
      await row.waitFor();
      assert.equal(await row.locator('[data-slot="invite-link"]').textContent(), `${WEB}/convite/AB%2FCD%3Fx`);
    });
  });

  it("with the clipboard refused, the invite is still made and the error says to copy by hand", async () => {
    const init = () => {
      navigator.clipboard.writeText = () => Promise.reject(new DOMException("denied", "NotAllowedError"));
    };
    await communityPage(
      BIA,
      async (page) => {
        await page.locator('[data-action="invite"]').click();
        await page.locator('[data-action="create-invite"]').click();
        await page.locator('[data-slot="community-invites"] [data-slot="form-error"]', { hasText: text("invites.copyFailed") }).waitFor();
        assert.equal(await page.locator("[data-invite]").count(), 1);
        await shot(page, "invites-copy-failed");
      },
      { clipboard: false, init },
    );
  });

  it("an admin demoted with the push sees the dialog close; one demoted silently is refused on create", async () => {
    await communityPage(BIA, async (page) => {
      await openDialog(page, "invites");
      await page.locator('[data-dialog="invites"] [data-tab="community"]').waitFor();
      await shot(page, "invites-tabs-community");
      env.backend.social.changeRole("c1", BIA.id, "member");
      await dialog(page, "invites").waitFor({ state: "detached" });
      assert.deepEqual(await menuEntries(page), ["members", "trash", "leave"]);
    });
    seedAll();
    await communityPage(BIA, async (page) => {
      await page.locator('[data-action="invite"]').click();
      await page.locator('[data-slot="community-invites"]').waitFor();
      env.backend.social.changeRole("c1", BIA.id, "member", { push: false });
      await page.locator('[data-action="create-invite"]').click();
      await page.locator('[data-slot="community-invites"] [data-slot="form-error"]', { hasText: text("errors.codes.forbidden") }).waitFor();
      assert.equal(await page.locator('[data-action="create-invite"]').isDisabled(), false);
    });
  });
});

// ---- members ----

describe("members dialog", () => {
  it("pages of 50 of 120 with the cursor encoded, and the filter folds case, accents and one @", async () => {
    await communityPage(BIA, async (page) => {
      const members = await openDialog(page, "members");
      const showing = members.locator('[data-slot="members-showing"]');
      await pollUntil(async () => (await showing.textContent()) === "Mostrando 50 de 120", 5000);
      await shot(page, "members");
      await members.locator('[data-action="load-more"]').click();
      await pollUntil(async () => (await showing.textContent()) === "Mostrando 100 de 120", 5000);
      const pages = env.backend.requests().filter((r) => r.method === "GET" && r.path === "/communities/c1/members");
      assert.equal(pages.length, 2);
      assert.equal(pages[0].query, "");
      const cursor = new URLSearchParams(pages[1].query).get("cursor");
      assert.match(cursor, /[+/=&]/, "the cursor holds characters a query would change");
      assert.equal(pages[1].query, `?cursor=${encodeURIComponent(cursor)}`);

      const filter = members.locator('[data-field="member-filter"]');
      const names = () => members.locator('[data-slot="member-list"] [data-member]').evaluateAll((els) => els.map((e) => e.dataset.member));
      await filter.fill("@ANA");
      assert.deepEqual(await names(), [ANA.id]);
      await filter.fill("joao");
      assert.deepEqual(await names(), ["m005"]);
      await filter.fill("  Rita ");
      assert.deepEqual(await names(), ["m010", "m020", "m030"]);
      assert.equal(await showing.textContent(), "Mostrando 3 de 120");
      assert.equal(await members.locator('[data-action="load-more"]').isVisible(), true);
      await shot(page, "members-filter");
      await filter.fill("ninguém assim");
      await members.getByText(text("members.noMatch")).waitFor();
      assert.equal(await showing.textContent(), "Mostrando 0 de 120");
      assert.equal(
        env.backend.requests().filter((r) => r.path === "/communities/c1/members").length,
        2,
        "the filter asks the server nothing",
      );
    });
  });

  it("tabs for the admin, none for a moderator; a ban-only moderator sees the panel with Banir alone", async () => {
    await communityPage(BIA, async (page) => {
      const members = await openDialog(page, "members");
      await members.locator('[data-tab="bans"]').waitFor();
      assert.equal(await members.locator('[data-tab="members"]').textContent(), `${text("members.title")}120`);
    });
    await communityPage(CAIO, async (page) => {
      const members = await openDialog(page, "members");
      await members.locator("[data-member]").first().waitFor();
      assert.equal(await members.locator('[data-slot="tabs-list"]').count(), 0);
      // the moderator acts on members only
      assert.equal(await members.locator('[data-member="u2"] [data-slot="member-moderation"]').count(), 0);
      assert.equal(await members.locator('[data-member="m001"] [data-slot="member-moderation"]').count(), 1);
    });
    const only = Object.fromEntries(
      [
        "manageCommunity",
        "manageRooms",
        "manageInvites",
        "enterRestrictedRooms",
        "manageCanCreateRooms",
        "manageModerators",
        "viewModerationLog",
        "manageBans",
        "mentionEveryone",
        "moderateChat",
        "removeMembers",
        "promoteAdmin",
        "transferCommunity",
        "deleteCommunity",
      ].map((f) => [f, false]),
    );
    env.backend.social.setPermissions("c1", CAIO.id, { ...only, banMembers: true });
    await communityPage(CAIO, async (page) => {
      const members = await openDialog(page, "members");
      const row = members.locator('[data-member="m001"]');
      await row.waitFor();
      const actions = row.locator('[data-slot="member-actions"]');
      assert.equal(await actions.evaluate((el) => getComputedStyle(el).opacity), "0", "hidden until hovered or focused");
      await row.hover();
      await pollUntil(async () => (await actions.evaluate((el) => getComputedStyle(el).opacity)) === "1", 2000);
      await row.locator('[data-slot="member-moderation"]').click();
      const entries = await page
        .locator('[data-slot="dropdown-menu-content"] [data-entry]')
        .evaluateAll((els) => els.map((e) => e.dataset.entry));
      assert.deepEqual(entries, ["ban"]);
      await page.mouse.move(5, 5);
      await page.waitForTimeout(200);
      assert.equal(await actions.evaluate((el) => getComputedStyle(el).opacity), "1", "shown while its menu is open");
      await shot(page, "members-moderation-menu");
    });
  });

  it("the role guide lists every role with its text and focuses the introduction", async () => {
    await communityPage(DUDA, async (page) => {
      const members = await openDialog(page, "members");
      await members.locator('[data-action="role-guide"]').click();
      const guide = page.locator('[data-slot="role-guide"]');
      await guide.waitFor();
      assert.deepEqual(await guide.locator("dl > [data-role]").evaluateAll((els) => els.map((e) => e.dataset.role)), [
        "owner",
        "admin",
        "moderator",
        "member",
        "guest",
      ]);
      await pollUntil(
        () =>
          page.evaluate(() => document.activeElement?.textContent === document.querySelector('[data-slot="role-guide"] p')?.textContent),
        2000,
      );
      await shot(page, "role-guide");
      await page.keyboard.press("Escape");
      await guide.waitFor({ state: "detached" });
      assert.equal(await dialog(page, "members").isVisible(), true, "Escape closes only the guide");
    });
  });
});

// ---- bans and the moderation log ----

describe("bans and the moderation log", () => {
  it("a ban by a deleted account reads Conta excluída; unbanning removes the row and the log shows it", async () => {
    seedAll({
      users: [person("u8", "hugo", "Hugo"), person("u9", "iris", "Íris")],
      bans: {
        c1: [
          { userId: "u8", bannedBy: "u-gone", reason: "Spam no chat", expiresAt: new Date(Date.now() + 3 * DAY).toISOString() },
          { userId: "u9", bannedBy: BIA.id },
        ],
      },
    });
    await communityPage(BIA, async (page) => {
      const members = await openDialog(page, "members");
      await members.locator('[data-tab="bans"]').click();
      const hugo = members.locator('[data-ban="u8"]');
      await hugo.waitFor();
      assert.match(await hugo.locator('[data-slot="ban-line"]').textContent(), /^Por Conta excluída · \d\d\/\d\d\/\d{4}, \d\d:\d\d$/);
      assert.equal(await hugo.locator('[data-slot="ban-reason"]').textContent(), "Spam no chat");
      assert.equal(
        await members.locator('[data-ban="u9"] [data-slot="ban-line"]').textContent(),
        `Por Bia Lima · ${text("moderation.permanent")}`,
      );
      await shot(page, "bans");
      await hugo.locator('[data-action="unban"]').click();
      await hugo.waitFor({ state: "detached" });
      assert.deepEqual(
        env.backend.social.bans("c1").map((b) => b.userId),
        ["u9"],
      );
      await page.keyboard.press("Escape");
      await dialog(page, "members").waitFor({ state: "detached" });
      const log = await openDialog(page, "moderation-log");
      const first = log.locator("[data-entry]").first();
      await first.waitFor();
      assert.equal(await first.locator('[data-slot="log-action"]').textContent(), "Banimento removido");
      assert.equal(await first.locator('[data-slot="log-line"]').textContent(), "Hugo · Por Bia Lima");
    });
  });

  it("an unknown action keeps its raw name, and the second page's cursor arrives intact", async () => {
    const base = Date.parse("2025-05-01T10:00:00Z");
    const entries = Array.from({ length: 60 }, (_, i) => ({
      action: i === 59 ? "foo_bar" : "chat_muted",
      actorId: BIA.id,
      targetId: i === 59 ? null : "m001",
      details: i === 58 ? { reason: "Flood" } : {},
      createdAt: new Date(base + i * 60_000).toISOString(),
    }));
    seedAll({ moderationLog: { c1: entries } });
    await communityPage(ANA, async (page) => {
      const log = await openDialog(page, "moderation-log");
      const rows = log.locator("[data-entry]");
      await pollUntil(async () => (await rows.count()) === 50, 5000);
      assert.equal(await rows.first().locator('[data-slot="log-action"]').textContent(), "foo_bar");
      assert.equal(await rows.first().locator('[data-slot="log-line"]').textContent(), "Por Bia Lima");
      assert.equal(await rows.nth(1).getByText("Flood").count(), 1);
      await shot(page, "moderation-log");
      await log.locator('[data-action="load-more"]').click();
      await pollUntil(async () => (await rows.count()) === 60, 5000);
      const [, second] = env.backend.requests().filter((r) => r.path === "/communities/c1/moderation-log");
      const cursor = new URLSearchParams(second.query).get("before");
      assert.match(cursor, /^2025-05-01T10:10:00\.000\+00:00&e\d+$/);
      assert.equal(await log.locator('[data-action="load-more"]').count(), 0);
    });
  });
});

// ---- leaving ----

describe("leaving a community", () => {
  it("the owner only learns how to hand it over", async () => {
    await communityPage(ANA, async (page) => {
      const leave = await openDialog(page, "leave");
      assert.equal(await leave.textContent(), text("members.ownerCantLeave") + text("common.close"));
      await shot(page, "leave-owner");
    });
  });

  it("a member lands home with the toast and the community gone; a refusal re-enables the buttons", async () => {
    await communityPage(DUDA, async (page) => {
      env.backend.fail("DELETE", "/communities/c1/members/me", { status: 409, body: { error: "owner_must_transfer" }, times: 1 });
      const leave = await openDialog(page, "leave");
      assert.equal(
        await leave.locator('[data-slot="leave-confirm"]').textContent(),
        `Sair de Minha Comunidade? ${text("members.leavePrivate")}`,
      );
      await shot(page, "leave-member");
      await leave.locator('[data-action="leave"]').click();
      await leave.getByText(text("errors.codes.owner_must_transfer")).waitFor();
      assert.equal(await leave.locator('[data-action="leave"]').isDisabled(), false);
      assert.equal(await leave.locator('[data-action="leave"]').textContent(), text("members.leaveShort"));
      await leave.locator('[data-action="leave"]').click();
      await pollUntil(() => page.evaluate(() => location.pathname === "/"), 5000);
      assert.equal(await toast(page).textContent(), "Você saiu de Minha Comunidade.");
      await page.locator('[data-page="communities-home"] [data-community="c2"]').waitFor();
      assert.equal(await page.locator('[data-community="c1"]').count(), 0);
      await page.locator('[data-slot="switcher"]').click();
      await page.locator('[data-menu="switcher"] [data-place="c2"]').waitFor();
      assert.equal(await page.locator('[data-menu="switcher"] [data-place="c1"]').count(), 0);
      assert.equal(env.backend.social.member("c1", DUDA.id), null);
    });
  });
});

// ---- the menu ----

describe("community menu", () => {
  it("offers each role its entries; a member gets Convites once live in a room that allows guests", async () => {
    const expected = [
      [ANA, ["members", "invites", "settings", "moderation-log", "trash", "leave"]],
      [BIA, ["members", "invites", "settings", "moderation-log", "trash", "leave"]],
      [CAIO, ["members", "trash", "leave"]],
      [DUDA, ["members", "trash", "leave"]],
    ];
    for (const [user, entries] of expected) {
      await communityPage(user, async (page) => {
        assert.deepEqual(await menuEntries(page), entries, user.username);
        if (user === BIA) {
          await openMenu(page);
          await shot(page, "menu");
          await page.keyboard.press("Escape");
        }
        if (user === DUDA) {
          env.backend.push({
            inbox: DUDA.id,
            message: { type: "presence", roomId: "r2", users: [{ userId: DUDA.id, name: "Duda Melo", live: true }] },
          });
          await pollUntil(async () => (await menuEntries(page)).includes("invites"), 5000);
          assert.deepEqual(await menuEntries(page), ["members", "invites", "trash", "leave"]);
          // the switcher's context menu holds the same entries
          await page.locator('[data-slot="switcher"]').click({ button: "right" });
          const context = page.locator('[data-menu="community-context"]');
          await context.waitFor();
          assert.deepEqual(await context.locator("[data-entry]").evaluateAll((els) => els.map((e) => e.dataset.entry)), [
            "members",
            "invites",
            "trash",
            "leave",
          ]);
          await context.locator('[data-entry="invites"]').click();
          await dialog(page, "invites").locator('[data-slot="guest-invites"]').waitFor();
          await shot(page, "invites-member-live");
        }
      });
    }
  });
});

describe("keyboard", () => {
  it("a dialog opened from the menu by keyboard takes its first control and closes on the first Escape", async () => {
    await communityPage(DUDA, async (page) => {
      await page.focus('[data-slot="community-menu"]');
      await page.keyboard.press("Enter");
      await page.locator('[data-menu="community"]').waitFor();
      await pollUntil(() => page.evaluate(() => document.activeElement?.dataset.entry === "members"), 2000);
      await page.keyboard.press("Enter");
      await dialog(page, "members").waitFor();
      await pollUntil(() => page.evaluate(() => document.activeElement?.dataset.field === "member-filter"), 2000);
      await page.waitForTimeout(600);
      await page.keyboard.press("Escape");
      await dialog(page, "members").waitFor({ state: "detached", timeout: 2000 });
    });
  });
});

// ---- settings ----

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc32 = (buffer) => {
  let c = 0xffffffff;
  for (const byte of buffer) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
};

/** A PNG of the given size: a horizontal gradient with a pattern, so it does not compress to nothing. */
function png(width, height) {
  const chunk = (type, data) => {
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([length, body, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8); // 8-bit RGB
  const rows = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    const at = y * (width * 3 + 1);
    for (let x = 0; x < width; x++) {
      rows[at + 1 + x * 3] = (x * 255) / width;
      rows[at + 2 + x * 3] = (y * 255) / height;
      rows[at + 3 + x * 3] = (x * y) % 251;
    }
  }
  const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  return Buffer.concat([signature, chunk("IHDR", header), chunk("IDAT", deflateSync(rows)), chunk("IEND", Buffer.alloc(0))]);
}

/** Width and height of a WebP file. */
function webpSize(bytes) {
  assert.equal(bytes.toString("ascii", 0, 4), "RIFF");
  assert.equal(bytes.toString("ascii", 8, 12), "WEBP");
  const kind = bytes.toString("ascii", 12, 16);
  if (kind === "VP8X") return [1 + bytes.readUIntLE(24, 3), 1 + bytes.readUIntLE(27, 3)];
  if (kind === "VP8L") {
    const bits = bytes.readUInt32LE(21);
    return [(bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1];
  }
  return [bytes.readUInt16LE(26) & 0x3fff, bytes.readUInt16LE(28) & 0x3fff];
}

const COUNT_URLS = () => {
  const live = new Set();
  window.__objectUrls = live;
  const create = URL.createObjectURL.bind(URL);
  const revoke = URL.revokeObjectURL.bind(URL);
  URL.createObjectURL = (blob) => {
    const url = create(blob);
    live.add(url);
    return url;
  };
  URL.revokeObjectURL = (url) => {
    live.delete(url);
    revoke(url);
  };
};
const liveUrls = (page) => page.evaluate(() => window.__objectUrls.size);

/** Chooses a file through the settings' icon or banner button. */
async function chooseImage(page, kind, file) {
  const chooser = page.waitForEvent("filechooser");
  await page.locator(`[data-form="community-settings"] [data-action="choose-${kind}"]`).click();
  await (await chooser).setFiles(file);
}
const imageFile = (width, height, name = "foto.png") => ({ name, mimeType: "image/png", buffer: png(width, height) });

describe("community settings", () => {
  it("an untouched save, spaces around the description or the switch flipped twice send nothing; a cleared description sends null", async () => {
    await communityPage(ANA, async (page) => {
      const patches = () => requests("PATCH", /^\/communities\/c1$/);
      let settings = await openDialog(page, "settings");
      await shot(page, "settings");
      // In a short window the form scrolls under its footer, which stays at the dialog's bottom edge.
      const size = page.viewportSize();
      await page.setViewportSize({ width: 760, height: 640 });
      for (const at of ["top", "middle"]) {
        const edges = await settings.locator('[data-slot="dialog-footer"]').evaluate((footer, at) => {
          let box = footer.parentElement;
          while (box && getComputedStyle(box).overflowY !== "auto") box = box.parentElement;
          if (at === "middle") box.scrollTop = (box.scrollHeight - box.clientHeight) / 2;
          const inner = box.getBoundingClientRect();
          return { overflow: box.scrollHeight - box.clientHeight, gap: Math.round(inner.bottom - footer.getBoundingClientRect().bottom) };
        }, at);
        assert.ok(edges.overflow > 100, `the form scrolls at 760 × 640: ${JSON.stringify(edges)}`);
        assert.ok(edges.gap >= 0 && edges.gap <= 1, `footer at the bottom edge (${at}): ${JSON.stringify(edges)}`);
      }
      assert.ok(await settings.locator('[data-action="save"]').isVisible());
      await page.setViewportSize(size);
      await settings.locator('[data-action="save"]').click();
      await dialog(page, "settings").waitFor({ state: "detached" });

      settings = await openDialog(page, "settings");
      const description = settings.locator("textarea");
      await description.fill(`  ${await description.inputValue()}  \n`);
      await settings.locator('[data-field="allow-guests"]').click();
      await settings.locator('[data-field="allow-guests"]').click();
      await settings.locator('[data-action="save"]').click();
      await dialog(page, "settings").waitFor({ state: "detached" });
      assert.deepEqual(patches(), []);

      settings = await openDialog(page, "settings");
      await settings.locator("textarea").fill("");
      await settings.locator('[data-action="save"]').click();
      await dialog(page, "settings").waitFor({ state: "detached" });
      assert.deepEqual(
        patches().map((r) => r.body),
        [{ description: null }],
      );
      await page.locator('[data-slot="community-description"]').waitFor({ state: "detached" });

      settings = await openDialog(page, "settings");
      await settings.locator('input[name="name"]').fill("   ");
      await settings.locator('[data-action="save"]').click();
      await settings.getByText(text("fields.communityNameRequired")).waitFor();
      await settings.locator('input[name="name"]').fill("Nova Comunidade");
      await settings.locator('[data-field="allow-guests"]').click();
      await settings.locator('[data-action="save"]').click();
      await dialog(page, "settings").waitFor({ state: "detached" });
      assert.deepEqual(patches()[1].body, { name: "Nova Comunidade", allowGuests: false });
      await page.locator('[data-slot="switcher"]', { hasText: "Nova Comunidade" }).waitFor();
    });
  });

  it("a 2000×1000 PNG becomes a 256×256 WebP icon under 200 KiB, shown in the switcher; a refusal keeps the crop step", async () => {
    await communityPage(
      ANA,
      async (page) => {
        const baseline = await liveUrls(page);
        const settings = await openDialog(page, "settings");
        await shot(page, "settings-no-banner");
        env.backend.fail("PUT", "/communities/c1/icon", { status: 413, body: { error: "payload_too_large" }, times: 1 });
        await chooseImage(page, "icon", imageFile(2000, 1000));
        const crop = settings.locator('[data-view="crop"][data-kind="icon"]');
        await crop.waitFor();
        assert.equal(await liveUrls(page), baseline + 1);
        await shot(page, "settings-crop-icon");
        await crop.getByRole("button", { name: text("community.useIcon") }).click();
        await crop.getByText(text("errors.codes.payload_too_large")).waitFor();
        await shot(page, "settings-crop-refused");
        assert.equal(await liveUrls(page), baseline + 1, "the refused image is still being cropped");
        await crop.getByRole("button", { name: text("common.cancel") }).click();
        await settings.locator('[data-view="form"]').waitFor();
        assert.equal(await liveUrls(page), baseline, "cancel after a refusal gives the image back");

        await chooseImage(page, "icon", imageFile(2000, 1000));
        await crop.waitFor();
        await crop.getByRole("button", { name: text("community.useIcon") }).click();
        await settings.locator('[data-view="form"]').waitFor();
        assert.equal(await liveUrls(page), baseline, "a used image is given back");
        const [put] = requests("PUT", /^\/communities\/c1\/icon$/).slice(-1);
        assert.equal(put.headers["content-type"], "image/webp");
        const upload = env.backend.social.communityUpload("c1", "icon");
        assert.ok(upload.bytes.length <= 204_800, String(upload.bytes.length));
        assert.deepEqual(webpSize(upload.bytes), [256, 256]);
        const iconUrl = env.backend.social.community("c1").iconUrl;
        await page.locator(`[data-slot="switcher"] img[src="${iconUrl}"]`).waitFor();
        await settings.locator('[data-action="remove-icon"]').waitFor();

        await chooseImage(page, "banner", imageFile(1800, 600, "capa.png"));
        const bannerCrop = settings.locator('[data-view="crop"][data-kind="banner"]');
        await bannerCrop.waitFor();
        const frame = await bannerCrop.locator('[data-slot="image-cropper-viewport"]').boundingBox();
        // rounded: the dialog may still be ending its opening transition
        assert.deepEqual([Math.round(frame.width), Math.round(frame.height)], [480, 160], "the banner is framed across the dialog");
        await shot(page, "settings-crop-banner");
        await bannerCrop.getByRole("button", { name: text("community.useBanner") }).click();
        await settings.locator('[data-action="remove-banner"]').waitFor();
        assert.deepEqual(webpSize(env.backend.social.communityUpload("c1", "banner").bytes), [960, 320]);
        await shot(page, "settings-with-banner");
        await settings.locator('[data-action="remove-icon"]').click();
        await settings.locator('[data-action="remove-icon"]').waitFor({ state: "detached" });
        assert.equal(env.backend.social.community("c1").iconUrl, null);
        assert.equal(await liveUrls(page), baseline);
      },
      { init: COUNT_URLS },
    );
  });

  it("every way out of the crop step gives the decoded image back", async () => {
    await communityPage(
      ANA,
      async (page) => {
        const baseline = await liveUrls(page);
        let settings = await openDialog(page, "settings");
        const crop = () => settings.locator('[data-view="crop"]');
        // cancel
        await chooseImage(page, "icon", imageFile(600, 400));
        await crop().waitFor();
        await crop()
          .getByRole("button", { name: text("common.cancel") })
          .click();
        await settings.locator('[data-view="form"]').waitFor();
        assert.equal(await liveUrls(page), baseline, "cancel");
        // a second file over the first
        await chooseImage(page, "icon", imageFile(600, 400));
        await crop().waitFor();
        await settings.locator('[data-slot="image-file-input"]').setInputFiles(imageFile(700, 500, "outra.png"));
        await pollUntil(async () => (await liveUrls(page)) === baseline + 1, 3000);
        await page.waitForTimeout(300);
        assert.equal(await liveUrls(page), baseline + 1, "the first file's image was given back");
        // closing the dialog mid-crop
        await page.keyboard.press("Escape");
        await dialog(page, "settings").waitFor({ state: "detached" });
        await pollUntil(async () => (await liveUrls(page)) === baseline, 3000);
        // a file that is no image
        settings = await openDialog(page, "settings");
        const chooser = page.waitForEvent("filechooser");
        await settings.locator('[data-action="choose-banner"]').click();
        await (await chooser).setFiles({ name: "nota.png", mimeType: "image/png", buffer: Buffer.from("não é imagem") });
        await settings.getByText(text("image.openFailed")).waitFor();
        assert.equal(await liveUrls(page), baseline, "a refused file");
        assert.equal(await settings.locator('[data-slot="image-file-input"]').inputValue(), "", "the input is cleared after each choice");
      },
      { init: COUNT_URLS },
    );
  });
});

// ---- deleting and the trash ----

describe("deleting and the trash", () => {
  it("the typed name must match exactly (spaces around it aside); the community waits in the home's trash and comes back", async () => {
    await communityPage(ANA, async (page) => {
      const settings = await openDialog(page, "settings");
      await settings.locator('[data-action="to-delete"]').click();
      const form = settings.locator('[data-form="delete-community"]');
      await form.waitFor();
      await shot(page, "delete");
      const field = form.locator('[data-field="delete-name"]');
      for (const typed of ["minha comunidade", "Minha Comunidadé"]) {
        await field.fill(typed);
        await form.locator('[data-action="delete-community"]').click();
        await form.getByText(text("community.deleteNameMismatch")).waitFor();
      }
      assert.deepEqual(requests("DELETE", /^\/communities\/c1$/), []);
      await shot(page, "delete-mismatch");
      await field.fill("  Minha Comunidade  ");
      await form.locator('[data-action="delete-community"]').click();
      await pollUntil(() => page.evaluate(() => location.pathname === "/"), 5000);
      assert.equal(await toast(page).textContent(), text("community.deleted"));
      await page.locator('[data-community="c2"]').waitFor();
      assert.equal(await page.locator('[data-community="c1"]').count(), 0);

      await page.locator('[data-slot="home-more"]').click();
      await page.locator('[data-entry="deleted-communities"]').click();
      const trash = page.locator('[data-slot="trash-list"]');
      const item = trash.locator('[data-trash-item="c1"]');
      await item.waitFor();
      assert.equal(await item.locator('[data-slot="days-left"]').textContent(), "30 dias para restaurar");
      await shot(page, "community-trash");
      await item.locator('[data-action="restore"]').click();
      await pollUntil(() => page.evaluate(() => location.pathname === "/comunidade/c1"), 5000);
      await page.locator('[data-page="community-overview"]').waitFor();
      await trash.waitFor({ state: "detached" });
    });
  });

  it("the room trash: the last day in the warning colour, a lock for a restricted room; restoring keeps it open and the room returns to the sidebar", async () => {
    const ago = (ms) => new Date(Date.now() - ms).toISOString();
    seedAll();
    const c1 = env.backend.social.community("c1");
    env.backend.social.addCommunity({
      ...c1,
      rooms: [
        ...c1.rooms,
        { id: "r8", name: "Staff", visibility: "restricted", deletedAt: ago(3 * DAY) },
        { id: "r9", name: "Antiga", deletedAt: ago((29 * 24 + 23) * HOUR) },
      ],
    });
    await communityPage(ANA, async (page) => {
      const sidebar = page.locator('[data-slot="sidebar"]');
      await sidebar.locator('[data-room="r1"]').waitFor();
      assert.equal(await sidebar.locator('[data-room="r9"]').count(), 0);
      const trash = await openDialog(page, "trash");
      const last = trash.locator('[data-trash-item="r9"]');
      await last.waitFor();
      assert.equal(await last.locator('[data-slot="days-left"]').textContent(), "último dia para restaurar");
      assert.match(await last.locator('[data-slot="days-left"]').getAttribute("class"), /text-warning/);
      assert.equal(await trash.locator('[data-trash-item="r8"] [data-slot="days-left"]').textContent(), "27 dias para restaurar");
      assert.equal(await trash.locator('[data-trash-item="r8"] svg.lucide-lock').count(), 1);
      assert.equal(await last.locator("svg.lucide-hash").count(), 1);
      await shot(page, "room-trash");
      await last.locator('[data-action="restore"]').click();
      await last.waitFor({ state: "detached" });
      await sidebar.locator('[data-room="r9"]').waitFor();
      assert.equal(await dialog(page, "trash").isVisible(), true, "the dialog stays open");
      assert.deepEqual(
        requests("POST", /restore$/).map((r) => r.path),
        ["/communities/c1/rooms/r9/restore"],
      );
    });
    await communityPage(DUDA, async (page) => {
      const trash = await openDialog(page, "trash");
      await trash.getByText(text("trash.noRooms")).waitFor();
      await shot(page, "room-trash-member");
    });
  });

  it("a community deleted 29 days and 23 hours ago is on its last day, in the warning colour", async () => {
    env.backend.social.backdate({ communityId: "c2", ms: (29 * 24 + 23) * HOUR });
    await withPage(ANA, "/", async (page) => {
      await page.locator('[data-slot="home-more"]').click();
      await page.locator('[data-entry="deleted-communities"]').click();
      const days = page.locator('[data-trash-item="c2"] [data-slot="days-left"]');
      await days.waitFor();
      assert.equal(await days.textContent(), "último dia para restaurar");
      assert.equal(await days.getAttribute("data-last"), "");
      assert.match(await days.getAttribute("class"), /text-warning/);
    });
    seedAll();
    await withPage(ANA, "/", async (page) => {
      await page.locator('[data-slot="home-more"]').click();
      await page.locator('[data-entry="deleted-communities"]').click();
      await page.getByText(text("trash.noCommunities")).waitFor();
      await shot(page, "community-trash-empty");
    });
  });
});

// ---- guest invites ----

/** Makes the page's viewed room connection `roomId`, and with `peerId` announces a broadcast on it. */
async function liveIn(page, roomId, peerId) {
  await page.evaluate((id) => window.__tvTest.room.openRoom(id), roomId);
  await pollUntil(() => page.evaluate(() => window.__tvTest.room.useRoomConnection.getState().status === "open"), 8000);
  if (!peerId) return;
  await page.evaluate(
    ([id, peer]) => {
      window.__tvTest.room.pinRoom(id);
      window.__tvTest.room.announceBroadcast(peer);
    },
    [roomId, peerId],
  );
  await pollUntil(
    () => page.evaluate((peer) => window.__tvTest.room.useRoomConnection.getState().broadcasts.some((b) => b.peerId === peer), peerId),
    5000,
  );
}

const broadcastKeys = (scope) => scope.locator("[data-broadcast]").evaluateAll((els) => els.map((e) => e.dataset.broadcast));
const hhmm = (iso) => new Date(iso).toLocaleTimeString("pt-BR", { hour: "2-digit", minute: "2-digit" });

describe("guest invites", () => {
  it("the live member sees only their own broadcast; a moderator sees every one, each once, and manages its codes", async () => {
    seedAll({
      inbox: {
        [DUDA.id]: { presence: { r1: [{ userId: CAIO.id, name: "Caio Reis", live: true }] } },
        [CAIO.id]: {
          presence: {
            r1: [
              { userId: BIA.id, name: "Bia Lima", live: true },
              { userId: "g1", name: "Visita", live: true, guest: true },
            ],
            r2: [{ userId: DUDA.id, name: "Duda Melo", live: true }],
          },
        },
      },
    });
    const duda = await open(DUDA, "/comunidade/c1");
    const caio = await open(CAIO, "/comunidade/c1");
    try {
      await duda.page.locator('[data-page="community-overview"]').waitFor();
      await liveIn(duda.page, "r2", "peer-duda");
      const mine = await openDialog(duda.page, "invites");
      await mine.locator("[data-broadcast]").first().waitFor();
      assert.deepEqual(await broadcastKeys(mine), ["r2:u4"]);
      assert.equal(await mine.locator('[data-broadcast="r2:u4"] [data-slot="broadcast-label"]').textContent(), "A sua em Jogos");

      const page = caio.page;
      await page.locator('[data-page="community-overview"]').waitFor();
      await liveIn(page, "r2");
      const panel = await openDialog(page, "invites");
      await pollUntil(async () => (await broadcastKeys(panel)).length === 2, 5000);
      assert.deepEqual(await broadcastKeys(panel), ["r1:u2", "r2:u4"]);
      assert.equal(await panel.locator('[data-broadcast="r1:u2"] [data-slot="broadcast-label"]').textContent(), "Bia Lima em Geral");
      await panel.locator('[data-broadcast="r2:u4"]').click();
      await panel.locator('[data-field="guest-limit"]').selectOption("5");
      await panel.locator('[data-action="create-guest-code"]').click();
      const rows = panel.locator("[data-code]");
      await rows.first().waitFor();
      const [post] = requests("POST", /^\/rooms\/r2\/guest-invites$/);
      assert.deepEqual(post.body, { broadcasterId: DUDA.id, maxUses: 5 });
      const [created] = env.backend.social.guestInvites("r2");
      assert.match(created.code, /^[ABCDEFGHJKLMNPQRSTUVWXYZ23456789]{8}$/);
      assert.equal(await clipboard(page), `${WEB}/convidado/${created.code}`);
      const row = panel.locator(`[data-code="${created.code}"]`);
      assert.equal(await row.locator('[data-slot="guest-usage"]').textContent(), `0 de 5 entradas · até ${hhmm(created.expiresAt)}`);
      assert.equal(await row.locator('[data-action="copy-guest-link"]').textContent(), text("guest.linkCopied"));
      await shot(page, "guest-codes");

      // a guest enters with the code; Atualizar shows it
      const join = await fetch(`${env.backend.url}/guest/join`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ code: created.code, name: "Visita" }),
      });
      assert.equal(join.status, 200);
      env.backend.social.addGuestInvite("r2", { code: "FULL2345", broadcasterId: DUDA.id, usesCount: 7, maxUses: 5 });
      env.backend.social.addGuestInvite("r2", { code: "AB/CD?x", broadcasterId: DUDA.id });
      env.backend.social.addGuestInvite("r2", { code: "BIA23456", broadcasterId: BIA.id });
      await panel.locator('[data-action="refresh-guest-codes"]').click();
      await pollUntil(async () => (await rows.count()) === 3, 5000);
      assert.match(await row.locator('[data-slot="guest-usage"]').textContent(), /^1 de 5 entradas/);
      const full = panel.locator('[data-code="FULL2345"] [data-slot="usage-bar"]');
      assert.equal(
        await full.evaluate((bar) => bar.offsetWidth === bar.parentElement.offsetWidth && bar.offsetWidth > 0),
        true,
        "a full bar, not an overflowing one",
      );
      await shot(page, "guest-codes-many");

      await panel.locator('[data-code="AB/CD?x"] [data-action="revoke-guest-code"]').click();
      await pollUntil(async () => (await rows.count()) === 2, 5000);
      assert.equal(requests("DELETE", /^\/rooms\/r2\/guest-invites\//)[0].path, "/rooms/r2/guest-invites/AB%2FCD%3Fx");

      env.backend.social.setAllowGuests("c1", false);
      await panel.locator('[data-action="create-guest-code"]').click();
      await panel.getByText(text("errors.codes.guests_disabled")).waitFor();
      assert.equal(await rows.count(), 2, "the list is kept");
      assert.deepEqual([...duda.errors, ...caio.errors].map(String), []);
    } finally {
      await duda.context.close();
      await caio.context.close();
    }
  });

  it("an admin's invites dialog: the broadcast tab is empty with nobody live, and carries the live dot when someone is", async () => {
    await communityPage(BIA, async (page) => {
      const invites = await openDialog(page, "invites");
      await invites.locator('[data-tab="broadcast"]').click();
      await invites.locator('[data-slot="guest-empty"]').waitFor();
      assert.equal(await invites.locator('[data-tab="broadcast"] [data-slot="live-dot"]').count(), 0);
      await shot(page, "guest-empty");
      env.backend.push({
        inbox: BIA.id,
        message: { type: "presence", roomId: "r1", users: [{ userId: CAIO.id, name: "Caio Reis", live: true }] },
      });
      await invites.locator('[data-tab="broadcast"] [data-slot="live-dot"]').waitFor();
      assert.equal(await invites.locator('[data-tab="broadcast"] [role="img"]').getAttribute("aria-label"), text("invites.someoneLive"));
      await invites.locator('[data-broadcast="r1:u3"]').waitFor();
      await shot(page, "guest-chooser");
    });
  });
});
