// The signed-in shell in real Chromium against the stand-in's social model: the sidebar and its
// shortcuts, the switcher and the inbox counts, the communities home, creating a community, the
// community page, and the user, status and mute menus.
import assert from "node:assert/strict";
import { beforeEach, describe, it } from "node:test";
import { catalogText, sharedEnv } from "./support.mjs";
import { hostCalls, openApp, waitUntil } from "./appSupport.mjs";
import { ANA, BIA, CAIO, requestLines, startSocialEnv } from "./social-support.mjs";

const env = sharedEnv(startSocialEnv);
const text = catalogText("pt-BR");
const FUTURE = "2999-01-01T00:00:00.000Z";

beforeEach(() => {
  env.backend.reset();
  env.backend.seed({
    users: [ANA, BIA, CAIO, { id: "u4", username: "duda", displayName: "Duda", token: "tok-duda" }],
    communities: [
      {
        id: "c-cinema",
        name: "Cinema",
        visibility: "public",
        description: "Filmes toda sexta.\nTraga pipoca.",
        members: [
          { userId: "u1", role: "owner" },
          { userId: "u2", role: "member" },
        ],
        rooms: [
          { id: "cin-geral", name: "Geral" },
          { id: "cin-staff", name: "Staff", visibility: "restricted", allowed: ["u1"] },
        ],
      },
      { id: "c-jogos", name: "Jogos", members: [{ userId: "u1", role: "member" }], rooms: [{ id: "jog-geral", name: "Geral" }] },
    ],
    directRooms: [
      { id: "d-bia", users: ["u1", "u2"], createdAt: "2030-01-03T00:00:00Z" },
      { id: "d-caio", users: ["u1", "u3"], createdAt: "2030-01-01T00:00:00Z" },
    ],
    groups: [{ id: "g-trio", name: "Trio", people: ["u1", "u2", "u3"], createdAt: "2030-01-02T00:00:00Z" }],
  });
});

/** Opens the app as a user; a page error fails the test at close. */
async function withUser(token, path, body, { init, permissions } = {}) {
  const handle = await openApp(env, { path, init, stub: { responses: { session_get: token } } });
  if (permissions) await handle.context.grantPermissions(permissions, { origin: env.server.url });
  try {
    await handle.page.locator('[data-slot="app-shell"]').waitFor();
    await body(handle);
    assert.deepEqual(handle.errors.map(String), []);
  } finally {
    await handle.context.close();
  }
}

const sidebarWidth = (page) => page.locator('[data-slot="sidebar"]').evaluate((el) => el.getBoundingClientRect().width);
const shellVar = (page) => page.locator('[data-slot="app-shell"]').evaluate((el) => el.style.getPropertyValue("--sidebar-w"));
const toast = (page) => page.locator('[data-slot="toast"]').last();
const openSwitcher = async (page) => {
  await page.click('[data-slot="switcher"]');
  return page.locator('[data-menu="switcher"]');
};
const timeText = (page, until) =>
  page.evaluate((u) => {
    const at = new Date(u);
    const today = at.toDateString() === new Date().toDateString();
    const options = today
      ? { hour: "2-digit", minute: "2-digit" }
      : { day: "2-digit", month: "2-digit", hour: "2-digit", minute: "2-digit" };
    return new Intl.DateTimeFormat("pt-BR", options).format(at);
  }, until);

describe("sidebar", () => {
  it("Ctrl+B hides it to a 40 px rail that survives a reload; Ctrl+Alt+B does nothing", async () => {
    await withUser(ANA.token, "/", async ({ page }) => {
      await page.keyboard.press("Control+Alt+b");
      await page.waitForTimeout(300);
      assert.equal(await sidebarWidth(page), 256);
      assert.equal(await shellVar(page), "256px");
      await page.keyboard.press("Control+b");
      await page.locator('[data-slot="sidebar-rail"]').waitFor();
      assert.equal(await page.locator('[data-slot="sidebar-rail"]').evaluate((el) => el.getBoundingClientRect().width), 40);
      assert.equal(await shellVar(page), "40px");
      await page.reload();
      await page.locator('[data-slot="sidebar-rail"]').waitFor();
      assert.equal(await page.locator('[data-slot="sidebar"]').evaluate((el) => el.inert), true);
      await page.getByRole("button", { name: text("shell.showSidebar") }).click();
      await waitUntil(async () => (await sidebarWidth(page)) === 256);
      assert.equal(await page.locator('[data-slot="sidebar-rail"]').count(), 0);
    });
  });

  it("follows a drag live and stores the width once, at release; a double click restores it", async () => {
    const init = `
      window.__uiWrites = [];
      const set = Storage.prototype.setItem;
      Storage.prototype.setItem = function (key, value) {
        if (key === "tellvane-ui") window.__uiWrites.push(JSON.parse(value).state.sidebarWidth);
        return set.call(this, key, value);
      };`;
    await withUser(
      ANA.token,
      "/",
      async ({ page }) => {
        const handle = page.locator('[data-slot="sidebar"] [data-slot="resize-handle"]');
        const box = await handle.boundingBox();
        const y = box.y + box.height / 2;
        await page.evaluate(() => (window.__uiWrites.length = 0));
        await page.mouse.move(box.x + box.width / 2, y);
        await page.mouse.down();
        for (let dx = 10; dx <= 60; dx += 10) await page.mouse.move(box.x + box.width / 2 + dx, y);
        await waitUntil(async () => (await sidebarWidth(page)) === 316);
        assert.deepEqual(await page.evaluate(() => window.__uiWrites), [], "nothing stored while dragging");
        await page.mouse.move(box.x + box.width / 2 + 500, y);
        await waitUntil(async () => (await sidebarWidth(page)) === 360);
        await page.mouse.up();
        assert.deepEqual(await page.evaluate(() => window.__uiWrites), [360]);
        assert.equal(await shellVar(page), "360px");
        await handle.dblclick();
        await waitUntil(async () => (await sidebarWidth(page)) === 256);
      },
      { init },
    );
  });

  it("Alt+↓ and Alt+↑ open the next and previous entries, wrapping, and the first when none is current", async () => {
    await withUser(ANA.token, "/", async ({ page }) => {
      const entries = page.locator('[data-slot="sidebar"] [data-nav]');
      await waitUntil(async () => (await entries.count()) === 3);
      assert.deepEqual(await entries.evaluateAll((els) => els.map((el) => el.getAttribute("href"))), [
        "/conversa/u2",
        "/grupo/g-trio",
        "/conversa/u3",
      ]);
      const current = () => page.locator('[data-slot="sidebar"] [data-nav][aria-current="page"]').getAttribute("href", { timeout: 3000 });
      for (const [keys, expected] of [
        ["Alt+ArrowUp", "/conversa/u2"],
        ["Alt+ArrowUp", "/conversa/u3"],
        ["Alt+ArrowDown", "/conversa/u2"],
        ["Alt+ArrowDown", "/grupo/g-trio"],
      ]) {
        await page.keyboard.press(keys);
        await waitUntil(async () => (await page.evaluate(() => location.pathname)) === expected);
        // the new page's shell is drawn with its listener before the next key
        await waitUntil(async () => (await current()) === expected);
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
      }
      assert.equal(await entries.nth(1).getAttribute("aria-current"), "page");
    });
  });

  it("? opens the seven shortcuts, but not while typing in a field or a dialog", async () => {
    await withUser(ANA.token, "/salas-por-codigo", async ({ page }) => {
      await page.keyboard.press("?");
      const dialog = page.getByRole("dialog");
      await dialog.getByText(text("shortcuts.title")).waitFor();
      const rows = await dialog.locator('[data-slot="shortcut-rows"] li').allTextContents();
      assert.equal(rows.length, 7);
      assert.deepEqual(
        rows.map((r) => r.replace(/\s+/g, " ")),
        [
          `${text("shortcuts.switcher")}CtrlK`,
          `${text("shortcuts.sidebar")}CtrlB`,
          `${text("shortcuts.rooms")}Alt↑↓`,
          `${text("shortcuts.chat")}Esc`,
          `${text("shortcuts.fullscreen")}F`,
          `${text("shortcuts.mute")}M`,
          `${text("shortcuts.help")}?`,
        ],
      );
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      await page.locator('input[name="display-name"]').fill("");
      await page.locator('input[name="display-name"]').type("a?b");
      assert.equal(await page.locator('input[name="display-name"]').inputValue(), "a?b");
      await page.evaluate(() => window.__tvTest.appStore.openCreateCommunity());
      await page.getByRole("dialog").locator("textarea").type("?");
      await page.waitForTimeout(200);
      assert.equal(await page.getByText(text("shortcuts.title")).count(), 0);
    });
  });
});

describe("switcher and inbox counts", () => {
  it("counts unread of unmuted conversations, shows a muted count apart, and lights the dot for mentions in a muted community", async () => {
    env.backend.seed({
      inbox: { u1: { unread: { "d-bia": 97, "d-caio": 3 }, mentions: { "cin-geral": 2 } } },
      notificationPrefs: {
        u1: {
          mutes: [
            { kind: "room", id: "d-caio", until: null },
            { kind: "community", id: "c-cinema", until: FUTURE },
          ],
          doNotDisturb: null,
        },
      },
    });
    await withUser(ANA.token, "/", async ({ page }) => {
      const caio = page.locator('[data-slot="sidebar"] a[href="/conversa/u3"]');
      await caio.locator('[data-slot="count-badge"][data-muted]').getByText("3").waitFor();
      assert.equal(await caio.locator('[data-slot="count-badge"]').getAttribute("title"), text("friends.unreadMuted"));
      // the dot on the switcher: mentions in a muted community
      await page.locator('[data-slot="switcher"] [data-slot="unread-dot"]').waitFor();
      let menu = await openSwitcher(page);
      assert.equal(await menu.locator('[data-place="home"] [data-slot="count-badge"]').textContent(), "97");
      assert.equal(await menu.locator('[data-place="c-cinema"] [data-slot="count-badge"]').textContent(), "2");
      assert.equal(
        await menu.locator('[data-place="c-cinema"] [data-slot="count-badge"]').getAttribute("title"),
        text("rooms.mentions_other", { count: 2 }),
      );
      await page.keyboard.press("Escape");
      env.backend.push({ inbox: "u1", message: { type: "unread", roomId: "d-bia", count: 150 } });
      menu = await openSwitcher(page);
      await waitUntil(async () => (await menu.locator('[data-place="home"] [data-slot="count-badge"]').textContent()) === "99+");
      await page.keyboard.press("Escape");
      // Ctrl+K opens it too, and a choice goes there
      await page.keyboard.press("Control+k");
      await menu.locator('[data-place="c-jogos"]').click();
      await page.locator('[data-page="community-overview"] h1').getByText("Jogos").waitFor();
      assert.equal(await page.evaluate(() => location.pathname), "/comunidade/c-jogos");
    });
  });

  it("a long community name takes two lines in the 256 px sidebar, and its whole text is a hint on hover and on keyboard focus", async () => {
    const long = "Cinema de Quinta-feira à Noite com Debate";
    env.backend.seed({
      communities: [
        { id: "c-longo", name: long, members: [{ userId: "u1", role: "owner" }], rooms: [{ id: "lg", name: "Geral" }] },
        { id: "c-medio", name: "Cinema de Quinta", members: [{ userId: "u1", role: "member" }], rooms: [{ id: "md", name: "Geral" }] },
      ],
    });
    const hint = (page) => page.locator('[data-slot="tooltip-content"]');
    await withUser(ANA.token, "/comunidade/c-longo", async ({ page }) => {
      const switcher = page.locator('[data-slot="switcher"]');
      const title = switcher.locator('[data-slot="switcher-title"]');
      await title.getByText(long).waitFor();
      const lines = async () => {
        const [box, lineHeight] = await title.evaluate((el) => [el.getBoundingClientRect(), parseFloat(getComputedStyle(el).lineHeight)]);
        const outer = await switcher.boundingBox();
        assert.ok(box.top >= outer.y && box.bottom <= outer.y + outer.height + 0.5, `inside the button: ${JSON.stringify({ box, outer })}`);
        return Math.round(box.height / lineHeight);
      };
      assert.equal(await lines(), 2);
      await switcher.hover();
      await hint(page).getByText(long, { exact: true }).waitFor();
      await page.mouse.move(700, 500);
      await hint(page).waitFor({ state: "detached" });
      // by keyboard: the name's hint shows on the focus Tab brings
      await page.locator('[data-page="community-overview"]').click({ position: { x: 5, y: 5 } });
      await page.evaluate(() => document.activeElement?.blur());
      for (let i = 0; i < 5 && !(await switcher.evaluate((el) => el === document.activeElement)); i++) await page.keyboard.press("Tab");
      assert.equal(await switcher.evaluate((el) => el === document.activeElement), true, "Tab reaches the switcher");
      await hint(page).getByText(long, { exact: true }).waitFor();
      // a click opens the switcher, a right click the community's menu
      await switcher.click();
      const entry = page.locator('[data-menu="switcher"] [data-place="c-longo"]');
      await entry.waitFor();
      assert.equal(await page.locator('[data-menu="community-context"]').count(), 0);
      // its entry in the switcher shows it whole too
      const name = entry.getByText(long, { exact: true });
      assert.equal(await name.evaluate((el) => el.scrollHeight <= el.clientHeight && el.scrollWidth <= el.clientWidth), true);
      await page.keyboard.press("Escape");
      await page.locator('[data-menu="switcher"]').waitFor({ state: "detached" });
      await switcher.click({ button: "right" });
      await page.locator('[data-menu="community-context"]').waitFor();
      assert.equal(await page.locator('[data-menu="switcher"]').count(), 0);
      await page.keyboard.press("Escape");
      // a name that fits in two lines is shown whole and offers no hint
      await page.goto(`${env.server.url}/comunidade/c-medio`);
      await title.getByText("Cinema de Quinta").waitFor();
      assert.equal(await lines(), 2);
      assert.equal(await title.evaluate((el) => el.scrollHeight <= el.clientHeight), true);
      await switcher.hover();
      await page.waitForTimeout(800);
      assert.equal(await hint(page).count(), 0);
    });
  });
});

describe("home links and conversations", () => {
  it("marks the page on screen, counts friend requests, and keeps the open conversation when the section folds", async () => {
    env.backend.seed({ inbox: { u1: { friendRequests: 2, unread: { "g-trio": 4 } } } });
    await withUser(ANA.token, "/conversa/u2", async ({ page }) => {
      const nav = page.getByRole("navigation", { name: text("shell.home") });
      assert.equal(await nav.locator('a[href="/amigos"] [data-slot="count-badge"]').textContent(), "2");
      assert.equal(await nav.locator('a[href="/amigos"] [data-slot="count-badge"]').getAttribute("title"), text("friends.pendingRequests"));
      assert.equal(await nav.locator('[aria-current="page"]').count(), 0);
      const section = page.locator('[data-section="conversations"]');
      // the section's own fold button (the open conversation's member rows carry aria-expanded too)
      const fold = section.locator('[data-slot="sidebar-section"] button[aria-expanded]');
      await section.locator("[data-nav]").nth(2).waitFor();
      assert.equal(await fold.textContent(), `${text("friends.conversations")}3`);
      await section.locator('[data-slot="member-list-slot"]').waitFor({ state: "attached" });
      await fold.click();
      assert.equal(await fold.getAttribute("aria-expanded"), "false");
      // folded with an unread group: the dot on the header; the open conversation stays with its slot
      await fold.locator('[data-slot="unread-dot"]').waitFor();
      assert.deepEqual(await section.locator("[data-nav]").evaluateAll((els) => els.map((el) => el.getAttribute("href"))), [
        "/conversa/u2",
      ]);
      await section.locator('[data-slot="member-list-slot"]').waitFor({ state: "attached" });
      await page.click('a[href="/amigos"]');
      await waitUntil(async () => (await nav.locator('[aria-current="page"]').getAttribute("href")) === "/amigos");
      assert.equal(await section.locator("[data-nav]").count(), 0, "folded, with no conversation open");
    });
  });
});

describe("conversation list states", () => {
  it("shows placeholders while loading, the failure line when a list fails, and the read-only mark", async () => {
    env.backend.delay("GET", "/rooms/direct", 1500, { times: 1 });
    env.backend.fail("GET", "/groups", { status: 500 });
    env.backend.seed({ directRooms: [{ id: "d-duda", users: ["u1", "u4"], createdAt: "2030-02-01T00:00:00Z", readOnly: true }] });
    await withUser(ANA.token, "/", async ({ page }) => {
      const section = page.locator('[data-section="conversations"]');
      await section.locator('[data-slot="sidebar-skeleton"]').waitFor();
      await section.getByText(text("friends.conversationsFailed")).waitFor();
      const duda = section.locator('a[href="/conversa/u4"]');
      await duda.waitFor();
      assert.equal(await duda.textContent(), `DDuda · ${text("friends.readOnlyShort")}`);
      assert.equal(await duda.locator('[data-slot="presence-dot"]').count(), 0);
      assert.equal(
        await section.locator("button[aria-expanded]").textContent(),
        text("friends.conversations"),
        "no count until both lists load",
      );
    });
  });
});

describe("communities home", () => {
  it("lists communities in collation order with their marks", async () => {
    env.backend.seed({
      communities: [
        { id: "c-zebra", name: "Zebra", members: [{ userId: "u1", role: "member" }], rooms: [{ id: "z1", name: "Geral" }] },
        { id: "c-arvore", name: "árvore", members: [{ userId: "u1", role: "member" }], rooms: [{ id: "a1", name: "Geral" }] },
        { id: "c-abacate", name: "abacate", members: [{ userId: "u1", role: "member" }], rooms: [{ id: "ab1", name: "Geral" }] },
      ],
      inbox: { u1: { mentions: { "cin-geral": 120 }, dots: ["jog-geral", "z1"] } },
      notificationPrefs: { u1: { mutes: [{ kind: "room", id: "z1", until: null }], doNotDisturb: null } },
    });
    await withUser(ANA.token, "/", async ({ page }) => {
      const cards = page.locator('[data-page="communities-home"] a[data-community]');
      await waitUntil(async () => (await cards.count()) === 5);
      assert.deepEqual(await cards.evaluateAll((els) => els.map((el) => el.getAttribute("data-community"))), [
        "c-abacate",
        "c-arvore",
        "c-cinema",
        "c-jogos",
        "c-zebra",
      ]);
      const mark = (id) => page.locator(`a[data-community="${id}"] [data-slot="card-mark"]`);
      assert.equal(await mark("c-cinema").textContent(), `99+${text("rooms.mentions_other", { count: 120 })}`);
      assert.equal(await mark("c-jogos").textContent(), text("rooms.newMessages"));
      assert.equal(await mark("c-zebra").count(), 0, "a muted room's dot marks nothing");
      assert.match(await page.locator('a[data-community="c-cinema"]').textContent(), /2 membros · Pública/);
    });
  });

  it("a failed list offers Tentar de novo; the empty state holds the one create button under the one title", async () => {
    env.backend.fail("GET", "/communities", { status: 500 });
    await withUser(ANA.token, "/", async ({ page }) => {
      const home = page.locator('[data-page="communities-home"]');
      const failed = home.locator('[data-slot="load-error"]');
      await failed.getByText(text("shell.communitiesFailed")).waitFor();
      assert.equal(await home.locator("a[data-community]").count(), 0);
      env.backend.clearRules();
      await failed.getByRole("button", { name: text("common.tryAgain") }).click();
      await home.locator('a[data-community="c-cinema"]').waitFor();
      assert.equal(await failed.count(), 0);
    });
    await withUser(CAIO.token, "/", async ({ page }) => {
      const home = page.locator('[data-page="communities-home"]');
      await home.getByText(text("shell.noCommunities")).waitFor();
      const empty = home.locator('[data-slot="empty-state"]');
      assert.equal(await empty.locator('a[href="/explorar"]').textContent(), text("explore.title"));
      assert.equal(await home.getByText(text("shell.yourCommunities"), { exact: true }).count(), 1);
      assert.equal(await home.locator("h1").textContent(), text("shell.yourCommunities"));
      const create = home.getByRole("button", { name: text("community.create") });
      assert.equal(await create.count(), 1);
      assert.equal(await empty.locator('[data-action="create-community"]').count(), 1);
    });
  });

  it("creates a community: the name checked, line breaks kept plain, and lands on the new overview", async () => {
    await withUser(CAIO.token, "/", async ({ page }) => {
      await page.click('[data-action="create-community"]');
      const form = page.locator('[data-form="create-community"]');
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("name")), "name");
      await form.locator('input[name="name"]').fill("     ");
      await form.locator('button[type="submit"]').click();
      await form.getByText(text("fields.communityNameRequired")).waitFor();
      assert.deepEqual(requestLines(env, /^POST \/communities/), []);
      assert.equal(await form.locator('input[name="name"]').getAttribute("maxlength"), "50");
      await form.locator('input[name="name"]').fill("  Minha Turma ");
      await form.locator("textarea").fill("a\r\nb");
      await form.locator('button[type="submit"]').click();
      await page.locator('[data-page="community-overview"]').waitFor();
      assert.equal(
        await page.locator('[data-slot="community-facts"]').textContent(),
        "1 membro · Privada (só com convite) · Você é o dono",
      );
      assert.equal(await page.locator('[data-page="community-overview"] [data-room]').textContent(), "Geral");
      const [post] = env.backend.requests().filter((r) => r.method === "POST" && r.path === "/communities");
      assert.deepEqual(post.body, { name: "Minha Turma", description: "a\nb", visibility: "private" });
      // The next opening starts empty; an empty description is sent as null.
      await page.evaluate(() => window.__tvTest.appStore.openCreateCommunity());
      assert.equal(await form.locator('input[name="name"]').inputValue(), "");
      await form.locator('input[name="name"]').fill("Outra");
      await form.locator("label", { hasText: text("community.visibilityPublic") }).click();
      await form.locator('button[type="submit"]').click();
      await page.locator('[data-page="community-overview"] h1').getByText("Outra").waitFor();
      const second = env.backend.requests().filter((r) => r.method === "POST" && r.path === "/communities")[1];
      assert.deepEqual(second.body, { name: "Outra", description: null, visibility: "public" });
    });
  });

  it("keeps the dialog open with the error when the server refuses", async () => {
    env.backend.fail("POST", "/communities", { status: 403, body: { error: "forbidden" } });
    await withUser(CAIO.token, "/", async ({ page }) => {
      await page.click('[data-action="create-community"]');
      const form = page.locator('[data-form="create-community"]');
      await form.locator('input[name="name"]').fill("Turma");
      await form.locator('button[type="submit"]').click();
      await form.locator('[data-slot="form-error"]').getByText(text("errors.codes.forbidden")).waitFor();
      assert.equal(await form.locator('button[type="submit"]').isEnabled(), true);
    });
  });
});

describe("community page", () => {
  const overview = (page) => page.locator('[data-page="community-overview"]');
  it("shows the description with its line breaks, and the rooms a member may enter", async () => {
    await withUser(BIA.token, "/comunidade/c-cinema", async ({ page }) => {
      await overview(page).waitFor();
      assert.equal(await page.locator('[data-slot="community-description"]').innerText(), "Filmes toda sexta.\nTraga pipoca.");
      assert.equal(await page.locator('[data-slot="community-facts"]').textContent(), "2 membros · Pública");
      assert.deepEqual(await overview(page).locator("[data-room]").allTextContents(), ["Geral"]);
    });
  });

  it("a non-member of a public community sees the join bar, also at a room's address", async () => {
    for (const path of ["/comunidade/c-cinema", "/comunidade/c-cinema/sala/cin-geral"]) {
      await withUser(CAIO.token, path, async ({ page }) => {
        await page.locator('[data-slot="not-member"]').getByText(text("community.notMember")).waitFor();
        await page.locator('[data-slot="sidebar"]').getByText(text("community.roomsForMembers")).waitFor();
        assert.equal(await overview(page).locator("[data-room]").count(), 0);
        assert.deepEqual(requestLines(env, /rooms/), []);
      });
    }
  });

  it("a community deleted after it was cached is not found; a failed refetch keeps the cached one", async () => {
    await withUser(ANA.token, "/comunidade/c-jogos", async ({ page }) => {
      await overview(page).waitFor();
      env.backend.fail("GET", "/communities/c-jogos", { status: 500, times: 1 });
      env.backend.push({ inbox: "u1", message: { type: "changed", what: "community", id: "c-jogos" } });
      await waitUntil(() => requestLines(env, /^GET \/communities\/c-jogos$/).length === 2);
      await page.waitForTimeout(300);
      assert.equal(await overview(page).locator("h1").textContent(), "Jogos");
      env.backend.social.deleteCommunity("c-jogos");
      env.backend.push({ inbox: "u1", message: { type: "changed", what: "community", id: "c-jogos" } });
      await page.getByText(text("community.notFound")).waitFor();
      await page.getByText(text("community.notFoundHint")).waitFor();
    });
    await withUser(ANA.token, "/comunidade/nada", async ({ page }) => {
      await page.getByText(text("community.notFound")).waitFor();
    });
    env.backend.fail("GET", "/communities/c-cinema", { status: 500 });
    await withUser(ANA.token, "/comunidade/c-cinema", async ({ page }) => {
      await page.getByText(text("common.somethingWrong")).waitFor();
      await page.getByText(text("community.loadFailed")).waitFor();
    });
  });
});

describe("notifications menu", () => {
  it("flips the two sound switches and keeps them", async () => {
    await withUser(ANA.token, "/", async ({ page }) => {
      await page.getByRole("button", { name: text("notifications.title") }).click();
      const sound = page.locator('[data-switch="notification-sound"]');
      assert.equal(await sound.textContent(), text("notifications.soundOn"));
      await sound.click();
      await waitUntil(async () => (await sound.textContent()) === text("notifications.soundOff"));
      await page.locator('[data-switch="room-sounds"]').click();
      await waitUntil(
        async () => (await page.locator('[data-switch="room-sounds"]').textContent()) === text("notifications.roomSoundsOff"),
      );
      assert.deepEqual(
        await page.evaluate(() => [localStorage.getItem("tellvane-notification-sound"), localStorage.getItem("tellvane-room-sounds")]),
        ["off", "off"],
      );
    });
  });
});

describe("user menu", () => {
  const openUserMenu = async (page) => {
    await page.getByRole("button", { name: text("profile.open") }).click();
    return page.locator('[data-slot="dropdown-menu-content"]').last();
  };
  const statusLine = (page) => page.locator('[data-slot="user-bar"] [data-slot="status-line"]').textContent();

  it("busy for 8 hours is do-not-disturb with its end time; away while busy turns it off first", async () => {
    await withUser(ANA.token, "/", async ({ page }) => {
      const menu = await openUserMenu(page);
      await menu.locator('[data-menu="status"]').click();
      await page.locator('[data-presence="busy"]').click();
      await page.locator('[data-hours="8"]').click();
      await toast(page).waitFor();
      const [put] = env.backend.requests().filter((r) => r.path === "/notification-prefs/do-not-disturb");
      assert.equal(put.method, "PUT");
      const until = put.body.until;
      assert.ok(Math.abs(Date.parse(until) - (Date.now() + 8 * 3_600_000)) < 60_000, until);
      const time = await timeText(page, until);
      assert.equal(await toast(page).textContent(), `Ocupado até ${time}: as notificações ficam em silêncio.`);
      await waitUntil(async () => (await statusLine(page)) === `Ocupado até ${time}`);
      env.backend.clearRequests();
      await openUserMenu(page);
      await page.locator('[data-menu="status"]').click();
      await page.locator('[data-presence="away"]').click();
      await waitUntil(async () => (await statusLine(page)) === text("presence.away"));
      assert.deepEqual(requestLines(env, /presence|do-not-disturb/), ["DELETE /notification-prefs/do-not-disturb", "PUT /me/presence"]);
      assert.equal(env.backend.social.presence("u1"), "away");
    });
  });

  it("copies @username without closing, and the profile editor closes on navigation", async () => {
    await withUser(
      ANA.token,
      "/amigos",
      async ({ page }) => {
        let menu = await openUserMenu(page);
        await menu.locator('[data-action="copy-username"]').click();
        await menu.getByText(text("profile.copied")).waitFor();
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "@ana");
        assert.equal(await menu.isVisible(), true);
        await page.keyboard.press("Escape");
        menu = await openUserMenu(page);
        await menu.locator('[data-action="edit-profile"]').click();
        const editor = page.getByRole("dialog");
        await editor.getByText(text("profile.edit")).waitFor();
        await page.evaluate(() => history.back());
        await editor.waitFor({ state: "detached" });
        await page.evaluate(() => history.forward());
        await page.waitForTimeout(300);
        assert.equal(await page.getByRole("dialog").count(), 0, "coming back does not reopen it");
      },
      { permissions: ["clipboard-read", "clipboard-write"] },
    );
  });

  it("offers the channel only where switching is allowed; choosing beta asks first", async () => {
    await withUser(ANA.token, "/", async ({ page }) => {
      const menu = await openUserMenu(page);
      await menu.locator('[data-action="logout"]').waitFor();
      assert.equal(await menu.locator('[data-menu="channel"]').count(), 0);
      await menu.locator('[data-action="logout"]').click();
      await page.getByRole("dialog").getByText(text("account.logoutTitle")).waitFor();
    });
    env.backend.seed({ users: [{ ...ANA, canSwitchChannel: true }] });
    await withUser(ANA.token, "/", async ({ page }) => {
      await page.evaluate(() => window.__tvTest.setActive(true));
      const menu = await openUserMenu(page);
      await menu.locator('[data-menu="channel"]').click();
      await page.getByRole("menuitemradio", { name: text("channel.beta") }).click();
      await page.getByRole("dialog").getByText(text("channel.switchTitle")).waitFor();
      assert.deepEqual(await hostCalls(page, "set_channel"), []);
    });
  });

  it("mutes a conversation for an hour with a toast; a refusal changes nothing", async () => {
    await withUser(ANA.token, "/", async ({ page }) => {
      const bia = page.locator('[data-slot="sidebar"] a[href="/conversa/u2"]');
      await bia.click({ button: "right" });
      await page.getByRole("menuitem", { name: text("notifications.mute") }).click();
      await page.locator('[data-hours="1"]').click();
      await toast(page).waitFor();
      const [put] = env.backend.requests().filter((r) => r.path === "/notification-prefs/mutes/room/d-bia");
      assert.equal(put.method, "PUT");
      const time = await timeText(page, put.body.until);
      assert.equal(await toast(page).textContent(), `Notificações da conversa silenciadas até ${time}.`);
      await bia.locator('[role="img"]').waitFor();
      assert.equal(await bia.locator('[role="img"]').getAttribute("aria-label"), text("notifications.mutedRoom"));
      // muted: its end and "unmute" in place of the durations
      await bia.click({ button: "right" });
      await page.getByRole("menuitem", { name: text("notifications.mutedRoom") }).click();
      await page.getByRole("menuitem", { name: `Silenciada até ${time}` }).waitFor();
      assert.equal(await page.locator("[data-hours]").count(), 0);
      await page.getByRole("menuitem", { name: text("notifications.unmute") }).click();
      await waitUntil(async () => (await toast(page).textContent()) === text("notifications.unmutedToast.direct"));
      await bia.locator('[role="img"]').waitFor({ state: "detached" });
      await bia.click({ button: "right" });
      await page.getByRole("menuitem", { name: text("notifications.mute") }).click();
      await page.locator('[data-hours="1"]').click();
      await waitUntil(async () => (await toast(page).textContent()).startsWith("Notificações da conversa silenciadas"));
      // refused: the toast says so and the mark stays as it was
      env.backend.fail("PUT", "/notification-prefs/mutes/room/d-caio", { status: 403, body: { error: "forbidden" } });
      const caio = page.locator('[data-slot="sidebar"] a[href="/conversa/u3"]');
      await caio.click({ button: "right" });
      await page.getByRole("menuitem", { name: text("notifications.mute") }).click();
      await page.locator('[data-hours="1"]').click();
      await waitUntil(async () => (await toast(page).textContent()) === text("errors.codes.forbidden"));
      assert.equal(await toast(page).getAttribute("data-kind"), "error");
      assert.equal(await caio.locator('[role="img"]').count(), 0);
      assert.deepEqual(
        env.backend.social.prefs("u1").mutes.map((m) => m.id),
        ["d-bia"],
      );
    });
  });
});
