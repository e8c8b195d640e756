// The community's rooms list and the room editor in real Chromium against the realtime stand-in
// with its social model: markers, who is inside, the per-room menu, creating a room, the
// settings form, who may enter a restricted room, deleting.
// TV_SCREENSHOT_DIR=<folder> keeps screenshots of each state at 1280×800 and 560×720.
import assert from "node:assert/strict";
import { beforeEach, describe, it } from "node:test";
import { catalogText, screenshots, sharedEnv } from "./support.mjs";
import { openApp, waitUntil } from "./appSupport.mjs";
import { ANA, BIA, CAIO, requestLines, startSocialEnv } from "./social-support.mjs";

const env = sharedEnv(startSocialEnv);
const text = catalogText("pt-BR");
const WIDE = { width: 1280, height: 800 };
const NARROW = { width: 560, height: 720 };
const DUDA = { id: "u4", username: "duda", displayName: "Duda Reis", token: "tok-duda" };
const EDU = { id: "u5", username: "edu", displayName: "Edu", token: "tok-edu" };

const present = (userId, name, extra = {}) => ({ userId, name, avatarUrl: null, live: false, guest: false, ...extra });

beforeEach(() => {
  env.backend.reset();
  env.backend.seed({
    users: [ANA, BIA, CAIO, DUDA, EDU],
    communities: [
      {
        id: "c1",
        name: "Cinema",
        members: [
          { userId: "u1", role: "owner" },
          { userId: "u2", role: "member" },
          { userId: "u3", role: "admin" },
          { userId: "u4", role: "member" },
          { userId: "u5", role: "member" },
        ],
        rooms: [
          { id: "geral", name: "Geral" },
          { id: "filmes", name: "Filmes" },
          { id: "series", name: "Séries" },
          { id: "lotada", name: "Lotada" },
          { id: "staff", name: "Staff", visibility: "restricted", allowed: ["u2"] },
        ],
      },
    ],
    inbox: {
      u1: {
        dots: ["filmes", "series"],
        mentions: { geral: 2 },
        presence: {
          lotada: [
            present("u2", "Bia Lima"),
            present("u3", "Caio"),
            present("u4", "Duda Reis", { live: true }),
            present("g1", "Visita", { guest: true }),
            present("u5", "Edu", { live: true }),
          ],
          filmes: [present("u1", "Ana Souza"), present("u2", "Bia Lima", { live: true })],
        },
      },
    },
    notificationPrefs: { u1: { mutes: [{ kind: "room", id: "series", until: null }] } },
  });
});

async function withUser(token, path, body, { viewport = WIDE } = {}) {
  const handle = await openApp(env, { path, stub: { responses: { session_get: token } } });
  await handle.page.setViewportSize(viewport);
  try {
    await handle.page.locator('[data-slot="sidebar"] [data-section="rooms"] [data-nav]').first().waitFor();
    await body(handle);
    assert.deepEqual(handle.errors.map(String), []);
  } finally {
    await handle.context.close();
  }
}

const { shots } = screenshots("rooms", {
  sizes: [
    ["1280", WIDE],
    ["560", NARROW],
  ],
  settle: 350,
  leaveAt: WIDE,
});

const entry = (page, roomId) => page.locator(`[data-slot="sidebar"] [data-section="rooms"] li:has([data-room="${roomId}"])`);
const link = (page, roomId) => page.locator(`[data-slot="sidebar"] [data-section="rooms"] [data-room="${roomId}"]`);
const sidebarRooms = (page) => page.locator('[data-slot="sidebar"] [data-section="rooms"] [data-slot="room-name"]').allTextContents();
const dialog = (page) => page.locator('[data-slot="dialog-content"]');
const bodiesOf = (method, path) =>
  env.backend
    .requests()
    .filter((r) => r.method === method && r.path === path)
    .map((r) => r.body);

describe("rooms list", () => {
  it("markers: mentions as a badge, a muted room's bell without a dot, unread bold, live, who is inside", async () => {
    await withUser(ANA.token, "/comunidade/c1", async ({ page }) => {
      const geral = link(page, "geral");
      await geral.locator('[data-slot="count-badge"]').getByText("2").waitFor();
      assert.equal(await geral.locator('[data-slot="count-badge"]').getAttribute("title"), text("rooms.mentions_other", { count: 2 }));
      assert.equal(await geral.getAttribute("data-unread"), "");
      const series = link(page, "series");
      assert.equal(await series.locator('[data-marker="muted"]').getAttribute("aria-label"), text("notifications.mutedRoom"));
      assert.equal(await series.locator('[data-slot="unread-dot"]').count(), 0);
      assert.equal(await series.getAttribute("data-unread"), null);
      const filmes = link(page, "filmes");
      assert.equal(await filmes.locator('[data-slot="unread-dot"]').getAttribute("title"), text("rooms.newMessages"));
      assert.ok((await filmes.evaluate((el) => getComputedStyle(el).fontWeight)) >= 600);
      assert.equal(await filmes.locator('[data-marker="live"]').innerText(), text("broadcast.liveShort"));
      assert.equal(await link(page, "geral").locator('[data-marker="live"]').count(), 0);
      // the restricted room's lock and its tooltip
      await link(page, "staff").hover();
      await page
        .locator('[data-slot="tooltip-content"]')
        .getByText(`Staff · ${text("rooms.restricted")}`)
        .waitFor();

      // Five people, two of them live: those two first and "+2".
      const preview = entry(page, "lotada").locator('[data-slot="room-people-preview"]');
      assert.equal(
        await preview.getAttribute("aria-label"),
        `${text("rooms.peopleIn_other", { count: 5, room: "Lotada" })}, ${text("rooms.liveCount_other", { count: 2 })}`,
      );
      assert.equal(await preview.locator("> span").last().innerText(), "+2");
      const avatars = preview.locator('[data-slot="user-avatar"]');
      assert.equal(await avatars.count(), 3);
      assert.deepEqual(await avatars.locator('[data-slot="user-avatar-initial"]').allTextContents(), ["D", "E", "B"]);
      assert.equal(await avatars.nth(0).locator('[data-slot="user-avatar-live"]').count(), 1);
      assert.equal(await avatars.nth(2).locator('[data-slot="user-avatar-live"]').count(), 0);
      // two people: their first names
      assert.equal(await entry(page, "filmes").locator('[data-slot="room-people-preview"] > span').last().innerText(), "Bia, Ana");

      // Hovering 300 ms opens everybody in the popover: me marked, the guest's badge.
      await preview.hover();
      const popover = page.locator('[data-slot="room-people-popover"]');
      await popover.waitFor();
      assert.equal(
        await popover.locator('[data-slot="popover-title"]').innerText(),
        text("rooms.peopleIn_other", { count: 5, room: "Lotada" }),
      );
      assert.deepEqual(await popover.locator('li [data-slot="person-name"]').allInnerTexts(), [
        "Duda Reis",
        "Edu",
        "Bia Lima",
        "Caio",
        "Visita",
      ]);
      assert.equal(
        await popover.locator("li").nth(4).locator('[data-slot="role-badge"]').getAttribute("aria-label"),
        text("members.role.guest"),
      );
      await shots(page, "preview-popover");
      await page.mouse.move(900, 600);
      await entry(page, "filmes").locator('[data-slot="room-people-preview"]').hover();
      await page
        .locator('[data-slot="room-people-popover"] [data-slot="person-name"]', { hasText: `Ana Souza ${text("members.you")}` })
        .waitFor();
    });
  });

  it("follows the inbox: pushed presence, dots and mentions", async () => {
    await withUser(ANA.token, "/comunidade/c1", async ({ page }) => {
      await link(page, "geral").locator('[data-slot="count-badge"]').waitFor();
      env.backend.push({ inbox: "u1", message: { type: "presence", roomId: "geral", users: [present("u5", "Edu", { live: true })] } });
      await entry(page, "geral").locator('[data-slot="room-people-preview"]').getByText("Edu").waitFor();
      await link(page, "geral").locator('[data-marker="live"]').waitFor();
      env.backend.push({ inbox: "u1", message: { type: "mentions", roomId: "geral", count: 0 } });
      await waitUntil(async () => (await link(page, "geral").locator('[data-slot="count-badge"]').count()) === 0);
      assert.equal(await link(page, "geral").getAttribute("data-unread"), null);
      env.backend.push({ inbox: "u1", message: { type: "dot", roomId: "geral", communityId: "c1", hasUnread: true } });
      await link(page, "geral").locator('[data-slot="unread-dot"]').waitFor();
      env.backend.push({ inbox: "u1", message: { type: "presence", roomId: "lotada", users: [] } });
      await waitUntil(async () => (await entry(page, "lotada").locator('[data-slot="room-people-preview"]').count()) === 0);
    });
  });

  it("the room on screen: highlighted, no markers of its own, the member-list slot; collapsed it alone stays", async () => {
    await withUser(ANA.token, "/comunidade/c1/sala/filmes", async ({ page }) => {
      const filmes = link(page, "filmes");
      await waitUntil(async () => (await filmes.getAttribute("aria-current")) === "page");
      assert.equal(await filmes.locator('[data-slot="unread-dot"]').count(), 0);
      assert.equal(await entry(page, "filmes").locator('[data-slot="room-people-preview"]').count(), 0);
      assert.equal(await entry(page, "filmes").locator('[data-slot="member-list-slot"]').count(), 1);
      const header = page.locator('[data-slot="sidebar"] [data-section="rooms"] [data-slot="sidebar-section"] button[aria-expanded]');
      await header.click();
      assert.equal(await header.getAttribute("aria-expanded"), "false");
      assert.deepEqual(await sidebarRooms(page), ["Filmes"]);
      assert.equal(await entry(page, "filmes").locator('[data-slot="member-list-slot"]').count(), 1);
      // the collapsed header keeps the unread dot of the others
      await page.locator('[data-slot="sidebar"] [data-section="rooms"] [data-slot="sidebar-section"] [data-slot="unread-dot"]').waitFor();
      await page.reload();
      await page.locator('[data-slot="sidebar"] [data-section="rooms"] [data-nav]').first().waitFor();
      assert.deepEqual(await sidebarRooms(page), ["Filmes"]);
      await header.click();
      assert.equal((await sidebarRooms(page)).length, 5);
    });
  });

  it("a member without rights: no Nova sala, no settings button, a menu with the name and mutes only", async () => {
    await withUser(BIA.token, "/comunidade/c1", async ({ page }) => {
      await link(page, "staff").waitFor();
      assert.equal(await page.getByRole("button", { name: text("rooms.new") }).count(), 0);
      assert.equal(await page.locator('[data-slot="sidebar"] [data-section="rooms"] button[data-action="room-settings"]').count(), 0);
      await link(page, "geral").click({ button: "right" });
      const menu = page.locator('[data-slot="room-menu"]');
      await menu.waitFor();
      assert.equal(await menu.locator('[data-slot="context-menu-label"]').innerText(), "Geral");
      assert.equal(await menu.locator('[data-action="room-settings"]').count(), 0);
      await menu.getByText(text("notifications.mute")).hover();
      await page.locator('[data-slot="dropdown-menu-sub-content"] [data-hours="1"]').click();
      await waitUntil(() => bodiesOf("PUT", "/notification-prefs/mutes/room/geral").length === 1);
      await link(page, "geral").locator('[data-marker="muted"]').waitFor();
    });
  });

  it("the owner's menu and the hover button open the settings", async () => {
    await withUser(ANA.token, "/comunidade/c1", async ({ page }) => {
      await link(page, "filmes").click({ button: "right" });
      await page.locator('[data-slot="room-menu"] [data-action="room-settings"]').click();
      await dialog(page).locator('[data-form="room-settings"]').waitFor();
      assert.equal(await dialog(page).locator('input[name="name"]').inputValue(), "Filmes");
      await shots(page, "settings");
      await page.keyboard.press("Escape");
      await dialog(page).waitFor({ state: "detached" });
      const button = entry(page, "geral").locator('button[data-action="room-settings"]');
      assert.equal(await button.evaluate((el) => getComputedStyle(el).opacity), "0");
      await link(page, "geral").hover();
      await waitUntil(async () => (await button.evaluate((el) => getComputedStyle(el).opacity)) === "1");
      // the markers give the button their place while it shows
      assert.equal(await link(page, "geral").locator('[data-slot="room-markers"]').isVisible(), false);
      await shots(page, "hover-settings");
      await button.click();
      assert.equal(await dialog(page).locator('input[name="name"]').inputValue(), "Geral");
    });
  });
});

describe("creating a room", () => {
  it("validates, sends the trimmed name and visibility, and opens the new room", async () => {
    await withUser(ANA.token, "/comunidade/c1", async ({ page }) => {
      await page.getByRole("button", { name: text("rooms.new") }).click();
      const form = page.locator('[data-form="create-room"]');
      await form.waitFor();
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("name")), "name");
      assert.equal(await form.locator('input[name="name"]').getAttribute("maxlength"), "50");
      assert.equal(await form.locator('input[value="public"]').isChecked(), true);
      await form.locator('button[type="submit"]').click();
      await form.getByText(text("fields.roomNameRequired")).waitFor();
      await shots(page, "create-error");
      assert.deepEqual(requestLines(env, /^POST \/communities\/c1\/rooms/), []);
      await form.locator('input[name="name"]').fill("  Clube do livro ");
      await form.locator("label", { hasText: text("rooms.visibilityRestricted") }).click();
      await shots(page, "create");
      await form.locator('button[type="submit"]').click();
      await page.waitForURL(/\/comunidade\/c1\/sala\/room-\d+$/);
      assert.deepEqual(bodiesOf("POST", "/communities/c1/rooms"), [{ name: "Clube do livro", visibility: "restricted" }]);
      await dialog(page).waitFor({ state: "detached" });
      const id = page.url().split("/").pop();
      await waitUntil(async () => (await link(page, id).getAttribute("aria-current")) === "page");
      assert.deepEqual((await sidebarRooms(page)).at(-1), "Clube do livro");
    });
  });

  it("a refusal stays in the dialog under the form; a member allowed to create rooms sees the action", async () => {
    env.backend.fail("POST", "/communities/c1/rooms", { status: 403, body: { error: "forbidden" }, times: 1 });
    await withUser(ANA.token, "/comunidade/c1", async ({ page }) => {
      await page.getByRole("button", { name: text("rooms.new") }).click();
      const form = page.locator('[data-form="create-room"]');
      await form.locator('input[name="name"]').fill("Nova");
      await form.locator('button[type="submit"]').click();
      await form.locator('[data-slot="form-error"]').getByText(text("errors.codes.forbidden")).waitFor();
      assert.equal(await form.locator('button[type="submit"]').isEnabled(), true);
      assert.match(page.url(), /\/comunidade\/c1$/);
    });
    env.backend.social.addMember("c1", { userId: "u2", role: "member", canCreateRooms: true });
    await withUser(BIA.token, "/comunidade/c1", async ({ page }) => {
      await page.getByRole("button", { name: text("rooms.new") }).waitFor();
    });
  });
});

describe("room settings", () => {
  const openSettings = async (page, roomId) => {
    await link(page, roomId).hover();
    await entry(page, roomId).locator('button[data-action="room-settings"]').click();
    await dialog(page).locator('[data-form="room-settings"]').waitFor();
    return dialog(page);
  };

  it("sends only edited, changed fields; keeps the dialog open on a new baseline; who may enter", async () => {
    env.backend.seed({ pageSize: 3 });
    await withUser(ANA.token, "/comunidade/c1", async ({ page }) => {
      let box = await openSettings(page, "geral");
      // Typing the same name back is no change: nothing sent, the dialog closes.
      await box.locator('input[name="name"]').fill("Geral ");
      await box.locator('button[type="submit"]').click();
      await box.waitFor({ state: "detached" });
      assert.deepEqual(requestLines(env, /^PATCH /), []);

      box = await openSettings(page, "geral");
      await box.locator("label", { hasText: text("rooms.visibilityRestricted") }).click();
      await box.locator('button[type="submit"]').click();
      const access = box.locator('[data-slot="room-access"]');
      await access.waitFor();
      assert.deepEqual(bodiesOf("PATCH", "/communities/c1/rooms/geral"), [{ visibility: "restricted" }]);
      await access.getByText(text("rooms.nobodyAdded")).waitFor();
      await access.getByText(text("rooms.ownerAlways")).waitFor();
      await link(page, "geral").locator("svg.lucide-lock").waitFor();
      // Saved: the same form again sends nothing and closes.
      await shots(page, "settings-restricted");

      // Members of the loaded page only (pageSize 3: owner, admin, then Bia), without owner and admin.
      const options = () => access.locator("option").allTextContents();
      assert.deepEqual(await options(), [text("rooms.pickMember"), "Bia Lima (@bia)"]);
      const add = access.getByRole("button", { name: text("common.add") });
      assert.equal(await add.isEnabled(), false);
      await access.locator("select").selectOption("u2");
      await add.click();
      await access.locator('[data-slot="room-allowed"] li', { hasText: "Bia Lima @bia" }).waitFor();
      assert.deepEqual(bodiesOf("POST", "/communities/c1/rooms/geral/allowed"), [{ userId: "u2" }]);
      assert.equal(requestLines(env, /^GET \/communities\/c1\/rooms\/geral\/allowed$/).length, 2);
      assert.equal(await access.locator("select").inputValue(), "");
      assert.deepEqual(await options(), [text("rooms.noMemberToAdd")]);
      await shots(page, "settings-access");
      await access
        .locator('[data-slot="room-allowed"] li', { hasText: "Bia" })
        .getByRole("button", { name: text("common.remove") })
        .click();
      await access.getByText(text("rooms.nobodyAdded")).waitFor();
      assert.equal(requestLines(env, /^DELETE \/communities\/c1\/rooms\/geral\/allowed\/u2$/).length, 1);

      // A failed change keeps its error under the picker.
      env.backend.fail("POST", "/communities/c1/rooms/geral/allowed", { status: 403, body: { error: "forbidden" }, times: 1 });
      await access.locator("select").selectOption("u2");
      await add.click();
      await access.locator('[data-slot="form-error"]').getByText(text("errors.codes.forbidden")).waitFor();
      assert.equal(await add.isEnabled(), true);

      // A rename shows at once in the list, and the saved form is the new baseline.
      await box.locator('input[name="name"]').fill("Geral 2");
      await box.locator('button[type="submit"]').click();
      await link(page, "geral").getByText("Geral 2").waitFor();
      assert.deepEqual(bodiesOf("PATCH", "/communities/c1/rooms/geral"), [{ visibility: "restricted" }, { name: "Geral 2" }]);
      await box.locator('button[type="submit"]').click();
      await box.waitFor({ state: "detached" });
      assert.equal(bodiesOf("PATCH", "/communities/c1/rooms/geral").length, 2);
    });
  });

  it("a refused save shows the error under the form and keeps the values", async () => {
    await withUser(ANA.token, "/comunidade/c1", async ({ page }) => {
      const box = await openSettings(page, "filmes");
      env.backend.fail("PATCH", "/communities/c1/rooms/filmes", { status: 403, body: { error: "forbidden" }, times: 1 });
      await box.locator('input[name="name"]').fill("Outra");
      await box.locator('button[type="submit"]').click();
      await box.locator('[data-slot="form-error"]').getByText(text("errors.codes.forbidden")).waitFor();
      assert.equal(await box.locator('input[name="name"]').inputValue(), "Outra");
      await box.locator('input[name="name"]').fill("");
      await box.locator('button[type="submit"]').click();
      await box.getByText(text("fields.roomNameRequired")).waitFor();
      await shots(page, "settings-error");
    });
  });

  it("deleting the room on screen lands on the community page; deleting another stays", async () => {
    await withUser(ANA.token, "/comunidade/c1/sala/geral", async ({ page }) => {
      let box = await openSettings(page, "filmes");
      await box.locator('[data-action="delete-room"]').click();
      const step = box.locator('[data-step="delete-room"]');
      assert.equal(await step.locator("b").innerText(), "Filmes");
      await shots(page, "delete");
      // cancel goes back to the form
      await step.getByRole("button", { name: text("common.cancel") }).click();
      await box.locator('[data-form="room-settings"]').waitFor();
      await box.locator('[data-action="delete-room"]').click();
      env.backend.fail("DELETE", "/communities/c1/rooms/filmes", { status: 500, body: { error: "internal" }, times: 1 });
      await step.getByRole("button", { name: text("rooms.delete") }).click();
      await step
        .locator('[data-slot="form-error"]')
        .getByText(text("errors.unknownCode", { code: "internal" }))
        .waitFor();
      assert.equal(await step.getByRole("button", { name: text("rooms.delete") }).isEnabled(), true);
      await step.getByRole("button", { name: text("rooms.delete") }).click();
      await box.waitFor({ state: "detached" });
      assert.equal(await link(page, "filmes").count(), 0);
      assert.match(page.url(), /\/comunidade\/c1\/sala\/geral$/);
      assert.equal(env.backend.social.room("c1", "filmes").deletedAt !== null, true);

      box = await openSettings(page, "geral");
      await box.locator('[data-action="delete-room"]').click();
      await box
        .locator('[data-step="delete-room"]')
        .getByRole("button", { name: text("rooms.delete") })
        .click();
      await page.waitForURL(/\/comunidade\/c1$/);
      await page.locator('[data-page="community-overview"]').waitFor();
      assert.deepEqual(await sidebarRooms(page), ["Séries", "Lotada", "Staff"]);
    });
  });
});
