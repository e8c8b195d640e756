// Room and inbox sockets of the real app in Chromium against the stand-in backend: chat with
// confirmation between two pages, reconnection after a drop, 4403, inbox counts and the
// badge, a notification click.
import assert from "node:assert/strict";
import { beforeEach, describe, it } from "node:test";
import { sharedEnv } from "./support.mjs";
import { hostCalls, openSignedIn, roomState, startRealtimeEnv, waitUntil } from "./realtime-support.mjs";

const env = sharedEnv(startRealtimeEnv);
beforeEach(() => {
  env.backend.reset();
  env.backend.seed({
    users: [
      { id: "u1", username: "ana", displayName: "Ana", token: "tok-1" },
      { id: "u2", username: "bia", displayName: "Bia", token: "tok-2" },
    ],
    rooms: [{ id: "r1", name: "Sala" }],
  });
});

const openRoom = (page, roomId) => page.evaluate((id) => window.__rt.room.openRoom(id), roomId);
const isOpen = (page) => roomState(page).then((s) => s.status === "open" && s.connectionId);

describe("room socket in Chromium", () => {
  it("two pages in one room exchange messages with confirmation", async () => {
    const a = await openSignedIn(env, "tok-1");
    const b = await openSignedIn(env, "tok-2");
    try {
      await openRoom(a.page, "r1");
      await openRoom(b.page, "r1");
      await waitUntil(() => isOpen(a.page));
      await waitUntil(() => isOpen(b.page));
      await a.page.evaluate(() => window.__rt.room.sendChatMessage("olá, Bia"));
      const mine = await waitUntil(async () => {
        const s = await roomState(a.page);
        return s.pending.length === 0 && s.messages.length === 1 && s.messages;
      });
      assert.equal(mine[0].body, "olá, Bia");
      assert.equal(mine[0].authorId, "u1");
      const theirs = await waitUntil(async () => (await roomState(b.page)).messages.find((m) => m.body === "olá, Bia"));
      assert.equal(theirs.seq, mine[0].seq);
      await b.page.evaluate((seq) => window.__rt.room.toggleReaction(seq, "🎉", true, "u2"), mine[0].seq);
      const reacted = await waitUntil(async () => (await roomState(a.page)).messages[0].reactions?.find((g) => g.emoji === "🎉"));
      assert.deepEqual(reacted.userIds, ["u2"]);
      assert.deepEqual((await roomState(b.page)).messages[0].reactions, [{ emoji: "🎉", userIds: ["u2"] }]);
      await b.page.evaluate(() => window.__rt.room.sendChatMessage("x".repeat(2001)));
      const refused = await waitUntil(async () => (await roomState(b.page)).pending.find((p) => p.error));
      assert.equal(refused.error, "message_too_long");
      assert.deepEqual(a.errors, []);
    } finally {
      await a.context.close();
      await b.context.close();
    }
  });

  it("a dropped socket reconnects and resumes the chat", async () => {
    const a = await openSignedIn(env, "tok-1");
    const b = await openSignedIn(env, "tok-2");
    try {
      await openRoom(a.page, "r1");
      await openRoom(b.page, "r1");
      const first = await waitUntil(() => isOpen(a.page));
      await waitUntil(() => isOpen(b.page));
      await b.page.evaluate(() => window.__rt.room.sendChatMessage("antes"));
      await waitUntil(async () => (await roomState(a.page)).messages.length === 1);
      env.backend.drop({ room: "r1" });
      await waitUntil(async () => (await roomState(a.page)).status === "reconnecting");
      const again = await waitUntil(async () => {
        const s = await roomState(a.page);
        return s.status === "open" && s.connectionId !== first && s.connectionId;
      });
      assert.notEqual(again, first);
      await waitUntil(() => isOpen(b.page));
      await b.page.evaluate(() => window.__rt.room.sendChatMessage("depois"));
      const bodies = await waitUntil(async () => {
        const s = await roomState(a.page);
        return s.messages.length === 2 && s.messages.map((m) => m.body);
      });
      assert.deepEqual(bodies, ["antes", "depois"]);
      const usage = await waitUntil(() => env.backend.telemetry().usage.find((u) => u.body.event === "ws_reconnected"));
      assert.equal(usage.body.kind, "room");
      assert.equal(usage.body.attempts, 1);
    } finally {
      await a.context.close();
      await b.context.close();
    }
  });

  it("close code 4403 ends the connection for good", async () => {
    const a = await openSignedIn(env, "tok-1");
    try {
      await openRoom(a.page, "r1");
      await waitUntil(() => isOpen(a.page));
      env.backend.revoke({ room: "r1" });
      await waitUntil(async () => (await roomState(a.page)).status === "revoked");
      const joins = env.backend.roomJoins().length;
      await new Promise((r) => setTimeout(r, 2500));
      assert.equal(env.backend.roomJoins().length, joins);
      assert.equal((await roomState(a.page)).status, "revoked");
    } finally {
      await a.context.close();
    }
  });
});

describe("inbox in Chromium", () => {
  it("a pushed inbox event updates the unread totals and the badge call", async () => {
    env.backend.setInbox("u1", { unread: [{ roomId: "d1", count: 1 }] });
    const a = await openSignedIn(env, "tok-1");
    try {
      await waitUntil(() => a.page.evaluate(() => window.__rt.inbox.inbox.getState().status === "open"));
      await waitUntil(async () => (await hostCalls(a.page, "set_tray_badge")).some((c) => c.unread === 1));
      env.backend.push({ inbox: "u1", message: { type: "unread", roomId: "d2", count: 3 } });
      env.backend.push({ inbox: "u1", message: { type: "mentions", roomId: "r7", count: 2 } });
      await waitUntil(() => a.page.evaluate(() => window.__rt.inbox.inbox.getState().mentions.r7 === 2));
      assert.deepEqual(await a.page.evaluate(() => window.__rt.inbox.inbox.getState().unread), { d1: 1, d2: 3 });
      const badge = await waitUntil(async () => (await hostCalls(a.page, "set_tray_badge")).find((c) => c.unread === 6));
      assert.deepEqual(badge, { color: "#3b82f6", unread: 6 });
      assert.ok((await hostCalls(a.page, "plugin:window|set_overlay_icon")).length > 0);
    } finally {
      await a.context.close();
    }
  });

  it("a notification click brings the window back and opens the conversation", async () => {
    const a = await openSignedIn(env, "tok-1");
    try {
      await waitUntil(() => a.page.evaluate(() => window.__rt.inbox.inbox.getState().status === "open"));
      await a.page.evaluate(() => window.__tvEmit("window-hidden"));
      await waitUntil(() => a.page.evaluate(() => !window.__rt.notifications.isAppFocused()));
      env.backend.push({
        inbox: "u1",
        message: {
          type: "notification",
          notification: { kind: "direct", roomId: "d1", from: { userId: "u2", name: "Bia" }, preview: "oi" },
        },
      });
      const shown = await waitUntil(async () =>
        (await hostCalls(a.page, "plugin:notification|notify")).find((c) => c.options.title === "Bia"),
      );
      assert.equal(shown.options.title, "Bia");
      assert.equal(shown.options.body, "oi");
      assert.equal(shown.options.sound, "Default");
      await a.page.evaluate((id) => window.__tvEmit("notification-clicked", { id }), shown.options.id);
      await a.page.waitForURL(/\/conversa\/u2$/);
      const ops = (await a.page.evaluate(() => window.__tvCalls.map((c) => c.cmd))).filter((c) =>
        /^plugin:window\|(unminimize|show|set_focus)$/.test(c),
      );
      assert.deepEqual(ops, ["plugin:window|unminimize", "plugin:window|show", "plugin:window|set_focus"]);
    } finally {
      await a.context.close();
    }
  });
});
