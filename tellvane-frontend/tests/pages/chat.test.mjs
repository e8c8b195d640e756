// The chat panel in real Chromium: two or three pages in one room of the stand-in backend, on the
// chat harness (the panel of a room, or the composer alone).
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { startRealtimeBackend } from "../../../e2e/backend/realtime.mjs";
import { startHarnessEnv } from "./appSupport.mjs";
import { catalogText, hostPage, pollUntil, sharedEnv } from "./support.mjs";

const text = catalogText("pt-BR");
const env = sharedEnv(() => startHarnessEnv({ harness: "chat-harness", backend: startRealtimeBackend, prefix: "tv-chat-" }));

const USERS = [
  { id: "u1", username: "ana", displayName: "Ana", token: "tok-ana" },
  { id: "u2", username: "bia", displayName: "Bia", token: "tok-bia" },
  { id: "u3", username: "caio", displayName: "Caio", token: "tok-caio" },
  { id: "u4", username: "duda", displayName: "Duda", token: "tok-duda" },
];
const TOKENS = Object.fromEntries(USERS.map((u) => [u.id, u.token]));

/** A community c1 with room r1; members' roles and permission overrides as given. */
function seed({ roles = { u1: "member", u2: "member", u3: "member" }, permissions = {}, users = [], extra = {} } = {}) {
  env.backend.reset();
  env.backend.seed({
    users: [...USERS, ...users],
    communities: [
      {
        id: "c1",
        name: "Clube",
        members: Object.entries(roles).map(([userId, role]) => ({ userId, role, permissions: permissions[userId] })),
        rooms: [{ id: "r1", name: "Geral" }],
      },
    ],
    ...extra,
  });
}

const minutesAgo = (n) => new Date(Date.now() - n * 60_000).toISOString();
const line = (seq, authorId, body, extra = {}) => ({
  seq,
  authorId,
  authorName: USERS.find((u) => u.id === authorId)?.displayName ?? "",
  authorRole: "member",
  body,
  createdAt: minutesAgo(120 - seq),
  ...extra,
});

/** Opens the harness as a user; `query` is the address's search. The page must raise no error. */
async function openPage(userId, { query = "room=r1", viewport = { width: 900, height: 700 }, context: contextOptions = {}, before } = {}) {
  const handle = await hostPage(env.browser, { viewport, ...contextOptions }, { responses: { session_get: TOKENS[userId] ?? null } });
  handle.sent = [];
  handle.page.on("websocket", (ws) => {
    ws.on("framesent", ({ payload }) => {
      try {
        handle.sent.push(JSON.parse(String(payload)));
      } catch {
        // ping
      }
    });
  });
  if (before) await before(handle);
  await handle.page.goto(`${env.server.url}/?${query}`);
  return handle;
}

async function withPages(users, options, body) {
  const handles = [];
  try {
    for (const user of users) handles.push(await openPage(user, options));
    await body(...handles);
    for (const h of handles) assert.deepEqual(h.errors.map(String), []);
  } finally {
    for (const h of handles) await h.context.close();
  }
}

const rows = (page) => page.locator('[data-slot="message-row"]');
const row = (page, seq) => page.locator(`[data-slot="message-row"][data-seq="${seq}"]`);
const input = (page) => page.locator('[data-slot="chat-input"]');
const bodies = (page) => page.locator('[data-slot="message-row"] [data-slot="message-body"]').allInnerTexts();
const waitOpen = (page) => page.waitForFunction(() => window.__tvTest.room.useRoomConnection.getState().status === "open");
const roomState = (page) =>
  page.evaluate(() => {
    const s = window.__tvTest.room.useRoomConnection.getState();
    return { lastRead: s.lastRead, pending: s.pending, loadingOlder: s.loadingOlder, messages: s.messages.length };
  });
const toast = (page) => page.locator('[data-slot="toast-text"]');

async function send(page, body) {
  await input(page).fill(body);
  await input(page).press("Enter");
}

describe("sending", () => {
  it("a message is pending, then confirmed on both pages; the box is cleared and Shift+Enter breaks the line", async () => {
    seed();
    await withPages(["u1", "u2"], {}, async (ana, bia) => {
      await waitOpen(ana.page);
      await waitOpen(bia.page);
      await input(ana.page).fill("oi Bia");
      await input(ana.page).press("Shift+Enter");
      await input(ana.page).pressSequentially("tudo bem?");
      assert.equal(await input(ana.page).inputValue(), "oi Bia\ntudo bem?");
      await input(ana.page).press("Enter");
      assert.equal(await input(ana.page).inputValue(), "");
      await row(bia.page, 1).waitFor();
      await row(ana.page, 1).waitFor();
      assert.equal(await ana.page.locator('[data-slot="pending-message"]').count(), 0);
      assert.deepEqual(await bodies(bia.page), ["oi Bia\ntudo bem?"]);
      assert.equal(await row(ana.page, 1).getAttribute("data-mine"), "");
      assert.equal(await row(bia.page, 1).getAttribute("data-mine"), null);
      const sentBodies = ana.sent.filter((m) => m.type === "send").map((m) => m.body);
      assert.deepEqual(sentBodies, ["oi Bia\ntudo bem?"]);
    });
  });

  it("a refused message shows why, with retry and discard; a socket that is not open gives Sem conexão com a sala.", async () => {
    seed();
    await withPages(["u1"], {}, async ({ page }) => {
      await waitOpen(page);
      env.backend.failNextSend("r1", "rate_limited");
      await send(page, "primeira");
      const pending = page.locator('[data-slot="pending-message"]');
      await pending.locator('[data-slot="pending-error"]').waitFor();
      assert.equal(await pending.locator('[data-slot="pending-error"]').innerText(), text("chat.errors.rate_limited"));
      assert.equal(await pending.locator("p").innerText(), "primeira");
      await pending.locator('[data-action="retry"]').click();
      await row(page, 1).waitFor();
      await pending.waitFor({ state: "detached" });

      env.backend.failNextSend("r1", "something_new");
      await send(page, "segunda");
      await pending.locator('[data-slot="pending-error"]').waitFor();
      assert.equal(await pending.locator('[data-slot="pending-error"]').innerText(), text("chat.notSent"));
      await pending.locator('[data-action="discard"]').click();
      await pending.waitFor({ state: "detached" });
      assert.deepEqual(await bodies(page), ["primeira"]);

      env.backend.failNextSend("r1", "chat_muted");
      await send(page, "terceira");
      await pending.locator('[data-slot="pending-error"]').waitFor();
      assert.equal(await pending.locator('[data-slot="pending-error"]').innerText(), text("chat.errors.chat_muted"));

      // Retrying while the room is away: not sent at all.
      env.backend.fail("POST", "/rooms/r1/join", { status: 503 });
      env.backend.drop({ room: "r1" });
      await page.waitForFunction(() => window.__tvTest.room.useRoomConnection.getState().status !== "open");
      assert.equal(await page.locator('[data-slot="chat-send"]').isDisabled(), true);
      await pending.locator('[data-action="retry"]').click();
      await pollUntil(
        async () => (await pending.locator('[data-slot="pending-error"]').innerText()) === text("chat.errors.not_connected"),
        5000,
      );
      env.backend.clearRules();
      await waitOpen(page);
      await pending.locator('[data-action="retry"]').click();
      await row(page, 2).waitFor();
      assert.deepEqual(await bodies(page), ["primeira", "terceira"]);
      env.backend.clearRules();
    });
  });
});

describe("history and reading", () => {
  it("scrolling to the top asks for one older page and keeps the top message where it was", async () => {
    seed();
    env.backend.seedChat(
      "r1",
      Array.from({ length: 120 }, (_, i) => line(i + 1, i % 3 === 0 ? "u2" : "u3", `mensagem ${i + 1}`)),
    );
    env.backend.setLastRead("r1", "u1", 120);
    env.backend.holdHistory("r1", 600);
    await withPages(["u1"], {}, async (ana) => {
      const { page } = ana;
      await row(page, 120).waitFor();
      assert.equal(await rows(page).count(), 50);
      const scroller = page.locator('[data-slot="chat-scroll"]');
      await scroller.evaluate((el) => (el.scrollTop = 0));
      await page.locator('[data-slot="chat-loading-older"]').waitFor();
      const topBefore = await row(page, 71).evaluate((el) => el.getBoundingClientRect().top);
      // Scrolling about the top while the page loads sends nothing more.
      await scroller.evaluate((el) => (el.scrollTop = 10));
      await scroller.evaluate((el) => (el.scrollTop = 0));
      await row(page, 21).waitFor({ state: "attached" });
      const topAfter = await row(page, 71).evaluate((el) => el.getBoundingClientRect().top);
      assert.ok(Math.abs(topAfter - topBefore) <= 1, `top message moved from ${topBefore} to ${topAfter}`);
      const older = ana.sent.filter((m) => m.type === "history" && m.before !== undefined);
      assert.deepEqual(older, [{ type: "history", before: 71 }]);
      assert.equal(await page.locator('[data-slot="chat-start"]').count(), 0);
    });
  });

  it("a top reached while the room is away asks for nothing, and the next message still finds the list at its end", async () => {
    seed();
    env.backend.seedChat(
      "r1",
      Array.from({ length: 120 }, (_, i) => line(i + 1, "u2", `mensagem ${i + 1}`)),
    );
    env.backend.setLastRead("r1", "u1", 120);
    await withPages(["u1", "u2"], {}, async (ana, bia) => {
      const { page } = ana;
      await row(page, 120).waitFor();
      await waitOpen(bia.page);
      env.backend.fail("POST", "/rooms/r1/join", { status: 503 });
      env.backend.drop({ room: "r1" });
      await page.waitForFunction(() => window.__tvTest.room.useRoomConnection.getState().status !== "open");
      const scroller = page.locator('[data-slot="chat-scroll"]');
      await scroller.evaluate((el) => (el.scrollTop = 0));
      await page.waitForTimeout(100);
      assert.equal((await roomState(page)).loadingOlder, false);
      await scroller.evaluate((el) => (el.scrollTop = el.scrollHeight));
      env.backend.clearRules();
      await waitOpen(page);
      await waitOpen(bia.page);
      await send(bia.page, "chegou agora");
      await pollUntil(async () => (await bodies(page)).at(-1) === "chegou agora", 5000);
      await page.waitForTimeout(100);
      const gap = await scroller.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);
      assert.ok(gap < 2, `the list is ${gap} px above its end`);
      assert.deepEqual(
        ana.sent.filter((m) => m.type === "history" && m.before !== undefined),
        [],
      );
    });
  });

  it("a panel of another room than the open one shows the placeholder rows and nothing of that room", async () => {
    seed();
    env.backend.seedChat("r1", [line(1, "u2", "de outra sala"), line(2, "u2", "também")]);
    await withPages(["u1"], { query: "room=r1&panel=r2" }, async ({ page }) => {
      await waitOpen(page);
      env.backend.failNextSend("r1", "rate_limited");
      await page.evaluate(() => window.__tvTest.room.sendChatMessage("pendente"));
      await page.waitForFunction(() => {
        const s = window.__tvTest.room.useRoomConnection.getState();
        return s.loaded && s.messages.length === 2 && s.pending.some((p) => p.error !== null);
      });
      assert.equal(await page.locator('[data-slot="chat-skeleton"]').count(), 1);
      assert.equal(await rows(page).count(), 0);
      assert.equal(await page.locator('[data-slot="pending-message"]').count(), 0);
      assert.equal(await page.locator('[data-slot="chat-start"]').count(), 0);
      assert.equal(await page.locator('[data-slot="chat-jump"]').count(), 0);
    });
  });

  it("the unread marker stands before the first unread message, centred; the jump button never counts my messages", async () => {
    seed();
    const seeded = Array.from({ length: 40 }, (_, i) => line(i + 1, [34, 37].includes(i + 1) ? "u1" : "u2", `linha ${i + 1}`));
    env.backend.seedChat("r1", seeded);
    env.backend.setLastRead("r1", "u1", 30);
    await withPages(["u1", "u2"], { viewport: { width: 700, height: 520 } }, async (ana, bia) => {
      const { page } = ana;
      await row(page, 40).waitFor();
      const marker = page.locator('[data-slot="unread-marker"]');
      assert.equal(await marker.innerText(), text("chat.newMessages").toUpperCase());
      const next = await marker.evaluate((el) => el.nextElementSibling?.getAttribute("data-seq"));
      assert.equal(next, "31");
      const box = await page.locator('[data-slot="chat-scroll"]').boundingBox();
      const at = await marker.boundingBox();
      assert.ok(Math.abs(at.y + at.height / 2 - (box.y + box.height / 2)) < 40, "marker centred");
      const jump = page.locator('[data-slot="chat-jump"]');
      assert.equal(await jump.innerText(), text("chat.jumpNew_other", { count: 8 })); // 10 after the mark, 2 of them mine
      assert.ok((await roomState(page)).lastRead <= 30);

      await waitOpen(bia.page);
      await send(bia.page, "de novo");
      await pollUntil(async () => (await jump.innerText()) === text("chat.jumpNew_other", { count: 9 }), 5000);
      await send(page, "eu também"); // mine: not counted
      await row(page, 42).waitFor();
      assert.equal(await jump.innerText(), text("chat.jumpNew_other", { count: 9 }));

      await jump.click();
      await jump.waitFor({ state: "detached" });
      await pollUntil(async () => (await roomState(page)).lastRead === 42, 5000);
      const reads = ana.sent.filter((m) => m.type === "read").map((m) => m.seq);
      assert.equal(reads.at(-1), 42);
    });
  });

  it("separators and grouping on a fixed clock: 299 s grouped, 300 s or across midnight not, the first unread starts a group", async () => {
    seed();
    const local = (d, h, m, s = 0) => new Date(2024, 5, d, h, m, s).toISOString();
    env.backend.seedChat("r1", [
      line(1, "u2", "a", { createdAt: local(10, 10, 0, 0) }),
      line(2, "u2", "b", { createdAt: local(10, 10, 4, 59) }), // 299 s later
      line(3, "u2", "c", { createdAt: local(10, 10, 9, 59) }), // 300 s later
      line(4, "u3", "d", { createdAt: local(11, 23, 59, 0) }),
      line(5, "u3", "e", { createdAt: local(12, 0, 1, 0) }), // across midnight
      line(6, "u3", "f", { createdAt: local(12, 0, 2, 0) }),
      line(7, "u3", "g", { createdAt: local(12, 0, 3, 0) }), // the first unread
      line(8, "u3", "h", { createdAt: local(12, 0, 4, 0) }),
    ]);
    env.backend.setLastRead("r1", "u1", 6);
    // The times above are this process's local times: the page shares its zone.
    const options = {
      context: { timezoneId: Intl.DateTimeFormat().resolvedOptions().timeZone },
      before: ({ page }) => page.clock.setFixedTime(new Date(2024, 5, 12, 15, 0)),
    };
    await withPages(["u1"], options, async ({ page }) => {
      await row(page, 8).waitFor();
      const layout = await page.locator('[data-slot="chat-list"]').evaluate((list) =>
        [...list.children]
          .filter((el) => el.dataset.slot === "day-separator" || el.dataset.slot === "message-row" || el.dataset.slot === "unread-marker")
          .map((el) =>
            el.dataset.slot === "day-separator"
              ? `[${el.getAttribute("aria-label")}]`
              : el.dataset.slot === "unread-marker"
                ? "|"
                : el.dataset.seq + (el.dataset.grouped === "" ? "g" : ""),
          )
          .join(" "),
      );
      assert.equal(layout, "[10/06/2024] 1 2g 3 [Ontem] 4 [Hoje] 5 6g | 7 8g");
    });
  });
});

describe("deleting", () => {
  const history = () => [
    line(1, "u1", "minha"),
    line(2, "u2", "de um membro"),
    line(3, "g7", "de um convidado", { authorName: "Visita", authorRole: "guest", guest: true }),
    line(4, null, "de uma conta excluída", { authorName: "" }),
    line(5, "u3", "de um admin", { authorRole: "admin" }),
    line(6, "u4", "de outra moderadora", { authorRole: "moderator" }),
  ];
  const deletable = async (page) => {
    const out = [];
    for (const seq of [1, 2, 3, 4, 5, 6]) {
      await row(page, seq).hover();
      if ((await row(page, seq).locator('[data-slot="delete-message"]').count()) > 0) out.push(seq);
    }
    return out;
  };

  it("the author deletes their own message after confirming; both pages show it deleted", async () => {
    seed({ roles: { u1: "member", u2: "member", u3: "admin", u4: "moderator" } });
    env.backend.seedChat("r1", history());
    await withPages(["u1", "u2"], {}, async (ana, bia) => {
      await waitOpen(ana.page);
      await row(ana.page, 6).waitFor();
      assert.deepEqual(await deletable(ana.page), [1]);
      await row(ana.page, 1).hover();
      await row(ana.page, 1).locator('[data-slot="delete-message"]').click();
      const dialog = ana.page.getByRole("dialog", { name: text("chat.delete") });
      await dialog.getByText(text("chat.deleteConfirm")).waitFor();
      await dialog.getByRole("button", { name: text("common.cancel") }).click();
      await dialog.waitFor({ state: "detached" });
      assert.equal(await row(ana.page, 1).getAttribute("data-deleted"), null); // nothing changes locally
      await row(ana.page, 1).hover();
      await row(ana.page, 1).locator('[data-slot="delete-message"]').click();
      await ana.page.locator('[data-action="confirm-delete"]').click();
      for (const page of [ana.page, bia.page]) {
        await row(page, 1)
          .locator('[data-slot="message-body"]', { hasText: text("chat.deleted") })
          .waitFor();
        assert.equal(await row(page, 1).getAttribute("data-deleted"), "");
      }
      await row(ana.page, 1).hover();
      assert.equal(await row(ana.page, 1).locator('[data-slot="delete-message"]').count(), 0);
      assert.deepEqual(
        ana.sent.filter((m) => m.type === "delete_message"),
        [{ type: "delete_message", seq: 1 }],
      );
    });
  });

  it("a moderator deletes members', guests' and deleted authors' messages, not an admin's or another moderator's", async () => {
    seed({ roles: { u1: "moderator", u2: "member", u3: "admin", u4: "moderator" } });
    env.backend.seedChat("r1", history());
    await withPages(["u1", "u2"], {}, async (ana, bia) => {
      await waitOpen(ana.page);
      await row(ana.page, 6).waitFor();
      assert.deepEqual(await deletable(ana.page), [1, 2, 3, 4]);
      for (const seq of [2, 3, 4]) {
        await row(ana.page, seq).hover();
        await row(ana.page, seq).locator('[data-slot="delete-message"]').click();
        await ana.page.locator('[data-action="confirm-delete"]').click();
        await row(bia.page, seq)
          .locator('[data-slot="message-body"]', { hasText: text("chat.deletedByModerator") })
          .waitFor();
      }
      // Its chips and tools go with it.
      await row(ana.page, 2).hover();
      assert.equal(
        await row(ana.page, 2).locator('[data-slot="delete-message"], [data-slot="reaction-bar"], [data-slot="reaction-list"]').count(),
        0,
      );
    });
  });

  it("a moderator without moderateChat is offered nothing of others', and the server refuses it anyway", async () => {
    seed({ roles: { u1: "moderator", u2: "member", u3: "admin", u4: "moderator" }, permissions: { u1: { moderateChat: false } } });
    env.backend.seedChat("r1", history());
    await withPages(["u1"], {}, async ({ page }) => {
      await waitOpen(page);
      await row(page, 6).waitFor();
      assert.deepEqual(await deletable(page), [1]);
      await page.evaluate(() => window.__tvTest.room.deleteMessage(2));
      await pollUntil(
        async () => (await toast(page).count()) > 0 && (await toast(page).innerText()) === text("errors.codes.forbidden"),
        5000,
      );
      assert.equal(await row(page, 2).getAttribute("data-deleted"), null);
    });
  });
});

describe("the composer", () => {
  const sendButton = (page) => page.locator('[data-slot="chat-send"]');
  const counter = (page) => page.locator('[data-slot="chat-counter"]');

  it("waits for the room: Esperando a conexão and no send until open", async () => {
    seed();
    env.backend.delay("POST", "/rooms/r1/join", 1500, { times: 1 });
    await withPages(["u1"], {}, async ({ page }) => {
      await input(page).waitFor();
      assert.equal(await input(page).getAttribute("placeholder"), text("chat.waiting"));
      assert.equal(await input(page).getAttribute("aria-label"), text("chat.placeholder"));
      await input(page).fill("já");
      assert.equal(await sendButton(page).isDisabled(), true);
      await input(page).press("Enter");
      assert.equal(await input(page).inputValue(), "já");
      await waitOpen(page);
      assert.equal(await input(page).getAttribute("placeholder"), text("chat.placeholder"));
      assert.equal(await sendButton(page).isDisabled(), false);
      await sendButton(page).click();
      await row(page, 1).waitFor();
    });
  });

  it("with its own send action it is ready at once; a failed send puts the text back, a pending one keeps the box clear", async () => {
    for (const [mode, back] of [
      ["fail", "para a Bia"],
      ["ok", ""],
      ["hold", ""],
    ]) {
      await withPages([null], { query: `compose=${mode}` }, async ({ page }) => {
        await input(page).fill("  para a Bia");
        assert.equal(await sendButton(page).isDisabled(), false);
        assert.equal(await input(page).getAttribute("placeholder"), text("chat.placeholder"));
        await input(page).press("Enter");
        await page.waitForTimeout(100);
        assert.equal(await input(page).inputValue(), back === "" ? "" : "  para a Bia", mode);
        assert.deepEqual(await page.evaluate(() => window.__tvTest.sent), ["para a Bia"]);
      });
    }
  });

  it("500 code points can be sent, 501 cannot; 498 characters and three spaces are too long; the counter shows from 401", async () => {
    seed();
    await withPages(["u1"], {}, async ({ page }) => {
      await waitOpen(page);
      await input(page).fill("a".repeat(400));
      assert.equal(await counter(page).count(), 0);
      await input(page).fill("a".repeat(401));
      assert.equal(await counter(page).innerText(), "401/500");
      const fiveHundred = "a".repeat(498) + "👍👍"; // 500 code points, 502 UTF-16 units
      await input(page).fill(fiveHundred + "a");
      assert.equal(await counter(page).innerText(), "501/500");
      assert.equal(await counter(page).getAttribute("data-over"), "");
      assert.equal(await sendButton(page).isDisabled(), true);
      await input(page).press("Enter");
      assert.equal(await input(page).inputValue(), fiveHundred + "a");
      await input(page).fill("b".repeat(498) + "   ");
      assert.equal(await sendButton(page).isDisabled(), true);
      await input(page).fill(fiveHundred);
      assert.equal(await counter(page).getAttribute("data-over"), null);
      await input(page).press("Enter");
      await row(page, 1).waitFor();
      assert.equal((await env.backend.chat("r1"))[0].body, fiveHundred);
    });
  });

  it("the hint shows while there is text; the box grows to 160 px and then scrolls", async () => {
    seed();
    await withPages(["u1"], {}, async ({ page }) => {
      await waitOpen(page);
      const hint = page.locator('[data-slot="chat-enter-hint"]');
      assert.equal(await hint.isVisible(), false);
      assert.equal(Math.round((await input(page).boundingBox()).height), 40);
      await input(page).fill("uma\nduas");
      assert.equal(await hint.innerText(), text("chat.enterHint"));
      const two = (await input(page).boundingBox()).height;
      assert.ok(two > 50 && two < 80, `two lines: ${two}`);
      await input(page).fill(Array.from({ length: 20 }, (_, i) => `linha ${i}`).join("\n"));
      assert.equal(Math.round((await input(page).boundingBox()).height), 160);
      assert.equal(await input(page).evaluate((el) => getComputedStyle(el).overflowY), "auto");
    });
  });
});

describe("mentions", () => {
  const GROUP_PEOPLE = ["u1", "u2", "u3"];
  const list = (page) => page.locator('[data-slot="mention-suggestions"]');
  const options = (page) => list(page).locator('[role="option"]').allInnerTexts();
  const names = (page) => list(page).locator('[data-slot="mention-name"]').allInnerTexts();
  const peopleRequests = () =>
    env.backend.requests().filter((r) => /^\/(groups|rooms\/direct|communities\/[^/]+\/(members|rooms)|rooms\/[^/]+\/people)/.test(r.path));

  it("in a group, 'oi @' offers @todos and the group's people but me, 'oi@' nothing; nothing loads before the first @", async () => {
    seed({ extra: { groups: [{ id: "g1", name: "Turma", people: GROUP_PEOPLE }] } });
    await withPages(["u1"], { query: "room=g1" }, async ({ page }) => {
      await waitOpen(page);
      await input(page).pressSequentially("oi@");
      await page.waitForTimeout(300);
      assert.equal(await list(page).count(), 0);
      assert.deepEqual(peopleRequests(), []);
      await input(page).fill("");
      await input(page).pressSequentially("oi @");
      await list(page).waitFor();
      assert.equal(await list(page).getAttribute("aria-label"), text("chat.mention.suggestions"));
      const entries = await options(page);
      assert.equal(entries.length, 3);
      assert.match(entries[0], /@todos/);
      assert.match(entries[0], new RegExp(text("chat.mention.everyone")));
      assert.deepEqual(await names(page), ["Bia", "Caio"]);
      // The field names the list and its highlighted entry.
      const controls = await input(page).getAttribute("aria-controls");
      assert.equal(controls, await list(page).getAttribute("id"));
      assert.equal(await input(page).getAttribute("aria-autocomplete"), "list");
      const active = await input(page).getAttribute("aria-activedescendant");
      assert.equal(await page.locator(`[id="${active}"]`).getAttribute("aria-selected"), "true");
      await input(page).press("ArrowDown");
      await input(page).press("ArrowDown");
      await input(page).press("ArrowDown"); // wraps to the first
      assert.match(await page.locator(`[id="${await input(page).getAttribute("aria-activedescendant")}"]`).innerText(), /@todos/);
      await input(page).press("ArrowUp"); // wraps to the last
      await input(page).press("Enter");
      assert.equal(await input(page).inputValue(), "oi @caio ");
      assert.equal(await list(page).count(), 0);
      assert.equal(await rows(page).count(), 0); // Enter chose, it did not send
    });
  });

  it("with eight matching people and @todos allowed the list shows @todos and seven; Escape hides it until the next letter; Tab chooses", async () => {
    const given = ["Tadeu", "Tainá", "Talita", "Tânia", "Tatiana", "Teo", "Téo Lima", "Tiago"];
    const users = given.map((n, i) => ({ id: `t${i}`, username: `t${i}user`, displayName: n }));
    seed({ users, extra: { groups: [{ id: "g1", people: ["u1", ...users.map((u) => u.id)] }] } });
    await withPages(["u1"], { query: "room=g1" }, async ({ page }) => {
      await waitOpen(page);
      await input(page).pressSequentially("@t");
      await list(page).waitFor();
      const entries = await options(page);
      assert.equal(entries.length, 8);
      assert.match(entries[0], /@todos/);
      await input(page).press("Escape");
      await list(page).waitFor({ state: "detached" });
      await input(page).pressSequentially("a");
      await list(page).waitFor();
      assert.deepEqual(await names(page), ["Tadeu", "Tainá", "Talita", "Tânia", "Tatiana"]);
      await input(page).press("Tab");
      assert.equal(await input(page).inputValue(), "@t0user ");
      assert.equal(await page.evaluate(() => document.activeElement?.dataset.slot), "chat-input");
    });
  });

  it("in a community room the members and the room's people search (after a pause) make the directory", async () => {
    seed({ roles: { u1: "member", u2: "member", u3: "admin", u4: "member" } });
    env.backend.seedChat("r1", [line(1, "u4", "oi"), line(2, "u2", "olá")]);
    await withPages(["u1"], {}, async ({ page }) => {
      await waitOpen(page);
      await row(page, 2).waitFor();
      assert.deepEqual(peopleRequests(), []);
      await input(page).pressSequentially("@");
      await list(page).waitFor();
      // Authors of the loaded messages first, the newest first; no @todos for a member.
      assert.deepEqual(await names(page), ["Bia", "Duda", "Caio"]);
      await pollUntil(() => env.backend.requests().some((r) => r.path === "/rooms/r1/people"), 3000);
      await input(page).pressSequentially("ca");
      await pollUntil(() => env.backend.requests().some((r) => r.path === "/rooms/r1/people" && r.query === "?q=ca"), 3000);
      assert.deepEqual(await names(page), ["Caio"]);
    });
  });
});

describe("emoji shortcodes in the composer", () => {
  const list = (page) => page.locator('[data-slot="emoji-suggestions"]');
  it("':ok' offers emoji, ':o' and 'a:ok' do not; Enter chooses the emoji and records it as recent", async () => {
    seed();
    await withPages(["u1"], {}, async ({ page }) => {
      await waitOpen(page);
      await input(page).pressSequentially("a:ok");
      await page.waitForTimeout(400);
      assert.equal(await list(page).count(), 0);
      await input(page).fill("");
      await input(page).pressSequentially("olha :o");
      await page.waitForTimeout(400);
      assert.equal(await list(page).count(), 0);
      await input(page).pressSequentially("k");
      await list(page).waitFor();
      assert.equal(await list(page).getAttribute("aria-label"), text("chat.emoji.suggestions"));
      const first = await list(page).locator('[role="option"]').first().innerText();
      assert.match(first, /:ok/);
      await input(page).press("Enter");
      const value = await input(page).inputValue();
      assert.match(value, /^olha \p{RGI_Emoji}$/v);
      assert.equal(await rows(page).count(), 0);
      const emoji = value.slice("olha ".length);
      assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem("tellvane-emoji-recent"))), [emoji]);
    });
  });
});

describe("notices instead of the box", () => {
  it("a mute shows Você está silenciado até…, pushed live, and gives way to the box when its time passes", async () => {
    const now = Date.now();
    seed();
    env.backend.setChatMute("c1", "u1", null);
    env.backend.social.setMemberChatMute("c1", "u1", new Date(now + 120_000).toISOString());
    await withPages(["u1"], { before: ({ page }) => page.clock.install({ time: now }) }, async ({ page }) => {
      const notice = page.locator('[data-slot="chat-muted"]');
      await notice.waitFor();
      const time = await page.evaluate(
        (at) => new Intl.DateTimeFormat("pt-BR", { hour: "2-digit", minute: "2-digit" }).format(at),
        now + 120_000,
      );
      assert.equal(await notice.innerText(), text("chat.mutedUntil", { time }));
      assert.equal(await input(page).count(), 0);
      assert.equal(await page.locator('[data-slot="chat-start"]').innerText(), text("chat.emptyReadOnly"));
      await page.clock.fastForward(121_000);
      await input(page).waitFor();
      await waitOpen(page);
      // Pushed by the server while the room is open, and lifted again.
      env.backend.setChatMute("c1", "u1", new Date(Date.now() + 3_600_000).toISOString());
      await notice.waitFor();
      env.backend.setChatMute("c1", "u1", null);
      await input(page).waitFor();
    });
  });

  it("a mute 40 days ahead holds past one browser timer's longest delay and ends on time", async () => {
    const now = Date.now();
    const days40 = 40 * 86_400_000;
    seed();
    env.backend.social.setMemberChatMute("c1", "u1", new Date(now + days40).toISOString());
    await withPages(["u1"], { before: ({ page }) => page.clock.install({ time: now }) }, async ({ page }) => {
      const notice = page.locator('[data-slot="chat-muted"]');
      await notice.waitFor();
      await page.clock.runFor(2_000);
      assert.equal(await notice.count(), 1);
      await page.clock.fastForward(2 ** 31); // past the first step: still muted
      assert.equal(await notice.count(), 1);
      await page.clock.fastForward(days40 - 2 ** 31 + 1_000);
      await page.clock.runFor(100);
      await input(page).waitFor();
    });
  });

  it("a read-only room shows Esta sala é só para leitura., or the caller's text, and its empty history invites no writing", async () => {
    seed();
    await withPages(["u1"], {}, async ({ page }) => {
      await waitOpen(page);
      const start = page.locator('[data-slot="chat-start"]');
      assert.equal(await start.innerText(), text("chat.empty"));
      env.backend.setRoomReadOnly("r1", true);
      const notice = page.locator('[data-slot="chat-read-only"]');
      await notice.waitFor();
      assert.equal(await notice.innerText(), text("chat.readOnly"));
      assert.equal(await start.innerText(), text("chat.emptyReadOnly"));
      env.backend.setRoomReadOnly("r1", false);
      await input(page).waitFor();
      assert.equal(await start.innerText(), text("chat.empty"));
    });
    env.backend.setRoomReadOnly("r1", true);
    await withPages(["u1"], { query: `room=r1&readOnlyText=${encodeURIComponent("Conversa encerrada.")}` }, async ({ page }) => {
      await page.locator('[data-slot="chat-read-only"]', { hasText: "Conversa encerrada." }).waitFor();
    });
  });
});

describe("reactions", () => {
  const bar = (page, seq) => row(page, seq).locator('[data-slot="reaction-bar"]');
  const chips = (page, seq) =>
    row(page, seq)
      .locator('[data-slot="reaction-chip"]:not([data-leaving])')
      .evaluateAll((els) => els.map((e) => `${e.dataset.emoji}${e.textContent.replace(/\D/g, "")}${e.dataset.mine === "" ? "*" : ""}`));

  it("the bar offers the six quick reactions, then 🔥 first once picked; a chip of mine removes it; names in the tooltip", async () => {
    seed();
    env.backend.seedChat("r1", [
      line(1, "u2", "bom dia", { reactions: [{ emoji: "🎉", userIds: ["u2", "u3", "u1"] }] }),
      line(2, "u3", "boa tarde", { reactions: [] }),
    ]);
    await withPages(["u1", "u2", "u3"], {}, async (ana, bia) => {
      const { page } = ana;
      await waitOpen(page);
      await row(page, 2).hover();
      const labels = await bar(page, 2)
        .locator("button[data-emoji]")
        .evaluateAll((els) => els.map((e) => e.getAttribute("aria-label")));
      assert.deepEqual(
        labels,
        ["👍", "\u2764\uFE0F", "😂", "😮", "😢", "🎉"].map((e) => `${text("chat.reactions.add")} ${e}`),
      );
      await bar(page, 2).locator('button[data-emoji="👍"]').click();
      await pollUntil(async () => (await chips(bia.page, 2)).join() === "👍1", 5000);
      assert.deepEqual(await chips(page, 2), ["👍1*"]);

      // The tooltip names the reactors; clicking my chip removes my reaction.
      await row(page, 1).locator('[data-slot="reaction-chip"][data-emoji="🎉"]').hover();
      await page.locator('[data-slot="tooltip-content"]', { hasText: "Bia, Caio e Você" }).waitFor();
      await row(page, 1).locator('[data-slot="reaction-chip"][data-emoji="🎉"]').click();
      await pollUntil(async () => (await chips(bia.page, 1)).join() === "🎉2*", 5000);

      // Picked in the bar's picker, 🔥 becomes the first choice.
      await row(page, 2).hover();
      await bar(page, 2).locator('[data-slot="emoji-button"]').click();
      const search = page.locator('[data-slot="emoji-search"]');
      await search.fill("fogo");
      await page.locator('[data-slot="emoji-viewport"] button[aria-label="Fogo"]').click();
      await page.locator('[data-slot="emoji-picker"]').waitFor({ state: "detached" });
      await pollUntil(async () => (await chips(page, 2)).join() === "👍1*,🔥1*", 5000);
      await row(page, 2).hover();
      const next = await bar(page, 2)
        .locator("button[data-emoji]")
        .evaluateAll((els) => els.map((e) => e.dataset.emoji));
      assert.deepEqual(next, ["🔥", "👍", "\u2764\uFE0F", "😂", "😮", "😢"]);
    });
  });

  it("a reaction the server refuses is undone, with its toast", async () => {
    seed();
    env.backend.seedChat("r1", [line(1, "u2", "lá do começo", { reactions: [] }), line(300, "u2", "agora", { reactions: [] })]);
    await withPages(["u1"], {}, async ({ page }) => {
      await waitOpen(page);
      await row(page, 1).hover();
      await bar(page, 1).locator('button[data-emoji="😮"]').click();
      await pollUntil(
        async () => (await toast(page).count()) > 0 && (await toast(page).innerText()) === text("chat.errors.message_archived"),
        5000,
      );
      await pollUntil(async () => (await chips(page, 1)).length === 0, 2000);
    });
  });

  it("the hover bar never covers the author line: beside it when wide, above the row when narrow, under it at the list's top edge", async () => {
    seed();
    env.backend.seedChat(
      "r1",
      Array.from({ length: 30 }, (_, i) => line(i + 1, i % 2 ? "u3" : "u2", `mensagem ${i + 1}`, { reactions: [] })),
    );
    const geometry = (page, seq) =>
      row(page, seq).evaluate((el) => {
        const rect = (r) => ({ left: r.left, right: r.right, top: r.top, bottom: r.bottom });
        const parts = [...el.querySelector('[data-slot="author-line"]').children].map((c) => c.getBoundingClientRect());
        const line = {
          left: Math.min(...parts.map((r) => r.left)),
          right: Math.max(...parts.map((r) => r.right)),
          top: Math.min(...parts.map((r) => r.top)),
          bottom: Math.max(...parts.map((r) => r.bottom)),
        };
        const tools = rect(el.querySelector('[data-slot="message-tools"]').getBoundingClientRect());
        const list = rect(el.closest('[data-slot="chat-scroll"]').getBoundingClientRect());
        return { line, tools, list, row: rect(el.getBoundingClientRect()) };
      });
    const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
    for (const [width, seq, atTop, where] of [
      [900, 29, false, "row"],
      [320, 29, false, "above"],
      [320, 12, true, "under"],
    ]) {
      await withPages(["u1"], { viewport: { width, height: 600 } }, async ({ page }) => {
        await waitOpen(page);
        await row(page, 30).waitFor();
        if (atTop)
          await row(page, seq).evaluate((el) => {
            const list = el.closest('[data-slot="chat-scroll"]');
            list.scrollTop += el.getBoundingClientRect().top - list.getBoundingClientRect().top;
          });
        await row(page, seq).hover({ position: { x: 40, y: 30 } });
        await bar(page, seq).waitFor();
        const g = await geometry(page, seq);
        const label = `${width} px, row ${seq}: ${JSON.stringify(g)}`;
        assert.equal(overlaps(g.tools, g.line), false, `covers the author line at ${label}`);
        assert.ok(g.tools.top >= g.list.top && g.tools.bottom <= g.list.bottom, `inside the list at ${label}`);
        const placed = g.tools.bottom <= g.row.top + 3 ? "above" : g.tools.top >= g.line.bottom ? "under" : "row";
        assert.equal(placed, where, label);
      });
    }
  });
});

describe("the emoji picker", () => {
  it("works with every request off 127.0.0.1 refused: categories, search, recent emoji and the stored skin tone", async () => {
    seed();
    await withPages(["u1"], {}, async (ana) => {
      const { page } = ana;
      const elsewhere = [];
      page.on("request", (request) => {
        if (!/^https?:\/\/127\.0\.0\.1[:/]/.test(request.url()) && !request.url().startsWith("data:")) elsewhere.push(request.url());
      });
      await waitOpen(page);
      await input(page).fill("oi ");
      await page.locator('[data-slot="chat-composer"] [data-slot="emoji-button"]').click();
      const picker = page.locator('[data-slot="emoji-picker"]');
      await picker.locator("[frimousse-category-header]", { hasText: "Sorrisos e emoção" }).first().waitFor();
      const box = await picker.boundingBox();
      assert.deepEqual([Math.round(box.width), Math.round(box.height)], [304, 352]);
      assert.equal(await page.evaluate(() => document.activeElement?.dataset.slot), "emoji-search");
      assert.equal(await picker.locator('[data-slot="emoji-recent"]').count(), 0);
      const firstRow = picker.locator("[frimousse-row]").first();
      assert.equal(await firstRow.locator("button").count(), 8);

      await page.locator('[data-slot="emoji-search"]').fill("zzzzqqq");
      await picker.locator('[data-slot="emoji-empty"]', { hasText: text("chat.emoji.empty") }).waitFor();
      await page.locator('[data-slot="emoji-search"]').fill("fogo");
      await picker.locator('button[aria-label="Fogo"]').click();
      await picker.waitFor({ state: "detached" });
      assert.equal(await input(page).inputValue(), "oi 🔥");
      assert.equal(await page.evaluate(() => document.activeElement?.dataset.slot), "chat-input");

      // The recent row, and the skin tone kept in the settings.
      await page.locator('[data-slot="chat-composer"] [data-slot="emoji-button"]').click();
      const recent = picker.locator('[data-slot="emoji-recent"]');
      await recent.waitFor();
      assert.deepEqual(await recent.locator("button").allInnerTexts(), ["🔥"]);
      const tone = picker.locator('[data-slot="emoji-skin-tone"]');
      assert.equal(await tone.getAttribute("aria-label"), text("chat.emoji.skinTone"));
      await tone.click();
      await pollUntil(async () => (await tone.getAttribute("data-tone")) === "light", 2000);
      assert.equal(await tone.innerText(), "✋🏻");
      assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem("tellvane-settings")).emojiSkinTone), "light");
      await page.locator('[data-slot="emoji-search"]').fill("acenando");
      await picker.locator('button[aria-label="Mão acenando"]', { hasText: "👋🏻" }).waitFor();
      await recent.waitFor({ state: "detached" });
      await page.keyboard.press("Escape");
      await picker.waitFor({ state: "detached" });
      assert.deepEqual(elsewhere, []);
    });
  });

  it("emoji of versions the installed font cannot draw are not offered, in the picker or as suggestions", async () => {
    seed();
    await withPages(["u1"], {}, async ({ page }) => {
      await waitOpen(page);
      await page.locator('[data-slot="chat-composer"] [data-slot="emoji-button"]').click();
      const picker = page.locator('[data-slot="emoji-picker"]');
      await page.locator('[data-slot="emoji-search"]').fill("rosto tremendo"); // Emoji 15.0: the font draws it
      await picker.locator('button[aria-label="Rosto tremendo"]').waitFor();
      await page.locator('[data-slot="emoji-search"]').fill("olheiras"); // Emoji 16.0: it does not
      await picker.locator('[data-slot="emoji-empty"]').waitFor();
      await page.keyboard.press("Escape");
      await input(page).pressSequentially(":fingerprint");
      await page.waitForTimeout(500);
      assert.equal(await page.locator('[data-slot="emoji-suggestions"]').count(), 0);
      await input(page).fill("");
      await input(page).pressSequentially(":shaking");
      await page.locator('[data-slot="emoji-suggestions"]').waitFor();
    });
  });
});

describe("links in messages", () => {
  it("a click, a middle click or a modified click opens no page here and hands the exact address to the host", async () => {
    seed();
    const address = "https://example.com/docs?page=2#intro";
    env.backend.seedChat("r1", [line(1, "u2", `veja (${address}).`)]);
    await withPages(["u1"], {}, async ({ page, context }) => {
      await row(page, 1).waitFor();
      let opened = 0;
      context.on("page", () => opened++);
      const link = row(page, 1).locator('[data-slot="chat-link"]');
      assert.equal(await link.getAttribute("href"), address);
      await link.click();
      await link.click({ button: "middle" });
      await link.click({ modifiers: ["Control"] });
      await link.click({ modifiers: ["Shift"] });
      await page.waitForTimeout(300);
      const calls = await page.evaluate(() => window.__tvCalls.filter((c) => c.cmd === "open_external").map((c) => c.args));
      assert.deepEqual(calls, [{ url: address }, { url: address }, { url: address }, { url: address }]);
      assert.equal(opened, 0);
      assert.equal(new URL(page.url()).search, "?room=r1");
    });
  });
});
