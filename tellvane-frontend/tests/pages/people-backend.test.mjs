// The stand-in's people and moderation rules, as the browser tests rely on them (no browser here).
import assert from "node:assert/strict";
import { beforeEach, describe, it } from "node:test";
import { startBackend } from "../../../e2e/backend/server.mjs";
import WebSocket from "../../../e2e/node_modules/ws/index.js";
import { backendCall, seededBackend } from "./support.mjs";

const USERS = ["ana", "bia", "caio", "duda", "edu"].map((name, i) => ({ id: `u${i + 1}`, username: name, token: `tok-${name}` }));
const backend = seededBackend(startBackend, () => ({ users: USERS }));

const call = (...args) => backendCall(backend, ...args);

/** The inbox socket of a user: its welcome and the messages after it. */
async function inboxOf(token) {
  const { body } = await call("POST", "/inbox/token", token);
  const ws = new WebSocket(`${backend.wsUrl}/inbox/ws`, ["tellvane.v1", body.token]);
  const messages = [];
  ws.on("message", (data) => messages.push(JSON.parse(data.toString())));
  await new Promise((resolve) => ws.on("open", resolve));
  const took = async (predicate) => {
    for (let i = 0; i < 200; i++) {
      const found = messages.find(predicate);
      if (found) return found;
      await new Promise((r) => setTimeout(r, 10));
    }
    throw new Error("no such inbox message");
  };
  return { ws, messages, took, welcome: await took((m) => m.type === "welcome") };
}

describe("friends, requests and blocks", () => {
  it("refuses requests by the rules, each with its code", async () => {
    backend.seed({
      friends: [["u1", "u2"]],
      blocks: [
        { by: "u1", user: "u3" },
        { by: "u4", user: "u1" },
      ],
      friendRequests: [{ from: "u1", to: "u5" }],
    });
    const table = [
      [{ username: "nobody" }, 404, "not_found"],
      [{ username: "duda" }, 404, "not_found"], // duda blocked ana
      [{ username: "ANA " }, 400, "cannot_add_self"],
      [{ username: "caio" }, 409, "user_blocked"],
      [{ username: "bia" }, 409, "already_friends"],
      [{ username: "edu" }, 409, "already_requested"],
      [{}, 400, "invalid_request"],
    ];
    for (const [body, status, error] of table) {
      assert.deepEqual(await call("POST", "/friends/requests", "tok-ana", body), { status, body: { error } }, JSON.stringify(body));
    }
  });

  it("limits requests to 20 a day", async () => {
    backend.seed({ friendRequestLimit: 2 });
    assert.equal((await call("POST", "/friends/requests", "tok-ana", { username: "bia" })).body.status, "pending");
    assert.equal((await call("POST", "/friends/requests", "tok-ana", { username: "caio" })).body.status, "pending");
    assert.deepEqual(await call("POST", "/friends/requests", "tok-ana", { username: "duda" }), {
      status: 429,
      body: { error: "rate_limited" },
    });
  });

  it("pushes requests, acceptance, a crossed request, cancelling, unfriending and blocking to the other person", async () => {
    const bia = await inboxOf("tok-bia");
    assert.equal((await call("POST", "/friends/requests", "tok-ana", { username: "bia" })).body.status, "pending");
    const pushed = await bia.took((m) => m.type === "friend_request");
    assert.equal(pushed.request.user.id, "u1");
    assert.deepEqual(
      (await call("GET", "/friends/requests", "tok-bia")).body.incoming.map((r) => r.user.username),
      ["ana"],
    );
    assert.deepEqual(
      (await call("GET", "/friends/requests", "tok-ana")).body.outgoing.map((r) => r.user.username),
      ["bia"],
    );
    assert.equal((await call("DELETE", "/friends/requests/u2", "tok-ana")).status, 200);
    assert.deepEqual(await bia.took((m) => m.type === "friend_request_removed"), { type: "friend_request_removed", userId: "u1" });
    // a crossed request makes friends at once
    await call("POST", "/friends/requests", "tok-bia", { username: "ana" });
    const ana = await inboxOf("tok-ana");
    assert.equal(ana.welcome.friendRequests, 1);
    assert.deepEqual((await call("POST", "/friends/requests", "tok-ana", { username: "bia" })).body, { status: "accepted" });
    assert.equal((await bia.took((m) => m.type === "friend_status")).status.userId, "u1");
    assert.deepEqual(backend.social.friendsOf("u1"), ["u2"]);
    assert.deepEqual((await call("GET", "/friends/requests", "tok-ana")).body, { incoming: [], outgoing: [] });
    assert.equal((await call("DELETE", "/friends/u2", "tok-ana")).status, 200);
    assert.deepEqual(await bia.took((m) => m.type === "friend_removed"), { type: "friend_removed", userId: "u1" });
    assert.equal((await call("DELETE", "/friends/u2", "tok-ana")).status, 404);
    // blocking drops a friendship and any request, and hides the blocker
    await call("POST", "/friends/requests", "tok-bia", { username: "ana" });
    assert.equal((await call("PUT", "/blocks/u2", "tok-ana")).status, 200);
    await bia.took((m) => m.type === "changed" && m.what === "friend_requests");
    assert.deepEqual(backend.social.friendRequests(), []);
    assert.deepEqual(
      (await call("GET", "/blocks", "tok-ana")).body.blocked.map((b) => b.user.id),
      ["u2"],
    );
    assert.deepEqual(await call("POST", "/friends/requests", "tok-bia", { username: "ana" }), {
      status: 404,
      body: { error: "not_found" },
    });
    assert.deepEqual(await call("PUT", "/blocks/u1", "tok-ana"), { status: 400, body: { error: "cannot_block_self" } });
    assert.equal((await call("DELETE", "/blocks/u2", "tok-ana")).status, 200);
    assert.equal((await call("DELETE", "/blocks/u2", "tok-ana")).status, 404);
    bia.ws.close();
    ana.ws.close();
  });

  it("lists friends in the inbox welcome, with the conversation room in GET /friends", async () => {
    backend.seed({
      friends: [
        ["u1", "u2"],
        ["u3", "u1"],
      ],
      directRooms: [{ id: "d1", users: ["u1", "u2"] }],
      inbox: { u1: { friends: [{ userId: "u3", online: true }] } },
    });
    const ana = await inboxOf("tok-ana");
    assert.deepEqual(
      ana.welcome.friends.sort((a, b) => a.userId.localeCompare(b.userId)),
      [
        { userId: "u2", online: false, broadcasting: [] },
        { userId: "u3", online: true },
      ],
    );
    const friends = (await call("GET", "/friends", "tok-ana")).body.friends;
    assert.deepEqual(
      friends.map((f) => [f.user.id, f.roomId]),
      [
        ["u2", "d1"],
        ["u3", undefined],
      ],
    );
    ana.ws.close();
  });
});

describe("member moderation", () => {
  beforeEach(() => {
    backend.seed({
      communities: [
        {
          id: "c1",
          name: "Clube",
          members: [
            { userId: "u1", role: "owner" },
            { userId: "u2", role: "admin" },
            { userId: "u3", role: "moderator" },
            { userId: "u4", role: "member" },
          ],
        },
      ],
    });
  });

  it("enforces rank and flags with their codes", async () => {
    const table = [
      // who, method, path, body, status, error
      ["tok-caio", "PATCH", "/communities/c1/members/u2", { role: "member" }, 403, "forbidden"], // moderator: no manageModerators
      ["tok-bia", "PATCH", "/communities/c1/members/u4", { role: "admin" }, 403, "forbidden"], // admin: no promoteAdmin
      ["tok-bia", "PATCH", "/communities/c1/members/u1", { role: "member" }, 403, "insufficient_role"],
      ["tok-bia", "PATCH", "/communities/c1/members/u2", { role: "member" }, 400, "cannot_act_on_self"],
      ["tok-bia", "PATCH", "/communities/c1/members/u4", { role: "owner" }, 400, "invalid_request"],
      ["tok-bia", "PATCH", "/communities/c1/members/u5", { role: "moderator" }, 404, "not_found"],
      ["tok-ana", "PATCH", "/communities/c1/members/u1", { canCreateRooms: false }, 400, "owner_always_can"],
      ["tok-caio", "PATCH", "/communities/c1/members/u4", { canCreateRooms: true }, 403, "forbidden"],
      ["tok-caio", "PUT", "/communities/c1/members/u2/chat-mute", { minutes: 5 }, 403, "insufficient_role"],
      ["tok-caio", "PUT", "/communities/c1/members/u4/chat-mute", { minutes: 7 }, 400, "invalid_request"],
      ["tok-bia", "POST", "/communities/c1/transfer", { userId: "u4" }, 403, "forbidden"],
      ["tok-ana", "POST", "/communities/c1/transfer", { userId: "u1" }, 409, "already_owner"],
      ["tok-duda", "DELETE", "/communities/c1/members/u3", undefined, 403, "forbidden"],
      ["tok-caio", "PUT", "/communities/c1/bans/u5", { days: 1 }, 403, "forbidden"], // a non-member needs manageBans
      ["tok-bia", "PUT", "/communities/c1/bans/u4", { days: 2 }, 400, "invalid_request"],
      ["tok-bia", "PUT", "/communities/c1/bans/u4", { days: 1, reason: "x".repeat(301) }, 400, "invalid_request"],
      ["tok-caio", "GET", "/communities/c1/bans", undefined, 403, "forbidden"],
      ["tok-caio", "GET", "/communities/c1/moderation-log", undefined, 403, "forbidden"],
      ["tok-edu", "GET", "/communities/c1/members/u1", undefined, 404, "not_found"], // private, not a member
      ["tok-ana", "DELETE", "/communities/c1/members/me", undefined, 409, "owner_must_transfer"],
    ];
    for (const [token, method, path, body, status, error] of table) {
      assert.deepEqual(
        await call(method, path, token, body),
        { status, body: { error } },
        `${token} ${method} ${path} ${JSON.stringify(body)}`,
      );
    }
  });

  it("carries out role, room permission, mute, transfer, removal and bans, logging each", async () => {
    assert.equal((await call("PATCH", "/communities/c1/members/u4", "tok-bia", { role: "moderator" })).body.member.role, "moderator");
    assert.equal((await call("PATCH", "/communities/c1/members/u4", "tok-bia", { role: "member" })).status, 200);
    assert.equal((await call("PATCH", "/communities/c1/members/u4", "tok-bia", { canCreateRooms: true })).body.member.canCreateRooms, true);
    const muted = (await call("PUT", "/communities/c1/members/u4/chat-mute", "tok-caio", { minutes: 60 })).body.member;
    assert.ok(Date.parse(muted.chatMutedUntil) > Date.now() + 59 * 60_000);
    assert.equal((await call("DELETE", "/communities/c1/members/u4/chat-mute", "tok-caio")).body.member.chatMutedUntil, null);
    assert.equal((await call("GET", "/communities/c1/members/u5", "tok-ana")).status, 404);
    assert.equal((await call("PUT", "/communities/c1/bans/u5", "tok-bia", { days: null, reason: "spam" })).status, 200);
    assert.equal((await call("PUT", "/communities/c1/bans/u4", "tok-caio", { days: 7 })).status, 200);
    assert.equal((await call("GET", "/communities/c1/members/u4", "tok-ana")).status, 404);
    const bans = (await call("GET", "/communities/c1/bans", "tok-bia")).body.bans;
    assert.deepEqual(
      bans.map((b) => [b.user.id, b.bannedBy.id, b.reason, b.expiresAt === null]),
      [
        ["u5", "u2", "spam", true],
        ["u4", "u3", null, false],
      ],
    );
    assert.equal((await call("DELETE", "/communities/c1/bans/u5", "tok-bia")).status, 200);
    assert.equal((await call("DELETE", "/communities/c1/members/u3", "tok-bia")).status, 200);
    const transfer = await call("POST", "/communities/c1/transfer", "tok-ana", { userId: "u2" });
    assert.equal(transfer.body.community.role, "admin");
    const log = (await call("GET", "/communities/c1/moderation-log", "tok-bia")).body.entries;
    assert.deepEqual(
      log.map((e) => [e.action, e.actor.id, e.target?.id]),
      [
        ["role_changed", "u1", "u1"],
        ["role_changed", "u1", "u2"],
        ["member_removed", "u2", "u3"],
        ["unbanned", "u2", "u5"],
        ["banned", "u3", "u4"],
        ["banned", "u2", "u5"],
        ["chat_unmuted", "u3", "u4"],
        ["chat_muted", "u3", "u4"],
        ["room_permission_changed", "u2", "u4"],
        ["role_changed", "u2", "u4"],
        ["role_changed", "u2", "u4"],
      ],
    );
  });

  it("pages members, bans and the log with cursors that only survive encoding", async () => {
    const extra = Array.from({ length: 5 }, (_, i) => ({ id: `x${i}`, username: `x${i}` }));
    backend.seed({
      users: extra,
      pageSize: 3,
      moderationLog: {
        c1: Array.from({ length: 4 }, (_, i) => ({
          action: "chat_muted",
          actorId: "u1",
          targetId: "u4",
          createdAt: `2024-05-01T10:0${i}:00.000Z`,
        })),
      },
      bans: { c1: extra.map((u) => ({ userId: u.id })) },
    });
    for (const [path, param, list] of [
      ["/communities/c1/members", "cursor", "members"],
      ["/communities/c1/bans", "cursor", "bans"],
      ["/communities/c1/moderation-log", "before", "entries"],
    ]) {
      const first = (await call("GET", path, "tok-ana")).body;
      assert.equal(first[list].length, 3, path);
      assert.match(first.nextCursor, /[+&]/, path);
      assert.deepEqual(
        await call("GET", `${path}?${param}=${first.nextCursor}`, "tok-ana"),
        { status: 400, body: { error: "invalid_cursor" } },
        path,
      );
      const second = (await call("GET", `${path}?${param}=${encodeURIComponent(first.nextCursor)}`, "tok-ana")).body;
      assert.ok(second[list].length > 0, path);
      assert.equal(second.nextCursor, null, path);
    }
  });
});
