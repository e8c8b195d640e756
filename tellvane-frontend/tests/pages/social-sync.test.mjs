// Social state that follows the service between two signed-in clients, in real Chromium against
// the stand-in: a new display name reaches the other person's room header and conversation list,
// a new direct message is marked unread in the other person's sidebar, the new-messages divider
// goes once the room is read, and both people see each other online after a friend request is
// accepted.
import assert from "node:assert/strict";
import { beforeEach, describe, it } from "node:test";
import { catalogText, sharedEnv } from "./support.mjs";
import { openApp, waitUntil } from "./appSupport.mjs";
import { ANA, BIA, CAIO, startSocialEnv } from "./social-support.mjs";

const env = sharedEnv(startSocialEnv);
const text = catalogText("pt-BR");

beforeEach(() => {
  env.backend.reset();
  env.backend.seed({
    users: [ANA, BIA, CAIO],
    friends: [["u1", "u2"]],
    directRooms: [{ id: "d-ana-bia", users: ["u1", "u2"] }],
  });
});

/** A signed-in page at path, once its inbox socket is open (so no push can pass it by). */
async function open(user, path) {
  const handle = await openApp(env, { path, stub: { responses: { session_get: user.token } } });
  await handle.page.locator('[data-slot="app-shell"]').waitFor();
  await waitUntil(() => env.backend.sockets().some((s) => s.kind === "inbox" && s.userId === user.id), 8000);
  return handle;
}

/** Runs body with one signed-in page per [user, path]; no page may raise an error. */
async function withPages(pages, body) {
  const handles = [];
  try {
    for (const [user, path] of pages) handles.push(await open(user, path));
    await body(...handles);
    for (const handle of handles) assert.deepEqual(handle.errors.map(String), []);
  } finally {
    for (const handle of handles) await handle.context.close();
  }
}

/** A call to the stand-in as a signed-in user. */
const api = (user, method, path, body) =>
  fetch(`${env.backend.url}${path}`, {
    method,
    headers: { authorization: `Bearer ${user.token}`, "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  }).then((r) => r.json());

const conversationEntry = (page, userId) => page.locator(`[data-slot="sidebar"] a[href="/conversa/${userId}"]`);
const roomTitle = (page) => page.locator('[data-slot="room-header"] [data-slot="room-title"]');
const composer = (page) => page.locator('[data-slot="chat-input"]');
const bodies = (page) => page.locator('[data-slot="chat-panel"] [data-slot="message-body"]').allTextContents();
const divider = (page) => page.locator('[data-slot="chat-panel"]').getByText(text("chat.newMessages"), { exact: true });

async function send(page, body) {
  await composer(page).fill(body);
  await composer(page).press("Enter");
  await waitUntil(async () => (await bodies(page)).includes(body), 8000);
}

describe("between two signed-in clients", () => {
  it("a new display name reaches the other's room header and conversation list", async () => {
    await withPages(
      [
        [ANA, "/conversa/u2"],
        [BIA, "/amigos"],
      ],
      async (ana) => {
        await roomTitle(ana.page).getByText("Bia Lima").waitFor();
        await conversationEntry(ana.page, "u2").getByText("Bia Lima").waitFor();
        await api(BIA, "PATCH", "/me", { displayName: "Bia Nova" });
        await roomTitle(ana.page).getByText("Bia Nova").waitFor({ timeout: 5000 });
        await conversationEntry(ana.page, "u2").getByText("Bia Nova").waitFor({ timeout: 5000 });
      },
    );
  });

  it("a new direct message is marked unread in the other's sidebar, and the mark goes once it is read", async () => {
    await withPages(
      [
        [ANA, "/amigos"],
        [BIA, "/conversa/u1"],
      ],
      async (ana, bia) => {
        await bia.page.locator('[data-slot="room-page"][data-room="d-ana-bia"]').waitFor();
        const badge = conversationEntry(ana.page, "u2").locator('[data-slot="count-badge"]');
        assert.equal(await badge.count(), 0);
        await send(bia.page, "oi, Ana");
        await badge.getByText("1").waitFor({ timeout: 5000 });
        await send(bia.page, "tudo bem?");
        await badge.getByText("2").waitFor({ timeout: 5000 });
        await conversationEntry(ana.page, "u2").click();
        await waitUntil(async () => (await bodies(ana.page)).join("|") === "oi, Ana|tudo bem?", 8000);
        await badge.waitFor({ state: "detached", timeout: 5000 });
      },
    );
  });

  it("the new-messages divider stays while the room is read and goes once the next message comes", async () => {
    await withPages(
      [
        [ANA, "/amigos"],
        [BIA, "/conversa/u1"],
      ],
      async (ana, bia) => {
        await bia.page.locator('[data-slot="room-page"][data-room="d-ana-bia"]').waitFor();
        await send(bia.page, "primeira");
        await send(bia.page, "segunda");
        await conversationEntry(ana.page, "u2").click();
        await waitUntil(async () => (await bodies(ana.page)).join("|") === "primeira|segunda", 8000);
        await divider(ana.page).waitFor();
        // read (at the end, focused): the divider still marks where the new messages began
        await ana.page.waitForTimeout(600);
        assert.equal(await divider(ana.page).count(), 1);
        await send(ana.page, "oi, Bia");
        await divider(ana.page).waitFor({ state: "detached", timeout: 5000 });
        // and a message that arrives while Ana is in the room is not shown as new
        await send(bia.page, "terceira");
        await waitUntil(async () => (await bodies(ana.page)).includes("terceira"), 8000);
        assert.equal(await divider(ana.page).count(), 0);
      },
    );
  });

  it("after a friend request is accepted both people see each other online", async () => {
    await withPages(
      [
        [ANA, "/amigos?aba=todos"],
        [CAIO, "/amigos?aba=pendentes"],
      ],
      async (ana, caio) => {
        await api(ANA, "POST", "/friends/requests", { username: "caio" });
        const request = caio.page.locator('[data-page="friends"] li[data-person="u1"]');
        await request.locator('[data-action="accept"]').click();
        const status = (page, userId) => page.locator(`[data-page="friends"] li[data-person="${userId}"] [data-slot="friend-status"]`);
        await caio.page.goto(`${env.server.url}/amigos?aba=todos`);
        await status(ana.page, "u3").getByText(text("friends.online"), { exact: true }).waitFor({ timeout: 5000 });
        await status(caio.page, "u1").getByText(text("friends.online"), { exact: true }).waitFor({ timeout: 5000 });
      },
    );
  });
});
