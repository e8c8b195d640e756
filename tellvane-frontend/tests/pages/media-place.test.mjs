// Code rooms and the media place in real Chromium against the broadcast stand-in backend; the
// broadcasts go through the host's real SFU bridge and `tellvane-sfu` (sfuBridge.mjs).
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { BRIDGE, framesRising, mediaRig, openPerson as openPersonAt, openRoomOn, sidecars, waitUntil } from "./sfuBridge.mjs";

const { env, opened } = mediaRig("tv-place-", {
  seed: () => ({
    users: [
      { id: "u1", username: "ana", displayName: "Ana", token: "tok-ana" },
      { id: "u2", username: "bia", displayName: "Bia", token: "tok-bia" },
    ],
    rooms: [
      { id: "r1", name: "Geral" },
      { id: "r2", name: "Outra" },
    ],
  }),
});

async function openPerson(token, options = {}) {
  const person = await openPersonAt(env.browser, env.server.url, token, { room: null, ...options });
  opened.push(person);
  return person;
}

const R1 = { kind: "community", roomId: "r1", roomName: "Geral", communityId: "c1" };
const R2 = { kind: "community", roomId: "r2", roomName: "Outra", communityId: "c1" };
const TEXT = {
  creating: "Criando sala...",
  connectingServer: "Conectando ao servidor...",
  connectingRoom: "Servidor OK, conectando com a sala...",
  notFound: "Sala não encontrada.",
  rateLimited: "Muitas tentativas. Espere um minuto e tente de novo.",
  network: "Sem conexão com o servidor.",
  serverError: "Servidor indisponível, tente de novo.",
};

const get = (page, fn, arg) => page.evaluate(fn, arg);
const statuses = (page) => get(page, () => window.__media.statuses.slice());
const codeOf = (page) => get(page, () => window.__media.roomStore.getState().code);
const placeOf = (page) => get(page, () => window.__media.media.mediaPlaceStore.getState().place);
const watching = (page) => get(page, () => window.__media.roomStore.getState().watching.map((w) => w.id));
const logs = (page) =>
  get(page, () => window.__tvCalls.filter((c) => c.cmd === "frontend_log").map((c) => `${c.args.level} ${c.args.message}`));
const viewed = (page) =>
  get(page, () => {
    const s = window.__media.room.useRoomConnection.getState();
    return { roomId: s.roomId, status: s.status, connectionId: s.connectionId, broadcasts: s.broadcasts };
  });
const codeRoomRequests = () => env.backend.requests().filter((r) => r.path.startsWith("/code-rooms"));

async function createdRoom(page, name) {
  await get(page, (n) => window.__media.media.createCodeRoom(n), name);
  return waitUntil(() => codeOf(page), 10_000, "code room open");
}

/** A code room made straight at the stand-in, as another person would. */
async function codeRoomOnServer() {
  const res = await fetch(`${env.backend.url}/code-rooms`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: "Bearer tok-ana" },
    body: JSON.stringify({ name: "Outra pessoa" }),
  });
  return (await res.json()).code;
}

describe("code rooms", () => {
  it("Ana creates a room, the address follows it, Bia joins by code, and leaving ends it", async () => {
    const ana = await openPerson("tok-ana");
    const code = await createdRoom(ana.page, "Ana");
    assert.match(code, /^[A-Za-z0-9]{6}$/);
    assert.deepEqual(await statuses(ana.page), [TEXT.creating, TEXT.connectingRoom, null]);
    await waitUntil(() => new URL(ana.page.url()).pathname === `/sala/${code}`, 5_000, "address /sala/<code>");
    assert.deepEqual(
      await get(ana.page, () => ({
        inRoom: window.__media.appStore.getState().inRoom,
        mirrored: window.__media.codeRoomCodeStore.getState().code,
        active: window.__media.isAnythingActive(),
      })),
      { inRoom: true, mirrored: code, active: true },
    );
    const connected = await waitUntil(
      () => env.backend.telemetry().usage.find((e) => e.body.event === "code_room_connected"),
      5_000,
      "code_room_connected",
    );
    assert.ok(Number.isInteger(connected.body.connectMs) && connected.body.connectMs >= 0 && connected.body.connectMs < 10_000);
    assert.deepEqual(
      (await logs(ana.page)).filter((l) => /Criando sala|Sala criada|Entrou na sala/.test(l)),
      ["info Criando sala", `info Sala criada ${code}`, `info Entrou na sala ${code}`],
    );

    const bia = await openPerson("tok-bia");
    await get(bia.page, (c) => window.__media.media.joinCodeRoom("Bia", c), code);
    await waitUntil(async () => (await codeOf(bia.page)) === code, 10_000, "Bia in the room");
    assert.deepEqual(await statuses(bia.page), [TEXT.connectingServer, TEXT.connectingRoom, null]);
    assert.deepEqual(await viewed(bia.page).then((v) => [v.roomId, v.status]), [`code:${code}`, "open"]);
    assert.equal(codeRoomRequests().filter((r) => r.path === `/code-rooms/${code}/join`).length, 1);

    // Creating or joining again while in a room sends nothing.
    const before = codeRoomRequests().length;
    await get(ana.page, () => window.__media.media.createCodeRoom("Ana"));
    await get(bia.page, (c) => window.__media.media.joinCodeRoom("Bia", c), code);
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(codeRoomRequests().length, before);

    await get(ana.page, () => window.__media.media.leaveCodeRoom(null, "botão Sair"));
    assert.deepEqual(
      await get(ana.page, () => ({
        code: window.__media.roomStore.getState().code,
        inRoom: window.__media.appStore.getState().inRoom,
        roomId: window.__media.room.useRoomConnection.getState().roomId,
        active: window.__media.isAnythingActive(),
      })),
      { code: "", inRoom: false, roomId: null, active: false },
    );
    await waitUntil(() => new URL(ana.page.url()).pathname === "/", 5_000, "address back");
    assert.ok((await logs(ana.page)).includes(`info Saindo da sala ${code}: botão Sair`));
    assert.deepEqual([...ana.errors, ...bia.errors], []);
  });

  it("a failed join ends as a status line and a code that is not 6 letters or digits sends nothing", async () => {
    const bia = await openPerson("tok-bia");
    const existing = await codeRoomOnServer();
    const join = /^\/code-rooms\/[A-Za-z0-9]{6}\/join$/;
    const cases = [
      { name: "unknown code", act: ["join", "ZZ9ZZ9"], text: TEXT.notFound, code: "not_found" },
      {
        name: "429",
        knob: () => env.backend.fail("POST", join, { status: 429, body: { error: "rate_limited" }, times: 1 }),
        act: ["join", existing],
        text: TEXT.rateLimited,
      },
      {
        name: "500",
        knob: () => env.backend.fail("POST", join, { status: 500, times: 1 }),
        act: ["join", existing],
        text: TEXT.serverError,
      },
      {
        name: "a create answer whose code would leave its path",
        knob: () => env.backend.fail("POST", "/code-rooms", { status: 200, body: { token: "t", code: "../me" }, times: 1 }),
        act: ["create"],
        text: TEXT.serverError,
        code: "unknown",
      },
    ];
    for (const c of cases) {
      c.knob?.();
      await get(bia.page, () => window.__media.statuses.splice(0));
      await get(
        bia.page,
        ([kind, code]) => (kind === "join" ? window.__media.media.joinCodeRoom("Bia", code) : window.__media.media.createCodeRoom("Bia")),
        c.act,
      );
      await waitUntil(async () => (await statuses(bia.page)).includes(c.text), 5_000, c.name);
      assert.equal(await codeOf(bia.page), "", c.name);
      assert.equal(await get(bia.page, () => window.__media.room.useRoomConnection.getState().roomId), null, c.name);
      if (c.code) assert.ok((await logs(bia.page)).includes(`warn Não foi possível entrar na sala: ${c.code}`), c.name);
    }
    // Codes that would reach other API paths never leave the page.
    const before = codeRoomRequests().length;
    for (const bad of ["ab/c..", "../../", "AB?x=1", "A/B/CD", "ABCDEFG", "ÁBCDEF"]) {
      await get(bia.page, (code) => window.__media.media.joinCodeRoom("Bia", code), bad);
    }
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(codeRoomRequests().length, before);
    assert.equal((await logs(bia.page)).filter((l) => l.startsWith("warn Código de sala inválido")).length, 6);
    assert.deepEqual(await statuses(bia.page), [TEXT.creating, TEXT.serverError], "the status line stays as it was");
    // A well-formed code after them still works: nothing was left pending.
    await get(bia.page, (code) => window.__media.media.joinCodeRoom("Bia", code), existing);
    await waitUntil(async () => (await codeOf(bia.page)) === existing, 10_000, "joined");
    assert.deepEqual(bia.errors, []);
  });

  it("a join held 25 s fails as network at 20 s, and a newer join ends in its own room despite the late answer", async () => {
    const bia = await openPerson("tok-bia");
    const [late, fresh] = [await codeRoomOnServer(), await codeRoomOnServer()];
    // The API client's own 15 s limit would end the held request first; this is the join's own timer.
    await get(bia.page, () => window.__media.setRequestTimeoutsForTest({ request: 60_000 }));
    env.backend.delay("POST", `/code-rooms/${late}/join`, 25_000, { times: 1 });
    // The newer join is still pending when the late answer comes.
    env.backend.delay("POST", `/code-rooms/${fresh}/join`, 7_000, { times: 1 });
    const startedAt = Date.now();
    await get(bia.page, (code) => window.__media.media.joinCodeRoom("Bia", code), late);
    await waitUntil(async () => (await statuses(bia.page)).includes(TEXT.network), 25_000, "network failure");
    const failedAfter = Date.now() - startedAt;
    assert.ok(failedAfter >= 19_500 && failedAfter < 22_000, `failed after ${failedAfter} ms`);
    assert.ok((await logs(bia.page)).includes("warn A sala não conectou em 20s"));

    await get(bia.page, (code) => window.__media.media.joinCodeRoom("Bia", code), fresh);
    await waitUntil(async () => (await codeOf(bia.page)) === fresh, 15_000, "in the newer room");
    assert.ok(Date.now() - startedAt > 26_000, "the late answer came first");
    await new Promise((r) => setTimeout(r, 500));
    assert.deepEqual(await get(bia.page, () => window.__media.roomIds.slice()), [`code:${fresh}`]);
    assert.deepEqual(await statuses(bia.page), [TEXT.connectingServer, TEXT.network, TEXT.connectingServer, TEXT.connectingRoom, null]);
    assert.equal((await viewed(bia.page)).status, "open");
    assert.deepEqual(bia.errors, []);
  });

  it(
    "leaving a code room while broadcasting stops the broadcast before the room connection closes",
    { skip: BRIDGE ? false : "no tellvane-sfu build" },
    async () => {
      const ana = await openPerson("tok-ana", { sidecar: true });
      const code = await createdRoom(ana.page, "Ana");
      await get(ana.page, (c) => window.__media.media.startBroadcast(window.__media.media.codeRoomPlace(c)), code);
      const { connectionId } = await viewed(ana.page);
      await waitUntil(
        () => env.backend.events().some((e) => e.kind === "broadcast_start" && e.connectionId === connectionId),
        5_000,
        "announced",
      );
      assert.deepEqual(await placeOf(ana.page), { kind: "code", roomId: `code:${code}`, roomName: code });
      // The taskbar badge shows the live mark while the broadcast runs.
      const badges = () => get(ana.page, () => window.__tvCalls.filter((c) => c.cmd === "set_tray_badge").map((c) => c.args.color));
      await waitUntil(async () => (await badges()).at(-1) !== null, 3_000, "live badge");

      await get(ana.page, () => window.__media.media.leaveCodeRoom(null, "botão Sair"));
      await waitUntil(
        () => env.backend.events().some((e) => e.kind === "socket_closed" && e.connectionId === connectionId),
        5_000,
        "socket closed",
      );
      const order = env.backend
        .events()
        .filter((e) => e.connectionId === connectionId && (e.kind === "broadcast_stop" || e.kind === "socket_closed"))
        .map((e) => e.kind);
      assert.deepEqual(order, ["broadcast_stop", "socket_closed"]);
      assert.ok((await logs(ana.page)).includes("info Transmissão encerrada: saindo da sala"));
      assert.equal(await placeOf(ana.page), null);
      assert.equal(await get(ana.page, () => window.__media.roomStore.getState().broadcasting), false);
      await waitUntil(async () => (await badges()).at(-1) === null, 3_000, "badge without the live mark");
      assert.deepEqual(ana.errors, []);
    },
  );
});

describe("the media place", { skip: BRIDGE ? false : "no tellvane-sfu build" }, () => {
  async function anaLiveBiaWatching() {
    const ana = await openPerson("tok-ana", { sidecar: true, room: "r1" });
    const bia = await openPerson("tok-bia", { room: "r1" });
    await get(ana.page, (place) => window.__media.media.startBroadcast(place), R1);
    const broadcast = await waitUntil(async () => (await viewed(bia.page)).broadcasts[0], 5_000, "broadcast listed");
    await get(bia.page, ([b, place]) => window.__media.media.watchBroadcast(b, place), [broadcast, R1]);
    await framesRising(bia.page, 15_000);
    return { ana, bia, broadcast };
  }

  it("a watch goes on while Bia looks at another room, and Ana, live in r1, cannot start in r2", async () => {
    const { ana, bia, broadcast } = await anaLiveBiaWatching();
    assert.equal(await get(bia.page, (b) => window.__media.media.watchingPeerIdFor(b), broadcast), broadcast.connectionId);
    await openRoomOn(bia.page, "r2");
    assert.equal(await get(bia.page, () => window.__media.room.getPinnedRoomState()?.roomId), "r1");
    assert.deepEqual(await placeOf(bia.page), R1);
    await framesRising(bia.page, 10_000);
    assert.deepEqual(await watching(bia.page), [broadcast.connectionId]);
    // Watching the same broadcast again does nothing.
    await get(bia.page, ([b, place]) => window.__media.media.watchBroadcast(b, place), [broadcast, R1]);
    assert.equal(await get(bia.page, () => window.__media.watches.size), 1);

    await openRoomOn(ana.page, "r2");
    const offers = ana.sidecar.written.filter((w) => w.line.type === "startProducer").length;
    await get(ana.page, (place) => window.__media.media.startBroadcast(place), R2);
    assert.deepEqual(await placeOf(ana.page), R1);
    assert.equal(ana.sidecar.written.filter((w) => w.line.type === "startProducer").length, offers);
    assert.deepEqual(
      env.backend.broadcasts().map((b) => b.peerId),
      [broadcast.peerId],
    );
    await framesRising(bia.page, 10_000);
    assert.deepEqual([...ana.errors, ...bia.errors], []);
  });

  it("a broadcast that vanishes and comes back keeps the watch, each vanish with its own 15 s; gone for good it ends 15 s later", async () => {
    const { bia, broadcast } = await anaLiveBiaWatching();
    const reconnected = async (previous) =>
      waitUntil(
        async () => {
          const listed = (await viewed(bia.page)).broadcasts.find((b) => b.peerId === broadcast.peerId);
          return listed && listed.connectionId !== previous ? listed.connectionId : null;
        },
        15_000,
        "listed again",
      );
    // First vanish: Ana's room connection drops and comes back about a second later.
    const firstAt = Date.now();
    env.backend.cut(broadcast.connectionId);
    const second = await reconnected(broadcast.connectionId);
    // Second vanish 12 s after the first, this time 5 s long: it spans the first one's 15 s.
    await new Promise((r) => setTimeout(r, Math.max(0, 12_000 - (Date.now() - firstAt))));
    env.backend.delay("POST", "/rooms/r1/join", 5_000, { times: 1 });
    env.backend.cut(second);
    await new Promise((r) => setTimeout(r, Math.max(0, 17_000 - (Date.now() - firstAt))));
    assert.deepEqual(await watching(bia.page), [broadcast.connectionId], "the watch outlives the first vanish's 15 s");
    const third = await reconnected(second);
    const routes = await get(bia.page, () => [...window.__media.signalChannels.values()].map((c) => c.route));
    assert.deepEqual(routes, [third]);
    await framesRising(bia.page, 10_000);

    // Ana's room connection goes for good (no goodbye reaches Bia): the watch ends 15 s after
    // her broadcast left the room.
    env.backend.fail("POST", "/rooms/r1/join", { hangup: true });
    env.backend.cut(third);
    const goneAt = await waitUntil(async () => ((await viewed(bia.page)).broadcasts.length === 0 ? Date.now() : null), 5_000, "unlisted");
    await waitUntil(async () => (await watching(bia.page)).length === 0, 20_000, "watch ended");
    const endedAfter = Date.now() - goneAt;
    assert.ok(endedAfter >= 14_500 && endedAfter < 17_500, `ended ${endedAfter} ms after the broadcast left`);
    assert.ok((await logs(bia.page)).includes("info Parou de assistir Ana: parou de transmitir ou saiu da sala"));
    await waitUntil(async () => (await placeOf(bia.page)) === null, 2_000, "place released");
    assert.deepEqual(bia.errors, []);
  });

  it("revoking r1 stops all of Bia's media and clears the place; signing out leaves with saiu da conta", async () => {
    const { ana, bia } = await anaLiveBiaWatching();
    await get(bia.page, () => {
      window.__voiceLeft = [];
      window.__media.media.registerVoiceSession({ active: () => true, leave: (reason) => window.__voiceLeft.push(reason) });
    });
    env.backend.revoke({ room: "r1" });
    await waitUntil(async () => (await placeOf(bia.page)) === null, 5_000, "place left");
    assert.deepEqual(await watching(bia.page), []);
    assert.deepEqual(await get(bia.page, () => window.__voiceLeft), ["perdeu o acesso à sala"]);
    assert.equal(await get(bia.page, () => window.__media.room.getPinnedRoomState()), null);
    assert.ok((await logs(bia.page)).includes("info Parou de assistir Ana: perdeu o acesso à sala"));
    // Ana was revoked too: her broadcast stopped with the same reason.
    await waitUntil(async () => (await placeOf(ana.page)) === null, 5_000, "Ana's place left");
    assert.ok((await logs(ana.page)).includes("info Transmissão encerrada: perdeu o acesso à sala"));

    // Again in a fresh room, then Bia signs out.
    for (const person of opened.splice(0)) await person.context.close();
    sidecars.stopAll();
    const again = await anaLiveBiaWatching();
    await get(again.bia.page, () => window.__media.signOut());
    await waitUntil(async () => (await placeOf(again.bia.page)) === null, 5_000, "left on sign-out");
    assert.deepEqual(await watching(again.bia.page), []);
    assert.ok((await logs(again.bia.page)).includes("info Parou de assistir Ana: saiu da conta"));
    assert.deepEqual([...again.ana.errors, ...again.bia.errors], []);
  });
});
