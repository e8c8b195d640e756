// The stand-in backend's contract, as browser tests rely on it (no browser here).
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { startBackend } from "../../../e2e/backend/server.mjs";
import WebSocket from "../../../e2e/node_modules/ws/index.js";
import { seededBackend } from "./support.mjs";

const backend = seededBackend(startBackend, () => ({
  users: [
    { id: "u1", username: "ana", displayName: "Ana", password: "pw-ana-123", token: "tok-ana" },
    { id: "u2", username: "bia", displayName: "Bia", token: "tok-bia" },
  ],
  rooms: [
    { id: "r1", name: "Geral" },
    { id: "r2", name: "Fechada", members: ["u2"] },
  ],
}));

const call = (method, path, { token, body } = {}) =>
  fetch(backend.url + path, {
    method,
    headers: { ...(token ? { Authorization: `Bearer ${token}` } : {}), ...(body ? { "Content-Type": "application/json" } : {}) },
    body: body ? JSON.stringify(body) : undefined,
  });

function connect(path, protocols) {
  return new Promise((resolve) => {
    const ws = new WebSocket(backend.wsUrl + path, protocols);
    const messages = [];
    const waiters = [];
    ws.on("message", (data) => {
      messages.push(data.toString());
      for (const w of waiters.splice(0)) w();
    });
    const next = async (predicate = () => true) => {
      for (;;) {
        const found = messages.findIndex((m) => predicate(m));
        if (found >= 0) return messages.splice(found, 1)[0];
        await new Promise((r) => waiters.push(r));
      }
    };
    ws.on("open", () => resolve({ ws, next, messages, protocol: ws.protocol }));
    ws.on("unexpected-response", (_req, res) => resolve({ refused: res.statusCode }));
    ws.on("error", () => {});
  });
}

async function joinRoom(room, token) {
  const answer = await (await call("POST", `/rooms/${room}/join`, { token })).json();
  return connect(`/rooms/${room}/ws?platform=desktop&os=windows&version=1`, ["tellvane.v1", answer.token]);
}

describe("stand-in backend", () => {
  it("answers CORS preflights and checks bearer tokens", async () => {
    const preflight = await fetch(`${backend.url}/me`, {
      method: "OPTIONS",
      headers: { Origin: "http://127.0.0.1:1", "Access-Control-Request-Headers": "authorization" },
    });
    assert.equal(preflight.status, 204);
    assert.match(preflight.headers.get("access-control-allow-headers"), /Authorization/);
    assert.equal((await call("GET", "/me")).status, 401);
    assert.equal((await (await call("GET", "/me", { token: "tok-ana" })).json()).user.username, "ana");
    const login = await (
      await call("POST", "/auth/login", { body: { identifier: "ANA", password: "pw-ana-123", client: "desktop" } })
    ).json();
    assert.equal((await (await call("GET", "/me", { token: login.token })).json()).user.id, "u1");
    assert.equal("password" in login.user, false);
    assert.equal((await call("POST", "/rooms/r2/join", { token: "tok-ana" })).status, 403);
    assert.equal((await call("POST", "/rooms/nope/join", { token: "tok-ana" })).status, 404);
    assert.deepEqual(
      backend
        .requests()
        .map((r) => `${r.method} ${r.path}`)
        .slice(0, 2),
      ["GET /me", "GET /me"],
    );
  });

  it("fails or delays a route a given number of times", async () => {
    backend.fail("GET", "/me", { status: 502, body: "<html>bad</html>", type: "text/html", times: 1 });
    const failed = await call("GET", "/me", { token: "tok-ana" });
    assert.equal(failed.status, 502);
    assert.equal(await failed.text(), "<html>bad</html>");
    assert.equal((await call("GET", "/me", { token: "tok-ana" })).status, 200);
    backend.delay("GET", "/me", 300, { times: 1 });
    const started = Date.now();
    await call("GET", "/me", { token: "tok-ana" });
    assert.ok(Date.now() - started >= 280);
    // the same controls over HTTP
    await call("POST", "/__test/fail", { body: { method: "POST", path: "re:^/telemetry/", status: 503, body: "" } });
    assert.equal((await call("POST", "/telemetry/usage", { body: { event: "x" } })).status, 503);
    await call("POST", "/__test/clear-rules");
    assert.equal((await call("POST", "/telemetry/usage", { body: { event: "x" } })).status, 204);
    assert.equal((await (await call("POST", "/__test/telemetry")).json()).usage.length, 1);
  });

  it("room sockets: subprotocol pair, single-use tokens, welcome, ping, signals, log requests, 4403", async () => {
    const answer = await (await call("POST", "/rooms/r1/join", { token: "tok-ana" })).json();
    assert.deepEqual((await connect("/rooms/r1/ws", ["other", answer.token])).refused, 400);
    assert.deepEqual((await connect("/rooms/r1/ws", ["tellvane.v1", "conn-forged"])).refused, 401);
    assert.deepEqual((await connect("/rooms/r2/ws", ["tellvane.v1", answer.token])).refused, 403);
    const ana = await connect("/rooms/r1/ws", ["tellvane.v1", answer.token]);
    assert.equal(ana.protocol, "tellvane.v1");
    assert.deepEqual((await connect("/rooms/r1/ws", ["tellvane.v1", answer.token])).refused, 401, "a token opens one socket");
    const anaWelcome = JSON.parse(await ana.next());
    assert.equal(anaWelcome.type, "welcome");
    ana.ws.send("ping");
    assert.equal(await ana.next((m) => m === "pong"), "pong");

    backend.seed({ rooms: [{ id: "r1", name: "Geral" }] });
    const bia = await joinRoom("r1", "tok-bia");
    const biaWelcome = JSON.parse(await bia.next());
    assert.deepEqual(biaWelcome.users.map((u) => u.userId).sort(), ["u1", "u2"]);
    bia.ws.send(JSON.stringify({ type: "signal", to: anaWelcome.connectionId, payload: { kind: "offer" } }));
    const signal = JSON.parse(await ana.next((m) => m.includes('"signal"')));
    assert.deepEqual(signal, { type: "signal", to: anaWelcome.connectionId, payload: { kind: "offer" }, from: biaWelcome.connectionId });
    bia.ws.send(JSON.stringify({ type: "signal", to: "gone-peer", payload: {} }));
    assert.deepEqual(JSON.parse(await bia.next((m) => m.includes("peer_gone"))), { type: "error", code: "peer_gone", to: "gone-peer" });
    bia.ws.send(JSON.stringify({ type: "report_logs", reportId: "0f8fad5b-d9cb-469f-a165-70867728950e" }));
    assert.deepEqual(JSON.parse(await ana.next((m) => m.includes("report_logs"))), {
      type: "report_logs",
      reportId: "0f8fad5b-d9cb-469f-a165-70867728950e",
      from: { name: "Bia" },
    });
    assert.equal(backend.push({ room: "r1", message: { type: "chat", body: "oi" }, from: { userId: "u9" } }), 2);
    assert.deepEqual(JSON.parse(await ana.next((m) => m.includes("chat"))), { type: "chat", body: "oi", from: { userId: "u9" } });
    const closed = new Promise((r) => ana.ws.on("close", (code) => r(code)));
    backend.revoke({ room: "r1" });
    assert.equal(await closed, 4403);
  });

  it("code rooms have people: the creator owns the room, rejoins keep their user, joined and left reach the others", async () => {
    const json = async (res) => ({ status: res.status, body: await res.json() });
    const created = await json(await call("POST", "/code-rooms", { body: { name: "Ana" } }));
    const { code } = created.body;
    const open = (answer) => connect(`/code-rooms/${code}/ws`, ["tellvane.v1", answer.token]);
    const ana = await open(created.body);
    const anaWelcome = JSON.parse(await ana.next());
    assert.deepEqual(
      anaWelcome.users.map(({ name, owner, avatarUrl }) => ({ name, owner, avatarUrl })),
      [{ name: "Ana", owner: true, avatarUrl: null }],
    );
    assert.equal(anaWelcome.userId, anaWelcome.users[0].userId);
    assert.equal(anaWelcome.users[0].connectionId, anaWelcome.connectionId);

    // A signed-in joiner is the session's user, with the name given.
    const joined = await json(await call("POST", `/code-rooms/${code}/join`, { token: "tok-bia", body: { name: "Bia B." } }));
    const bia = await open(joined.body);
    const biaWelcome = JSON.parse(await bia.next());
    assert.equal(biaWelcome.userId, "u2");
    assert.deepEqual(
      biaWelcome.users.map((u) => [u.name, u.owner]),
      [
        ["Ana", true],
        ["Bia B.", false],
      ],
    );
    const heard = JSON.parse(await ana.next((m) => m.includes('"joined"')));
    assert.deepEqual(heard, {
      type: "joined",
      user: { userId: "u2", name: "Bia B.", connectionId: biaWelcome.connectionId, avatarUrl: null, owner: false },
    });

    // Ana's rejoin with her resume token keeps her user id (and her crown); a second socket of
    // hers closing is not her leaving.
    const rejoin = await json(
      await call("POST", `/code-rooms/${code}/join`, { body: { name: "Ana", resumeToken: created.body.resumeToken } }),
    );
    assert.equal(rejoin.body.resumeToken, created.body.resumeToken);
    const again = await open(rejoin.body);
    const againWelcome = JSON.parse(await again.next());
    assert.equal(againWelcome.userId, anaWelcome.userId);
    assert.equal(againWelcome.users.filter((u) => u.userId === anaWelcome.userId).length, 1);
    await new Promise((r) => {
      again.ws.on("close", r);
      again.ws.close(1000);
    });
    await new Promise((r) => setTimeout(r, 100));
    assert.equal(bia.messages.filter((m) => m.includes('"left"')).length, 0, "Ana is still in the room");
    // A resume token of another room is not taken: a new person.
    const other = (await (await call("POST", "/code-rooms", { body: { name: "Caio" } })).json()).code;
    const stranger = await json(
      await call("POST", `/code-rooms/${other}/join`, { body: { name: "X", resumeToken: created.body.resumeToken } }),
    );
    assert.notEqual(stranger.body.resumeToken, created.body.resumeToken);

    ana.ws.close(1000);
    const left = JSON.parse(await bia.next((m) => m.includes('"left"')));
    assert.deepEqual(left, { type: "left", userId: anaWelcome.userId });
    bia.ws.close(1000);
  });

  it("inbox sockets take a token from POST /inbox/token", async () => {
    assert.equal((await call("POST", "/inbox/token")).status, 401);
    const { token } = await (await call("POST", "/inbox/token", { token: "tok-ana" })).json();
    assert.deepEqual((await connect("/rooms/r1/ws", ["tellvane.v1", token])).refused, 403);
    const again = await (await call("POST", "/inbox/token", { token: "tok-ana" })).json();
    const inbox = await connect("/inbox/ws", ["tellvane.v1", again.token]);
    assert.equal(backend.push({ inbox: "u1", message: { type: "friend_request", from: { id: "u2" } } }), 1);
    assert.match(await inbox.next((m) => m.includes("friend_request")), /friend_request/);
    inbox.ws.close(1000);
  });
});

describe("social model", () => {
  const json = async (method, path, options) => {
    const res = await call(method, path, options);
    return { status: res.status, body: await res.json().catch(() => null) };
  };
  const seedCommunities = () =>
    backend.seed({
      users: [{ id: "u3", username: "caio", displayName: "Caio", token: "tok-caio" }],
      communities: [
        {
          id: "c1",
          name: "Clube",
          visibility: "public",
          members: [
            { userId: "u1", role: "owner" },
            { userId: "u2", role: "moderator", permissions: { manageRooms: true } },
          ],
          rooms: [
            { id: "c1r1", name: "Geral" },
            { id: "c1r2", name: "Staff", visibility: "restricted", allowed: ["u2"] },
          ],
        },
        { id: "c2", name: "Segredo", members: [{ userId: "u1", role: "member" }], rooms: [{ id: "c2r1", name: "Geral" }] },
      ],
    });

  it("gives each role its permissions, seed overrides on top, and hides what a caller may not see", async () => {
    seedCommunities();
    const flags = (answer) => Object.keys(answer.body.community.permissions).filter((f) => answer.body.community.permissions[f]);
    const owner = await json("GET", "/communities/c1", { token: "tok-ana" });
    assert.equal(owner.body.community.role, "owner");
    assert.equal(flags(owner).length, 15);
    assert.equal(owner.body.community.memberCount, 2);
    const moderator = await json("GET", "/communities/c1", { token: "tok-bia" });
    assert.deepEqual(flags(moderator).sort(), ["banMembers", "manageRooms", "mentionEveryone", "moderateChat", "removeMembers"]);
    backend.social.setRole("c1", "u2", "admin");
    const admin = await json("GET", "/communities/c1", { token: "tok-bia" });
    assert.deepEqual(
      Object.keys(admin.body.community.permissions).filter((f) => !admin.body.community.permissions[f]),
      ["promoteAdmin", "transferCommunity", "deleteCommunity"],
    );
    const outsider = await json("GET", "/communities/c1", { token: "tok-caio" });
    assert.equal(outsider.body.community.role, null);
    assert.equal(flags(outsider).length, 0);
    assert.deepEqual(await json("GET", "/communities/c1/rooms", { token: "tok-caio" }), { status: 403, body: { error: "forbidden" } });
    assert.equal((await json("GET", "/communities/c2", { token: "tok-caio" })).status, 404);
    const member = await json("GET", "/communities/c2", { token: "tok-ana" });
    assert.equal(flags(member).length, 0);
    // restricted rooms: the allowed people and whoever enters restricted rooms
    const roomsOf = async (token) => (await json("GET", "/communities/c1/rooms", { token })).body.rooms.map((r) => r.id);
    assert.deepEqual(await roomsOf("tok-ana"), ["c1r1", "c1r2"]);
    backend.social.setRole("c1", "u2", "member");
    assert.deepEqual(await roomsOf("tok-bia"), ["c1r1", "c1r2"]);
    assert.equal((await call("POST", "/rooms/c1r2/join", { token: "tok-caio" })).status, 403);
    assert.equal((await call("POST", "/rooms/c1r1/join", { token: "tok-bia" })).status, 200);
    backend.social.deleteCommunity("c1");
    assert.equal((await json("GET", "/communities/c1", { token: "tok-ana" })).status, 404);
    assert.deepEqual(
      (await json("GET", "/communities", { token: "tok-ana" })).body.communities.map((c) => c.id),
      ["c2"],
    );
  });

  it("creates a community with its creator as owner and the room Geral, refusing bad names", async () => {
    const created = await json("POST", "/communities", { token: "tok-bia", body: { name: "  Nova  ", description: null } });
    assert.equal(created.status, 200);
    assert.equal(created.body.community.name, "Nova");
    assert.equal(created.body.community.role, "owner");
    assert.equal(created.body.community.visibility, "private");
    const rooms = await json("GET", `/communities/${created.body.community.id}/rooms`, { token: "tok-bia" });
    assert.deepEqual(
      rooms.body.rooms.map((r) => [r.name, r.canManage]),
      [["Geral", true]],
    );
    for (const name of ["   ", "x".repeat(51), "a\nb"]) {
      assert.equal((await call("POST", "/communities", { token: "tok-bia", body: { name } })).status, 400, JSON.stringify(name));
    }
    assert.equal((await call("POST", "/communities", { body: { name: "x" } })).status, 401);
  });

  it("keeps mutes and do-not-disturb per user and tells the inbox; the inbox welcome comes from the seed", async () => {
    seedCommunities();
    backend.seed({ inbox: { u1: { unread: { d1: 150 }, dots: ["c1r1"], mentions: [{ roomId: "c1r1", count: 3 }] } } });
    const { token } = await (await call("POST", "/inbox/token", { token: "tok-ana" })).json();
    const inbox = await connect("/inbox/ws", ["tellvane.v1", token]);
    const welcome = JSON.parse(await inbox.next());
    assert.deepEqual(welcome.unread, [{ roomId: "d1", count: 150 }]);
    assert.deepEqual(welcome.mentions, [{ roomId: "c1r1", count: 3 }]);
    assert.deepEqual(welcome.communityOf, { c1r1: "c1", c1r2: "c1", c2r1: "c2" });
    const until = "2999-01-01T00:00:00.000Z";
    assert.equal((await call("PUT", "/notification-prefs/mutes/room/c1r1", { token: "tok-ana", body: { until } })).status, 200);
    assert.deepEqual(JSON.parse(await inbox.next()), { type: "changed", what: "notifications" });
    assert.equal((await call("PUT", "/notification-prefs/do-not-disturb", { token: "tok-ana", body: { until: null } })).status, 200);
    assert.deepEqual((await json("GET", "/notification-prefs", { token: "tok-ana" })).body, {
      mutes: [{ kind: "room", id: "c1r1", until }],
      doNotDisturb: { until: null },
    });
    assert.deepEqual((await json("GET", "/notification-prefs", { token: "tok-bia" })).body, { mutes: [], doNotDisturb: null });
    assert.equal((await call("PUT", "/notification-prefs/mutes/planet/x", { token: "tok-ana", body: { until } })).status, 400);
    assert.equal((await call("DELETE", "/notification-prefs/mutes/room/c1r1", { token: "tok-ana" })).status, 200);
    assert.equal((await call("DELETE", "/notification-prefs/do-not-disturb", { token: "tok-ana" })).status, 200);
    assert.deepEqual(backend.social.prefs("u1"), { mutes: [], doNotDisturb: null });
    inbox.ws.close(1000);
  });

  it("stores presence until switched off, seeds conversations, and answers links by token", async () => {
    assert.equal((await call("PUT", "/me/presence", { token: "tok-ana", body: { presence: "away" } })).status, 200);
    assert.equal((await json("GET", "/me", { token: "tok-ana" })).body.user.presence, "away");
    assert.equal((await call("PUT", "/me/presence", { token: "tok-ana", body: { presence: "busy" } })).status, 400);
    await call("POST", "/__test/social/setPresenceKept", { body: { args: [false] } });
    assert.equal((await call("PUT", "/me/presence", { token: "tok-ana", body: { presence: "invisible" } })).status, 404);
    backend.seed({
      directRooms: [{ id: "d1", users: ["u1", "u2"], createdAt: "2030-01-02T00:00:00Z", readOnly: true }],
      groups: [{ id: "g1", people: ["u1", "u2"], createdAt: "2030-01-03T00:00:00Z" }],
      emailTokens: { pend: { pending: true }, mail: { email: "ana@example.test" }, boom: { status: 500, error: "internal" } },
      resetTokens: { weak: { error: "weak_password" } },
    });
    const direct = (await json("GET", "/rooms/direct", { token: "tok-ana" })).body.rooms;
    assert.deepEqual(direct, [
      {
        id: "d1",
        user: { id: "u2", username: "bia", displayName: "Bia", avatarUrl: null },
        createdAt: "2030-01-02T00:00:00Z",
        readOnly: true,
      },
    ]);
    assert.deepEqual(
      (await json("GET", "/groups", { token: "tok-bia" })).body.groups[0].people.map((p) => p.id),
      ["u1", "u2"],
    );
    assert.equal((await call("POST", "/rooms/d1/join", { token: "tok-ana" })).status, 200);
    const confirm = (tokenHash) => json("POST", "/auth/email/confirm", { body: { tokenHash, type: "signup" } });
    assert.deepEqual(await confirm("pend"), { status: 200, body: { pending: true } });
    assert.deepEqual(await confirm("mail"), { status: 200, body: { email: "ana@example.test" } });
    assert.deepEqual(await confirm("boom"), { status: 500, body: { error: "internal" } });
    assert.deepEqual(await confirm("nope"), { status: 400, body: { error: "invalid_token" } });
    assert.equal((await confirm("valid-hash")).status, 200);
    const reset = (tokenHash) => json("POST", "/auth/password/reset", { body: { tokenHash, password: "nova-senha" } });
    assert.deepEqual(await reset("weak"), { status: 400, body: { error: "weak_password" } });
    assert.equal((await reset("valid-hash")).status, 200);
  });
});
