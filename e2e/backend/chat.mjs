// Chat rules of the stand-in: what the room `welcome` says of the joining user (from the social
// model), the room's people for mentions, and the refusals and deletions of the room chat.
//
// Social side, `extendChat(model, host)` (social.mjs loads it):
//   - `model.roomWelcome(roomId, { userId, guest })` -> { role, readOnly, moderateChat, communityId,
//     chatMutedUntil }: a community room gives the member's role, `moderateChat` from the
//     member's flags and its `chatMutedUntil`; a direct room its `readOnly`; guests `guest`.
//     A room's `readOnly` is seeded on the room (`rooms: [{ id, readOnly: true }]`) or set with
//     `setRoomReadOnly`.
//   - GET /rooms/{roomId}/people?q= -> { people }: for a community room the members who may enter
//     it whose username or a word of whose display name starts with q (any case), 20 at most;
//     for a group its people; for a direct room both people.
//
// Chat side, `chatLayer({ social, send, inRoom, roomOf })` (realtime.mjs uses it):
//   - `send`: refused with `error` {error, clientId} as `read_only`, `chat_muted` (a live
//     `chatMutedUntil`), `empty_message` (blank), `message_too_long` (above 500 code points),
//     `rate_limited` (more than `rateLimit.count` sends of a user in a room within
//     `rateLimit.ms`, default 10 in 10 s), or the code queued with `failNextSend`.
//   - new messages carry the author's role (`guest` and `guest: true` for guests) and avatar.
//   - `react`: refused as `invalid_emoji` (not one emoji), `message_archived` (200 or more
//     messages behind the newest), `too_many_reactions` (a 21st emoji or a user's 11th), and
//     `not_found` for a deleted or unknown message.
//   - `delete_message` {seq}: the author, or a member holding `moderateChat` whose role outranks
//     the author's (a missing role and `guest` count as member), gets `message_deleted`
//     {seq, by: "author" | "moderator"} sent to the room; anyone else `error` `insufficient_role`
//     (`forbidden` without `moderateChat`); an unknown or deleted seq `not_found`.
//   - the inbox of everyone else who belongs to the room hears of each new message: `unread`
//     {roomId, count} and a `notification` {kind, roomId, from, preview} for a conversation or a
//     group, `dot` {roomId, communityId, hasUnread} for a community room; a `read` tells the
//     reader's inbox the new count (or dot); the inbox `welcome` carries the counts and dots. A
//     count is of the others' messages after the reader's read mark; seeded history counts as
//     read unless `setLastRead` says otherwise.
//   - controls: `seedChat(roomId, messages)` (fields as the room sends them; `seq` counts on from
//     the last one when absent, `createdAt` defaults to now, `reactions` to []), `setChatMute(
//     communityId, userId, until)` (stored on the member and pushed as `role` to that user's
//     sockets in the community's rooms), `setRoomReadOnly(roomId, readOnly)` (pushed as
//     `read_only`), `failNextSend(roomId, code, times = 1)`, `setRateLimit({ count, ms })`,
//     `holdHistory(roomId, ms)` (older pages of that room are answered ms late), `setLastRead(roomId,
//     userId, seq)` (the `lastRead` of that user's next welcome).

const MAX_CODE_POINTS = 500;
const ARCHIVE_AFTER = 200;
const MAX_EMOJI = 20;
const MAX_PER_USER = 10;
const PEOPLE_MAX = 20;
const RANK = { member: 0, moderator: 1, admin: 2, owner: 3 };
const rankOf = (role) => (role && role !== "guest" ? (RANK[role] ?? 0) : 0);
const ONE_EMOJI = /^\p{RGI_Emoji}$/v;
const isLive = (until) => typeof until === "string" && Date.parse(until) > Date.now();

export function extendChat(model) {
  const readOnlyRooms = new Map(); // roomId -> boolean (knob over the seeded value)
  const { route, need, memberOf, can, userRef } = model;

  const communityRoom = (roomId) => {
    for (const community of model.state().communities.values()) {
      const room = community.rooms.find((r) => r.id === roomId);
      if (room) return { community, room };
    }
    return null;
  };

  const roomWelcome = (roomId, { userId, guest } = {}) => {
    const fields = { role: guest ? "guest" : "member", readOnly: false, moderateChat: false, communityId: null, chatMutedUntil: null };
    const found = communityRoom(roomId);
    if (found) {
      const member = memberOf(found.community, userId);
      fields.communityId = found.community.id;
      fields.readOnly = found.room.readOnly === true;
      if (member && !guest) {
        fields.role = member.role;
        fields.moderateChat = can(found.community, userId, "moderateChat");
        fields.chatMutedUntil = member.chatMutedUntil ?? null;
      }
    } else {
      const direct = model.state().directRooms.find((r) => r.id === roomId);
      if (direct) fields.readOnly = direct.readOnly === true;
    }
    if (readOnlyRooms.has(roomId)) fields.readOnly = readOnlyRooms.get(roomId);
    return fields;
  };

  const memberRole = (roomId, userId) => {
    const found = communityRoom(roomId);
    return found ? (memberOf(found.community, userId)?.role ?? null) : null;
  };

  /** Who belongs to a room: its kind, its community, and the ids of the people who may read it; null when unknown. */
  function roomAudience(roomId) {
    const found = communityRoom(roomId);
    if (found) {
      const { community, room } = found;
      const userIds = [...community.members.keys()].filter(
        (id) => room.visibility !== "restricted" || room.allowed.includes(id) || can(community, id, "enterRestrictedRooms"),
      );
      return { kind: "community", communityId: community.id, userIds };
    }
    const group = model.state().groups.find((g) => g.id === roomId);
    if (group) return { kind: "group", communityId: null, userIds: [...group.people] };
    const direct = model.state().directRooms.find((r) => r.id === roomId);
    if (direct) return { kind: "direct", communityId: null, userIds: [...direct.users] };
    return null;
  }

  const matches = (user, q) => {
    if (!q) return true;
    const words = [user.username ?? "", ...String(user.displayName ?? "").split(/\s+/)];
    return words.some((w) => w.toLowerCase().startsWith(q));
  };

  route("GET", /^\/rooms\/([^/]+)\/people$/, ({ me, params, req }) => {
    if (!me) return need(me);
    const roomId = decodeURIComponent(params[1]);
    const q = (new URL(req.url, "http://backend.test").searchParams.get("q") ?? "").toLowerCase();
    const access = model.roomAccess(roomId, me.id);
    if (!access) return [404, { error: "not_found" }];
    if (access.error) return [access.status, { error: access.error }];
    const people = (roomAudience(roomId)?.userIds ?? [])
      .map(userRef)
      .filter((u) => matches(u, q))
      .slice(0, PEOPLE_MAX);
    return [200, { people }];
  });

  model.roomWelcome = roomWelcome;
  model.extend({
    seed: (data) => {
      for (const room of data.rooms ?? [])
        if (typeof room.readOnly === "boolean" && !communityRoom(room.id)) readOnlyRooms.set(room.id, room.readOnly);
    },
    reset: () => readOnlyRooms.clear(),
    controls: {
      roomWelcome,
      memberRole,
      roomAudience,
      setRoomReadOnly: (roomId, readOnly) => {
        readOnlyRooms.set(roomId, readOnly === true);
      },
      setMemberChatMute: (communityId, userId, until) => {
        const member = model.state().communities.get(communityId)?.members.get(userId);
        if (!member) throw new Error(`${userId} is not in ${communityId}`);
        member.chatMutedUntil = until ?? null;
      },
    },
  });
}

/**
 * The room chat's rules for realtime.mjs. social: the social model's controls; send(ws, message) writes to one socket; inRoom(room)
 * lists the welcomed relays of a room ({client, room, userId, role}); roomOf(room) gives its chat
 * ({ messages, reads }); roomIds() the rooms with a chat; pushInbox(userId, message) writes to a
 * user's inbox sockets.
 */
export function chatLayer({ social, send, inRoom, roomOf, roomIds, pushInbox }) {
  const failures = new Map(); // roomId -> [code, ...]
  const historyDelays = new Map(); // roomId -> ms
  const sends = new Map(); // `${room}|${userId}` -> times
  let rateLimit = { count: 10, ms: 10_000 };

  const refuse = (relay, error, clientId) => {
    send(relay.client, clientId === undefined ? { type: "error", error } : { type: "error", error, clientId });
    return true;
  };
  const roleOf = (relay) => (relay.role === "guest" ? "guest" : (social.memberRole(relay.room, relay.userId) ?? "member"));

  function refuseSend(relay, message) {
    const body = String(message.body ?? "");
    const now = social.roomWelcome(relay.room, { userId: relay.userId, guest: relay.role === "guest" });
    const queued = failures.get(relay.room);
    if (queued?.length) return queued.shift();
    if (now.readOnly) return "read_only";
    if (isLive(now.chatMutedUntil)) return "chat_muted";
    if (body.trim() === "") return "empty_message";
    if ([...body].length > MAX_CODE_POINTS) return "message_too_long";
    const key = `${relay.room}|${relay.userId}`;
    const times = (sends.get(key) ?? []).filter((at) => Date.now() - at < rateLimit.ms);
    if (times.length >= rateLimit.count) return "rate_limited";
    times.push(Date.now());
    sends.set(key, times);
    return null;
  }

  function refuseReact(relay, message) {
    const chat = roomOf(relay.room);
    const target = chat.messages.find((m) => m.seq === message.seq);
    if (!target || (target.deleted !== undefined && target.deleted !== null)) return "not_found";
    const emoji = String(message.emoji ?? "");
    if (!ONE_EMOJI.test(emoji)) return "invalid_emoji";
    const newest = chat.messages.length ? chat.messages[chat.messages.length - 1].seq : 0;
    if (newest - target.seq >= ARCHIVE_AFTER) return "message_archived";
    if (message.on) {
      const groups = target.reactions ?? [];
      const known = groups.some((g) => g.emoji === emoji);
      const mine = groups.filter((g) => g.userIds.includes(relay.userId)).length;
      if (
        (!known && groups.length >= MAX_EMOJI) ||
        (!groups.find((g) => g.emoji === emoji)?.userIds.includes(relay.userId) && mine >= MAX_PER_USER)
      ) {
        return "too_many_reactions";
      }
    }
    return null;
  }

  function deleteMessage(relay, message) {
    const chat = roomOf(relay.room);
    const target = chat.messages.find((m) => m.seq === message.seq);
    if (!target || (target.deleted !== undefined && target.deleted !== null)) return refuse(relay, "not_found");
    let by;
    if (relay.userId && target.authorId === relay.userId) by = "author";
    else {
      const now = social.roomWelcome(relay.room, { userId: relay.userId, guest: relay.role === "guest" });
      if (now.role === "guest" || !now.moderateChat) return refuse(relay, "forbidden");
      if (!(rankOf(now.role) > rankOf(target.authorRole))) return refuse(relay, "insufficient_role");
      by = "moderator";
    }
    target.body = "";
    target.deleted = by;
    target.reactions = [];
    for (const other of inRoom(relay.room)) send(other.client, { type: "message_deleted", seq: target.seq, by });
    return true;
  }

  // ---- unread messages, as each reader's inbox hears of them ----
  const unreadOf = (roomId, userId) => {
    const chat = roomOf(roomId);
    const mark = chat.reads.get(userId) ?? chat.seededUpTo ?? 0;
    return chat.messages.filter((m) => m.seq > mark && m.authorId !== userId && !m.deleted).length;
  };
  /** A count for a conversation or a group, a dot for a community room. */
  const unreadNews = (roomId, audience, count) =>
    audience.kind === "community"
      ? { type: "dot", roomId, communityId: audience.communityId, hasUnread: count > 0 }
      : { type: "unread", roomId, count };

  return {
    /** A new message: everyone else of the room hears of it on their inbox. */
    delivered(relay, entry) {
      const audience = social.roomAudience(relay.room);
      if (!audience) return;
      for (const userId of audience.userIds) {
        if (userId === relay.userId) continue;
        pushInbox(userId, unreadNews(relay.room, audience, unreadOf(relay.room, userId)));
        if (audience.kind === "community") continue;
        pushInbox(userId, {
          type: "notification",
          notification: {
            kind: audience.kind,
            roomId: relay.room,
            from: { userId: relay.userId, name: entry.authorName },
            preview: entry.body,
          },
        });
      }
    },
    /** A read mark moved: the reader's inbox gets the new count. */
    readMarked(relay) {
      const audience = social.roomAudience(relay.room);
      if (audience?.userIds.includes(relay.userId))
        pushInbox(relay.userId, unreadNews(relay.room, audience, unreadOf(relay.room, relay.userId)));
    },
    /** The unread counts and dots of a user's inbox `welcome`, from the chats held here. */
    inboxWelcome(userId, message) {
      for (const roomId of roomIds()) {
        const audience = social.roomAudience(roomId);
        const count = audience?.userIds.includes(userId) ? unreadOf(roomId, userId) : 0;
        if (count === 0) continue;
        if (audience.kind === "community") {
          if (!message.dots.includes(roomId)) message.dots.push(roomId);
        } else {
          message.unread = [...message.unread.filter((u) => u.roomId !== roomId), { roomId, count }];
        }
      }
    },
    /** Serves a chat message that the base layer does not, or refuses one it does; true when answered. */
    handle(relay, message) {
      switch (message.type) {
        case "send": {
          const code = refuseSend(relay, message);
          return code ? refuse(relay, code, message.clientId) : false;
        }
        case "react": {
          const code = refuseReact(relay, message);
          return code ? refuse(relay, code, message.clientId) : false;
        }
        case "delete_message":
          return deleteMessage(relay, message);
        default:
          return false;
      }
    },
    /** Runs answer now, or later for an older page of a room whose history is held. */
    answerHistory(relay, message, answer) {
      const ms = message.before !== undefined ? historyDelays.get(relay.room) : undefined;
      if (ms) setTimeout(answer, ms);
      else answer();
    },
    /** The author fields of a new message from this socket. */
    authorFields(relay) {
      const role = roleOf(relay);
      return { authorRole: role, authorAvatarUrl: relay.avatarUrl ?? null, ...(role === "guest" ? { guest: true } : {}) };
    },
    controls: {
      seedChat(roomId, messages) {
        const chat = roomOf(roomId);
        for (const input of messages) {
          const last = chat.messages.length ? chat.messages[chat.messages.length - 1].seq : 0;
          chat.messages.push({
            authorId: null,
            authorName: "",
            authorRole: "member",
            body: "",
            createdAt: new Date().toISOString(),
            reactions: [],
            ...input,
            seq: input.seq ?? last + 1,
          });
        }
        chat.messages.sort((a, b) => a.seq - b.seq);
        chat.seededUpTo = chat.messages.at(-1)?.seq ?? 0;
        return chat.messages.length;
      },
      setChatMute(communityId, userId, until) {
        social.setMemberChatMute(communityId, userId, until);
        for (const roomId of social.community(communityId).rooms.map((r) => r.id)) {
          for (const relay of inRoom(roomId)) {
            if (relay.userId !== userId) continue;
            const now = social.roomWelcome(roomId, { userId });
            send(relay.client, { type: "role", role: now.role, moderateChat: now.moderateChat, chatMutedUntil: now.chatMutedUntil });
          }
        }
      },
      setRoomReadOnly(roomId, readOnly) {
        social.setRoomReadOnly(roomId, readOnly);
        for (const relay of inRoom(roomId)) send(relay.client, { type: "read_only", readOnly: readOnly === true });
      },
      failNextSend(roomId, code, times = 1) {
        failures.set(roomId, [...(failures.get(roomId) ?? []), ...Array(times).fill(code)]);
      },
      setRateLimit(limit) {
        rateLimit = { ...rateLimit, ...limit };
      },
      holdHistory(roomId, ms) {
        historyDelays.set(roomId, ms);
      },
      setLastRead(roomId, userId, seq) {
        roomOf(roomId).reads.set(userId, seq);
      },
      resetChat() {
        historyDelays.clear();
        failures.clear();
        sends.clear();
        rateLimit = { count: 10, ms: 10_000 };
      },
    },
  };
}
