// The broadcast layer of the stand-in backend (e2e/backend/broadcast.mjs), as broadcast page
// tests rely on it: signal relay with `from`, peer_gone, announcements and the knobs.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { startBroadcastBackend } from "../../../e2e/backend/broadcast.mjs";
import WebSocket from "../../../e2e/node_modules/ws/index.js";
import { seededBackend } from "./support.mjs";

const backend = seededBackend(startBroadcastBackend, () => ({
  users: [
    { id: "u1", username: "ana", displayName: "Ana", token: "tok-ana" },
    { id: "u2", username: "bia", displayName: "Bia", token: "tok-bia" },
  ],
  rooms: [{ id: "r1", name: "Geral" }],
}));

const join = async (token) => {
  const res = await fetch(`${backend.url}/rooms/r1/join`, { method: "POST", headers: { Authorization: `Bearer ${token}` } });
  return res.json();
};

function connect(token) {
  return new Promise((resolve) => {
    const ws = new WebSocket(`${backend.wsUrl}/rooms/r1/ws`, ["tellvane.v1", token]);
    const messages = [];
    const waiters = [];
    let closed = null;
    ws.on("message", (data) => {
      try {
        messages.push(JSON.parse(data.toString()));
      } catch {
        return;
      }
      for (const w of waiters.splice(0)) w();
    });
    ws.on("close", (code) => {
      closed = code;
      for (const w of waiters.splice(0)) w();
    });
    const next = async (type, ms = 3000) => {
      const until = Date.now() + ms;
      for (;;) {
        const found = messages.findIndex((m) => m.type === type);
        if (found >= 0) return messages.splice(found, 1)[0];
        if (Date.now() > until) throw new Error(`no ${type}`);
        await new Promise((r) => {
          waiters.push(r);
          setTimeout(r, 50);
        });
      }
    };
    const send = (m) => ws.send(JSON.stringify(m));
    ws.on("open", async () => {
      const welcome = await next("welcome");
      resolve({ ws, next, send, welcome, messages, closedCode: () => closed });
    });
  });
}

const person = async (token) => connect((await join(token)).token);
const envelope = (type) => ({ for: "broadcaster", ch: "c1", msg: { type } });

describe("broadcast stand-in", () => {
  it("relays signals stamped with the sender and answers an unknown addressee with peer_gone", async () => {
    const ana = await person("tok-ana");
    const bia = await person("tok-bia");
    bia.send({ type: "signal", to: ana.welcome.connectionId, data: envelope("offer") });
    const got = await ana.next("signal");
    assert.deepEqual(got, {
      type: "signal",
      from: { connectionId: bia.welcome.connectionId, userId: "u2", name: "Bia" },
      data: envelope("offer"),
    });
    bia.send({ type: "signal", to: "nobody", data: envelope("offer") });
    assert.deepEqual(await bia.next("error"), { type: "error", error: "peer_gone", to: "nobody" });
    ana.ws.close();
    bia.ws.close();
  });

  it("announces broadcasts, lists them in later welcomes and ends them when the broadcaster leaves", async () => {
    const ana = await person("tok-ana");
    ana.send({ type: "broadcast_start", peerId: "p1" });
    const started = await ana.next("broadcast_started");
    assert.deepEqual(started.broadcast, { peerId: "p1", userId: "u1", connectionId: ana.welcome.connectionId, name: "Ana" });
    const bia = await person("tok-bia");
    assert.deepEqual(bia.welcome.broadcasts, [started.broadcast]);
    ana.send({ type: "broadcast_stop" });
    assert.deepEqual(await bia.next("broadcast_stopped"), { type: "broadcast_stopped", peerId: "p1" });
    ana.send({ type: "broadcast_start", peerId: "p2" });
    await bia.next("broadcast_started");
    ana.ws.close();
    assert.deepEqual(await bia.next("broadcast_stopped"), { type: "broadcast_stopped", peerId: "p2" });
    bia.ws.close();
  });

  it("drops or delays signals by rule", async () => {
    const ana = await person("tok-ana");
    const bia = await person("tok-bia");
    backend.signalRule({ type: "candidate", drop: true, count: 1 });
    backend.signalRule({ type: "answer", delayMs: 300 });
    bia.send({ type: "signal", to: ana.welcome.connectionId, data: envelope("candidate") });
    bia.send({ type: "signal", to: ana.welcome.connectionId, data: envelope("candidate") });
    const t0 = Date.now();
    bia.send({ type: "signal", to: ana.welcome.connectionId, data: envelope("answer") });
    assert.equal((await ana.next("signal")).data.msg.type, "candidate");
    assert.equal((await ana.next("signal")).data.msg.type, "answer");
    assert.ok(Date.now() - t0 >= 280);
    assert.equal(ana.messages.filter((m) => m.type === "signal").length, 0);
    ana.ws.close();
    bia.ws.close();
  });

  it("gives join answers the chosen ICE servers", async () => {
    assert.deepEqual((await join("tok-ana")).iceServers, []);
    backend.setIceServers("absent");
    assert.equal("iceServers" in (await join("tok-ana")), false);
    const list = [{ urls: "turn:127.0.0.1:3478", username: "u", credential: "c" }];
    backend.setIceServers(list);
    assert.deepEqual((await join("tok-ana")).iceServers, list);
  });

  it("cuts a connection abnormally or with 4403", async () => {
    const ana = await person("tok-ana");
    const bia = await person("tok-bia");
    backend.cut(ana.welcome.connectionId);
    backend.cut(bia.welcome.connectionId, 4403);
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(ana.closedCode(), 1006);
    assert.equal(bia.closedCode(), 4403);
  });
});
