// The friends page in real Chromium against the stand-in's social model: the tab in the address,
// status lines that follow the inbox, requests whose rows are busy only for their own request,
// blocking and unfriending through the confirmation, and the add form's rule and answers.
import assert from "node:assert/strict";
import { beforeEach, describe, it } from "node:test";
import { catalogText, sharedEnv } from "./support.mjs";
import { openApp, waitUntil } from "./appSupport.mjs";
import { ANA, BIA, CAIO, startSocialEnv } from "./social-support.mjs";

const env = sharedEnv(startSocialEnv);
const text = catalogText("pt-BR");
const DUDA = { id: "u4", username: "duda", displayName: "Duda Ramos", token: "tok-duda" };
const EDU = { id: "u5", username: "edu", displayName: "Edu" };
const FABI = { id: "u6", username: "fabi", displayName: "Fabi" };
const GIL = { id: "u7", username: "gil", displayName: "Gil" };
const HUGO = { id: "u8", username: "hugo", displayName: "Hugo", token: "tok-hugo" };

beforeEach(() => {
  env.backend.reset();
  env.backend.seed({
    users: [ANA, BIA, CAIO, DUDA, EDU, FABI, GIL, HUGO],
    friends: [
      ["u1", "u2"],
      ["u1", "u3"],
    ],
    friendRequests: [
      { from: "u5", to: "u1", sentAt: "2030-03-04T05:06:00" },
      { from: "u6", to: "u1", sentAt: "2030-03-05T05:06:00" },
      { from: "u1", to: "u7", sentAt: "2030-11-12T13:14:00" },
    ],
    blocks: [{ by: "u1", user: "u4" }],
  });
});

async function withAna(path, body) {
  const handle = await openApp(env, { path, stub: { responses: { session_get: ANA.token } } });
  try {
    await handle.page.locator('[data-page="friends"]').waitFor();
    await body(handle);
    assert.deepEqual(handle.errors.map(String), []);
  } finally {
    await handle.context.close();
  }
}

/** A call to the stand-in as another user. */
const api = (token, method, path, body) =>
  fetch(`${env.backend.url}${path}`, {
    method,
    headers: { authorization: `Bearer ${token}`, "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  }).then((r) => r.json());

const row = (page, userId) => page.locator(`[data-page="friends"] li[data-person="${userId}"]`);
const listed = (page) => page.locator('[data-page="friends"] li[data-person]').evaluateAll((els) => els.map((el) => el.dataset.person));
const statusLine = (page, userId) => row(page, userId).locator('[data-slot="friend-status"]');
const tab = (page, value) => page.locator(`[data-slot="tabs-tab"][data-tab="${value}"]`);
const address = (page) => page.evaluate(() => location.pathname + location.search);
const toast = (page) => page.locator('[data-slot="toast"]').last();
const requestsTo = (method, path) => env.backend.requests().filter((r) => r.method === method && r.path === path);

describe("tabs", () => {
  it("an unknown aba opens Online; each choice replaces the entry and Online leaves aba out", async () => {
    await withAna("/amigos?aba=xyz", async ({ page }) => {
      assert.equal(await page.locator('[data-page="friends"]').getAttribute("data-tab"), "online");
      assert.equal(await tab(page, "online").getAttribute("aria-selected"), "true");
      const entries = await page.evaluate(() => history.length);
      for (const [value, expected] of [
        ["todos", "/amigos?aba=todos"],
        ["pendentes", "/amigos?aba=pendentes"],
        ["bloqueados", "/amigos?aba=bloqueados"],
        ["online", "/amigos"],
      ]) {
        await tab(page, value).click();
        await waitUntil(async () => (await address(page)) === expected);
      }
      await page.click('[data-action="add-friend"]');
      await waitUntil(async () => (await address(page)) === "/amigos?aba=adicionar");
      assert.equal(await page.locator('[data-action="add-friend"]').getAttribute("aria-pressed"), "true");
      assert.equal(await page.locator('[data-slot="tabs-tab"][aria-selected="true"]').count(), 0);
      assert.equal(await page.evaluate(() => history.length), entries);
    });
  });

  it("the pending tab counts incoming requests, live as another person sends one", async () => {
    await withAna("/amigos?aba=pendentes", async ({ page }) => {
      await tab(page, "pendentes").locator('[data-slot="count-badge"]').getByText("2").waitFor();
      // Duda is blocked by Ana: the stand-in answers as for an unknown name and nothing arrives
      assert.equal((await api(DUDA.token, "POST", "/friends/requests", { username: "ana" })).error, "not_found");
      await api(HUGO.token, "POST", "/friends/requests", { username: "ana" });
      await tab(page, "pendentes").locator('[data-slot="count-badge"]').getByText("3").waitFor();
      await row(page, "u8")
        .getByText(/^Pedido recebido em /)
        .waitFor();
      assert.deepEqual(await listed(page), ["u8", "u5", "u6", "u7"]);
    });
  });
});

describe("friends and their status", () => {
  it("follows the inbox: offline without status, the presence, the first broadcast only with its link", async () => {
    await withAna("/amigos?aba=todos", async ({ page }) => {
      await row(page, "u2").waitFor();
      assert.equal(await page.locator('[data-slot="list-label"]').textContent(), `${text("friends.allFriends")} — 2`);
      assert.equal(await statusLine(page, "u2").textContent(), text("friends.offline"));
      assert.equal(await row(page, "u2").locator('[data-slot="presence-dot"]').getAttribute("data-status"), "offline");

      const cases = [
        [{ online: true }, "online", text("friends.online"), null],
        [{ online: true, presence: "away" }, "away", text("friends.away"), null],
        [{ online: true, presence: "busy" }, "busy", text("friends.busy"), null],
        [{ online: false, presence: "away" }, "offline", text("friends.offline"), null],
        [
          {
            online: true,
            broadcasting: [
              { room: { kind: "community", id: "r1", name: "</link><b>x", community: { id: "c1", name: "Cinema" } } },
              { room: { kind: "group", id: "g1", name: "Trio" } },
            ],
          },
          "live",
          "Transmitindo em </link><b>x · Cinema",
          "/comunidade/c1/sala/r1",
        ],
        [
          { online: true, broadcasting: [{ room: { kind: "direct", id: "d1", name: null } }] },
          "live",
          "Transmitindo na conversa com você",
          "/conversa/u2",
        ],
        [
          { online: true, broadcasting: [{ room: { kind: "group", id: "g1", name: "Trio" } }] },
          "live",
          "Transmitindo no grupo Trio",
          "/grupo/g1",
        ],
        [{ online: true, broadcasting: [{ room: { kind: "group", id: "g2", name: null } }] }, "live", "Transmitindo no grupo", "/grupo/g2"],
        [{ online: true, broadcasting: [{ room: { kind: "code", id: "AB12CD" } }] }, "live", text("friends.broadcasting"), null],
      ];
      for (const [status, dot, line, href] of cases) {
        env.backend.social.setFriendStatus("u2", status);
        await waitUntil(async () => (await statusLine(page, "u2").textContent()) === line);
        assert.equal(await statusLine(page, "u2").getAttribute("data-status"), dot === "live" ? "live" : dot);
        assert.equal(await row(page, "u2").locator('[data-slot="presence-dot"]').getAttribute("data-status"), dot);
        const links = await statusLine(page, "u2")
          .locator("a")
          .evaluateAll((els) => els.map((a) => a.getAttribute("href")));
        assert.deepEqual(links, href ? [href] : [], line);
      }
      assert.equal(await statusLine(page, "u2").locator("b").count(), 0);
      env.backend.social.setFriendStatus("u2", { online: true, broadcasting: [{ room: { kind: "group", id: "g1", name: "Trio" } }] });
      await statusLine(page, "u2").locator("a").click();
      await waitUntil(async () => (await address(page)) === "/grupo/g1");
    });
  });

  it("the online tab lists only friends whose status is online, and says so when none is", async () => {
    env.backend.social.setFriendStatus("u3", { online: true, presence: "away" });
    await withAna("/amigos", async ({ page }) => {
      await row(page, "u3").waitFor();
      assert.deepEqual(await listed(page), ["u3"]);
      assert.equal(await page.locator('[data-slot="list-label"]').textContent(), `${text("friends.online")} — 1`);
      env.backend.social.setFriendStatus("u2", { online: true });
      await row(page, "u2").waitFor();
      env.backend.social.setFriendStatus("u2", { online: false });
      env.backend.social.setFriendStatus("u3", { online: false });
      await page.locator('[data-slot="friends-empty"]').getByText(text("friends.noneOnline")).waitFor();
      assert.equal(await page.locator('[data-slot="list-label"]').textContent(), `${text("friends.online")} — 0`);
      await tab(page, "todos").click();
      assert.deepEqual(await listed(page), ["u2", "u3"]);
      assert.equal(await row(page, "u2").locator('[data-action="message"]').getAttribute("href"), "/conversa/u2");
    });
  });

  it("the list lines up with the header: its label and rows start under the title and end under the add button", async () => {
    await withAna("/amigos?aba=todos", async ({ page }) => {
      await row(page, "u2").waitFor();
      for (const width of [1600, 1280, 760]) {
        await page.setViewportSize({ width, height: 700 });
        const edges = await page.locator('[data-page="friends"]').evaluate((el) => {
          const box = (selector) => el.querySelector(selector).getBoundingClientRect();
          const row = el.querySelector("li[data-person]");
          return {
            title: box("h1").left,
            label:
              box('[data-slot="list-label"]').left + parseFloat(getComputedStyle(el.querySelector('[data-slot="list-label"]')).paddingLeft),
            avatar: row.firstElementChild.getBoundingClientRect().left,
            add: box('[data-action="add-friend"]').right,
            more: box('li[data-person] [data-action="friend-more"]').right,
          };
        });
        const at = `${width} px: ${JSON.stringify(edges)}`;
        assert.ok(Math.abs(edges.label - edges.title) < 1 && Math.abs(edges.avatar - edges.title) < 1, `left edges at ${at}`);
        assert.ok(Math.abs(edges.more - edges.add) < 1, `right edges at ${at}`);
      }
    });
  });

  it("unfriending and blocking go through the confirmation; unblocking brings the person back to nobody", async () => {
    await withAna("/amigos?aba=todos", async ({ page }) => {
      await row(page, "u2").locator('[data-action="friend-more"]').click();
      await page.locator('[data-action="unfriend"]').click();
      const dialog = page.getByRole("dialog");
      await dialog.getByText(text("friends.unfriendTitle", { name: "Bia Lima" })).waitFor();
      assert.deepEqual(requestsTo("DELETE", "/friends/u2"), []);
      await dialog.locator('[data-action="confirm"]').click();
      await row(page, "u2").waitFor({ state: "detached" });
      assert.equal(requestsTo("DELETE", "/friends/u2").length, 1);

      // the row's own context menu holds the same block
      await row(page, "u3").click({ button: "right" });
      await page.locator('[data-slot="person-menu"] [data-action="block"]').click();
      await dialog.getByText(text("friends.blockTitle", { name: "Caio" })).waitFor();
      await dialog.locator('[data-action="confirm"]').click();
      await page.locator('[data-slot="friends-empty"]').getByText(text("friends.none")).waitFor();

      await tab(page, "bloqueados").click();
      await row(page, "u3").waitFor();
      assert.equal(await page.locator('[data-slot="list-label"]').textContent(), `${text("friends.tabs.blocked")} — 2`);
      assert.equal(await row(page, "u3").locator('[data-slot="presence-dot"]').count(), 0);
      await row(page, "u3").locator('[data-action="unblock"]').click();
      await row(page, "u3").waitFor({ state: "detached" });
      env.backend.fail("DELETE", "/blocks/u4", { status: 500, body: { error: "internal" }, times: 1 });
      await row(page, "u4").locator('[data-action="unblock"]').click();
      await page
        .locator('[data-slot="blocked-error"]')
        .getByText(text("errors.unknownCode", { code: "internal" }))
        .waitFor();
      assert.equal(await row(page, "u4").locator('[data-action="unblock"]').isDisabled(), false);
      await row(page, "u4").locator('[data-action="unblock"]').click();
      await page.locator('[data-slot="blocked-empty"]').getByText(text("friends.noBlocked")).waitFor();
      assert.deepEqual(env.backend.social.blocksOf("u1"), []);
    });
  });

  it("a list that cannot load says so, and Tentar de novo loads it", async () => {
    env.backend.fail("GET", "/friends", { status: 500, times: 2 });
    env.backend.fail("GET", "/friends/requests", { status: 500, times: 2 });
    env.backend.fail("GET", "/rooms/direct", { status: 500, times: 2 });
    env.backend.seed({ directRooms: [{ id: "d1", users: ["u1", "u2"] }] });
    await withAna("/amigos?aba=todos", async ({ page }) => {
      const failed = (slot) => page.locator(`${slot} [data-slot="load-error"]`);
      await failed('[data-page="friends"]').getByText(text("friends.loadFailed")).waitFor({ timeout: 8000 });
      await failed('[data-page="friends"]')
        .getByRole("button", { name: text("common.tryAgain") })
        .click();
      await waitUntil(async () => (await listed(page)).join() === "u2,u3", 8000);
      assert.equal(await failed('[data-page="friends"]').count(), 0);

      await tab(page, "pendentes").click();
      await page.getByText(text("friends.requestsFailed")).waitFor({ timeout: 8000 });
      await failed('[data-page="friends"]')
        .getByRole("button", { name: text("common.tryAgain") })
        .click();
      await row(page, "u5").waitFor({ timeout: 8000 });

      // the sidebar's conversations
      const sidebar = '[data-section="conversations"]';
      await failed(sidebar).getByText(text("friends.conversationsFailed")).waitFor({ timeout: 8000 });
      await failed(sidebar)
        .getByRole("button", { name: text("common.tryAgain") })
        .click();
      await page.locator(`${sidebar} a[href="/conversa/u2"]`).waitFor({ timeout: 8000 });
      assert.equal(await failed(sidebar).count(), 0);
    });
  });
});

describe("requests", () => {
  it("received and sent with their dates; accepting makes friends with a toast; cancelling and blocking", async () => {
    await withAna("/amigos?aba=pendentes", async ({ page }) => {
      await row(page, "u5").waitFor();
      const labels = await page.locator('[data-slot="list-label"]').allTextContents();
      assert.deepEqual(labels, [`${text("friends.received")} — 2`, `${text("friends.sent")} — 1`]);
      assert.equal(await row(page, "u5").locator('[data-slot="person-detail"]').textContent(), "Pedido recebido em 04/03, 05:06");
      assert.equal(await row(page, "u7").locator('[data-slot="person-detail"]').textContent(), "Pedido enviado em 12/11, 13:14");

      await row(page, "u5").locator('[data-action="accept"]').click();
      await toast(page)
        .getByText(text("friends.nowFriends", { name: "Edu" }))
        .waitFor();
      await row(page, "u5").waitFor({ state: "detached" });
      assert.deepEqual(env.backend.social.friendsOf("u1"), ["u2", "u3", "u5"]);

      await row(page, "u7").locator('[data-action="cancel"]').click();
      await row(page, "u7").waitFor({ state: "detached" });
      await row(page, "u6").locator('[data-action="block"]').click();
      await page.getByRole("dialog").locator('[data-action="confirm"]').click();
      await page.locator('[data-slot="requests-empty"]').getByText(text("friends.noRequests")).waitFor();
      assert.deepEqual(env.backend.social.blocksOf("u1").sort(), ["u4", "u6"]);
      assert.equal(await tab(page, "pendentes").locator('[data-slot="count-badge"]').count(), 0);
    });
  });

  it("each row is busy exactly while its own request runs", async () => {
    env.backend.fail("DELETE", "/friends/requests/u5", { hold: true });
    env.backend.delay("POST", "/friends/requests/u6/accept", 600);
    await withAna("/amigos?aba=pendentes", async ({ page }) => {
      const buttons = (userId) => row(page, userId).locator("button");
      const disabled = (userId) => buttons(userId).evaluateAll((els) => els.map((el) => el.disabled));
      await row(page, "u5").locator('[data-action="decline"]').click();
      await waitUntil(async () => (await disabled("u5")).every(Boolean));
      assert.deepEqual(await disabled("u6"), [false, false, false]);
      await row(page, "u6").locator('[data-action="accept"]').click();
      await waitUntil(async () => (await disabled("u6")).every(Boolean));
      assert.deepEqual(await disabled("u5"), [true, true, true], "another row's start leaves the first busy");
      assert.deepEqual(await disabled("u7"), [false]);
      await row(page, "u6").waitFor({ state: "detached" });
      assert.deepEqual(await disabled("u5"), [true, true, true], "another row's answer leaves the first busy");
      assert.equal(requestsTo("DELETE", "/friends/requests/u5").length, 1);
      assert.equal(requestsTo("POST", "/friends/requests/u6/accept").length, 1);
    });
  });

  it("a failed accept keeps the row and shows the error; the next action clears it", async () => {
    env.backend.fail("POST", "/friends/requests/u5/accept", { status: 404, body: { error: "not_found" }, times: 1 });
    await withAna("/amigos?aba=pendentes", async ({ page }) => {
      await row(page, "u5").locator('[data-action="accept"]').click();
      await page.locator('[data-slot="requests-error"]').getByText(text("errors.codes.not_found")).waitFor();
      assert.deepEqual(await listed(page), ["u5", "u6", "u7"]);
      await row(page, "u6").locator('[data-action="decline"]').click();
      await row(page, "u6").waitFor({ state: "detached" });
      assert.equal(await page.locator('[data-slot="requests-error"]').count(), 0);
    });
  });
});

describe("adding a friend", () => {
  const field = (page) => page.locator('[data-form="add-friend"] input');
  const fieldError = (page) => page.locator('[data-form="add-friend"] [data-slot="form-field-error"]');
  const success = (page) => page.locator('[data-slot="add-success"]');
  const sent = () => requestsTo("POST", "/friends/requests").map((r) => r.body.username);

  it("sends the trimmed lower-cased name, refuses an at sign by the rule, and keeps the success line until the next submit", async () => {
    await withAna("/amigos?aba=adicionar", async ({ page }) => {
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("name")), "username");
      assert.equal(await field(page).getAttribute("maxlength"), "21");
      await field(page).fill("@bia");
      await field(page).press("Enter");
      await fieldError(page).getByText(text("fields.usernameRule")).waitFor();
      assert.deepEqual(sent(), []);

      await field(page).fill(" Hugo ");
      await field(page).press("Enter");
      await success(page)
        .getByText(text("friends.requestSent", { username: "hugo" }))
        .waitFor();
      assert.deepEqual(sent(), ["hugo"]);
      assert.equal(await field(page).inputValue(), "");
      await page.waitForTimeout(300);
      assert.equal(await success(page).count(), 1);

      // Edu had asked first: the two are friends now
      await field(page).fill("EDU");
      await field(page).press("Enter");
      await success(page)
        .getByText(text("friends.crossAccepted", { username: "edu" }))
        .waitFor();
      await tab(page, "todos").click();
      await row(page, "u5").waitFor();

      await page.click('[data-action="add-friend"]');
      for (const [name, expected] of [
        ["nobody", text("friends.addErrors.not_found")],
        ["bia", text("errors.codes.already_friends")],
        ["gil", text("errors.codes.already_requested")],
        ["duda", text("errors.codes.user_blocked")],
        ["ana", text("errors.codes.cannot_add_self")],
      ]) {
        await field(page).fill(name);
        await field(page).press("Enter");
        await fieldError(page).getByText(expected).waitFor();
        assert.equal(await success(page).count(), 0, name);
      }
    });
  });

  it("a double Enter sends one request", async () => {
    env.backend.delay("POST", "/friends/requests", 300);
    await withAna("/amigos?aba=adicionar", async ({ page }) => {
      await field(page).fill("hugo");
      await field(page).press("Enter");
      await field(page).press("Enter");
      await success(page)
        .getByText(text("friends.requestSent", { username: "hugo" }))
        .waitFor();
      await page.waitForTimeout(500);
      assert.deepEqual(sent(), ["hugo"]);
      assert.equal(await fieldError(page).count(), 0);
    });
  });
});
