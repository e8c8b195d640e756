// Guest access for the stand-in backend (server.mjs): joins by guest code, the resume tokens it
// issues, the guest's identity in the room, removing a guest, and the end of a code.
//
//   seed: guestCodes: { CODE: { roomId, hostId?, ended? } }   (hostId: who made the code)
//
//   POST /guest/join
//     {code, name, turnstileToken?}  a first join: a name of 1 to 20 characters after trimming
//                                    (else 400 invalid_request); a new guest user id and resume token
//     {code, resumeToken, name?}     a rejoin: the token must be one issued here for that code, else
//                                    401 unauthenticated; the answer keeps the token, user id and name
//     an unknown code is 404 guest_code_invalid, an ended one 409 guest_ended; with
//     `requireChallenge(true)` a join carrying neither token is 403 challenge_failed.
//     Answer: {token, iceServers, resumeToken, room: {id, name, communityName}}.
//
//   The guest's room socket is the guest's own user: its `welcome` carries that `userId`, and
//   `users`, `joined` and `left` list it with `guest: true`, `role: "guest"` and `guestHostId`.
//
//   `guest_remove` {connectionId, revokeCode} on a room socket, from the code's maker or a member
//   ranked moderator or above: the guest's sockets close with 4403, and with revokeCode the code
//   ends (`onRemoved(actor, target, revokeCode)` follows); anyone else gets `error` {error: "forbidden"}.
//
// Controls: requireChallenge(on), endGuestCode(code) (later joins 409 guest_ended, the code's
// open guest sockets closed with 4403), guestTokens() (resume token -> {code, userId, name}).
import { randomBytes } from "node:crypto";

const NAME_MAX = 20;
const RANK = { member: 0, moderator: 1, admin: 2, owner: 3 };

export function createGuestAccess({ codes, room, roleOf, closeSockets, onRemoved = () => {} }) {
  let issued = new Map(); // resume token -> { code, userId, name }
  let challenge = false;

  const fresh = (prefix) => `${prefix}-${randomBytes(12).toString("hex")}`;

  /** [status, body, connection info] of a join request. */
  function join(body) {
    const code = typeof body?.code === "string" ? body.code : "";
    const entry = codes().get(code);
    if (!entry) return [404, { error: "guest_code_invalid" }];
    if (entry.ended) return [409, { error: "guest_ended" }];
    const resume = typeof body?.resumeToken === "string" ? body.resumeToken : null;
    if (challenge && resume === null && typeof body?.turnstileToken !== "string") return [403, { error: "challenge_failed" }];
    let identity;
    let resumeToken;
    if (resume !== null) {
      const kept = issued.get(resume);
      if (!kept || kept.code !== code) return [401, { error: "unauthenticated" }];
      identity = kept;
      resumeToken = resume;
    } else {
      const name = typeof body?.name === "string" ? body.name.trim() : "";
      if (name === "" || [...name].length > NAME_MAX) return [400, { error: "invalid_request" }];
      identity = { code, userId: `guest-${randomBytes(6).toString("hex")}`, name };
      resumeToken = fresh("res");
      issued.set(resumeToken, identity);
    }
    const place = room(entry.roomId);
    return [
      200,
      { resumeToken, room: { id: place.id, name: place.name, communityName: place.communityName } },
      { kind: "room", room: place.id, userId: identity.userId, name: identity.name, guest: code, guestHostId: entry.hostId ?? null },
    ];
  }

  /** Handles `guest_remove` from a room socket; true when it was one. */
  function message(socket, msg, sockets) {
    if (msg?.type !== "guest_remove") return false;
    const target = [...sockets].find((s) => s.kind === "room" && s.room === socket.room && s.connectionId === msg.connectionId);
    const mayRemove =
      !socket.guest &&
      !!target?.guest &&
      (target.guestHostId === socket.userId || (RANK[roleOf(socket.room, socket.userId)] ?? 0) >= RANK.moderator);
    if (!mayRemove) {
      if (socket.ws.readyState === 1) socket.ws.send(JSON.stringify({ type: "error", error: "forbidden" }));
      return true;
    }
    if (msg.revokeCode === true) endGuestCode(target.guest);
    else closeSockets((s) => s.guest === target.guest && s.userId === target.userId);
    onRemoved(socket, target, msg.revokeCode === true);
    return true;
  }

  function endGuestCode(code) {
    const entry = codes().get(code);
    if (entry) entry.ended = true;
    closeSockets((s) => s.guest === code);
  }

  return {
    join,
    message,
    reset() {
      issued = new Map();
      challenge = false;
    },
    controls: {
      requireChallenge: (on) => {
        challenge = on !== false;
      },
      endGuestCode,
      guestTokens: () => Object.fromEntries([...issued].map(([t, v]) => [t, { ...v }])),
    },
  };
}
