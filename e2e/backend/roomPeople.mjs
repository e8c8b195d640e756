// Who is in a room, for the stand-in backend (server.mjs): a code-room join binds its connection
// to a user id and the name given, the creator of a code room is its `owner`, the room `welcome`
// lists the people, and `joined` / `left` tell the room's other sockets.
//
//   - a code-room join's user is the session's user when the request has a bearer, else the one
//     kept with the resume token the stand-in issued for that code (so rejoins keep it), else a
//     new one; the name is the one given (a rejoin without a name keeps the kept name);
//   - `users` entries: {userId, name, connectionId, avatarUrl, owner}, one per user (their first
//     open socket), in the order they came; outside code rooms also `role` (the community
//     member's role, else `member`); a guest's (guest.mjs) `role` is `guest`, with `guest: true`
//     and `guestHostId`;
//   - an opening room socket sends `joined` {user} to the room's other sockets; the last socket
//     of a user closing sends `left` {userId}.
import { randomBytes } from "node:crypto";

export function createRoomPeople({ user, roleOf = () => null }) {
  let kept = new Map(); // resume token -> { code, userId, name }
  let owners = new Map(); // room id -> user id

  const token = () => `res-${randomBytes(12).toString("hex")}`;

  /** The identity of a code-room join or create, and the resume token to answer with. */
  function codeRoomEntry({ code, sessionUser, body, create = false }) {
    const known = typeof body?.resumeToken === "string" ? kept.get(body.resumeToken) : undefined;
    const same = known && known.code === code ? known : undefined;
    const userId = sessionUser?.id ?? same?.userId ?? `anon-${randomBytes(6).toString("hex")}`;
    const given = typeof body?.name === "string" && body.name.trim() !== "" ? body.name.trim() : null;
    const name = given ?? same?.name ?? sessionUser?.displayName ?? sessionUser?.username ?? "";
    const resumeToken = same ? body.resumeToken : token();
    kept.set(resumeToken, { code, userId, name });
    if (create) owners.set(`code:${code}`, userId);
    return { userId, name, resumeToken };
  }

  const roleFields = (socket) => {
    if (socket.guest) return { role: "guest", guest: true, guestHostId: socket.guestHostId ?? null };
    return String(socket.room).startsWith("code:") ? {} : { role: roleOf(socket.room, socket.userId) ?? "member" };
  };

  const entryOf = (socket) => ({
    userId: socket.userId,
    name: socket.name ?? "",
    connectionId: socket.connectionId,
    avatarUrl: user(socket.userId)?.avatarUrl ?? null,
    owner: owners.get(socket.room) === socket.userId,
    ...roleFields(socket),
  });

  /** The room's people for a `welcome`, from its open sockets (in the order they opened). */
  function usersOf(room, sockets) {
    const seen = new Set();
    const list = [];
    for (const s of sockets) {
      if (s.kind !== "room" || s.room !== room || s.userId === null || seen.has(s.userId)) continue;
      seen.add(s.userId);
      list.push(entryOf(s));
    }
    return list;
  }

  const send = (s, message) => {
    if (s.ws.readyState === 1) s.ws.send(JSON.stringify(message));
  };

  /** A room socket opened (after its welcome): the others hear `joined`. */
  function opened(socket, sockets) {
    if (socket.kind !== "room" || socket.userId === null) return;
    for (const s of sockets)
      if (s !== socket && s.kind === "room" && s.room === socket.room) send(s, { type: "joined", user: entryOf(socket) });
  }

  /** A room socket closed (already out of `sockets`): when it was the user's last, the others hear `left`. */
  function closed(socket, sockets) {
    if (socket.kind !== "room" || socket.userId === null) return;
    const others = [...sockets].filter((s) => s.kind === "room" && s.room === socket.room);
    if (others.some((s) => s.userId === socket.userId)) return;
    for (const s of others) send(s, { type: "left", userId: socket.userId });
  }

  return {
    codeRoomEntry,
    usersOf,
    opened,
    closed,
    reset() {
      kept = new Map();
      owners = new Map();
    },
  };
}
