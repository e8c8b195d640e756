// The stand-in backend's contract, as browser tests rely on it (no browser here).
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
beforeEach(() => {
  backend.reset();
  backend.seed({
    users: [
      { id: "u1", username: "ana", displayName: "Ana", password: "pw-ana-123", token: "tok-ana" },
      { id: "u2", username: "bia", displayName: "Bia", token: "tok-bia" },
    ],
    rooms: [
      { id: "r1", name: "Geral" },
      { id: "r2", name: "Fechada", members: ["u2"] },
    ],
  });
});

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
    ws.on("open", () => resolve({ ws, next, protocol: ws.protocol }));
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

  it("inbox sockets take a token from POST /inbox/token", async () => {
    assert.equal((await call("POST", "/inbox/token")).status, 401);
    const { token } = await (await call("POST", "/inbox/token", { token: "tok-ana" })).json();
    assert.deepEqual((await connect("/rooms/r1/ws", ["tellvane.v1", token])).refused, 403);
    const again = await (await call("POST", "/inbox/token", { token: "tok-ana" })).json();
    const inbox = await connect("/inbox/ws", ["tellvane.v1", again.token]);
    assert.equal(backend.push({ inbox: "u1", message: { type: "friend_request", from: { id: "u2" } } }), 1);
    assert.match(await inbox.next(), /friend_request/);
    inbox.ws.close(1000);
  });
});
