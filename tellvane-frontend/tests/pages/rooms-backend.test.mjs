// The stand-in's room rules, as the browser tests rely on them (no browser here): creating,
// changing and deleting rooms, the trash, allowed lists, who may join, and the sockets that lose
// access.
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, it } from "node:test";
import { startBackend } from "../../../e2e/backend/server.mjs";
import WebSocket from "../../../e2e/node_modules/ws/index.js";

let backend;
before(async () => {
  backend = await startBackend();
});
after(async () => {
  await backend?.close();
});

const USERS = ["ana", "bia", "caio", "duda", "edu"].map((name, i) => ({ id: `u${i + 1}`, username: name, token: `tok-${name}` }));
const [ANA, BIA, CAIO, DUDA, EDU] = USERS.map((u) => u.token);

beforeEach(() => {
  backend.reset();
  backend.seed({
    users: USERS,
    communities: [
      {
        id: "c1",
        name: "Clube",
        members: [
          { userId: "u1", role: "owner" },
          { userId: "u2", role: "member" },
          { userId: "u3", role: "moderator" },
          { userId: "u4", role: "admin" },
        ],
        rooms: [
          { id: "geral", name: "Geral" },
          { id: "staff", name: "Staff", visibility: "restricted", allowed: ["u2"] },
          { id: "velha", name: "Velha", deletedAt: "2030-01-01T00:00:00.000Z" },
        ],
      },
    ],
  });
});

async function call(method, path, token, body) {
  const res = await fetch(backend.url + path, {
    method,
    headers: { Authorization: `Bearer ${token}`, ...(body ? { "Content-Type": "application/json" } : {}) },
    body: body ? JSON.stringify(body) : undefined,
  });
  return { status: res.status, body: await res.json().catch(() => null) };
}

const statusOf = async (...args) => (await call(...args)).status;
const roomIds = async (token) => (await call("GET", "/communities/c1/rooms", token)).body.rooms.map((r) => r.id);

/** A room socket of a user; resolves once welcomed, with its close code when it closes. */
async function roomSocket(token, roomId) {
  const { body } = await call("POST", `/rooms/${roomId}/join`, token);
  const ws = new WebSocket(`${backend.wsUrl}/rooms/${roomId}/ws`, ["tellvane.v1", body.token]);
  const messages = [];
  const closed = new Promise((resolve) => ws.on("close", (code) => resolve(code)));
  ws.on("message", (data) => messages.push(JSON.parse(data.toString())));
  await new Promise((resolve) => ws.on("open", resolve));
  for (let i = 0; i < 200 && !messages.some((m) => m.type === "welcome"); i++) await new Promise((r) => setTimeout(r, 10));
  return { ws, messages, closed, welcome: messages.find((m) => m.type === "welcome") };
}

const closedWithin = (socket, ms = 2000) => Promise.race([socket.closed, new Promise((r) => setTimeout(() => r("open"), ms))]);

describe("rooms", () => {
  it("lists what the caller may enter, with canManage; deleted rooms are not listed", async () => {
    const rooms = (await call("GET", "/communities/c1/rooms", ANA)).body.rooms;
    assert.deepEqual(rooms, [
      { id: "geral", name: "Geral", visibility: "public", canManage: true },
      { id: "staff", name: "Staff", visibility: "restricted", canManage: true },
    ]);
    assert.deepEqual(await roomIds(BIA), ["geral", "staff"]);
    assert.deepEqual(await roomIds(CAIO), ["geral"]);
    assert.equal((await call("GET", "/communities/c1/rooms", BIA)).body.rooms[0].canManage, false);
    assert.equal(await statusOf("GET", "/communities/c1/rooms", EDU), 404);
  });

  it("creates with manageRooms or canCreateRooms, checks the fields, and lets a restricted room's maker in", async () => {
    assert.equal((await call("POST", "/communities/c1/rooms", BIA, { name: "Minha" })).body.error, "forbidden");
    assert.equal(await statusOf("POST", "/communities/c1/rooms", EDU, { name: "Fora" }), 404);
    for (const body of [{ name: "   " }, { name: "x".repeat(51) }, { name: "a\nb" }, { name: "ok", visibility: "secret" }, {}]) {
      assert.equal((await call("POST", "/communities/c1/rooms", ANA, body)).body.error, "invalid_request", JSON.stringify(body));
    }
    const made = await call("POST", "/communities/c1/rooms", ANA, { name: "  Nova  " });
    assert.equal(made.status, 200);
    assert.deepEqual({ ...made.body.room, id: "" }, { id: "", name: "Nova", visibility: "public", canManage: true });
    assert.notEqual(made.body.room.id, "geral");
    // a moderator may create rooms, but not configure them, and not enter restricted ones but their own
    const mine = await call("POST", "/communities/c1/rooms", CAIO, { name: "Da Caio", visibility: "restricted" });
    assert.equal(mine.body.room.canManage, false);
    assert.deepEqual(backend.social.room("c1", mine.body.room.id).allowed, ["u3"]);
    assert.ok((await roomIds(CAIO)).includes(mine.body.room.id));
    assert.equal(await statusOf("PATCH", `/communities/c1/rooms/${mine.body.room.id}`, CAIO, { name: "Outro" }), 403);
    backend.social.addMember("c1", { userId: "u2", role: "member", canCreateRooms: true });
    assert.equal(await statusOf("POST", "/communities/c1/rooms", BIA, { name: "Da Bia" }), 200);
  });

  it("changes name and visibility with manageRooms only; nothing to change is refused", async () => {
    assert.equal(await statusOf("PATCH", "/communities/c1/rooms/geral", BIA, { name: "X" }), 403);
    assert.equal(await statusOf("PATCH", "/communities/c1/rooms/geral", ANA, {}), 400);
    assert.equal(await statusOf("PATCH", "/communities/c1/rooms/geral", ANA, { name: "" }), 400);
    assert.equal(await statusOf("PATCH", "/communities/c1/rooms/velha", ANA, { name: "X" }), 404);
    const changed = await call("PATCH", "/communities/c1/rooms/geral", DUDA, { name: " Geral 2 ", visibility: "restricted" });
    assert.deepEqual(changed.body.room, { id: "geral", name: "Geral 2", visibility: "restricted", canManage: true });
    assert.deepEqual(await roomIds(CAIO), []);
  });

  it("deletes into the trash, lists and restores it; a deleted room cannot be joined", async () => {
    assert.equal(await statusOf("DELETE", "/communities/c1/rooms/geral", BIA), 403);
    assert.equal(await statusOf("GET", "/communities/c1/rooms/deleted", BIA), 403);
    assert.equal(await statusOf("DELETE", "/communities/c1/rooms/geral", ANA), 200);
    assert.equal(await statusOf("DELETE", "/communities/c1/rooms/geral", ANA), 404);
    assert.equal((await call("POST", "/rooms/geral/join", BIA)).status, 404);
    const trash = (await call("GET", "/communities/c1/rooms/deleted", ANA)).body.rooms;
    assert.deepEqual(
      trash.map((r) => r.id),
      ["geral", "velha"],
    );
    assert.ok(trash.every((r) => typeof r.deletedAt === "string"));
    assert.equal(await statusOf("POST", "/communities/c1/rooms/staff/restore", ANA), 404);
    assert.equal((await call("POST", "/communities/c1/rooms/geral/restore", ANA)).body.room.id, "geral");
    assert.deepEqual(await roomIds(BIA), ["geral", "staff"]);
    assert.equal((await call("POST", "/rooms/geral/join", BIA)).status, 200);
  });

  it("the allowed list: members only, with manageRooms; joins follow it", async () => {
    assert.equal(await statusOf("GET", "/communities/c1/rooms/staff/allowed", BIA), 403);
    assert.deepEqual((await call("GET", "/communities/c1/rooms/staff/allowed", ANA)).body.users, [
      { id: "u2", username: "bia", displayName: null, avatarUrl: null },
    ]);
    assert.equal(await statusOf("POST", "/rooms/staff/join", CAIO), 403);
    assert.equal(await statusOf("POST", "/rooms/staff/join", DUDA), 200); // enterRestrictedRooms
    assert.equal(await statusOf("POST", "/communities/c1/rooms/staff/allowed", ANA, { userId: "u5" }), 404);
    assert.equal(await statusOf("POST", "/communities/c1/rooms/staff/allowed", ANA, { userId: "u3" }), 200);
    assert.equal(await statusOf("POST", "/rooms/staff/join", CAIO), 200);
    assert.equal(await statusOf("DELETE", "/communities/c1/rooms/staff/allowed/u3", ANA), 200);
    assert.equal(await statusOf("DELETE", "/communities/c1/rooms/staff/allowed/u3", ANA), 404);
    assert.equal(await statusOf("POST", "/rooms/staff/join", CAIO), 403);
    assert.equal(await statusOf("POST", "/rooms/geral/join", EDU), 403);
  });
});

describe("losing access closes room sockets with 4403", () => {
  it("deleting a room closes everyone's socket in it, and only there", async () => {
    const bia = await roomSocket(BIA, "geral");
    const caio = await roomSocket(CAIO, "geral");
    const biaStaff = await roomSocket(BIA, "staff");
    await call("DELETE", "/communities/c1/rooms/geral", ANA);
    assert.equal(await closedWithin(bia), 4403);
    assert.equal(await closedWithin(caio), 4403);
    assert.equal(await closedWithin(biaStaff, 300), "open");
    biaStaff.ws.close();
  });

  it("a removed or banned member's sockets in every room of the community; others stay", async () => {
    const bia = await roomSocket(BIA, "geral");
    const biaStaff = await roomSocket(BIA, "staff");
    const caio = await roomSocket(CAIO, "geral");
    assert.equal(await statusOf("DELETE", "/communities/c1/members/u2", ANA), 200);
    assert.equal(await closedWithin(bia), 4403);
    assert.equal(await closedWithin(biaStaff), 4403);
    assert.equal(await closedWithin(caio, 300), "open");
    assert.equal(await statusOf("PUT", "/communities/c1/bans/u3", ANA, { days: 1 }), 200);
    assert.equal(await closedWithin(caio), 4403);
  });

  it("restricting a room or taking someone off its list closes the sockets of who may no longer enter", async () => {
    const caio = await roomSocket(CAIO, "geral");
    const bia = await roomSocket(BIA, "geral");
    const duda = await roomSocket(DUDA, "geral");
    await call("POST", "/communities/c1/rooms/geral/allowed", ANA, { userId: "u2" });
    await call("PATCH", "/communities/c1/rooms/geral", ANA, { visibility: "restricted" });
    assert.equal(await closedWithin(caio), 4403);
    assert.equal(await closedWithin(bia, 300), "open");
    await call("DELETE", "/communities/c1/rooms/geral/allowed/u2", ANA);
    assert.equal(await closedWithin(bia), 4403);
    assert.equal(await closedWithin(duda, 300), "open");
    duda.ws.close();
  });
});
