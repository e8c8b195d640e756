// The voice server behind the room socket, in front of the broadcast stand-in (broadcast.mjs), for
// tests of voice chat between pages. HTTP and every other socket message pass through. Each
// joined page gets a real WebRTC peer (aiortc in voice_peer.py, started at the first join) that
// receives its microphone and forwards every other member's audio to it.
//
//   - the room `welcome` carries `voiceEnabled` (per room, true unless set) and `voice`, the
//     room's members {voiceId, userId, muted};
//   - `voice_join` {sdp, mid}: answered with `voice_ready` {sdp, voiceId}, then `voice_joined`
//     {member} to the room; a user's earlier member in the room is replaced; each member then
//     gets the others' audio through `voice_renegotiate` {sdp, tracks: [{mid, voiceId}]}, one
//     offer at a time, answered by `voice_answer` {sdp};
//   - `voice_mute` {muted}: `voice_muted` {voiceId, muted} to the room;
//   - `voice_leave` and the end of a member: `voice_left` {voiceId} to the room;
//   - a member whose socket closed stays 30 s for `voice_resume` {voiceId} from a new socket of
//     the same user, answered with `voice_resumed` {voiceId}, else `error` voice_resume_failed.
//
// Knobs (backend.voice):
//   setEnabled(room, on)                         // voiceEnabled of the room's welcome (true by default)
//   addSpeaker(room, {userId, frequency, onMs, offMs, amplitude})  // a member speaking a tone in bursts; its voiceId
//   refuseJoins(code = "voice_unavailable", count = 1)  // the next joins get `error` {error: code}
//   holdReady(ms)                                // voice_ready ms late (Infinity: never; null: at once)
//   onResume("answer" | "ignore" | "fail")       // how voice_resume is met
//   withoutTracks(on)                            // voice_renegotiate leaves `tracks` out
//   end(voiceId)                                 // the server ends a member (voice_left to the room)
//   members(room)                                // [{voiceId, userId, muted, connected}]
//   level(voiceId, windowMs = 500)               // the loudest 100 ms (RMS, 0..1) the server received from that page lately
//   levels(voiceId)                              // [{at, rms, frames}], one per 100 ms
//   messages()                                   // voice messages seen and sent, in order: {at, dir, type, connectionId, ...}
//   peerStates(voiceId)                          // the server peer's connection states, in order
//
//   import { startVoiceBackend } from "../e2e/backend/voice.mjs";
//   const backend = await startVoiceBackend();  // backend.url: the address pages use
//   TV_VOICE_DEBUG=1 shows the aiortc process's standard error.
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import WebSocket from "ws";
import { startBroadcastBackend } from "./broadcast.mjs";
import { forward, passAnswer, relaySockets } from "./relay.mjs";

const PYTHON = "/usr/bin/python3";
const PEER = fileURLToPath(new URL("./voice_peer.py", import.meta.url));
const RESUME_GRACE_MS = 30_000;
const LEVEL_HISTORY = 1200; // two minutes of 100 ms windows

/** The aiortc process: commands in, events out; join() resolves with the answer. */
function startPeer(onEvent) {
  const child = spawn(PYTHON, [PEER], { stdio: ["pipe", "pipe", process.env.TV_VOICE_DEBUG ? "inherit" : "pipe"] });
  const joins = new Map(); // id -> {resolve, reject}
  let stderr = "";
  child.stderr?.on("data", (d) => {
    stderr = (stderr + d.toString("utf8")).slice(-4000);
  });
  child.stdin.on("error", () => {});
  child.once("exit", () => {
    for (const { reject } of joins.values()) reject(new Error(`voice peer ended: ${stderr}`));
    joins.clear();
  });
  createInterface({ input: child.stdout }).on("line", (line) => {
    let m;
    try {
      m = JSON.parse(line);
    } catch {
      return;
    }
    if (m.event === "answer") joins.get(m.id)?.resolve(m.sdp);
    if (m.event === "error" && m.cmd === "join") joins.get(m.id)?.reject(new Error(m.message));
    if (m.event === "answer" || (m.event === "error" && m.cmd === "join")) joins.delete(m.id);
    onEvent(m);
  });
  const command = (cmd, fields) => {
    if (child.exitCode === null && child.signalCode === null) child.stdin.write(`${JSON.stringify({ cmd, ...fields })}\n`);
  };
  return {
    command,
    join: (id, sdp) =>
      new Promise((resolve, reject) => {
        joins.set(id, { resolve, reject });
        command("join", { id, sdp });
      }),
    stop: () =>
      new Promise((resolve) => {
        if (child.exitCode !== null || child.signalCode !== null) return resolve();
        child.once("exit", () => resolve());
        child.stdin.end();
        setTimeout(() => child.kill("SIGKILL"), 2_000).unref();
      }),
  };
}

const freshKnobs = () => ({ refusals: [], holdReadyMs: null, resume: "answer", tracks: true });

export async function startVoiceBackend({ host = "127.0.0.1", port = 0 } = {}) {
  const base = await startBroadcastBackend({ host });
  const upstream = new URL(base.url);
  const relays = new Set(); // { client, up, room, userId, connectionId }
  const rooms = new Map(); // room id -> { enabled, members: Map<voiceId, member> }
  // member: { voiceId, userId, muted, room, relay (null while its socket is gone), synthetic, ready, outbox, grace }
  const levels = new Map(); // voiceId -> [{at, rms, frames}]
  const states = new Map(); // voiceId -> [state]
  const seen = [];
  let knobs = freshKnobs();
  let nextVoice = 1;
  let peer = null;

  const roomOf = (id) => {
    if (!rooms.has(id)) rooms.set(id, { enabled: true, members: new Map() });
    return rooms.get(id);
  };
  const note = (dir, relay, message) => {
    const { type, ...fields } = message;
    seen.push({ at: Date.now(), dir, type, connectionId: relay?.connectionId ?? null, ...fields });
  };
  const send = (relay, message) => {
    if (!relay || relay.client.readyState !== WebSocket.OPEN) return false;
    relay.client.send(JSON.stringify(message));
    note("out", relay, message);
    return true;
  };
  const inRoom = (room) => [...relays].filter((r) => r.room === room && r.connectionId);
  const toRoom = (room, message) => {
    for (const r of inRoom(room)) send(r, message);
  };
  const publicMember = (m) => ({ voiceId: m.voiceId, userId: m.userId, muted: m.muted });
  const listed = (room) => [...roomOf(room).members.values()].filter((m) => m.ready).map(publicMember);
  /** Sends to a member's socket, or keeps the message until the member resumes on a new one. */
  const sendTo = (member, message) => {
    if (!send(member.relay, message)) member.outbox.push(message);
  };

  function onPeerEvent(m) {
    if (m.event === "level") {
      const list = levels.get(m.id) ?? [];
      list.push({ at: Date.now(), rms: m.rms, frames: m.frames });
      if (list.length > LEVEL_HISTORY) list.splice(0, list.length - LEVEL_HISTORY);
      levels.set(m.id, list);
    } else if (m.event === "state") {
      states.set(m.id, [...(states.get(m.id) ?? []), m.state]);
    } else if (m.event === "offer") {
      const member = memberById(m.id);
      if (!member) return;
      const message = { type: "voice_renegotiate", sdp: m.sdp };
      if (knobs.tracks) message.tracks = m.tracks.map((t) => ({ mid: t.mid, voiceId: t.source }));
      sendTo(member, message);
    } else if (m.event === "error") {
      seen.push({ at: Date.now(), dir: "peer", type: "error", voiceId: m.id, cmd: m.cmd, message: m.message });
    }
  }
  const peerCommand = (cmd, fields) => {
    peer ??= startPeer(onPeerEvent);
    peer.command(cmd, fields);
  };
  const memberById = (voiceId) => {
    for (const room of rooms.values()) if (room.members.has(voiceId)) return room.members.get(voiceId);
    return null;
  };

  /** Forwards the member's audio to every other ready member and theirs to it. */
  function forwardAll(member) {
    const others = [...roomOf(member.room).members.values()].filter((m) => m !== member && m.ready);
    if (!member.synthetic) peerCommand("add", { id: member.voiceId, sources: others.map((m) => m.voiceId) });
    for (const m of others) if (!m.synthetic) peerCommand("add", { id: m.voiceId, sources: [member.voiceId] });
  }

  function removeMember(member) {
    const room = roomOf(member.room);
    if (room.members.get(member.voiceId) !== member) return;
    room.members.delete(member.voiceId);
    clearTimeout(member.grace);
    peerCommand("leave", { id: member.voiceId });
    if (member.ready) toRoom(member.room, { type: "voice_left", voiceId: member.voiceId });
  }

  async function onJoin(relay, message) {
    const room = roomOf(relay.room);
    const refusal = knobs.refusals.find((r) => r.count > 0);
    if (refusal) {
      refusal.count -= 1;
      return send(relay, { type: "error", error: refusal.code });
    }
    if (!room.enabled) return send(relay, { type: "error", error: "voice_unavailable" });
    for (const m of [...room.members.values()]) if (!m.synthetic && (m.relay === relay || m.userId === relay.userId)) removeMember(m);
    const member = {
      voiceId: `v${nextVoice++}`,
      userId: relay.userId,
      muted: false,
      room: relay.room,
      relay,
      synthetic: false,
      ready: false,
      outbox: [],
      grace: null,
    };
    room.members.set(member.voiceId, member);
    peer ??= startPeer(onPeerEvent);
    let answer;
    try {
      answer = await peer.join(member.voiceId, String(message.sdp ?? ""));
    } catch (error) {
      seen.push({ at: Date.now(), dir: "peer", type: "error", voiceId: member.voiceId, cmd: "join", message: String(error) });
      room.members.delete(member.voiceId);
      return send(relay, { type: "error", error: "voice_failed" });
    }
    // A held answer still reaches the page that asked, as a slow server's would.
    const deliver = () => {
      send(relay, { type: "voice_ready", sdp: answer, voiceId: member.voiceId });
      if (room.members.get(member.voiceId) !== member) return;
      member.ready = true;
      toRoom(member.room, { type: "voice_joined", member: publicMember(member) });
      forwardAll(member);
    };
    const hold = knobs.holdReadyMs;
    if (hold === null) deliver();
    else if (Number.isFinite(hold)) setTimeout(deliver, hold);
  }

  function onResume(relay, message) {
    if (knobs.resume === "ignore") return;
    const member = roomOf(relay.room).members.get(message.voiceId);
    if (knobs.resume === "fail" || !member || member.synthetic || member.userId !== relay.userId) {
      return send(relay, { type: "error", error: "voice_resume_failed" });
    }
    clearTimeout(member.grace);
    member.grace = null;
    member.relay = relay;
    send(relay, { type: "voice_resumed", voiceId: member.voiceId });
    for (const queued of member.outbox.splice(0)) sendTo(member, queued);
  }

  const memberOf = (relay) => [...roomOf(relay.room).members.values()].find((m) => m.relay === relay) ?? null;

  function onClientMessage(relay, message) {
    if (typeof message.type !== "string" || !message.type.startsWith("voice_")) return false;
    note("in", relay, message);
    const member = memberOf(relay);
    switch (message.type) {
      case "voice_join":
        void onJoin(relay, message);
        break;
      case "voice_answer":
        if (member) peerCommand("answer", { id: member.voiceId, sdp: String(message.sdp ?? "") });
        break;
      case "voice_mute":
        if (member) {
          member.muted = message.muted === true;
          if (member.ready) toRoom(member.room, { type: "voice_muted", voiceId: member.voiceId, muted: member.muted });
        }
        break;
      case "voice_leave":
        if (member) removeMember(member);
        break;
      case "voice_resume":
        onResume(relay, message);
        break;
      default:
        break;
    }
    return true;
  }

  const server = createServer(async (req, res) => {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    try {
      passAnswer(res, await forward(upstream, req, Buffer.concat(chunks)));
    } catch (error) {
      res.writeHead(502).end(String(error));
    }
  });

  const roomIdOf = (path) => {
    const code = /^\/code-rooms\/([^/]+)\/ws$/.exec(path);
    if (code) return `code:${decodeURIComponent(code[1]).toUpperCase()}`;
    return decodeURIComponent(path.replace(/^\/rooms\//, "").replace(/\/ws$/, ""));
  };

  const sockets = relaySockets(server, base.wsUrl, {
    accept: (path) => ({ isRoom: path !== "/inbox/ws", room: null, userId: null, connectionId: null }),
    welcome: (relay, message, path) => {
      relay.connectionId = message.connectionId;
      relay.userId = message.userId;
      relay.room = roomIdOf(path);
      message.voiceEnabled = roomOf(relay.room).enabled;
      message.voice = listed(relay.room);
    },
    clientMessage: onClientMessage,
    opened: (relay) => {
      if (relay.isRoom) relays.add(relay);
    },
    gone: (relay) => {
      if (!relays.delete(relay) || !relay.room) return;
      for (const member of roomOf(relay.room).members.values()) {
        if (member.relay !== relay) continue;
        member.relay = null;
        member.grace = setTimeout(() => removeMember(member), RESUME_GRACE_MS);
      }
    },
  });

  await new Promise((resolve) => server.listen(port, host, resolve));
  const url = `http://${host}:${server.address().port}`;

  const voice = {
    setEnabled: (room, on) => {
      roomOf(room).enabled = on;
    },
    addSpeaker: (room, { userId = "u-tone", frequency = 440, onMs = 1000, offMs = 1000, amplitude = 0.3 } = {}) => {
      const member = {
        voiceId: `v${nextVoice++}`,
        userId,
        muted: false,
        room,
        relay: null,
        synthetic: true,
        ready: true,
        outbox: [],
        grace: null,
      };
      peerCommand("tone", { id: member.voiceId, frequency, onMs, offMs, amplitude });
      roomOf(room).members.set(member.voiceId, member);
      toRoom(room, { type: "voice_joined", member: publicMember(member) });
      forwardAll(member);
      return member.voiceId;
    },
    refuseJoins: (code = "voice_unavailable", count = 1) => knobs.refusals.push({ code, count }),
    holdReady: (ms) => {
      knobs.holdReadyMs = ms;
    },
    onResume: (mode) => {
      knobs.resume = mode;
    },
    withoutTracks: (on = true) => {
      knobs.tracks = !on;
    },
    end: (voiceId) => {
      const member = memberById(voiceId);
      if (member) removeMember(member);
    },
    members: (room) =>
      [...roomOf(room).members.values()].map((m) => ({ ...publicMember(m), connected: m.relay !== null, synthetic: m.synthetic })),
    level: (voiceId, windowMs = 500) => {
      const since = Date.now() - windowMs;
      return Math.max(0, ...(levels.get(voiceId) ?? []).filter((l) => l.at >= since).map((l) => l.rms));
    },
    levels: (voiceId) => (levels.get(voiceId) ?? []).slice(),
    messages: () => seen.slice(),
    peerStates: (voiceId) => (states.get(voiceId) ?? []).slice(),
  };

  const clear = () => {
    for (const room of rooms.values()) {
      for (const member of room.members.values()) {
        clearTimeout(member.grace);
        peerCommand("leave", { id: member.voiceId });
      }
    }
    rooms.clear();
    levels.clear();
    states.clear();
    seen.length = 0;
    knobs = freshKnobs();
  };

  return {
    ...base,
    url,
    wsUrl: url.replace(/^http/, "ws"),
    voice,
    reset: () => {
      for (const r of relays) r.client.terminate();
      relays.clear();
      clear();
      base.reset();
    },
    close: async () => {
      for (const r of relays) r.client.terminate();
      clear();
      sockets.close();
      server.closeAllConnections?.();
      await new Promise((resolve) => server.close(() => resolve()));
      await peer?.stop();
      await base.close();
    },
  };
}
