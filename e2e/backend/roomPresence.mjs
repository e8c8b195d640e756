// Who is in each community room, for the inbox (server.mjs): the inbox `welcome` lists the
// people of the user's rooms, and every change (a socket in a room opening or closing, a
// broadcast starting or stopping) sends `presence` {roomId, users} to the inbox sockets of the
// members who may enter that room. Each person is {userId, name, avatarUrl, live, guest}; `live`
// while any of their sockets in the room broadcasts (the broadcast layer calls `setLive`).
//
//   social.presenceAudience(roomId) -> the user ids who may see the room, or null (not a community room)
//   roomPeople.usersOf(room, sockets) -> the room's people
export function createRoomPresence({ social, sockets, roomPeople, sendToInbox }) {
  let live = new Set(); // connection ids that broadcast

  function peopleOf(roomId) {
    const all = [...sockets];
    return roomPeople.usersOf(roomId, all).map((u) => ({
      userId: u.userId,
      name: u.name,
      avatarUrl: u.avatarUrl ?? null,
      live: all.some((s) => s.kind === "room" && s.room === roomId && s.userId === u.userId && live.has(s.connectionId)),
      guest: u.guest === true,
    }));
  }

  function changed(roomId) {
    const audience = social.presenceAudience(roomId);
    if (!audience) return;
    const users = peopleOf(roomId);
    for (const userId of audience) sendToInbox(userId, { type: "presence", roomId, users });
  }

  return {
    peopleOf,
    changed,
    /** A room socket's broadcast started or stopped. */
    setLive(connectionId, on) {
      const socket = [...sockets].find((s) => s.kind === "room" && s.connectionId === connectionId);
      if (on) live.add(connectionId);
      else live.delete(connectionId);
      if (socket) changed(socket.room);
    },
    closed(socket) {
      live.delete(socket.connectionId);
      if (socket.kind === "room") changed(socket.room);
    },
    reset() {
      live = new Set();
    },
  };
}
