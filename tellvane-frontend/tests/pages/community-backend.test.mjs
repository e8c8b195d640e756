// The stand-in's community rules (settings, images, trash, invitation links, guest codes), as
// the browser tests rely on them (no browser here).
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { startBackend } from "../../../e2e/backend/server.mjs";
import { backendCall, seededBackend } from "./support.mjs";

const USERS = ["ana", "bia", "caio", "duda", "edu"].map((name, i) => ({ id: `u${i + 1}`, username: name, token: `tok-${name}` }));
const [ANA, BIA, CAIO, DUDA, EDU] = USERS.map((u) => u.token);
const backend = seededBackend(startBackend, () => ({
  users: USERS,
  communities: [
    {
      id: "c1",
      name: "Clube",
      description: "Sobre",
      allowGuests: true,
      members: [
        { userId: "u1", role: "owner" },
        { userId: "u2", role: "admin" },
        { userId: "u3", role: "moderator" },
        { userId: "u4", role: "member" },
      ],
      rooms: [
        { id: "r1", name: "Geral" },
        { id: "r2", name: "Jogos" },
      ],
    },
  ],
}));

const call = (...args) => backendCall(backend, ...args);
const codeOf = ({ status, body }) => [status, body?.error ?? null];

describe("settings and images", () => {
  it("PATCH changes exactly the keys sent, under manageCommunity, and logs the change", async () => {
    assert.deepEqual(codeOf(await call("PATCH", "/communities/c1", CAIO, { name: "X" })), [403, "forbidden"]);
    for (const body of [{}, { name: "  " }, { name: "a".repeat(51) }, { visibility: "secret" }, { allowGuests: "yes" }, { color: "red" }]) {
      assert.deepEqual(codeOf(await call("PATCH", "/communities/c1", BIA, body)), [400, "invalid_request"], JSON.stringify(body));
    }
    const { status, body } = await call("PATCH", "/communities/c1", BIA, { description: null, allowGuests: false });
    assert.equal(status, 200);
    assert.equal(body.community.description, null);
    assert.equal(body.community.allowGuests, false);
    assert.equal(body.community.name, "Clube");
    assert.deepEqual(
      backend.social.moderationLog("c1").map((e) => [e.action, e.details]),
      [["settings_changed", { changed: ["description", "allowGuests"] }]],
    );
  });

  it("an image must be an image under its kind's limit; it is served at the new address", async () => {
    const png = Buffer.alloc(1000, 7);
    assert.deepEqual(codeOf(await call("PUT", "/communities/c1/icon", BIA, png, "text/plain")), [415, "unsupported_media_type"]);
    assert.deepEqual(codeOf(await call("PUT", "/communities/c1/icon", BIA, Buffer.alloc(204_801), "image/webp")), [
      413,
      "payload_too_large",
    ]);
    assert.equal((await call("PUT", "/communities/c1/banner", BIA, Buffer.alloc(307_200), "image/webp")).status, 200);
    assert.deepEqual(codeOf(await call("PUT", "/communities/c1/icon", DUDA, png, "image/webp")), [403, "forbidden"]);
    const { body } = await call("PUT", "/communities/c1/icon", BIA, png, "image/webp");
    const served = await fetch(body.community.iconUrl);
    assert.equal(served.headers.get("content-type"), "image/webp");
    assert.deepEqual(Buffer.from(await served.arrayBuffer()), png);
    assert.equal(backend.social.communityUpload("c1", "icon").type, "image/webp");
    const removed = await call("DELETE", "/communities/c1/icon", BIA);
    assert.equal(removed.body.community.iconUrl, null);
  });
});

describe("trash", () => {
  it("a deleted community leaves the lists, waits in its owner's trash for 30 days and comes back", async () => {
    assert.deepEqual(codeOf(await call("DELETE", "/communities/c1", BIA)), [403, "forbidden"]);
    assert.equal((await call("DELETE", "/communities/c1", ANA)).status, 200);
    assert.deepEqual((await call("GET", "/communities", ANA)).body.communities, []);
    assert.deepEqual(codeOf(await call("GET", "/communities/c1", ANA)), [404, "not_found"]);
    const trash = (await call("GET", "/communities/deleted", ANA)).body.communities;
    assert.deepEqual(
      trash.map((c) => [c.id, c.name, typeof c.deletedAt]),
      [["c1", "Clube", "string"]],
    );
    assert.deepEqual((await call("GET", "/communities/deleted", BIA)).body.communities, []);
    assert.deepEqual(codeOf(await call("POST", "/communities/c1/restore", BIA)), [403, "forbidden"]);
    backend.social.backdate({ communityId: "c1", ms: 30 * 86_400_000 + 1000 });
    assert.deepEqual((await call("GET", "/communities/deleted", ANA)).body.communities, []);
    assert.deepEqual(codeOf(await call("POST", "/communities/c1/restore", ANA)), [404, "not_found"]);
    backend.social.backdate({ communityId: "c1", ms: (29 * 24 + 23) * 3_600_000 });
    const restored = await call("POST", "/communities/c1/restore", ANA);
    assert.equal(restored.body.community.role, "owner");
    assert.equal((await call("GET", "/communities", ANA)).body.communities.length, 1);
  });
});

describe("invitation links", () => {
  it("manageInvites lists, creates and revokes; accepts count until the limit", async () => {
    assert.deepEqual(codeOf(await call("GET", "/communities/c1/invites", CAIO)), [403, "forbidden"]);
    assert.deepEqual(codeOf(await call("POST", "/communities/c1/invites", BIA, { maxUses: 0, expiresInDays: null })), [
      400,
      "invalid_request",
    ]);
    const { body } = await call("POST", "/communities/c1/invites", BIA, { maxUses: 2, expiresInDays: 7 });
    const { invite } = body;
    assert.match(invite.code, /^[A-Za-z0-9]{10}$/);
    assert.equal(invite.usesCount, 0);
    const days = (Date.parse(invite.expiresAt) - Date.now()) / 86_400_000;
    assert.ok(days > 6.99 && days <= 7, String(days));
    const open = await call("GET", `/invites/${invite.code}`, null);
    assert.equal(open.body.community.name, "Clube");
    assert.equal((await call("POST", `/invites/${invite.code}/accept`, EDU)).body.community.role, "member");
    assert.equal((await call("POST", `/invites/${invite.code}/accept`, EDU)).status, 200); // already in: not counted again
    assert.deepEqual(
      (await call("GET", "/communities/c1/invites", BIA)).body.invites.map((i) => i.usesCount),
      [1],
    );
    backend.seed({
      users: [
        { id: "u6", username: "fabi", token: "tok-fabi" },
        { id: "u7", username: "gil", token: "tok-gil" },
      ],
    });
    assert.equal((await call("POST", `/invites/${invite.code}/accept`, "tok-fabi")).status, 200);
    assert.deepEqual(codeOf(await call("POST", `/invites/${invite.code}/accept`, "tok-gil")), [404, "not_found"]);
    assert.deepEqual((await call("GET", "/communities/c1/invites", BIA)).body.invites, []);
    const other = backend.social.addCommunityInvite("c1", { code: "AB/CD?x" });
    assert.equal((await call("DELETE", `/communities/c1/invites/${other.id}`, BIA)).status, 200);
    assert.deepEqual(codeOf(await call("DELETE", `/communities/c1/invites/${other.id}`, BIA)), [404, "not_found"]);
  });

  it("a banned person cannot accept", async () => {
    backend.seed({ bans: { c1: [{ userId: "u5" }] } });
    const invite = backend.social.addCommunityInvite("c1", {});
    assert.deepEqual(codeOf(await call("POST", `/invites/${invite.code}/accept`, EDU)), [403, "banned"]);
  });
});

describe("guest codes", () => {
  it("refuses by the rules, each with its code", async () => {
    backend.social.setLive("r1", "u4", true);
    const post = (token, body, room = "r1") => call("POST", `/rooms/${room}/guest-invites`, token, body);
    assert.deepEqual(codeOf(await post(DUDA, { broadcasterId: "u4", maxUses: 0 })), [400, "invalid_request"]);
    assert.deepEqual(codeOf(await post(DUDA, { broadcasterId: "u4", maxUses: 5 }, "r9")), [404, "not_found"]);
    assert.deepEqual(codeOf(await post(EDU, { broadcasterId: "u4", maxUses: 5 })), [403, "forbidden"]);
    assert.deepEqual(codeOf(await post(DUDA, { broadcasterId: "u2", maxUses: 5 })), [404, "broadcast_not_found"]);
    backend.social.setLive("r1", "u2", true);
    assert.deepEqual(codeOf(await post(DUDA, { broadcasterId: "u2", maxUses: 5 })), [403, "forbidden"]);
    assert.equal((await post(CAIO, { broadcasterId: "u2", maxUses: 5 })).status, 200);
    backend.social.setAllowGuests("c1", false);
    assert.deepEqual(codeOf(await post(DUDA, { broadcasterId: "u4", maxUses: 5 })), [403, "guests_disabled"]);
  });

  it("codes of the guest alphabet end within 12 h, count joins up to the limit and are logged", async () => {
    backend.social.setLive("r2", "u4", true);
    const { body } = await call("POST", "/rooms/r2/guest-invites", DUDA, { broadcasterId: "u4", maxUses: 2 });
    const { invite } = body;
    assert.match(invite.code, /^[ABCDEFGHJKLMNPQRSTUVWXYZ23456789]{8}$/);
    const hours = (Date.parse(invite.expiresAt) - Date.now()) / 3_600_000;
    assert.ok(hours > 11.99 && hours <= 12, String(hours));
    const join = (fields = { name: "Visita" }) => call("POST", "/guest/join", null, { code: invite.code, ...fields });
    assert.deepEqual(codeOf(await join({ name: "  " })), [400, "invalid_request"]); // a refused join takes no place
    assert.equal((await join()).status, 200);
    const second = await join();
    assert.equal(second.body.room.id, "r2");
    assert.deepEqual(codeOf(await join()), [409, "guest_limit_reached"]);
    // the guest who took the last place comes back with its resume token
    assert.equal((await join({ resumeToken: second.body.resumeToken })).status, 200);
    assert.deepEqual(
      (await call("GET", "/rooms/r2/guest-invites", DUDA)).body.invites.map((i) => [i.code, i.usesCount, i.maxUses]),
      [[invite.code, 2, 2]],
    );
    assert.deepEqual(codeOf(await call("GET", "/rooms/r2/guest-invites", EDU)), [403, "forbidden"]); // not a member
    backend.social.addMember("c1", { userId: "u5" });
    assert.deepEqual((await call("GET", "/rooms/r2/guest-invites", EDU)).body.invites, []); // not Edu's broadcast
    backend.social.setLive("r2", "u4", false);
    backend.social.addGuestInvite("r2", { code: "ZZZZ2222", broadcasterId: "u4" });
    assert.deepEqual(codeOf(await call("POST", "/guest/join", null, { code: "ZZZZ2222", name: "V" })), [409, "guest_ended"]);
    assert.deepEqual(codeOf(await call("DELETE", `/rooms/r2/guest-invites/${invite.code}`, EDU)), [403, "forbidden"]);
    backend.social.setLive("r2", "u4", true);
    assert.equal((await call("DELETE", `/rooms/r2/guest-invites/${invite.code}`, CAIO)).status, 200);
    assert.deepEqual(codeOf(await join({ resumeToken: second.body.resumeToken })), [404, "guest_code_invalid"]); // revoked
    assert.deepEqual(
      backend.social.moderationLog("c1").map((e) => [e.action, e.actorId, e.targetId]),
      [
        ["guest_invite_created", "u4", "u4"],
        ["guest_invite_revoked", "u3", "u4"],
      ],
    );
  });

  it("a code holding path characters is found by its encoded segment", async () => {
    backend.social.addGuestInvite("r1", { code: "AB/CD?x", broadcasterId: "u4" });
    assert.equal((await call("DELETE", `/rooms/r1/guest-invites/${encodeURIComponent("AB/CD?x")}`, CAIO)).status, 200);
    assert.deepEqual(backend.social.guestInvites("r1"), []);
  });

  it("someone live in the seeded inbox presence counts as live", async () => {
    backend.seed({ inbox: { u1: { presence: { r1: [{ userId: "u2", name: "bia", live: true }] } } } });
    assert.equal((await call("POST", "/rooms/r1/guest-invites", CAIO, { broadcasterId: "u2", maxUses: 1 })).status, 200);
  });
});

describe("role changes", () => {
  it("with or without the inbox push", async () => {
    const { body } = await call("POST", "/inbox/token", BIA);
    const { default: WebSocket } = await import("../../../e2e/node_modules/ws/index.js");
    const ws = new WebSocket(`${backend.wsUrl}/inbox/ws`, ["tellvane.v1", body.token]);
    const messages = [];
    ws.on("message", (data) => messages.push(JSON.parse(data.toString())));
    await new Promise((resolve) => ws.on("open", resolve));
    backend.social.changeRole("c1", "u2", "member", { push: false });
    backend.social.changeRole("c1", "u2", "moderator");
    for (let i = 0; i < 100 && messages.length < 2; i++) await new Promise((r) => setTimeout(r, 10));
    ws.close();
    assert.deepEqual(messages.slice(1), [{ type: "changed", what: "community", id: "c1" }]);
    assert.equal(backend.social.member("c1", "u2").role, "moderator");
  });
});
