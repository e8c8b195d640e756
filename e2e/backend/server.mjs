// Stand-in of the service's backend for browser tests: the HTTP API with bearer tokens, the
// room and inbox WebSockets (subprotocols `tellvane.v1` + connection token, `ping`/`pong`,
// close 4403), and test controls under /__test/ (seed, reset, push, request log, fail or
// delay a route). Node, 127.0.0.1 only.
//
//   import { startBackend } from "../e2e/backend/server.mjs";
//   const backend = await startBackend();          // backend.url, backend.wsUrl
//   backend.seed({ users: [{ id: "u1", username: "ana", password: "pw", token: "tok-1" }] });
//   backend.fail("GET", "/me", { status: 502, body: "<html>bad gateway</html>", type: "text/html" });
//   backend.fail("GET", "/me", { hangup: true })   // the connection is cut without an answer
//   backend.fail("POST", "/auth/logout", { hold: true })  // the request is never answered
//   backend.requests()                             // [{ method, path, query, headers, body, at }]
//   backend.push({ room: "r1", message: { type: "chat", ... } })  // to every socket of a room
//   backend.revoke({ room: "r1" })                 // closes those sockets with 4403
//   backend.social.setRole("c1", "u2", "admin")    // the social model's controls (social.mjs documents its seed)
//   backend.reports()                              // problem reports and members' logs received (reports.mjs)
//   await backend.close();
//
// Run alone: node e2e/backend/server.mjs [--port N]
import { randomBytes, randomUUID } from "node:crypto";
import { createServer } from "node:http";
import { WebSocketServer } from "ws";
import { accountControls, accountFields, accountRoutes } from "./account.mjs";
import { createGuestAccess } from "./guest.mjs";
import { createReports } from "./reports.mjs";
import { createRoomPeople } from "./roomPeople.mjs";
import { createRoomPresence } from "./roomPresence.mjs";
import { createSocialModel } from "./social.mjs";

const SUBPROTOCOL = "tellvane.v1";

function freshState() {
  return {
    users: new Map(), // id -> user (with password)
    sessions: new Map(), // session token -> user id
    connectionTokens: new Map(), // token -> { kind: "room" | "inbox", room?, userId?, guest? }
    rooms: new Map(), // room id -> { id, name, members?: Set<userId> }
    codeRooms: new Map(), // code -> { code, name }
    guestCodes: new Map(), // guest code -> { roomId, hostId?, ended? } (guest.mjs)
    telemetry: { usage: [], connection: [], error: [] },
    requests: [],
    rules: [], // { method, path (string | RegExp), status?, body?, type?, delayMs?, times? }
    nextUser: 1,
  };
}

const publicUser = (user) => {
  if (!user) return null;
  const { password: _password, token: _token, ...rest } = user;
  return rest;
};

const token = (prefix) => `${prefix}-${randomBytes(12).toString("hex")}`;

function matches(rule, method, path) {
  if (rule.method && rule.method !== "*" && rule.method !== method) return false;
  return rule.path instanceof RegExp ? rule.path.test(path) : rule.path === path;
}

export async function startBackend({ port = 0, host = "127.0.0.1" } = {}) {
  let state = freshState();
  const sockets = new Set(); // { ws, kind, room, userId, connectionId }
  const sendToInbox = (userId, message) => {
    let n = 0;
    for (const s of sockets) if (s.kind === "inbox" && s.userId === userId) (s.ws.send(JSON.stringify(message)), n++);
    return n;
  };
  const social = createSocialModel({
    user: (id) => state.users.get(id),
    users: () => state.users.values(),
    publicUser,
    pushInbox: sendToInbox,
    online: (userId) => [...sockets].some((s) => s.kind === "inbox" && s.userId === userId),
    roomPresence: (roomId) => presence.peopleOf(roomId),
    /** Closes the room sockets that `match` picks ({room, userId}) with `code`. */
    closeRoomSockets: (match, code) => {
      for (const s of sockets) if (s.kind === "room" && match(s)) s.ws.close(code, "revoked");
    },
  });
  const communityRoom = (roomId) => {
    for (const community of social.state().communities.values()) {
      const room = community.rooms.find((r) => r.id === roomId);
      if (room) return { community, room };
    }
    return null;
  };
  const memberRole = (roomId, userId) => {
    const found = communityRoom(roomId);
    return found ? (social.memberOf(found.community, userId)?.role ?? null) : null;
  };
  const roomPeople = createRoomPeople({ user: (id) => state.users.get(id), roleOf: memberRole });
  const guests = createGuestAccess({
    codes: () => state.guestCodes,
    room: (roomId) => {
      const found = communityRoom(roomId);
      if (found) return { id: roomId, name: found.room.name, communityName: found.community.name };
      const room = state.rooms.get(roomId);
      return { id: roomId, name: room?.name ?? roomId, communityName: room?.communityName ?? "" };
    },
    roleOf: memberRole,
    closeSockets: (match) => {
      for (const s of sockets) if (s.kind === "room" && match(s)) s.ws.close(4403, "revoked");
    },
    onRemoved: (actor, target, revokeCode) =>
      social.noteModeration(actor.room, actor.userId, "guest_removed", null, { name: target.name, revokeCode }),
  });
  const presence = createRoomPresence({ social, sockets, roomPeople, sendToInbox });
  const reports = createReports();

  // ---- helpers ----
  const userBySession = (req) => {
    const header = req.headers.authorization ?? "";
    const m = /^Bearer (.+)$/.exec(header);
    if (!m) return null;
    const id = state.sessions.get(m[1]);
    return id ? (state.users.get(id) ?? null) : null;
  };

  function addUser(input) {
    const id = input.id ?? `u${state.nextUser++}`;
    const user = {
      id,
      email: input.email ?? `${id}@example.test`,
      username: input.username ?? null,
      displayName: input.displayName ?? null,
      password: input.password ?? "senha-forte-1",
      emailConfirmed: input.emailConfirmed ?? true,
      canSwitchChannel: input.canSwitchChannel ?? false,
      ...accountFields(input),
      ...input.extra,
    };
    state.users.set(id, user);
    if (input.token) state.sessions.set(input.token, id);
    return user;
  }

  function seed(data = {}) {
    for (const user of data.users ?? []) addUser(user);
    for (const room of data.rooms ?? []) state.rooms.set(room.id, { ...room });
    for (const [code, room] of Object.entries(data.guestCodes ?? {})) state.guestCodes.set(code, { ...room });
    for (const [tokenText, userId] of Object.entries(data.sessions ?? {})) state.sessions.set(tokenText, userId);
    social.seed(data);
  }

  function reset() {
    for (const s of sockets) s.ws.terminate();
    sockets.clear();
    state = freshState();
    social.reset();
    roomPeople.reset();
    guests.reset();
    presence.reset();
    reports.reset();
  }

  function connectionToken(info) {
    const t = token("conn");
    state.connectionTokens.set(t, info);
    return t;
  }

  const joinAnswer = (info, extra = {}) => ({ token: connectionToken(info), iceServers: [], ...extra });

  // ---- routes ----
  // Each returns [status, body] or null for "not mine".
  const account = {
    state: () => state,
    userBySession,
    addUser,
    publicUser,
    token,
    profileChanged: (user) => social.profileChanged(user.id),
    ownedCommunities: (user) =>
      [...social.state().communities.values()].filter((c) => !c.deleted && social.memberOf(c, user.id)?.role === "owner"),
  };
  const routes = [
    ...accountRoutes(account),
    [
      "POST",
      /^\/me\/report-token$/,
      (req) => {
        const user = userBySession(req);
        return user ? [200, { token: token("rep") }] : [401, { error: "unauthenticated" }];
      },
    ],
    [
      "POST",
      /^\/telemetry\/(usage|connection|error)$/,
      (req, body, m) => {
        state.telemetry[m[1]].push({ body, headers: { ...req.headers } });
        return [204, null];
      },
    ],
    [
      "POST",
      /^\/rooms\/([^/]+)\/join$/,
      (req, body, m) => {
        const user = userBySession(req);
        if (!user) return [401, { error: "unauthenticated" }];
        const access = social.roomAccess(decodeURIComponent(m[1]), user.id);
        if (access?.error) return [access.status, { error: access.error }];
        if (access) return [200, joinAnswer({ kind: "room", room: decodeURIComponent(m[1]), userId: user.id })];
        const room = state.rooms.get(m[1]);
        if (!room) return [404, { error: "not_found" }];
        if (room.members && !room.members.includes(user.id)) return [403, { error: "forbidden" }];
        return [200, joinAnswer({ kind: "room", room: room.id, userId: user.id })];
      },
    ],
    [
      "POST",
      /^\/code-rooms$/,
      (req, body) => {
        let code;
        do code = randomBytes(3).toString("hex").toUpperCase();
        while (state.codeRooms.has(code));
        state.codeRooms.set(code, { code });
        const { userId, name, resumeToken } = roomPeople.codeRoomEntry({ code, sessionUser: userBySession(req), body, create: true });
        return [200, joinAnswer({ kind: "room", room: `code:${code}`, userId, name }, { code, resumeToken })];
      },
    ],
    [
      "POST",
      /^\/code-rooms\/([A-Za-z0-9]{6})\/join$/,
      (req, body, m) => {
        const code = m[1].toUpperCase();
        if (!state.codeRooms.has(code)) return [404, { error: "not_found" }];
        const { userId, name, resumeToken } = roomPeople.codeRoomEntry({ code, sessionUser: userBySession(req), body });
        return [200, joinAnswer({ kind: "room", room: `code:${code}`, userId, name }, { resumeToken })];
      },
    ],
    [
      "POST",
      /^\/guest\/join$/,
      (req, body) => {
        // a community's guest invite (community.mjs) decides whether the code lets anyone in;
        // the entry it leaves in guestCodes gives the guest an identity and resume tokens
        const code = typeof body?.code === "string" ? body.code : "";
        const first = typeof body?.resumeToken !== "string";
        const invited = social.guestJoin?.(code, { first });
        if (invited?.refusal) return invited.refusal;
        if (invited)
          state.guestCodes.set(code, { ...state.guestCodes.get(code), roomId: invited.roomId, hostId: invited.hostId, community: true });
        else if (state.guestCodes.get(code)?.community) return [404, { error: "guest_code_invalid" }]; // revoked since
        const [status, answer, info] = guests.join(body);
        if (info && first) invited?.use();
        return [status, info ? joinAnswer(info, answer) : answer];
      },
    ],
    [
      "POST",
      /^\/inbox\/token$/,
      (req) => {
        const user = userBySession(req);
        if (!user) return [401, { error: "unauthenticated" }];
        return [200, { token: connectionToken({ kind: "inbox", userId: user.id }) }];
      },
    ],
    ["GET", /^\/ice-servers$/, () => [200, { iceServers: [] }]],
    // the report service and the release feed (reports.mjs)
    ...reports.routes,
    // the social model: communities, rooms, notification preferences, presence, conversations
    ...social.routes.map(([method, pattern, handler]) => [
      method,
      pattern,
      (req, body, params) => handler({ me: userBySession(req), body, params, req }),
    ]),
  ];

  // ---- test controls ----
  const controls = {
    ...accountControls(account),
    reset,
    seed,
    addUser: (u) => publicUser(addUser(u)),
    requests: () => state.requests.slice(),
    clearRequests: () => {
      state.requests = [];
    },
    telemetry: () => ({
      usage: state.telemetry.usage.slice(),
      connection: state.telemetry.connection.slice(),
      error: state.telemetry.error.slice(),
    }),
    /** Answers a route with a fixed status and body (text or JSON), `times` times (default: always). */
    fail: (method, path, { status = 500, body = { error: "internal" }, type, times, hangup = false, hold = false } = {}) => {
      state.rules.push({ method, path, status, body, type, hangup, hold, times: times ?? Infinity });
    },
    /** Holds a route's answer for ms milliseconds before answering it normally. */
    delay: (method, path, ms, { times } = {}) => {
      state.rules.push({ method, path, delayMs: ms, times: times ?? Infinity });
    },
    clearRules: () => {
      state.rules = [];
    },
    /** Sends a message to the open sockets of a room (room) or of a user's inbox (inbox), as another user (from). */
    push: ({ room, inbox, message, from }) => {
      const text = typeof message === "string" ? message : JSON.stringify(from ? { ...message, from } : message);
      let n = 0;
      for (const s of sockets) {
        if (
          (room !== undefined && s.kind === "room" && s.room === room) ||
          (inbox !== undefined && s.kind === "inbox" && s.userId === inbox)
        ) {
          s.ws.send(text);
          n++;
        }
      }
      return n;
    },
    /** Ends access: closes the matching sockets with 4403. */
    revoke: ({ room, inbox }) => {
      for (const s of sockets) {
        if (
          (room !== undefined && s.kind === "room" && s.room === room) ||
          (inbox !== undefined && s.kind === "inbox" && s.userId === inbox)
        ) {
          s.ws.close(4403, "revoked");
        }
      }
    },
    /** Drops matching sockets without a close frame (a network cut). */
    drop: ({ room, inbox }) => {
      for (const s of sockets) {
        if (
          (room !== undefined && s.kind === "room" && s.room === room) ||
          (inbox !== undefined && s.kind === "inbox" && s.userId === inbox)
        ) {
          s.ws.terminate();
        }
      }
    },
    /** A room socket's broadcast started or stopped (the broadcast layer tells): the inbox presence follows. */
    setLive: (connectionId, live) => presence.setLive(connectionId, live),
    /** The social model's controls (social.mjs): communities, roles, preferences, inbox seeds. */
    social: social.controls,
    ...guests.controls,
    ...reports.controls,
    sockets: () =>
      [...sockets].map(({ kind, room, userId, connectionId, received }) => ({
        kind,
        room,
        userId,
        connectionId,
        received: received.slice(),
      })),
  };

  // ---- HTTP ----
  const cors = {
    "Access-Control-Allow-Origin": "*",
    "Access-Control-Allow-Methods": "GET, POST, PUT, PATCH, DELETE, OPTIONS",
    "Access-Control-Allow-Headers": "Authorization, Content-Type",
    "Access-Control-Max-Age": "600",
  };

  function answer(res, status, body, type) {
    const headers = { ...cors };
    let text = "";
    if (body !== null && body !== undefined) {
      if (Buffer.isBuffer(body)) {
        text = body;
        headers["Content-Type"] = type ?? "application/octet-stream";
      } else if (typeof body === "string") {
        text = body;
        headers["Content-Type"] = type ?? "text/plain; charset=utf-8";
      } else {
        text = JSON.stringify(body);
        headers["Content-Type"] = type ?? "application/json";
      }
    }
    res.writeHead(status, headers).end(text);
  }

  async function readBody(req) {
    const chunks = [];
    for await (const chunk of req) chunks.push(chunk);
    return Buffer.concat(chunks);
  }

  async function handleControl(req, res, path, raw) {
    let body;
    try {
      body = raw.length ? JSON.parse(raw.toString("utf8")) : {};
    } catch {
      return answer(res, 400, { error: "invalid_request" });
    }
    const pathOf = (p) => (typeof p === "string" && p.startsWith("re:") ? new RegExp(p.slice(3)) : p);
    switch (path) {
      case "/__test/reset":
        reset();
        return answer(res, 200, { ok: true });
      case "/__test/seed":
        seed(body);
        return answer(res, 200, { ok: true });
      case "/__test/requests":
        return answer(res, 200, { requests: controls.requests() });
      case "/__test/telemetry":
        return answer(res, 200, controls.telemetry());
      case "/__test/fail":
        controls.fail(body.method, pathOf(body.path), body);
        return answer(res, 200, { ok: true });
      case "/__test/delay":
        controls.delay(body.method, pathOf(body.path), body.ms, body);
        return answer(res, 200, { ok: true });
      case "/__test/clear-rules":
        controls.clearRules();
        return answer(res, 200, { ok: true });
      case "/__test/push":
        return answer(res, 200, { sent: controls.push(body) });
      case "/__test/revoke":
        controls.revoke(body);
        return answer(res, 200, { ok: true });
      case "/__test/reports":
        return answer(res, 200, { reports: controls.reports() });
      case "/__test/sockets":
        return answer(res, 200, { sockets: controls.sockets() });
      default: {
        const control = /^\/__test\/social\/(\w+)$/.exec(path)?.[1];
        if (control && Object.hasOwn(social.controls, control)) {
          return answer(res, 200, { result: social.controls[control](...(body.args ?? [])) ?? null });
        }
        return answer(res, 404, { error: "not_found" });
      }
    }
  }

  const server = createServer(async (req, res) => {
    try {
      const url = new URL(req.url, "http://backend.test");
      const path = url.pathname;
      const method = req.method ?? "GET";
      if (method === "OPTIONS") return answer(res, 204, null);
      const raw = await readBody(req);
      req.rawBody = raw;
      if (path.startsWith("/__test/")) return handleControl(req, res, path, raw);
      const type = req.headers["content-type"] ?? "";
      let body = null;
      if (raw.length && type.startsWith("application/json")) {
        try {
          body = JSON.parse(raw.toString("utf8"));
        } catch {
          return answer(res, 400, { error: "invalid_request" });
        }
      }
      state.requests.push({
        method,
        path,
        query: url.search,
        headers: { ...req.headers },
        body: body ?? (raw.length ? { bytes: raw.length, type } : null),
        at: Date.now(),
      });
      for (const rule of state.rules) {
        if (rule.times <= 0 || !matches(rule, method, path)) continue;
        rule.times--;
        if (rule.delayMs) await new Promise((r) => setTimeout(r, rule.delayMs));
        if (rule.hangup) return req.socket.destroy();
        if (rule.hold) return; // never answered
        if (rule.status !== undefined) return answer(res, rule.status, rule.body, rule.type);
      }
      for (const [m, pattern, handler] of routes) {
        if (m !== method) continue;
        const found = pattern.exec(path);
        if (!found) continue;
        const [status, out, outType] = handler(req, body, found);
        return answer(res, status, out, outType);
      }
      return answer(res, 404, { error: "not_found" });
    } catch (error) {
      answer(res, 500, { error: "internal", detail: String(error) });
    }
  });

  // ---- WebSockets ----
  const wss = new WebSocketServer({
    noServer: true,
    handleProtocols: (protocols) => (protocols.has(SUBPROTOCOL) ? SUBPROTOCOL : false),
  });

  server.on("upgrade", (req, socket, head) => {
    const url = new URL(req.url, "http://backend.test");
    const offered = String(req.headers["sec-websocket-protocol"] ?? "")
      .split(",")
      .map((s) => s.trim())
      .filter(Boolean);
    const reject = (status) => {
      socket.write(`HTTP/1.1 ${status} Refused\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
      socket.destroy();
    };
    if (offered[0] !== SUBPROTOCOL || offered.length !== 2) return reject(400);
    const info = state.connectionTokens.get(offered[1]);
    if (!info) return reject(401);
    let kind;
    let room;
    const roomPath = /^\/rooms\/([^/]+)\/ws$/.exec(url.pathname);
    const codePath = /^\/code-rooms\/([A-Za-z0-9]{6})\/ws$/.exec(url.pathname);
    if (url.pathname === "/inbox/ws" && info.kind === "inbox") kind = "inbox";
    else if (roomPath && info.kind === "room" && info.room === decodeURIComponent(roomPath[1])) [kind, room] = ["room", info.room];
    else if (codePath && info.kind === "room" && info.room === `code:${codePath[1].toUpperCase()}`) [kind, room] = ["room", info.room];
    else return reject(403);
    state.connectionTokens.delete(offered[1]); // connection tokens are single-use
    wss.handleUpgrade(req, socket, head, (ws) => {
      const named = state.users.get(info.userId);
      const name = info.name ?? named?.displayName ?? "";
      const entry = {
        ws,
        kind,
        room,
        userId: info.userId ?? null,
        name,
        guest: info.guest ?? null,
        guestHostId: info.guestHostId ?? null,
        connectionId: randomUUID(),
        query: url.search,
        received: [],
      };
      sockets.add(entry);
      if (kind === "inbox") ws.send(JSON.stringify(social.inboxWelcome(entry.userId)));
      if (kind === "inbox") social.friendStatusChanged(entry.userId);
      ws.on("close", () => {
        sockets.delete(entry);
        if (kind === "inbox") social.friendStatusChanged(entry.userId);
        roomPeople.closed(entry, sockets);
        presence.closed(entry);
      });
      ws.on("error", () => {});
      ws.on("message", (data, isBinary) => {
        if (isBinary) return;
        const text = data.toString("utf8");
        if (text === "ping") return ws.send("pong");
        let message;
        try {
          message = JSON.parse(text);
        } catch {
          return;
        }
        entry.received.push(message);
        if (kind !== "room" || guests.message(entry, message, sockets)) return;
        if (message.type === "signal") {
          const target = [...sockets].find((s) => s.kind === "room" && s.room === room && s.connectionId === message.to);
          if (!target) return ws.send(JSON.stringify({ type: "error", code: "peer_gone", to: message.to }));
          target.ws.send(JSON.stringify({ ...message, from: entry.connectionId }));
        } else if (message.type === "report_logs") {
          for (const s of sockets) {
            if (s !== entry && s.kind === "room" && s.room === room) {
              const user = state.users.get(entry.userId);
              s.ws.send(
                JSON.stringify({
                  type: "report_logs",
                  reportId: message.reportId,
                  from: { name: user?.displayName ?? user?.username ?? info.name ?? "" },
                }),
              );
            }
          }
        }
      });
      if (kind === "room") {
        ws.send(
          JSON.stringify({
            type: "welcome",
            connectionId: entry.connectionId,
            userId: info.userId ?? null,
            users: roomPeople.usersOf(room, sockets),
            broadcasts: [],
            voice: [],
            voiceEnabled: false,
            ...social.roomWelcome(room, { userId: info.userId, guest: !!info.guest }),
            lastSeq: 0,
            lastRead: 0,
            name,
          }),
        );
        roomPeople.opened(entry, sockets);
        presence.changed(room);
      }
    });
  });

  await new Promise((resolve) => server.listen(port, host, resolve));
  const address = server.address();
  const url = `http://${host}:${address.port}`;
  return {
    url,
    wsUrl: url.replace(/^http/, "ws"),
    port: address.port,
    ...controls,
    close: () =>
      new Promise((resolve) => {
        for (const s of sockets) s.ws.terminate();
        wss.close();
        server.close(() => resolve());
        server.closeAllConnections?.();
      }),
  };
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const i = process.argv.indexOf("--port");
  const backend = await startBackend({ port: i > 0 ? Number(process.argv[i + 1]) : 0 });
  console.log(backend.url);
}
