// Broadcast signalling in front of the realtime stand-in (realtime.mjs), for tests of screen
// broadcasting between pages. HTTP and every other socket message pass through; served here:
//
//   - `signal` {to, data}: delivered to the room connection `to` as `signal` {from, data} with
//     `from` = {connectionId, userId, name} (and `guest` for a guest); an unknown `to` is answered
//     with `error` {error: peer_gone, to};
//   - `broadcast_start` {peerId}: `broadcast_started` {broadcast: {peerId, userId, connectionId,
//     name}} to everyone in the room (the sender too); `broadcast_stop` and the broadcaster's
//     socket closing: `broadcast_stopped` {peerId}; the room `welcome` lists the live broadcasts;
//   - `broadcast_viewers` {viewers}: remembered (`viewerCounts`);
//   - `broadcast_end` {peerId}: from someone holding moderateChat who outranks the broadcaster
//     (rooms.mjs), `broadcast_ended` {peerId} to the broadcaster and `broadcast_stopped` to the
//     room, written to the moderation log; else `error` `insufficient_role` (`broadcast_not_found`
//     for a peer id that is not live); starts and stops reach the inbox presence (`setLive`);
//   - a room socket closing is noted as `socket_closed` before its broadcast stops.
//
// Knobs:
//   backend.setIceServers(mode)      // "absent", [] or a list for the join answers; null: as the stand-in gives
//   backend.signalRule({ type, delayMs, drop, count })  // delay or drop signals whose msg.type matches (all when no type)
//   backend.clearSignalRules()
//   backend.cut(connectionId, code)  // code omitted: an abnormal close (no close frame); else a close with that code (4403)
//   backend.connections(room)        // [{connectionId, userId, name}] of the room
//   backend.events()                 // what was seen here, in order: {at, kind, ...}
//
//   import { startBroadcastBackend } from "../e2e/backend/broadcast.mjs";
//   const backend = await startBroadcastBackend();  // backend.url: the address pages use
import { createServer } from "node:http";
import WebSocket from "ws";
import { forward, passAnswer, relaySockets } from "./relay.mjs";
import { startRealtimeBackend } from "./realtime.mjs";

export async function startBroadcastBackend({ host = "127.0.0.1", port = 0 } = {}) {
  const base = await startRealtimeBackend({ host });
  const upstream = new URL(base.url);
  const relays = new Set(); // { client, up, room, userId, name, guest, connectionId }
  const broadcasts = new Map(); // room -> Map<connectionId, broadcast>
  const viewerCounts = new Map(); // connectionId -> highest count
  let iceMode = null;
  let rules = [];
  const seen = [];

  const note = (kind, fields) => seen.push({ at: Date.now(), kind, ...fields });
  const send = (ws, message) => {
    if (ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(message));
  };
  const inRoom = (room) => [...relays].filter((r) => r.room === room && r.connectionId);
  const roomIdOf = (path) => decodeURIComponent(path.replace(/^\/(rooms|code-rooms)\//, "").replace(/\/ws$/, ""));
  const roomBroadcasts = (room) => {
    if (!broadcasts.has(room)) broadcasts.set(room, new Map());
    return broadcasts.get(room);
  };

  // ---- HTTP: pass through; join answers get the chosen ICE servers ----
  const server = createServer(async (req, res) => {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    let answer;
    try {
      answer = await forward(upstream, req, Buffer.concat(chunks));
    } catch (error) {
      return res.writeHead(502).end(String(error));
    }
    let data = answer.body;
    const path = new URL(req.url, "http://x").pathname;
    const isJoin = req.method === "POST" && (/^\/rooms\/[^/]+\/join$/.test(path) || /^\/code-rooms(\/[^/]+\/join)?$/.test(path));
    if (isJoin && iceMode !== null && answer.status === 200) {
      try {
        const parsed = JSON.parse(data.toString("utf8"));
        if (iceMode === "absent") delete parsed.iceServers;
        else parsed.iceServers = iceMode;
        data = Buffer.from(JSON.stringify(parsed));
      } catch {
        // not JSON: passed as it is
      }
    }
    passAnswer(res, answer, data);
  });

  // ---- signalling ----
  function deliverSignal(relay, message) {
    const target = inRoom(relay.room).find((r) => r.connectionId === message.to);
    if (!target) {
      note("peer_gone", { from: relay.connectionId, to: message.to });
      return send(relay.client, { type: "error", error: "peer_gone", to: message.to });
    }
    const from = { connectionId: relay.connectionId, userId: relay.userId, name: relay.name ?? "" };
    if (relay.guest) from.guest = true;
    send(target.client, { type: "signal", from, data: message.data });
  }

  function onSignal(relay, message) {
    const type = message?.data?.msg?.type;
    note("signal", { from: relay.connectionId, to: message.to, msgType: type });
    const rule = rules.find((r) => (r.type === undefined || r.type === type) && (r.count === undefined || r.count > 0));
    if (rule && rule.count !== undefined) rule.count -= 1;
    if (rule?.drop) return note("signal_dropped", { to: message.to, msgType: type });
    if (rule?.delayMs) return void setTimeout(() => deliverSignal(relay, message), rule.delayMs);
    deliverSignal(relay, message);
  }

  function stopBroadcastOf(relay) {
    const live = roomBroadcasts(relay.room);
    const entry = live.get(relay.connectionId);
    if (!entry) return;
    live.delete(relay.connectionId);
    base.social.setLive?.(roomIdOf(relay.room), relay.userId, false);
    note("broadcast_stop", { connectionId: relay.connectionId, peerId: entry.peerId });
    base.setLive(relay.connectionId, false);
    for (const r of inRoom(relay.room)) send(r.client, { type: "broadcast_stopped", peerId: entry.peerId });
  }

  /** `broadcast_end` {peerId}: a moderator who outranks the broadcaster ends that broadcast. */
  function endBroadcast(relay, message) {
    const entry = [...roomBroadcasts(relay.room).values()].find((b) => b.peerId === message.peerId);
    if (!entry) return send(relay.client, { type: "error", error: "broadcast_not_found" });
    const target = inRoom(relay.room).find((r) => r.connectionId === entry.connectionId);
    const roomId = roomIdOf(relay.room);
    const refusal = relay.guest
      ? "insufficient_role"
      : base.social.endBroadcastRefusal(roomId, relay.userId, entry.userId, !!target?.guest);
    note("broadcast_end", { from: relay.connectionId, peerId: entry.peerId, refusal });
    if (refusal) return send(relay.client, { type: "error", error: refusal });
    if (target) {
      send(target.client, { type: "broadcast_ended", peerId: entry.peerId });
      stopBroadcastOf(target);
    }
    base.social.noteModeration(roomId, relay.userId, "broadcast_ended", entry.userId, { peerId: entry.peerId });
  }

  function onClientMessage(relay, message) {
    switch (message.type) {
      case "signal":
        onSignal(relay, message);
        return true;
      case "broadcast_start": {
        stopBroadcastOf(relay);
        const broadcast = {
          peerId: String(message.peerId ?? ""),
          userId: relay.userId,
          connectionId: relay.connectionId,
          name: relay.name ?? "",
        };
        roomBroadcasts(relay.room).set(relay.connectionId, broadcast);
        base.social.setLive?.(roomIdOf(relay.room), relay.userId, true);
        note("broadcast_start", { connectionId: relay.connectionId, peerId: broadcast.peerId });
        base.setLive(relay.connectionId, true);
        for (const r of inRoom(relay.room)) send(r.client, { type: "broadcast_started", broadcast });
        return true;
      }
      case "broadcast_stop":
        stopBroadcastOf(relay);
        return true;
      case "broadcast_end":
        endBroadcast(relay, message);
        return true;
      case "broadcast_viewers":
        viewerCounts.set(relay.connectionId, Math.max(viewerCounts.get(relay.connectionId) ?? 0, Number(message.viewers) || 0));
        note("broadcast_viewers", { connectionId: relay.connectionId, viewers: message.viewers });
        return true;
      default:
        return false;
    }
  }

  // ---- WebSockets ----
  const sockets = relaySockets(server, base.wsUrl, {
    accept: (path) => ({ isRoom: path !== "/inbox/ws", room: null, userId: null, name: null, guest: false, connectionId: null }),
    welcome: (relay, message, path) => {
      relay.connectionId = message.connectionId;
      relay.userId = message.userId;
      relay.name = message.name;
      relay.guest = message.role === "guest";
      relay.room = path;
      message.broadcasts = [...roomBroadcasts(relay.room).values()];
    },
    clientMessage: onClientMessage,
    opened: (relay) => {
      if (relay.isRoom) relays.add(relay);
    },
    gone: (relay) => {
      if (!relays.delete(relay)) return;
      note("socket_closed", { connectionId: relay.connectionId });
      if (relay.connectionId) stopBroadcastOf(relay);
    },
  });

  await new Promise((resolve) => server.listen(port, host, resolve));
  const url = `http://${host}:${server.address().port}`;
  return {
    ...base,
    url,
    wsUrl: url.replace(/^http/, "ws"),
    realtime: base.url,
    setIceServers: (mode) => {
      iceMode = mode;
    },
    signalRule: (rule) => rules.push({ ...rule }),
    clearSignalRules: () => {
      rules = [];
    },
    cut: (connectionId, code) => {
      for (const r of relays) {
        if (r.connectionId !== connectionId) continue;
        note("cut", { connectionId, code: code ?? null });
        if (code === undefined) r.client.terminate();
        else r.client.close(code);
        r.up.close();
      }
    },
    connections: (room) =>
      [...relays]
        .filter((r) => r.connectionId && (room === undefined || r.room.includes(`/${room}/`)))
        .map(({ connectionId, userId, name }) => ({ connectionId, userId, name })),
    broadcasts: () => [...broadcasts.values()].flatMap((m) => [...m.values()]),
    viewerCounts: () => new Map(viewerCounts),
    events: () => seen.slice(),
    reset: () => {
      for (const r of relays) r.client.terminate();
      relays.clear();
      broadcasts.clear();
      viewerCounts.clear();
      rules = [];
      iceMode = null;
      seen.length = 0;
      base.reset();
    },
    close: async () => {
      for (const r of relays) r.client.terminate();
      sockets.close();
      server.closeAllConnections?.();
      await new Promise((resolve) => server.close(() => resolve()));
      await base.close();
    },
  };
}
