// The person card, its context menu, member moderation and presence in real Chromium against
// the stand-in backend, on the people harness.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { startBackend } from "../../../e2e/backend/server.mjs";
import { startHarnessEnv } from "./appSupport.mjs";
import { catalogText, hostPage, pollUntil, sharedEnv } from "./support.mjs";

const text = catalogText("pt-BR");
const env = sharedEnv(() => startHarnessEnv({ harness: "people-harness", backend: startBackend, prefix: "tv-people-" }));

const USERS = [
  { id: "u1", username: "ana", displayName: "Ana", token: "tok-ana" },
  { id: "u2", username: "bia", displayName: "Bia", token: "tok-bia" },
  { id: "u3", username: "caio", displayName: "Caio", token: "tok-caio" },
  { id: "u4", displayName: "Duda" }, // no user name yet
  { id: "u5", username: "edu", displayName: "Edu", token: "tok-edu" },
  { id: "u6", username: "fabi", displayName: "Fabi" },
  { id: "u7", username: "gil", displayName: "Gil" },
  { id: "u8", username: "hugo", displayName: "Hugo", token: "tok-hugo" },
];
const everyone = USERS.map((u) => ({ userId: u.id, name: u.displayName }));

function seed(extra = {}) {
  env.backend.reset();
  env.backend.seed({
    users: USERS,
    friends: [["u1", "u2"]],
    friendRequests: [
      { from: "u5", to: "u1" },
      { from: "u1", to: "u7" },
    ],
    blocks: [{ by: "u1", user: "u6" }],
    ...extra,
  });
}

/** Opens the harness for the given people as Ana; the page must raise no error. */
async function withPeople({ people = everyone, community, viewport = { width: 1100, height: 760 } } = {}, body) {
  const { context, page, errors } = await hostPage(
    env.browser,
    { viewport, permissions: ["clipboard-read", "clipboard-write"] },
    { responses: { session_get: "tok-ana" } },
  );
  try {
    const query = new URLSearchParams({ people: JSON.stringify(people) });
    if (community) query.set("community", community);
    await page.goto(`${env.server.url}/?${query}`);
    await page.waitForSelector('[data-slot="people"]', { state: "attached" });
    await body(page);
    assert.deepEqual(errors.map(String), []);
  } finally {
    await context.close();
  }
}

const COMMUNITY = (members) => ({ communities: [{ id: "c1", name: "Clube", members }] });
const card = (page) => page.locator('[data-slot="person-card"]');
const openCard = async (page, userId) => {
  await page.click(`[data-person="${userId}"]`);
  await card(page).locator('[data-slot="person-actions"]:not([aria-busy])').waitFor();
  return card(page);
};
const actions = (scope) =>
  scope.locator('[data-slot="person-actions"] [data-action]').evaluateAll((els) => els.map((e) => e.dataset.action));
const toast = (page) => page.locator('[data-slot="toast-text"]');
const requests = (filter) => env.backend.requests().filter(filter);
const cached = (page, key) => page.evaluate((k) => window.__tvTest.queryClient.getQueryData(k), key);

describe("the person card", () => {
  it("for me: (você), my chosen status, Editar perfil, the copy action and no more button", async () => {
    seed();
    await withPeople({}, async (page) => {
      await page.click('[data-choose="away"]');
      await page.locator('[data-slot="my-presence"][data-presence="away"]').waitFor();
      const mine = await openCard(page, "u1");
      assert.equal(await mine.getAttribute("data-relation"), "me");
      assert.match(await mine.locator("[data-slot=popover-title]").innerText(), /Ana\s*\(você\)/);
      assert.equal(await mine.locator('[data-slot="presence-dot"]').getAttribute("data-status"), "away");
      assert.deepEqual(await actions(mine), ["edit", "copyUsername"]);
      assert.equal(await mine.locator('[data-slot="person-more"]').count(), 0);
      await mine.locator('[data-action="copyUsername"]').click();
      await pollUntil(async () => (await toast(page).textContent()) === text("profile.copied"), 3000);
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "@ana");
      await mine.locator('[data-action="edit"]').click();
      const editor = page.getByRole("dialog", { name: text("profile.edit") });
      await editor.locator('[data-slot="profile-form"]').waitFor();
      await card(page).waitFor({ state: "detached" }); // the card closes before the editor opens
    });
  });

  it("for a friend: the Mensagem link, and with a watch entry Parar de assistir while Mensagem is not primary", async () => {
    seed({ inbox: { u1: { friends: [{ userId: "u2", online: true, presence: "away" }] } } });
    const people = [
      { userId: "u2", name: "Bia" },
      { userId: "u3", name: "Caio", watch: { watching: false } },
    ];
    await withPeople({ people }, async (page) => {
      let bia = await openCard(page, "u2");
      assert.equal(await bia.getAttribute("data-relation"), "friend");
      await bia.locator('[data-slot="presence-dot"][data-status="away"]').waitFor(); // once the inbox welcome is in
      const message = bia.locator('[data-action="message"]');
      assert.equal(await message.getAttribute("href"), "/conversa/u2");
      assert.equal(await message.getAttribute("data-primary"), "");
      await message.click();
      await page.locator('[data-slot="conversation"]').waitFor();
      assert.equal(await page.locator('[data-slot="conversation"]').innerText(), "u2");
      await card(page).waitFor({ state: "detached" });
    });
    await withPeople({ people: [{ userId: "u2", name: "Bia", live: true, watch: { watching: true } }] }, async (page) => {
      const bia = await openCard(page, "u2");
      assert.deepEqual(await actions(bia), ["message", "watch"]);
      assert.equal(await bia.locator('[data-action="message"]').getAttribute("data-primary"), null);
      const watch = bia.locator('[data-action="watch"]');
      assert.equal(await watch.innerText(), text("person.stopWatching"));
      assert.equal(await watch.getAttribute("data-primary"), null);
      assert.equal(await bia.locator('[data-slot="person-live"]').innerText(), text("friends.broadcasting"));
      await watch.click();
      assert.deepEqual(await page.evaluate(() => window.__tvTest.toggles), ["u2"]);
      await card(page).waitFor({ state: "detached" }); // watching leaves the card
      await bia.page().click('[data-person="u2"]');
      await bia.locator('[data-slot="person-more"]').click();
      const more = await page
        .locator('[data-slot="dropdown-menu-content"] [data-action]')
        .evaluateAll((els) => els.map((e) => e.dataset.action));
      assert.deepEqual(more, ["copyUsername", "unfriend", "block"]);
    });
  });

  it("for a person without a user name: Adicionar amigo disabled with the hint, and no copy action", async () => {
    seed();
    await withPeople({ people: [{ userId: "u4", name: "Duda" }] }, async (page) => {
      const duda = await openCard(page, "u4");
      assert.equal(await duda.getAttribute("data-relation"), "none");
      assert.equal(await duda.locator('[data-slot="person-username"]').count(), 0);
      const add = duda.locator('[data-action="addFriend"]');
      assert.equal(await add.isDisabled(), true);
      await duda.locator('[data-slot="hint-wrap"]').hover();
      await page
        .locator('[data-slot="tooltip-content"]')
        .filter({ hasText: text("person.noUsernameHint") })
        .waitFor();
      await duda.locator('[data-slot="person-more"]').click();
      const more = await page
        .locator('[data-slot="dropdown-menu-content"] [data-action]')
        .evaluateAll((els) => els.map((e) => e.dataset.action));
      assert.deepEqual(more, ["block"]);
      assert.equal(requests((r) => r.path === "/friends/requests" && r.method === "POST").length, 0);
    });
  });

  it("for an incoming request: Aceitar toasts and empties both request lists; an outgoing one shows its line", async () => {
    seed();
    await withPeople({}, async (page) => {
      const gil = await openCard(page, "u7");
      assert.equal(await gil.getAttribute("data-relation"), "outgoing");
      assert.match(await gil.innerText(), new RegExp(text("person.requestSent")));
      assert.deepEqual(await actions(gil), ["cancelRequest"]);
      await page.keyboard.press("Escape");
      // the closing card stays in the page while it fades out
      await card(page).waitFor({ state: "detached" });
      const edu = await openCard(page, "u5");
      assert.deepEqual(await actions(edu), ["accept", "decline"]);
      await edu.locator('[data-action="accept"]').click();
      await pollUntil(async () => (await toast(page).textContent()) === text("friends.nowFriends", { name: "Edu" }), 3000);
      await pollUntil(async () => (await card(page).getAttribute("data-relation")) === "friend", 3000);
      const lists = await cached(page, ["friend-requests"]);
      assert.deepEqual(lists.incoming, []);
      assert.deepEqual(
        lists.outgoing.map((r) => r.user.id),
        ["u7"],
      );
      assert.deepEqual(env.backend.social.friendsOf("u1"), ["u2", "u5"]);
      assert.deepEqual(
        env.backend.social.friendRequests().map((r) => r.to),
        ["u7"],
      );
    });
  });

  it("for a blocked person: only Desbloquear, and no block among the more actions", async () => {
    seed();
    await withPeople({ people: [{ userId: "u6", name: "Fabi" }] }, async (page) => {
      const fabi = await openCard(page, "u6");
      assert.equal(await fabi.getAttribute("data-relation"), "blocked");
      assert.deepEqual(await actions(fabi), ["unblock"]);
      await fabi.locator('[data-slot="person-more"]').click();
      const more = await page
        .locator('[data-slot="dropdown-menu-content"] [data-action]')
        .evaluateAll((els) => els.map((e) => e.dataset.action));
      assert.deepEqual(more, ["copyUsername"]);
      await page.keyboard.press("Escape");
      await fabi.locator('[data-action="unblock"]').click();
      await pollUntil(async () => (await card(page).getAttribute("data-relation")) === "none", 3000);
      assert.deepEqual(env.backend.social.blocksOf("u1"), []);
    });
  });

  it("a request to someone who had already asked me answers accepted, and the toast says so", async () => {
    // the member pages of a community carry the user name of someone in no list of mine
    seed(
      COMMUNITY([
        { userId: "u1", role: "member" },
        { userId: "u8", role: "member" },
      ]),
    );
    await withPeople({ people: [{ userId: "u8", name: "Hugo" }], community: "c1" }, async (page) => {
      const hugo = await openCard(page, "u8");
      assert.equal(await hugo.getAttribute("data-relation"), "none");
      // Hugo's request reaches the backend without reaching this page's lists
      env.backend.seed({ friendRequests: [{ from: "u8", to: "u1" }] });
      await hugo.locator('[data-action="addFriend"]').click();
      await pollUntil(async () => (await toast(page).textContent()) === text("friends.crossAccepted", { username: "hugo" }), 3000);
      assert.deepEqual(env.backend.social.friendsOf("u8"), ["u1"]);
      await pollUntil(async () => (await card(page).getAttribute("data-relation")) === "friend", 3000);
    });
  });

  it("friend-request refusals show the add-friend texts as error toasts", async () => {
    seed({
      ...COMMUNITY([
        { userId: "u1", role: "member" },
        { userId: "u3", role: "member" },
      ]),
      friendRequestLimit: 0,
    });
    await withPeople({ people: [{ userId: "u3", name: "Caio" }], community: "c1" }, async (page) => {
      const caio = await openCard(page, "u3");
      await caio.locator('[data-action="addFriend"]').click();
      await pollUntil(async () => (await toast(page).textContent()) === text("friends.addErrors.rate_limited"), 3000);
      assert.equal(await page.locator('[data-slot="toast"]').getAttribute("data-kind"), "error");
      assert.equal(await caio.locator('[data-action="addFriend"]').isDisabled(), false, "enabled again after the failure");
    });
  });

  it("a block refused with 500 keeps the dialog open with the error; closing clears it", async () => {
    seed();
    env.backend.fail("PUT", "/blocks/u2", { status: 500, body: { error: "internal" }, times: 1 });
    await withPeople({ people: [{ userId: "u2", name: "Bia" }] }, async (page) => {
      const bia = await openCard(page, "u2");
      await bia.locator('[data-slot="person-more"]').click();
      await page.click('[data-slot="dropdown-menu-content"] [data-action="block"]');
      const dialog = page.getByRole("dialog", { name: text("friends.blockTitle", { name: "Bia" }) });
      await dialog.waitFor();
      await card(page).waitFor({ state: "detached" });
      await dialog.locator('[data-action="confirm"]').click();
      await dialog.getByText("Algo deu errado (internal). Tente de novo.").waitFor();
      assert.equal(await dialog.isVisible(), true);
      assert.deepEqual(env.backend.social.blocksOf("u1"), ["u6"]);
      assert.deepEqual(await cached(page, ["friends"]).then((f) => f.map((e) => e.user.id)), ["u2"], "nothing changed locally");
      await dialog.getByRole("button", { name: text("common.cancel") }).click();
      await dialog.waitFor({ state: "hidden" });
      await page.click('[data-person="u2"]');
      await card(page).locator('[data-slot="person-more"]').click();
      await page.click('[data-slot="dropdown-menu-content"] [data-action="block"]');
      await dialog.waitFor();
      assert.equal(await dialog.locator('[data-slot="form-error"]').innerText(), "");
      await dialog.locator('[data-action="confirm"]').click();
      await dialog.waitFor({ state: "hidden" });
      assert.deepEqual(env.backend.social.blocksOf("u1").sort(), ["u2", "u6"]);
      assert.deepEqual(await cached(page, ["friends"]), []);
    });
  });
});

describe("an anchor-only card", () => {
  it("opens only through the caller's open state, next to its anchor, and closes back through it", async () => {
    seed();
    await withPeople({ people: [{ userId: "u2", name: "Bia", anchorOnly: true }] }, async (page) => {
      await page.click('[data-person="u2"]');
      await page.waitForTimeout(200);
      assert.equal(await card(page).count(), 0, "a click on the anchor opens nothing");
      await page.click('[data-open-card="u2"]');
      await card(page).locator('[data-slot="person-actions"]:not([aria-busy])').waitFor();
      const anchor = await page.locator('[data-slot="person-anchor"]').boundingBox();
      const popup = await page.locator('[data-slot="person-popover"]').boundingBox();
      assert.ok(popup.x >= anchor.x + anchor.width && Math.abs(popup.y - anchor.y) < 2, JSON.stringify({ anchor, popup }));
      await page.keyboard.press("Escape");
      await card(page).waitFor({ state: "detached" });
      await page.click('[data-open-card="u2"]');
      await card(page).waitFor();
      // the context menu is on the anchor too
      await page.keyboard.press("Escape");
      await page.click('[data-person="u2"]', { button: "right" });
      await page.locator('[data-slot="person-menu"] [data-action="viewProfile"]').click();
      await card(page).waitFor();
    });
  });
});

describe("the context menu", () => {
  it("shows the name, Ver perfil opening the card, the actions, and the caller's extra items", async () => {
    seed();
    await withPeople({ people: [{ userId: "u2", name: "Bia" }] }, async (page) => {
      await page.click('[data-menu="u2"]', { button: "right" });
      const menu = page.locator('[data-slot="person-menu"]');
      await menu.locator('[data-action="message"]').waitFor();
      assert.equal(await menu.locator('[data-slot="person-menu-name"]').innerText(), "Bia");
      assert.deepEqual(await menu.locator("[data-action]").evaluateAll((els) => els.map((e) => e.dataset.action)), [
        "message",
        "copyUsername",
        "unfriend",
        "block",
        "extra",
      ]);
      await menu.locator('[data-action="message"]').click();
      await page.locator('[data-slot="conversation"]').waitFor();
    });
    await withPeople({ people: [{ userId: "u3", name: "Caio" }] }, async (page) => {
      await page.click('[data-person="u3"]', { button: "right" });
      const menu = page.locator('[data-slot="person-menu"]');
      await menu.locator('[data-action="viewProfile"]').click();
      await card(page).waitFor();
      assert.equal(await card(page).getAttribute("data-relation"), "none");
      await page.keyboard.press("Escape");
      await page.click('[data-menu="u3"]', { button: "right" });
      await menu.locator('[data-action="block"]').click();
      await page.getByRole("dialog", { name: text("friends.blockTitle", { name: "Caio" }) }).waitFor();
    });
  });
});

describe("the community row", () => {
  const admin = [
    { userId: "u1", role: "admin" },
    { userId: "u2", role: "member" },
    { userId: "u3", role: "moderator" },
  ];
  const panel = (page) => card(page).locator('[data-slot="member-moderation"]');
  /** The open menu's entries, read once its content has mounted (a click only starts opening it). */
  const entries = async (page) => {
    const items = page.locator('[data-slot="dropdown-menu-content"] > [data-entry]');
    await items.first().waitFor();
    return items.evaluateAll((els) => els.map((e) => e.dataset.entry));
  };
  const after = (at) => (r) => r.at >= at;
  const refreshed = (at) =>
    ["/communities/c1/members", "/communities/c1/bans", "/communities/c1/moderation-log"].every((path) =>
      requests(after(at)).some((r) => r.method === "GET" && r.path === path),
    );

  it("an admin sees the role and the panel; a role change and a mute refresh members, bans and log", async () => {
    seed(COMMUNITY(admin));
    await withPeople({ people: [{ userId: "u2", name: "Bia" }], community: "c1" }, async (page) => {
      await openCard(page, "u2");
      const row = card(page).locator('[data-slot="person-community"]');
      await row.locator('[data-slot="role-badge"]').waitFor();
      assert.equal(await row.locator('[data-slot="role-badge"]').getAttribute("aria-label"), text("members.role.member"));
      assert.equal(await panel(page).getAttribute("aria-label"), text("moderation.memberActions", { name: "Bia" }));
      await panel(page).click();
      assert.deepEqual(await entries(page), ["changeRole", "rooms", "mute", "remove", "ban"]);
      await page.hover('[data-entry="changeRole"]');
      const roles = page.locator('[data-slot="dropdown-menu-sub-content"] [data-role]');
      await roles.first().waitFor();
      assert.deepEqual(await roles.evaluateAll((els) => els.map((e) => e.dataset.role)), ["moderator"]);
      let at = Date.now();
      await roles.first().click();
      await row.locator('[data-slot="role-badge"][data-role="moderator"]').waitFor();
      assert.deepEqual(
        requests((r) => r.method === "PATCH").map((r) => r.body),
        [{ role: "moderator" }],
      );
      await pollUntil(() => refreshed(at), 3000);

      await panel(page).click();
      await page.hover('[data-entry="mute"]');
      at = Date.now();
      await page.click('[data-slot="dropdown-menu-sub-content"] [data-minutes="60"]');
      await pollUntil(() => refreshed(at), 3000);
      assert.deepEqual(
        requests((r) => r.path.endsWith("/chat-mute")).map((r) => [r.method, r.body]),
        [["PUT", { minutes: 60 }]],
      );
      await panel(page).click();
      await page.locator('[data-entry="unmute"]').waitFor();
      assert.deepEqual(await entries(page), ["changeRole", "mute", "unmute", "remove", "ban"]);
      await page.click('[data-entry="unmute"]');
      await pollUntil(() => requests((r) => r.method === "DELETE" && r.path.endsWith("/chat-mute")).length === 1, 3000);
    });
  });

  it("a ban with an all-blank reason and 7 dias sends {days: 7}; the banned person then offers only Banir", async () => {
    seed(COMMUNITY(admin));
    await withPeople({ people: [{ userId: "u2", name: "Bia" }], community: "c1" }, async (page) => {
      await openCard(page, "u2");
      await panel(page).click();
      await page.click('[data-entry="ban"]');
      const dialog = page.getByRole("dialog", { name: text("moderation.ban") });
      await dialog.waitFor();
      assert.equal(await dialog.locator('[data-slot="moderation-confirm-text"] b').innerText(), "Bia");
      assert.equal(await dialog.locator('[data-field="duration"]').inputValue(), "permanent");
      await dialog.locator('[data-field="reason"]').fill("   \n   ");
      await dialog.locator('[data-field="duration"]').selectOption("7");
      const at = Date.now();
      await dialog.locator('[data-action="confirm"]').click();
      await dialog.waitFor({ state: "hidden" });
      assert.deepEqual(
        requests((r) => r.method === "PUT" && r.path === "/communities/c1/bans/u2").map((r) => r.body),
        [{ days: 7 }],
      );
      await pollUntil(() => refreshed(at), 3000);
      assert.ok(
        requests(after(at)).some((r) => r.method === "GET" && r.path === "/communities/c1"),
        "the community itself refetched",
      );
      await card(page).locator('[data-slot="person-community"] [data-slot="role-badge"]').waitFor({ state: "detached" });
      await panel(page).click();
      assert.deepEqual(await entries(page), ["ban"]);
      await page.click('[data-entry="ban"]');
      await dialog.waitFor();
      assert.equal(await dialog.locator('[data-field="reason"]').inputValue(), "", "opening clears the reason");
      assert.equal(await dialog.locator('[data-field="duration"]').inputValue(), "permanent", "and the duration");
    });
  });

  it("a refused ban keeps the dialog with the insufficient_role text; a refused mute shows an error toast", async () => {
    seed(COMMUNITY(admin));
    await withPeople({ people: [{ userId: "u2", name: "Bia" }], community: "c1" }, async (page) => {
      await openCard(page, "u2");
      await card(page).locator('[data-slot="role-badge"]').waitFor();
      env.backend.social.setRole("c1", "u2", "admin"); // the card still knows her as a member
      await panel(page).click();
      await page.click('[data-entry="ban"]');
      const dialog = page.getByRole("dialog", { name: text("moderation.ban") });
      await dialog.locator('[data-action="confirm"]').click();
      await dialog.getByText(text("errors.codes.insufficient_role")).waitFor();
      assert.equal(await dialog.locator('[data-action="confirm"]').isDisabled(), false);
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "hidden" });
      assert.equal(await card(page).isVisible(), true, "Escape closes the confirmation only");

      env.backend.social.setRole("c1", "u2", "member");
      env.backend.social.setPermissions("c1", "u1", { moderateChat: false });
      await panel(page).click();
      await page.hover('[data-entry="mute"]');
      await page.click('[data-slot="dropdown-menu-sub-content"] [data-minutes="5"]');
      await pollUntil(async () => (await toast(page).textContent()) === text("errors.codes.forbidden"), 3000);
      assert.equal(await page.locator('[data-slot="toast"]').getAttribute("data-kind"), "error");
      assert.equal(env.backend.social.member("c1", "u2").chatMutedUntil ?? null, null);
    });
  });

  it("transfer and removal ask first, with the name in bold as text", async () => {
    seed({
      ...COMMUNITY([
        { userId: "u1", role: "owner" },
        { userId: "u3", role: "member" },
      ]),
      users: [...USERS.filter((u) => u.id !== "u3"), { id: "u3", username: "caio", displayName: "<b>Eve</b>" }],
    });
    await withPeople({ people: [{ userId: "u3", name: "<b>Eve</b>" }], community: "c1" }, async (page) => {
      await openCard(page, "u3");
      await panel(page).click();
      assert.deepEqual(await entries(page), ["changeRole", "rooms", "mute", "transfer", "remove", "ban"]);
      await page.click('[data-entry="transfer"]');
      const transfer = page.getByRole("dialog", { name: text("members.transfer") });
      assert.equal(await transfer.locator('[data-slot="moderation-confirm-text"] b').innerText(), "<b>Eve</b>");
      await transfer.getByRole("button", { name: text("common.cancel") }).click();
      await transfer.waitFor({ state: "hidden" });
      await panel(page).click();
      await page.click('[data-entry="remove"]');
      const remove = page.getByRole("dialog", { name: text("common.remove") });
      await remove.locator('[data-action="confirm"]').click();
      await remove.waitFor({ state: "hidden" });
      assert.equal(env.backend.social.member("c1", "u3"), null);
      assert.deepEqual(
        requests((r) => r.method === "DELETE").map((r) => r.path),
        ["/communities/c1/members/u3"],
      );
    });
  });

  it("a non-member: only Banir for an admin with manageBans, no row for a moderator without it", async () => {
    seed(COMMUNITY(admin));
    await withPeople({ people: [{ userId: "u5", name: "Edu" }], community: "c1" }, async (page) => {
      await openCard(page, "u5");
      await panel(page).waitFor();
      assert.equal(await card(page).locator('[data-slot="person-community"] [data-slot="role-badge"]').count(), 0);
      await panel(page).click();
      assert.deepEqual(await entries(page), ["ban"]);
      assert.equal(requests((r) => r.path === "/communities/c1/members/u5").length, 1, "a 404 is not retried");
    });
    env.backend.social.setRole("c1", "u1", "moderator");
    await withPeople({ people: [{ userId: "u5", name: "Edu" }], community: "c1" }, async (page) => {
      await openCard(page, "u5");
      await pollUntil(() => requests((r) => r.path === "/communities/c1/members/u5" && r.at > 0).length === 2, 3000);
      await page.waitForTimeout(200);
      assert.equal(await card(page).locator('[data-slot="person-community"]').count(), 0);
    });
  });

  it("the moderation log's second page carries the cursor encoded and the backend sees it unchanged", async () => {
    const entries = Array.from({ length: 60 }, (_, i) => ({
      action: "chat_muted",
      actorId: "u1",
      targetId: "u2",
      createdAt: new Date(Date.UTC(2024, 4, 1, 10, i)).toISOString(),
    }));
    seed({ ...COMMUNITY(admin), moderationLog: { c1: entries } });
    await withPeople({ people: [{ userId: "u2", name: "Bia" }], community: "c1" }, async (page) => {
      const lists = page.locator('[data-slot="moderation-lists"]');
      await page.locator('[data-slot="moderation-lists"][data-log="50"]').waitFor();
      await page.click("[data-more-log]");
      await page.locator('[data-slot="moderation-lists"][data-log="60"]').waitFor();
      const [first, second] = requests((r) => r.path === "/communities/c1/moderation-log");
      assert.equal(first.query, "");
      const cursor = new URLSearchParams(second.query).get("before");
      assert.match(cursor, /^2024-05-01T10:10:00\.000\+00:00&e\d+$/);
      assert.equal(second.query, `?before=${encodeURIComponent(cursor)}`);
      assert.equal(await lists.getAttribute("data-log"), "60");
    });
  });
});

describe("presence", () => {
  it("on a backend without presence, invisible stays on this device; on one that keeps it, it is sent once after a reload", async () => {
    seed({ presenceKept: false });
    const { context, page, errors } = await hostPage(env.browser, {}, { responses: { session_get: "tok-ana" } });
    try {
      await page.goto(`${env.server.url}/?people=[]`);
      await page.click('[data-choose="invisible"]');
      await page.locator('[data-slot="my-presence"][data-presence="invisible"]').waitFor();
      assert.equal(await page.locator('[data-slot="my-presence"] [data-slot="presence-dot"]').getAttribute("data-status"), "invisible");
      assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem("tellvane-presence"))), { u1: "invisible" });
      env.backend.social.setPresenceKept(true);
      env.backend.social.setUserPresence("u1", "available");
      env.backend.clearRequests();
      await page.reload();
      await pollUntil(async () => (await page.evaluate(() => localStorage.getItem("tellvane-presence"))) === "{}", 5000);
      await page.locator('[data-slot="my-presence"][data-presence="invisible"]').waitFor();
      await page.waitForTimeout(300);
      assert.deepEqual(
        requests((r) => r.path === "/me/presence").map((r) => [r.method, r.body]),
        [["PUT", { presence: "invisible" }]],
      );
      assert.equal(env.backend.social.presence("u1"), "invisible");
      assert.deepEqual(errors.map(String), []);
    } finally {
      await context.close();
    }
  });

  it("busy for 8 h sends do-not-disturb until about now + 8 h and no presence call", async () => {
    seed();
    await withPeople({ people: [] }, async (page) => {
      const before = Date.now();
      await page.click('[data-choose="busy8"]');
      await page.locator('[data-slot="my-presence"][data-presence="busy"]').waitFor();
      const until = Date.parse(env.backend.social.prefs("u1").doNotDisturb.until);
      assert.ok(until >= before + 8 * 3_600_000 - 1000 && until <= Date.now() + 8 * 3_600_000 + 1000, new Date(until).toISOString());
      assert.equal(requests((r) => r.path === "/me/presence").length, 0);
      assert.equal(await page.locator('[data-slot="my-presence"] [data-slot="presence-dot"]').getAttribute("data-status"), "busy");
    });
  });
});
