// The stand-in's guest access, as the guest page tests rely on it (no browser here).
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { startBackend } from "../../../e2e/backend/server.mjs";
import WebSocket from "../../../e2e/node_modules/ws/index.js";
import { backendCall, seededBackend } from "./support.mjs";

const backend = seededBackend(startBackend, () => ({
  users: [
    { id: "u1", username: "ana", displayName: "Ana", token: "tok-ana" },
    { id: "u2", username: "bia", displayName: "Bia", token: "tok-bia" },
    { id: "u3", username: "caio", displayName: "Caio", token: "tok-caio" },
  ],
  communities: [
    {
      id: "c1",
      name: "Cinema",
      members: [
        { userId: "u1", role: "owner" },
        { userId: "u2", role: "member" },
        { userId: "u3", role: "moderator" },
      ],
      rooms: [{ id: "r1", name: "Geral" }],
    },
  ],
  guestCodes: { ABCD2345: { roomId: "r1", hostId: "u2" }, ZZZZ9999: { roomId: "r1" } },
}));

const call = (method, path, { token, body } = {}) => backendCall(backend, method, path, token, body);

/** A room socket: its messages as they come, `took(predicate)` waits for one, `closed` its close code. */
function socket(room, token) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`${backend.wsUrl}/rooms/${room}/ws`, ["tellvane.v1", token]);
    const messages = [];
    const closed = new Promise((r) => ws.on("close", (code) => r(code)));
    ws.on("message", (data) => messages.push(JSON.parse(data.toString())));
    ws.on("error", () => {});
    ws.on("unexpected-response", (_req, res) => reject(new Error(`refused ${res.statusCode}`)));
    const took = async (predicate) => {
      for (let i = 0; i < 300; i++) {
        const found = messages.find(predicate);
        if (found) return found;
        await new Promise((r) => setTimeout(r, 10));
      }
      throw new Error("no such message");
    };
    ws.on("open", async () => resolve({ ws, messages, took, closed, welcome: await took((m) => m.type === "welcome") }));
  });
}

const member = async (token) => socket("r1", (await call("POST", "/rooms/r1/join", { token })).body.token);

describe("guest joins", () => {
  it("answers the room, keeps who the guest is with the resume token, and refuses tokens it did not issue", async () => {
    const first = await call("POST", "/guest/join", { body: { code: "ABCD2345", name: "  Visita  ", turnstileToken: "ts-1" } });
    assert.equal(first.status, 200);
    assert.deepEqual(first.body.room, { id: "r1", name: "Geral", communityName: "Cinema" });
    assert.match(first.body.resumeToken, /^res-/);
    assert.deepEqual(Object.keys(first.body).sort(), ["iceServers", "resumeToken", "room", "token"]);

    // A rejoin carries no name: the guest keeps the name and the user id.
    const again = await call("POST", "/guest/join", { body: { code: "ABCD2345", resumeToken: first.body.resumeToken } });
    assert.equal(again.status, 200);
    assert.equal(again.body.resumeToken, first.body.resumeToken);
    const a = await socket("r1", first.body.token);
    const b = await socket("r1", again.body.token);
    assert.ok(a.welcome.userId?.startsWith("guest-"));
    assert.equal(b.welcome.userId, a.welcome.userId);
    assert.equal(b.welcome.name, "Visita");
    assert.equal(b.welcome.role, "guest");

    const refusals = [
      [{ code: "ABCD2345", resumeToken: "res-made-up" }, 401, "unauthenticated"],
      [{ code: "ZZZZ9999", resumeToken: first.body.resumeToken }, 401, "unauthenticated"], // another code's token
      [{ code: "NOPE2345", name: "Visita" }, 404, "guest_code_invalid"],
      [{ code: "ABCD2345", name: "   " }, 400, "invalid_request"],
      [{ code: "ABCD2345", name: "x".repeat(21) }, 400, "invalid_request"],
    ];
    for (const [body, status, error] of refusals) {
      const answer = await call("POST", "/guest/join", { body });
      assert.deepEqual([answer.status, answer.body], [status, { error }], JSON.stringify(body));
    }
    assert.equal((await call("POST", "/guest/join", { body: { code: "ABCD2345", name: "x".repeat(20) } })).status, 200);
    a.ws.close();
    b.ws.close();
  });

  it("with the challenge knob on, a first join without a human-check token is refused; a rejoin is not", async () => {
    const kept = (await call("POST", "/guest/join", { body: { code: "ABCD2345", name: "Visita" } })).body.resumeToken;
    backend.requireChallenge(true);
    assert.deepEqual(await call("POST", "/guest/join", { body: { code: "ABCD2345", name: "Visita" } }), {
      status: 403,
      body: { error: "challenge_failed" },
    });
    assert.equal((await call("POST", "/guest/join", { body: { code: "ABCD2345", name: "Visita", turnstileToken: "t" } })).status, 200);
    assert.equal((await call("POST", "/guest/join", { body: { code: "ABCD2345", resumeToken: kept } })).status, 200);
  });
});

describe("guests in the room", () => {
  it("lists guests and members with their roles in users and joined, and tells left", async () => {
    const ana = await member("tok-ana");
    const bia = await member("tok-bia");
    assert.deepEqual(
      bia.welcome.users.map(({ userId, role }) => [userId, role]),
      [
        ["u1", "owner"],
        ["u2", "member"],
      ],
    );
    const answer = (await call("POST", "/guest/join", { body: { code: "ABCD2345", name: "Visita" } })).body;
    const guest = await socket("r1", answer.token);
    const me = guest.welcome.users.find((u) => u.userId === guest.welcome.userId);
    assert.deepEqual(me, {
      userId: guest.welcome.userId,
      name: "Visita",
      connectionId: guest.welcome.connectionId,
      avatarUrl: null,
      owner: false,
      role: "guest",
      guest: true,
      guestHostId: "u2",
    });
    assert.deepEqual((await ana.took((m) => m.type === "joined" && m.user.userId === me.userId)).user, me);
    guest.ws.close(1000);
    assert.deepEqual(await ana.took((m) => m.type === "left"), { type: "left", userId: me.userId });
    ana.ws.close();
    bia.ws.close();
  });

  it("endGuestCode closes the code's guest sockets with 4403 and later joins answer 409", async () => {
    const ana = await member("tok-ana");
    const kept = (await call("POST", "/guest/join", { body: { code: "ABCD2345", name: "Visita" } })).body;
    const other = (await call("POST", "/guest/join", { body: { code: "ZZZZ9999", name: "Outra" } })).body;
    const guest = await socket("r1", kept.token);
    const untouched = await socket("r1", other.token);
    backend.endGuestCode("ABCD2345");
    assert.equal(await guest.closed, 4403);
    for (const body of [
      { code: "ABCD2345", resumeToken: kept.resumeToken },
      { code: "ABCD2345", name: "Nova" },
    ]) {
      assert.deepEqual(await call("POST", "/guest/join", { body }), { status: 409, body: { error: "guest_ended" } });
    }
    await new Promise((r) => setTimeout(r, 100));
    assert.equal(untouched.ws.readyState, WebSocket.OPEN, "another code's guest stays");
    assert.equal(ana.ws.readyState, WebSocket.OPEN);
    ana.ws.close();
    untouched.ws.close();
  });

  it("guest_remove: the code's maker or a moderator removes a guest; a member or a guest may not", async () => {
    const join = async () => {
      const answer = (await call("POST", "/guest/join", { body: { code: "ABCD2345", name: "Visita" } })).body;
      return socket("r1", answer.token);
    };
    const ana = await member("tok-ana");
    const caio = await member("tok-caio");
    const target = await join();
    const peer = await join();
    const remove = (who, revokeCode = false) =>
      who.ws.send(JSON.stringify({ type: "guest_remove", connectionId: target.welcome.connectionId, revokeCode }));

    // Ana (the owner) did not make the code but outranks a moderator: allowed. A guest is refused.
    remove(peer);
    assert.deepEqual(await peer.took((m) => m.type === "error"), { type: "error", error: "forbidden" });
    remove(caio);
    assert.equal(await target.closed, 4403);
    assert.equal(peer.ws.readyState, WebSocket.OPEN, "only that guest goes");
    // Without revoking the code the guest may come back; with it every guest of the code goes.
    const back = await join();
    const bia = await member("tok-bia");
    bia.ws.send(JSON.stringify({ type: "guest_remove", connectionId: back.welcome.connectionId, revokeCode: true }));
    assert.equal(await back.closed, 4403, "Bia made the code");
    assert.equal(await peer.closed, 4403);
    assert.equal((await call("POST", "/guest/join", { body: { code: "ABCD2345", name: "Visita" } })).status, 409);
    for (const s of [ana, caio, bia]) s.ws.close();
  });
});
