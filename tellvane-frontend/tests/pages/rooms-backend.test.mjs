// The stand-in's room rules, as the browser tests rely on them (no browser here): creating,
// changing and deleting rooms, the trash, allowed lists, who may join, the sockets that lose
// access, the room's people, inbox presence, and ending broadcasts and removing guests (through
// the broadcast layer, as the pages reach it).
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { startBroadcastBackend } from "../../../e2e/backend/broadcast.mjs";
import WebSocket from "../../../e2e/node_modules/ws/index.js";
import { backendCall, seededBackend } from "./support.mjs";

const USERS = ["ana", "bia", "caio", "duda", "edu"].map((name, i) => ({ id: `u${i + 1}`, username: name, token: `tok-${name}` }));
const [ANA, BIA, CAIO, DUDA, EDU] = USERS.map((u) => u.token);

const backend = seededBackend(startBroadcastBackend, () => ({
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
}));

const call = (...args) => backendCall(backend, ...args);

const statusOf = async (...args) => (await call(...args)).status;
const roomIds = async (token) => (await call("GET", "/communities/c1/rooms", token)).body.rooms.map((r) => r.id);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** A socket at `path` with the connection token; its messages, the first one found by `took`, its close code. */
async function socketAt(path, connectionToken) {
  const ws = new WebSocket(`${backend.wsUrl}${path}`, ["tellvane.v1", connectionToken]);
  const messages = [];
  const closed = new Promise((resolve) => ws.on("close", (code) => resolve(code)));
  ws.on("message", (data) => {
    const text = data.toString();
    if (text !== "pong") messages.push(JSON.parse(text));
  });
  await new Promise((resolve) => ws.on("open", resolve));
  const took = async (predicate, what = "message") => {
    for (let i = 0; i < 300; i++) {
      const found = messages.find(predicate);
      if (found) return found;
      await sleep(10);
    }
    throw new Error(`no ${what}`);
  };
  const send = (message) => ws.send(JSON.stringify(message));
  return { ws, messages, closed, took, send, welcome: await took((m) => m.type === "welcome", "welcome") };
}

/** A room socket of a user, once welcomed. */
async function roomSocket(token, roomId) {
  const { body } = await call("POST", `/rooms/${roomId}/join`, token);
  return socketAt(`/rooms/${roomId}/ws`, body.token);
}

async function inboxOf(token) {
  const { body } = await call("POST", "/inbox/token", token);
  return socketAt("/inbox/ws", body.token);
}

async function guestIn(code, name) {
  const res = await fetch(`${backend.url}/guest/join`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ code, name }),
  });
  const answer = await res.json();
  return socketAt(`/rooms/${answer.room.id}/ws`, answer.token);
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
    assert.equal(await statusOf("DELETE", "/communities/c1/rooms/geral", ANA), 200);
    // someone without manageRooms may restore nothing, so their trash is empty
    assert.deepEqual((await call("GET", "/communities/c1/rooms/deleted", BIA)).body.rooms, []);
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

describe("the room's people", () => {
  it("welcome and joined carry roles, guests with their host; left when the last socket goes", async () => {
    backend.seed({ guestCodes: { GUESTAAA: { roomId: "geral", hostId: "u2" } } });
    const bia = await roomSocket(BIA, "geral");
    const caio = await roomSocket(CAIO, "geral");
    const guest = await guestIn("GUESTAAA", "Visita");
    const joined = await bia.took((m) => m.type === "joined" && m.user.guest === true, "the guest's joined");
    assert.deepEqual(
      { ...joined.user, userId: "", connectionId: "" },
      { userId: "", name: "Visita", connectionId: "", avatarUrl: null, owner: false, role: "guest", guest: true, guestHostId: "u2" },
    );
    assert.equal(guest.welcome.userId, joined.user.userId);
    const ana = await roomSocket(ANA, "geral");
    assert.deepEqual(
      ana.welcome.users.map((u) => [u.name, u.role, u.guest ?? false]),
      [
        ["", "member", false],
        ["", "moderator", false],
        ["Visita", "guest", true],
        ["", "owner", false],
      ],
    );
    assert.deepEqual(
      ana.welcome.users.map((u) => u.userId),
      ["u2", "u3", joined.user.userId, "u1"],
    );
    // a second socket of Bia: no new entry; her last one closing sends left
    const bia2 = await roomSocket(BIA, "geral");
    assert.equal(bia2.welcome.users.filter((u) => u.userId === "u2").length, 1);
    bia.ws.close();
    await sleep(150);
    assert.equal(caio.messages.filter((m) => m.type === "left").length, 0);
    bia2.ws.close();
    assert.deepEqual(await caio.took((m) => m.type === "left"), { type: "left", userId: "u2" });
    for (const s of [caio, guest, ana]) s.ws.close();
  });

  it("the inbox hears who is in the rooms it may see: in the welcome and at every change, live included", async () => {
    const caio = await roomSocket(CAIO, "geral");
    const inbox = await inboxOf(ANA);
    assert.deepEqual(inbox.welcome.presence, { geral: [{ userId: "u3", name: "", avatarUrl: null, live: false, guest: false }] });
    const biaInbox = await inboxOf(BIA);
    const caioInbox = await inboxOf(CAIO);
    const bia = await roomSocket(BIA, "staff");
    const staff = await inbox.took((m) => m.type === "presence" && m.roomId === "staff");
    assert.deepEqual(
      staff.users.map((u) => u.userId),
      ["u2"],
    );
    await biaInbox.took((m) => m.type === "presence" && m.roomId === "staff");
    // Caio may not enter the restricted room: he hears nothing of it
    await sleep(150);
    assert.equal(caioInbox.messages.filter((m) => m.roomId === "staff").length, 0);
    caio.send({ type: "broadcast_start", peerId: "p-caio" });
    const live = await inbox.took((m) => m.type === "presence" && m.roomId === "geral" && m.users.some((u) => u.live));
    assert.deepEqual(live.users, [{ userId: "u3", name: "", avatarUrl: null, live: true, guest: false }]);
    caio.ws.close();
    await inbox.took((m) => m.type === "presence" && m.roomId === "geral" && m.users.length === 0, "the empty room");
    for (const s of [inbox, biaInbox, caioInbox, bia]) s.ws.close();
  });
});

describe("moderation in rooms", () => {
  it("ends a broadcast only for a chat moderator who outranks the broadcaster, and logs it", async () => {
    const bia = await roomSocket(BIA, "geral");
    const duda = await roomSocket(DUDA, "geral");
    const caio = await roomSocket(CAIO, "geral");
    bia.send({ type: "broadcast_start", peerId: "p-bia" });
    duda.send({ type: "broadcast_start", peerId: "p-duda" });
    await caio.took((m) => m.type === "broadcast_started" && m.broadcast.peerId === "p-duda");
    // a moderator on an admin: refused; a member on anyone: refused
    caio.send({ type: "broadcast_end", peerId: "p-duda" });
    assert.deepEqual(await caio.took((m) => m.type === "error"), { type: "error", error: "insufficient_role" });
    bia.send({ type: "broadcast_end", peerId: "p-duda" });
    assert.deepEqual(await bia.took((m) => m.type === "error"), { type: "error", error: "insufficient_role" });
    caio.messages.length = 0;
    caio.send({ type: "broadcast_end", peerId: "nobody" });
    assert.deepEqual(await caio.took((m) => m.type === "error"), { type: "error", error: "broadcast_not_found" });
    // the moderator on a member: ended for her, stopped for the room
    caio.send({ type: "broadcast_end", peerId: "p-bia" });
    assert.deepEqual(await bia.took((m) => m.type === "broadcast_ended"), { type: "broadcast_ended", peerId: "p-bia" });
    await duda.took((m) => m.type === "broadcast_stopped" && m.peerId === "p-bia");
    assert.deepEqual(
      backend.broadcasts().map((b) => b.peerId),
      ["p-duda"],
    );
    const [entry] = backend.social.moderationLog("c1");
    assert.deepEqual(
      { ...entry, id: "", createdAt: "" },
      {
        id: "",
        createdAt: "",
        action: "broadcast_ended",
        actorId: "u3",
        targetId: "u2",
        details: { peerId: "p-bia" },
      },
    );
    for (const s of [bia, duda, caio]) s.ws.close();
  });

  it("removes a guest by a chat moderator or the guest's host; revoking ends the code for all its guests", async () => {
    backend.seed({ guestCodes: { GUESTBBB: { roomId: "geral", hostId: "u2" }, GUESTCCC: { roomId: "geral", hostId: "u1" } } });
    const duda = await roomSocket(DUDA, "geral");
    await duda.send({ type: "noop" });
    const first = await guestIn("GUESTBBB", "Um");
    const second = await guestIn("GUESTBBB", "Dois");
    const other = await guestIn("GUESTCCC", "Três");
    const edu = await roomSocket(EDU, "geral").catch(() => null);
    assert.equal(edu, null); // not a member
    const bia = await roomSocket(BIA, "geral");
    const caio = await roomSocket(CAIO, "geral");
    const connectionOf = (name) => bia.welcome.users.find((u) => u.name === name).connectionId;
    // Bia hosts GUESTBBB: she may remove its guests but not another host's
    bia.send({ type: "guest_remove", connectionId: connectionOf("Três"), revokeCode: false });
    assert.deepEqual(await bia.took((m) => m.type === "error"), { type: "error", error: "forbidden" });
    bia.send({ type: "guest_remove", connectionId: connectionOf("Um"), revokeCode: false });
    assert.equal(await first.closed, 4403);
    assert.equal(await closedWithin(second, 300), "open");
    // a rejoin with the code still works; revoking closes all the code's guests
    const again = await guestIn("GUESTBBB", "Um");
    caio.send({ type: "guest_remove", connectionId: connectionOf("Dois"), revokeCode: true });
    assert.equal(await second.closed, 4403);
    assert.equal(await again.closed, 4403);
    assert.equal(await closedWithin(other, 300), "open");
    const refused = await fetch(`${backend.url}/guest/join`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ code: "GUESTBBB", name: "X" }),
    });
    assert.equal(refused.status, 409);
    assert.deepEqual(
      backend.social.moderationLog("c1").map((e) => [e.action, e.actorId, e.details]),
      [
        ["guest_removed", "u2", { name: "Um", revokeCode: false }],
        ["guest_removed", "u3", { name: "Dois", revokeCode: true }],
      ],
    );
    for (const s of [duda, other, bia, caio]) s.ws.close();
  });
});
