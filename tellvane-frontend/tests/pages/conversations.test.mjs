// Groups in real Chromium against the stand-in's social model, with two signed-in pages where
// one person's change must reach the other: the new-group dialog, and the group menu's rename,
// add and leave from the conversation list.
import assert from "node:assert/strict";
import { beforeEach, describe, it } from "node:test";
import { catalogText, sharedEnv } from "./support.mjs";
import { openApp, waitUntil } from "./appSupport.mjs";
import { ANA, BIA, CAIO, startSocialEnv } from "./social-support.mjs";

const env = sharedEnv(startSocialEnv);
const text = catalogText("pt-BR");
// Ana's other friends, enough for a full group
const DUDA = { id: "u4", username: "duda", displayName: "Duda Ramos", token: "tok-duda" };
const MORE = Array.from({ length: 8 }, (_, i) => ({ id: `f${i + 1}`, username: `amigo${i + 1}`, displayName: `Amigo ${i + 1}` }));

beforeEach(() => {
  env.backend.reset();
  env.backend.seed({
    users: [ANA, BIA, CAIO, ...MORE],
    friends: [["u1", "u2"], ["u1", "u3"], ["u2", "u3"], ...MORE.map((f) => ["u1", f.id])],
    groups: [
      { id: "g-trio", name: "Trio", people: ["u1", "u2", "u3"], createdAt: "2030-01-02T00:00:00Z" },
      {
        id: "g-full",
        name: "Cheio",
        people: ["u1", "u2", "u3", "f1", "f2", "f3", "f4", "f5", "f6", "f7"],
        createdAt: "2030-01-01T00:00:00Z",
      },
    ],
  });
});

async function open(user, path) {
  const handle = await openApp(env, { path, stub: { responses: { session_get: user.token } } });
  await handle.page.locator('[data-slot="app-shell"]').waitFor();
  return handle;
}

async function withPages(users, path, body) {
  const handles = [];
  try {
    for (const user of users) handles.push(await open(user, path));
    await body(...handles);
    for (const handle of handles) assert.deepEqual(handle.errors.map(String), []);
  } finally {
    for (const handle of handles) await handle.context.close();
  }
}

const entry = (page, id) => page.locator(`[data-slot="sidebar"] a[href="/grupo/${id}"]`);
const groupMenu = async (page, id, action) => {
  await entry(page, id).click({ button: "right" });
  await page.locator(`[data-slot="group-context-menu"] [data-action="${action}"]`).click();
  return page.getByRole("dialog");
};
const address = (page) => page.evaluate(() => location.pathname);
const requestsTo = (method, path) => env.backend.requests().filter((r) => r.method === method && r.path === path);

describe("new group", () => {
  const boxes = (dialog) => dialog.locator('[data-slot="group-choices"] input[type="checkbox"]');
  const choose = (dialog, userId) => dialog.locator(`label[data-person="${userId}"] input`).check();

  it("opened from the keyboard, Escape closes it and gives the focus back to Novo grupo without popping its hint up", async () => {
    await withPages([ANA], "/", async ({ page }) => {
      const opener = page.getByRole("button", { name: text("groups.new") });
      const focused = () => page.evaluate(() => document.activeElement?.getAttribute("aria-label"));
      const hint = page.locator('[data-slot="tooltip-content"]');
      await opener.focus();
      await hint.waitFor();
      await page.keyboard.press("Enter");
      await page.getByRole("dialog").waitFor();
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("name")), "name");
      await page.keyboard.press("Escape");
      await page.getByRole("dialog").waitFor({ state: "detached" });
      assert.equal(await focused(), text("groups.new"));
      await page.waitForTimeout(700);
      assert.equal(await hint.count(), 0);
      // a focus of one's own still shows it
      await page.keyboard.press("Shift+Tab");
      await page.keyboard.press("Tab");
      assert.equal(await focused(), text("groups.new"));
      await hint.getByText(text("groups.new")).waitFor();
    });
  });

  it("nobody chosen sends nothing; nine chosen disable the rest; creating opens the group with the ids in the order chosen", async () => {
    await withPages([ANA], "/", async ({ page }) => {
      await page.getByRole("button", { name: text("groups.new") }).click();
      const dialog = page.getByRole("dialog");
      await dialog.getByText(text("groups.new")).first().waitFor();
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("name")), "name");
      await waitUntil(async () => (await boxes(dialog).count()) === 10);
      await dialog.locator('[data-action="create-group"]').click();
      await dialog.getByText(text("groups.pickOne")).waitFor();
      assert.deepEqual(requestsTo("POST", "/groups"), []);

      const order = ["f8", "u3", "f1", "f2", "f3", "f4", "f5", "f6", "f7"];
      for (const [i, userId] of order.entries()) {
        await choose(dialog, userId);
        assert.equal(await dialog.locator('[data-slot="chosen-count"]').textContent(), `Amigos (${i + 1}/9)`);
      }
      const left = dialog.locator('label[data-person="u2"] input');
      assert.equal(await left.isDisabled(), true);
      assert.equal(await dialog.locator('[data-slot="group-choices"] input:disabled').count(), 1);
      await dialog.locator('label[data-person="u3"] input').uncheck();
      assert.equal(await left.isDisabled(), false);
      await left.check();

      await dialog.locator('input[name="name"]').fill("   ");
      await dialog.locator('[data-action="create-group"]').click();
      await waitUntil(async () => /^\/grupo\/g\d+$/.test(await address(page)));
      const [created] = requestsTo("POST", "/groups");
      assert.deepEqual(created.body, { userIds: ["f8", "f1", "f2", "f3", "f4", "f5", "f6", "f7", "u2"] });
      const id = (await address(page)).split("/").pop();
      await entry(page, id).waitFor();
      await dialog.waitFor({ state: "detached" });
    });
  });

  it("a refusal shows its text under the form and keeps the choice", async () => {
    env.backend.fail("POST", "/groups", { status: 403, body: { error: "not_friends" }, times: 1 });
    await withPages([ANA], "/", async ({ page }) => {
      await page.getByRole("button", { name: text("groups.new") }).click();
      const dialog = page.getByRole("dialog");
      await choose(dialog, "u2");
      await dialog.locator('input[name="name"]').fill("Dupla");
      await dialog.locator('[data-action="create-group"]').click();
      await dialog.getByText(text("groups.errors.not_friends")).waitFor();
      assert.equal(await dialog.locator('label[data-person="u2"] input').isChecked(), true);
      await dialog.locator('[data-action="create-group"]').click();
      await waitUntil(async () => /^\/grupo\/g\d+$/.test(await address(page)));
      assert.deepEqual(requestsTo("POST", "/groups").at(-1).body, { name: "Dupla", userIds: ["u2"] });
    });
  });

  it("without friends there is nobody to choose", async () => {
    env.backend.reset();
    env.backend.seed({ users: [ANA] });
    await withPages([ANA], "/", async ({ page }) => {
      await page.getByRole("button", { name: text("groups.new") }).click();
      await page.getByRole("dialog").getByText(text("groups.noFriends")).waitFor();
    });
  });
});

describe("group menu", () => {
  it("renaming to blanks sends null and both pages title the group by its other people", async () => {
    await withPages([ANA, BIA], "/", async (ana, bia) => {
      const dialog = await groupMenu(ana.page, "g-trio", "rename-group");
      await dialog.getByText(text("groups.renameTitle")).waitFor();
      const field = dialog.locator('input[name="name"]');
      assert.equal(await field.inputValue(), "Trio");
      await field.fill("  \t ");
      await field.press("Enter");
      await dialog.waitFor({ state: "detached" });
      assert.deepEqual(requestsTo("PATCH", "/groups/g-trio")[0].body, { name: null });
      await entry(ana.page, "g-trio").getByText("Bia Lima, Caio").waitFor();
      await entry(bia.page, "g-trio").getByText("Ana Souza, Caio").waitFor();
    });
  });

  it("a group of ten offers nobody; the backend's group_full and a failure show under the list", async () => {
    await withPages([ANA], "/", async ({ page }) => {
      let dialog = await groupMenu(page, "g-full", "add-to-group");
      await dialog.getByText(text("groups.errors.group_full", { count: 10 })).waitFor();
      assert.equal(await dialog.locator('[data-action="add"]').count(), 0);
      await dialog
        .getByRole("button", { name: text("common.close") })
        .last()
        .click();
      await dialog.waitFor({ state: "detached" });

      dialog = await groupMenu(page, "g-trio", "add-to-group");
      await dialog.getByText(text("groups.addHint")).waitFor();
      const candidates = dialog.locator('[data-slot="add-candidates"] li');
      assert.deepEqual(
        await candidates.evaluateAll((els) => els.map((el) => el.dataset.person)),
        MORE.map((f) => f.id),
      );
      env.backend.fail("POST", "/groups/g-trio/people", { status: 409, body: { error: "group_full" }, times: 1 });
      await candidates.first().locator('[data-action="add"]').click();
      await dialog.getByText(text("groups.errors.group_full", { count: 10 })).waitFor();
      assert.equal(await candidates.first().locator('[data-action="add"]').isDisabled(), false);
      env.backend.delay("POST", "/groups/g-trio/people", 300, { times: 1 });
      await candidates.first().locator('[data-action="add"]').click();
      assert.deepEqual(await dialog.locator('[data-action="add"]').evaluateAll((els) => els.map((el) => el.disabled)), Array(8).fill(true));
      await dialog.waitFor({ state: "detached" });
      assert.deepEqual(env.backend.social.group("g-trio").people, ["u1", "u2", "u3", "f1"]);
      await entry(page, "g-trio").hover();
      await page.getByText(text("groups.people_other", { count: 4 })).waitFor();
    });
  });

  it("everyone already in: the add panel says so", async () => {
    env.backend.seed({ groups: [{ id: "g-all", people: ["u1", "u2", "u3", ...MORE.map((f) => f.id)].slice(0, 9) }] });
    await withPages([BIA], "/", async ({ page }) => {
      // Bia's friends are Ana and Caio, both in the group
      const dialog = await groupMenu(page, "g-all", "add-to-group");
      await dialog.getByText(text("groups.allIn")).waitFor();
    });
  });

  it("leaving goes to the friends page and the other person's list shows one person fewer", async () => {
    env.backend.seed({ groups: [{ id: "g-open", people: ["u1", "u2", "u3"], createdAt: "2030-01-03T00:00:00Z" }] });
    await withPages([CAIO, ANA], "/grupo/g-open", async (caio, ana) => {
      await entry(ana.page, "g-open").getByText("Bia Lima, Caio").waitFor();
      const dialog = await groupMenu(caio.page, "g-open", "leave-group");
      await dialog.getByText(text("groups.leaveHint")).waitFor();
      env.backend.delay("DELETE", "/groups/g-open/people/me", 300, { times: 1 });
      await dialog.locator('[data-action="leave"]').click();
      assert.equal(await dialog.locator('[data-action="leave"]').textContent(), text("members.leaving"));
      await waitUntil(async () => (await address(caio.page)) === "/amigos");
      await entry(caio.page, "g-open").waitFor({ state: "detached" });
      await entry(ana.page, "g-open").getByText("Bia Lima", { exact: true }).waitFor();
      assert.deepEqual(env.backend.social.group("g-open").people, ["u1", "u2"]);
    });
  });

  it("a failed leave keeps the dialog with the error", async () => {
    env.backend.fail("DELETE", "/groups/g-trio/people/me", { status: 500, body: { error: "internal" }, times: 1 });
    await withPages([ANA], "/", async ({ page }) => {
      const dialog = await groupMenu(page, "g-trio", "leave-group");
      await dialog.locator('[data-action="leave"]').click();
      await dialog.getByText(text("errors.unknownCode", { code: "internal" })).waitFor();
      assert.equal(await dialog.locator('[data-action="leave"]').isDisabled(), false);
      assert.equal(await address(page), "/");
    });
  });
});

describe("conversations", () => {
  // a screen picker the user closes: the broadcast ends before it starts
  const noScreen = () => {
    navigator.mediaDevices.getDisplayMedia = () => Promise.reject(new DOMException("closed", "NotAllowedError"));
  };
  const openAt = async (user, path) => {
    const handle = await openApp(env, { path, init: noScreen, stub: { responses: { session_get: user.token } } });
    await handle.page.locator('[data-slot="app-shell"]').waitFor();
    return handle;
  };
  const withOpen = async (pages, body) => {
    const handles = [];
    try {
      for (const [user, path] of pages) handles.push(await openAt(user, path));
      await body(...handles);
      for (const handle of handles) assert.deepEqual(handle.errors.map(String), []);
    } finally {
      for (const handle of handles) await handle.context.close();
    }
  };
  const composer = (page) => page.locator('[data-slot="chat-input"]');
  const bodies = (page) => page.locator('[data-slot="chat-panel"] [data-slot="message-body"]').allTextContents();
  const makes = (userId) => requestsTo("POST", `/friends/${userId}/room`);
  const unavailable = (page) => page.locator('[data-slot="room-unavailable"]');

  it("a former friend's room opens read-only; nobody's gives Conversa não encontrada; failed lists say so", async () => {
    env.backend.seed({ users: [DUDA], directRooms: [{ id: "d-old", users: ["u1", "u4"], readOnly: true }] });
    await withOpen([[ANA, "/conversa/u4"]], async ({ page }) => {
      await page.locator('[data-slot="room-page"][data-room="d-old"]').waitFor();
      await page.locator('[data-slot="room-title"]').getByText("Duda Ramos").waitFor();
      await page.locator('[data-slot="chat-read-only"]').getByText(text("conversation.readOnly")).waitFor();
      await page.goto(`${env.server.url}/conversa/u9`);
      await unavailable(page)
        .getByRole("heading", { name: text("conversation.notFound") })
        .waitFor();
      await unavailable(page).getByText(text("conversation.notFoundHint")).waitFor();
      assert.equal(await unavailable(page).getByRole("link").getAttribute("href"), "/amigos");
    });
    // the room itself is gone: the conversation's own lost view, kept while the lists still hold it
    env.backend.fail("POST", "/rooms/d-old/join", { status: 404, body: { error: "not_found" } });
    await withOpen([[ANA, "/conversa/u4"]], async ({ page }) => {
      await unavailable(page)
        .getByRole("heading", { name: text("conversation.unavailable") })
        .waitFor();
      await unavailable(page).getByText(text("rooms.goneDeleted")).waitFor();
      assert.equal(
        await unavailable(page)
          .getByRole("link", { name: text("conversation.goToFriends") })
          .getAttribute("href"),
        "/amigos",
      );
    });
    env.backend.clearRules();
    env.backend.fail("GET", "/rooms/direct", { status: 500, times: 4 });
    await withOpen([[ANA, "/conversa/u9"]], async ({ page }) => {
      await unavailable(page)
        .getByRole("heading", { name: text("conversation.openFailed") })
        .waitFor({ timeout: 8000 });
      await unavailable(page).getByText(text("conversation.tryLater")).waitFor();
    });
  });

  it("the first message makes one room and opens it; one sent meanwhile follows in order; the friend gets them once", async () => {
    env.backend.delay("POST", "/friends/u2/room", 500, { times: 1 });
    await withOpen(
      [
        [ANA, "/conversa/u2"],
        [BIA, "/amigos"],
      ],
      async (ana, bia) => {
        const start = ana.page.locator('[data-slot="start-conversation"]');
        await start.getByText(text("conversation.start", { name: "Bia Lima" })).waitFor();
        await composer(ana.page).fill("oi");
        await composer(ana.page).press("Enter");
        await composer(ana.page).fill("tudo bem?");
        await composer(ana.page).press("Enter");
        await ana.page.locator('[data-slot="room-page"]').waitFor();
        await waitUntil(async () => (await bodies(ana.page)).join("|") === "oi|tudo bem?", 8000);
        assert.equal(makes("u2").length, 1);
        const roomId = env.backend.social.directRoomOf("u1", "u2").id;
        assert.deepEqual(
          env.backend.chat(roomId).map((m) => m.body),
          ["oi", "tudo bem?"],
        );

        // the conversation reaches Bia's list by the inbox and opens with each message once
        await bia.page.locator('[data-slot="sidebar"] a[href="/conversa/u1"]').click();
        await waitUntil(async () => (await bodies(bia.page)).join("|") === "oi|tudo bem?", 8000);
        await bia.page.waitForTimeout(500);
        assert.deepEqual(await bodies(bia.page), ["oi", "tudo bem?"]);
      },
    );
  });

  it("a failed making shows the error line and keeps the text; the next Enter tries again", async () => {
    env.backend.fail("POST", "/friends/u2/room", { status: 500, body: { error: "internal" }, times: 1 });
    await withOpen([[ANA, "/conversa/u2"]], async ({ page }) => {
      await composer(page).fill("primeira mensagem");
      await composer(page).press("Enter");
      const line = page.locator('[data-slot="start-error"]');
      await line.getByText(`${text("conversation.startFailed")} ${text("errors.unknownCode", { code: "internal" })}`).waitFor();
      assert.equal(await composer(page).inputValue(), "primeira mensagem");
      assert.equal(await page.locator('[data-action="share-screen"]').isDisabled(), false);
      await composer(page).press("Enter");
      await waitUntil(async () => (await bodies(page)).join("|") === "primeira mensagem", 8000);
      assert.equal(makes("u2").length, 2);
    });
  });

  it("leaving the page while its room is being made: the message goes to no other room", async () => {
    env.backend.delay("POST", "/friends/u2/room", 800, { times: 1 });
    await withOpen([[ANA, "/conversa/u2"]], async ({ page }) => {
      await composer(page).fill("oi");
      await composer(page).press("Enter");
      await page.locator('[data-slot="sidebar"] a[href="/grupo/g-trio"]').click();
      await page.locator('[data-slot="room-page"][data-room="g-trio"]').waitFor();
      await waitUntil(() => makes("u2").length === 1 && env.backend.social.directRoomOf("u1", "u2") !== null);
      await page.waitForTimeout(500);
      assert.deepEqual(env.backend.chat("g-trio"), []);
      assert.deepEqual(env.backend.chat(env.backend.social.directRoomOf("u1", "u2").id), []);
      assert.deepEqual(await bodies(page), []);
      assert.equal(await page.locator('[data-slot="room-page"]').getAttribute("data-room"), "g-trio");
    });
  });

  it("in a narrow window Transmitir tela keeps its icon, its name and its hint, as in the room page's header", async () => {
    await withOpen([[ANA, "/conversa/u3"]], async ({ page }) => {
      const button = page.getByRole("button", { name: text("broadcast.shareScreen") });
      const width = async () => (await button.boundingBox()).width;
      await page.setViewportSize({ width: 1280, height: 800 });
      assert.ok((await width()) > 80);
      // 560 px: the header (beside the sidebar) is under 28 rem
      await page.setViewportSize({ width: 560, height: 640 });
      await waitUntil(async () => (await width()) <= 32);
      await button.hover();
      assert.equal(await page.locator('[data-slot="tooltip-content"]').innerText(), text("broadcast.shareScreen"));
    });
  });

  it("two quick presses of Transmitir tela make one room", async () => {
    env.backend.delay("POST", "/friends/u3/room", 300, { times: 1 });
    await withOpen([[ANA, "/conversa/u3"]], async ({ page }) => {
      await page.locator('[data-action="share-screen"]').dblclick();
      await page.locator('[data-slot="room-page"]').waitFor();
      await page.waitForTimeout(300);
      assert.equal(makes("u3").length, 1);
    });
  });

  it("a group page: its title, count and menu; an unknown id; taken out elsewhere shows the left view", async () => {
    await withOpen(
      [
        [ANA, "/grupo/g-trio"],
        [ANA, "/grupo/g-trio"],
      ],
      async (here, there) => {
        for (const { page } of [here, there]) {
          const title = page.locator('[data-slot="room-title"]');
          await title.getByText("Trio").waitFor();
          await title.getByText(text("groups.people_other", { count: 3 })).waitFor();
          await page.locator('[data-slot="room-page"][data-room="g-trio"]').waitFor();
        }
        await here.page.locator('[data-action="group-options"]').click();
        await here.page.locator('[data-slot="group-menu"] [data-action="leave-group"]').click();
        await here.page.getByRole("dialog").locator('[data-action="leave"]').click();
        await waitUntil(async () => (await address(here.page)) === "/amigos");
        await unavailable(there.page)
          .getByRole("heading", { name: text("groups.leftTitle") })
          .waitFor();
        await unavailable(there.page).getByText(text("groups.leftText")).waitFor();
        await there.page.goto(`${env.server.url}/grupo/g-nada`);
        await unavailable(there.page)
          .getByRole("heading", { name: text("groups.notFound") })
          .waitFor();
      },
    );
  });
});
