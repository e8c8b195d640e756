// Room chat and inbox behaviours on top of the stand-in backend, for browser tests of the
// realtime layer. It runs in front of server.mjs: HTTP requests pass through, and every
// WebSocket is relayed to the stand-in's socket while the chat messages (`send`, `history`, `read`, `react`) are served here:
//
//   - `send` {body, clientId}: a `message` {message, clientId} to the sender and
//     `message` {message} to the room's other sockets; sequence numbers start at 1 per room.
//   - chat.mjs's rules: refusals of `send` and `react`, `delete_message`, author roles, and the
//     controls seedChat, setChatMute, setRoomReadOnly, failNextSend and setRateLimit.
//   - `history` (none, `after`, or `before`): pages of 50 messages, `hasMore` when older exist.
//   - `read` {seq}: remembered per user and room; the user's other sockets in the room get `read`.
//   - `react` {seq, emoji, on, clientId}: applied and sent as `reaction` to the room.
//   - the room `welcome` carries `lastSeq` and `lastRead` from here.
//   - the inbox `welcome` comes from the stand-in's social model (counts set with `setInbox`),
//     with the unread counts and dots of the chats held here (chat.mjs); each new message and
//     each read mark is told on the inboxes of the room's people.
//
//   import { startRealtimeBackend } from "../e2e/backend/realtime.mjs";
//   const backend = await startRealtimeBackend();   // backend.url: the address pages use
//   backend.seed(...), backend.push(...), backend.revoke(...), backend.drop(...)  (the stand-in's)
//   backend.setInbox("u1", { unread: [{ roomId: "d1", count: 2 }] })
//   backend.chat("r1")                               // the room's messages
//   backend.roomJoins()                              // join requests seen, in order
//   backend.reset()                                  // the stand-in's reset, and this layer's data
import { createServer } from "node:http";
import WebSocket from "ws";
import { chatLayer } from "./chat.mjs";
import { forward, passAnswer, relaySockets } from "./relay.mjs";
import { startBackend } from "./server.mjs";

const PAGE = 50;

export async function startRealtimeBackend({ host = "127.0.0.1" } = {}) {
  const base = await startBackend({ host });
  const upstream = new URL(base.url);
  const rooms = new Map(); // room id -> { messages: [], reads: Map<userId, seq> }
  const inboxTokens = new Map(); // connection token -> user id
  const relays = new Set(); // { client, kind, room, userId, connectionId }
  const joins = [];

  const roomOf = (id) => {
    if (!rooms.has(id)) rooms.set(id, { messages: [], reads: new Map() });
    return rooms.get(id);
  };
  const send = (ws, message) => {
    if (ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(message));
  };
  const inRoom = (room) => [...relays].filter((r) => r.kind === "room" && r.room === room && r.connectionId);
  const chatRules = chatLayer({
    social: base.social,
    send,
    inRoom,
    roomOf,
    roomIds: () => [...rooms.keys()],
    pushInbox: (userId, message) => base.push({ inbox: userId, message }),
  });

  // ---- HTTP ----
  const cors = {
    "Access-Control-Allow-Origin": "*",
    "Access-Control-Allow-Methods": "GET, POST, PUT, PATCH, DELETE, OPTIONS",
    "Access-Control-Allow-Headers": "Authorization, Content-Type",
  };
  const json = (res, status, body) => res.writeHead(status, { ...cors, "Content-Type": "application/json" }).end(JSON.stringify(body));

  async function whoIs(authorization) {
    const answer = await forward(upstream, { url: "/me", method: "GET", headers: { authorization: authorization ?? "" } }, undefined);
    try {
      return JSON.parse(answer.body.toString("utf8")).user?.id ?? null;
    } catch {
      return null;
    }
  }

  const server = createServer(async (req, res) => {
    try {
      const chunks = [];
      for await (const c of req) chunks.push(c);
      const body = Buffer.concat(chunks);
      const path = new URL(req.url, "http://x").pathname;
      if (req.method === "OPTIONS") return res.writeHead(204, cors).end();
      if (/^\/rooms\/[^/]+\/join$/.test(path)) joins.push({ path, at: Date.now() });
      const answer = await forward(upstream, req, body);
      if (req.method === "POST" && path === "/inbox/token" && answer.status === 200) {
        const userId = await whoIs(req.headers.authorization);
        try {
          inboxTokens.set(JSON.parse(answer.body.toString("utf8")).token, userId);
        } catch {
          // not JSON: nothing to remember
        }
      }
      passAnswer(res, answer);
    } catch (error) {
      json(res, 500, { error: "internal", detail: String(error) });
    }
  });

  // ---- chat ----
  function history(room, message) {
    const all = roomOf(room).messages;
    if (message.before !== undefined) {
      const older = all.filter((m) => m.seq < message.before);
      return { type: "history", before: message.before, messages: older.slice(-PAGE), hasMore: older.length > PAGE };
    }
    if (message.after !== undefined) {
      return { type: "history", after: message.after, messages: all.filter((m) => m.seq > message.after), hasMore: all.length > PAGE };
    }
    return { type: "history", messages: all.slice(-PAGE), hasMore: all.length > PAGE };
  }

  function onClientMessage(relay, message) {
    const { room } = relay;
    const chat = roomOf(room);
    if (chatRules.handle(relay, message)) return true;
    switch (message.type) {
      case "send": {
        const body = String(message.body ?? "");
        const entry = {
          seq: (chat.messages.at(-1)?.seq ?? 0) + 1,
          authorId: relay.userId,
          authorName: relay.name ?? "",
          ...chatRules.authorFields(relay),
          body,
          createdAt: new Date().toISOString(),
          reactions: [],
        };
        chat.messages.push(entry);
        for (const other of inRoom(room)) {
          send(
            other.client,
            other === relay ? { type: "message", message: entry, clientId: message.clientId } : { type: "message", message: entry },
          );
        }
        chatRules.delivered(relay, entry);
        return true;
      }
      case "history":
        chatRules.answerHistory(relay, message, () => send(relay.client, history(room, message)));
        return true;
      case "read": {
        const seq = Number(message.seq) || 0;
        chat.reads.set(relay.userId, Math.max(chat.reads.get(relay.userId) ?? 0, seq));
        for (const other of inRoom(room)) if (other !== relay && other.userId === relay.userId) send(other.client, { type: "read", seq });
        chatRules.readMarked(relay);
        return true;
      }
      case "react": {
        const target = chat.messages.find((m) => m.seq === message.seq);
        if (!target) return send(relay.client, { type: "error", error: "not_found", clientId: message.clientId });
        const group = target.reactions.find((g) => g.emoji === message.emoji);
        if (message.on) {
          if (!group) target.reactions.push({ emoji: message.emoji, userIds: [relay.userId] });
          else if (!group.userIds.includes(relay.userId)) group.userIds.push(relay.userId);
        } else if (group) {
          group.userIds = group.userIds.filter((u) => u !== relay.userId);
          target.reactions = target.reactions.filter((g) => g.userIds.length > 0);
        }
        for (const other of inRoom(room)) {
          send(other.client, { type: "reaction", seq: message.seq, emoji: message.emoji, userId: relay.userId, on: message.on === true });
        }
        return true;
      }
      default:
        return false;
    }
  }

  // ---- WebSockets ----
  const sockets = relaySockets(server, base.wsUrl, {
    accept: (path, offered) => {
      const kind = path === "/inbox/ws" ? "inbox" : "room";
      return { kind, room: null, userId: (kind === "inbox" ? inboxTokens.get(offered[1]) : undefined) ?? null, connectionId: null };
    },
    welcome: (relay, message, path) => {
      relay.connectionId = message.connectionId;
      relay.userId = message.userId;
      relay.name = message.name;
      relay.role = message.role;
      relay.room = decodeURIComponent(path.replace(/^\/(rooms|code-rooms)\//, "").replace(/\/ws$/, ""));
      if (path.startsWith("/code-rooms/")) relay.room = `code:${relay.room.toUpperCase()}`;
      const chat = roomOf(relay.room);
      message.lastSeq = chat.messages.at(-1)?.seq ?? 0;
      message.lastRead = chat.reads.get(relay.userId) ?? 0;
    },
    inboxWelcome: (relay, message) => chatRules.inboxWelcome(relay.userId, message),
    clientMessage: onClientMessage,
    opened: (relay) => {
      relays.add(relay);
    },
    gone: (relay) => relays.delete(relay),
  });

  await new Promise((resolve) => server.listen(0, host, resolve));
  const url = `http://${host}:${server.address().port}`;
  return {
    ...base,
    url,
    wsUrl: url.replace(/^http/, "ws"),
    standIn: base.url,
    /** Resets the stand-in and the chat, inbox and preference data kept here. */
    reset: () => {
      for (const r of relays) r.client.terminate();
      relays.clear();
      rooms.clear();
      inboxTokens.clear();
      joins.length = 0;
      chatRules.controls.resetChat();
      base.reset();
    },
    setInbox: (userId, fields) => base.social.setInbox(userId, fields),
    chat: (room) => roomOf(room).messages.slice(),
    ...chatRules.controls,
    roomJoins: () => joins.slice(),
    close: async () => {
      for (const r of relays) r.client.terminate();
      sockets.close();
      server.closeAllConnections?.();
      await new Promise((resolve) => server.close(() => resolve()));
      await base.close();
    },
  };
}
