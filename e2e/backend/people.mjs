// People and moderation in the stand-in's social model: friends, friend requests and blocks
// (with their inbox pushes), community members (pages, one member, role, room permission,
// chat mute, transfer, removal), bans and the moderation log. social.mjs loads it with
// `extendPeople(model, host)`; its routes run after the model's own.
//
// Seed (fields of backend.seed({...}) read here, all optional):
//
//   friends: [[userId, userId], ...]
//   friendRequests: [{ from, to, sentAt? }]
//   blocks: [{ by, user }]
//   bans: { [communityId]: [{ userId, bannedBy?, reason?, expiresAt? }] }
//   moderationLog: { [communityId]: [{ action, actorId, targetId, details?, createdAt? }] }  (oldest first)
//   pageSize: 50                      (members, bans and moderation-log pages)
//   friendRequestLimit: 20            (requests a user may send in 24 h; then 429 rate_limited)
//   community members may carry `chatMutedUntil`.
//
// Pushes on the inbox sockets of the other person: `friend_request` {request} for a new
// request, `friend_request_removed` {userId} when its sender cancels it, `changed`
// `friend_requests` when it is declined or dropped by a block, `friend_status` {status} to both
// people of a new friendship (each gets the other's live status: online while an inbox socket of
// theirs is open, conversations.mjs), `friend_removed` {userId} on unfriending or blocking.
//
// Member rules (every refusal is [status, {error}]): the caller must be a member; acting on
// oneself is `cannot_act_on_self`; acting on someone of an equal or higher role, or giving a
// role one does not outrank, is `insufficient_role`; a missing flag is `forbidden`; making the
// owner able to create rooms is `owner_always_can`; transferring to the owner is `already_owner`.
//
// Cursors of every page are opaque texts holding `+`, `/`, `=` and `&` (the log's is a time with
// its offset and the entry id), so a cursor sent without encoding is not recognised: 400
// `invalid_cursor`.

const RANK = { member: 0, moderator: 1, admin: 2, owner: 3 };
const GIVABLE = ["admin", "moderator", "member"];
const MUTE_MINUTES = [5, 60, 1440, 10080];
const BAN_DAYS = [1, 7, 30, null];
const DAY_MS = 86_400_000;

const outranks = (a, b) => (RANK[a] ?? -1) > (RANK[b] ?? -1);
const pairKey = (a, b) => (a < b ? `${a}|${b}` : `${b}|${a}`);
const isLive = (until, now = Date.now()) => typeof until === "string" && Date.parse(until) > now;

function freshState() {
  return {
    friends: new Set(), // pair keys
    requests: new Map(), // "from>to" -> { from, to, sentAt }
    sent: new Map(), // userId -> times of requests sent
    blocks: new Map(), // blocker -> Map<userId, blockedAt>
    bans: new Map(), // communityId -> Map<userId, ban>
    log: new Map(), // communityId -> entries, oldest first
    pageSize: 50,
    requestLimit: 20,
    next: 1,
  };
}

/** Cursor of a list offset: opaque, with characters that change meaning in a query. */
const offsetCursor = (offset) => `o+${offset}/=&${Buffer.from(String(offset)).toString("base64")}`;
function offsetOf(cursor) {
  if (cursor === null) return 0;
  const m = /^o\+(\d+)\/=&([A-Za-z0-9+/=]+)$/.exec(cursor);
  return m && Buffer.from(m[2], "base64").toString() === m[1] ? Number(m[1]) : null;
}

/** The time of an entry with a +00:00 offset, then & and its id: "2024-05-01T10:00:00.000+00:00&e7". */
const logCursor = (entry) => `${new Date(entry.createdAt).toISOString().replace("Z", "+00:00")}&${entry.id}`;

export function extendPeople(model, host) {
  let state = freshState();
  const { route, need, memberOf, can, visibleCommunity, userRef, communityView } = model;
  const nextId = (prefix) => `${prefix}${state.next++}`;
  const notFound = [404, { error: "not_found" }];
  const refuse = (status, error) => [status, { error }];
  const ok = [200, { ok: true }];
  const query = (req) => new URL(req.url, "http://backend.test").searchParams;
  const id = (params, i) => decodeURIComponent(params[i]);
  const findUsername = (username) => [...host.users()].find((u) => u.username && u.username.toLowerCase() === username);

  // ---- friends, requests, blocks ----
  const areFriends = (a, b) => state.friends.has(pairKey(a, b));
  const blockedBy = (by, userId) => state.blocks.get(by)?.has(userId) ?? false;
  const requestOf = (from, to) => state.requests.get(`${from}>${to}`) ?? null;
  const dropRequest = (from, to) => state.requests.delete(`${from}>${to}`);
  const directRoomOf = (a, b) => model.state().directRooms.find((r) => r.users.includes(a) && r.users.includes(b)) ?? null;

  function friendsOf(userId) {
    const out = [];
    for (const key of state.friends) {
      const [a, b] = key.split("|");
      if (a === userId || b === userId) out.push(a === userId ? b : a);
    }
    return out;
  }

  /** A friend's status as their friends see it now (conversations.mjs keeps the live ones). */
  const friendStatus = (userId) => model.friendStatusOf(userId);
  /** A new friendship: each person gets the other's status. */
  const tellNewFriends = (a, b) => {
    host.pushInbox(b, { type: "friend_status", status: friendStatus(a) });
    host.pushInbox(a, { type: "friend_status", status: friendStatus(b) });
  };

  function befriend(a, b) {
    state.friends.add(pairKey(a, b));
    dropRequest(a, b);
    dropRequest(b, a);
    const room = directRoomOf(a, b);
    if (room) room.readOnly = false;
  }

  function unfriend(a, b) {
    if (!state.friends.delete(pairKey(a, b))) return false;
    const room = directRoomOf(a, b);
    if (room) room.readOnly = true;
    return true;
  }

  route("GET", /^\/friends$/, ({ me }) => {
    if (!me) return need(me);
    const friends = friendsOf(me.id).map((userId) => {
      const room = directRoomOf(me.id, userId);
      return room ? { user: userRef(userId), roomId: room.id } : { user: userRef(userId) };
    });
    return [200, { friends }];
  });

  route("GET", /^\/friends\/requests$/, ({ me }) => {
    if (!me) return need(me);
    const all = [...state.requests.values()];
    return [
      200,
      {
        incoming: all.filter((r) => r.to === me.id).map((r) => ({ user: userRef(r.from), sentAt: r.sentAt })),
        outgoing: all.filter((r) => r.from === me.id).map((r) => ({ user: userRef(r.to), sentAt: r.sentAt })),
      },
    ];
  });

  route("POST", /^\/friends\/requests$/, ({ me, body }) => {
    if (!me) return need(me);
    const username = typeof body?.username === "string" ? body.username.trim().toLowerCase() : "";
    if (username === "") return refuse(400, "invalid_request");
    const other = findUsername(username);
    // someone who blocked the caller is not found, as if the name did not exist
    if (!other || blockedBy(other.id, me.id)) return notFound;
    if (other.id === me.id) return refuse(400, "cannot_add_self");
    if (blockedBy(me.id, other.id)) return refuse(409, "user_blocked");
    if (areFriends(me.id, other.id)) return refuse(409, "already_friends");
    if (requestOf(me.id, other.id)) return refuse(409, "already_requested");
    if (requestOf(other.id, me.id)) {
      befriend(me.id, other.id);
      tellNewFriends(me.id, other.id);
      return [200, { status: "accepted" }];
    }
    const now = Date.now();
    const recent = (state.sent.get(me.id) ?? []).filter((at) => now - at < DAY_MS);
    if (recent.length >= state.requestLimit) return refuse(429, "rate_limited");
    state.sent.set(me.id, [...recent, now]);
    const request = { from: me.id, to: other.id, sentAt: new Date(now).toISOString() };
    state.requests.set(`${me.id}>${other.id}`, request);
    host.pushInbox(other.id, { type: "friend_request", request: { user: userRef(me.id), sentAt: request.sentAt } });
    return [200, { status: "pending" }];
  });

  route("POST", /^\/friends\/requests\/([^/]+)\/accept$/, ({ me, params }) => {
    if (!me) return need(me);
    const from = id(params, 1);
    if (!requestOf(from, me.id)) return notFound;
    befriend(me.id, from);
    tellNewFriends(me.id, from);
    return ok;
  });

  route("DELETE", /^\/friends\/requests\/([^/]+)$/, ({ me, params }) => {
    if (!me) return need(me);
    const other = id(params, 1);
    if (dropRequest(me.id, other)) {
      host.pushInbox(other, { type: "friend_request_removed", userId: me.id });
      return ok;
    }
    if (dropRequest(other, me.id)) {
      host.pushInbox(other, { type: "changed", what: "friend_requests" });
      return ok;
    }
    return notFound;
  });

  route("DELETE", /^\/friends\/([^/]+)$/, ({ me, params }) => {
    if (!me) return need(me);
    const other = id(params, 1);
    if (!unfriend(me.id, other)) return notFound;
    host.pushInbox(other, { type: "friend_removed", userId: me.id });
    return ok;
  });

  route("GET", /^\/blocks$/, ({ me }) => {
    if (!me) return need(me);
    const blocked = [...(state.blocks.get(me.id) ?? new Map())].map(([userId, blockedAt]) => ({ user: userRef(userId), blockedAt }));
    return [200, { blocked }];
  });

  route("PUT", /^\/blocks\/([^/]+)$/, ({ me, params }) => {
    if (!me) return need(me);
    const other = id(params, 1);
    if (other === me.id) return refuse(400, "cannot_block_self");
    if (!host.user(other)) return notFound;
    if (!state.blocks.has(me.id)) state.blocks.set(me.id, new Map());
    if (!state.blocks.get(me.id).has(other)) state.blocks.get(me.id).set(other, new Date().toISOString());
    if (unfriend(me.id, other)) host.pushInbox(other, { type: "friend_removed", userId: me.id });
    if (dropRequest(me.id, other)) host.pushInbox(other, { type: "friend_request_removed", userId: me.id });
    if (dropRequest(other, me.id)) host.pushInbox(other, { type: "changed", what: "friend_requests" });
    return ok;
  });

  route("DELETE", /^\/blocks\/([^/]+)$/, ({ me, params }) => {
    if (!me) return need(me);
    if (!state.blocks.get(me.id)?.delete(id(params, 1))) return notFound;
    return ok;
  });

  // ---- members ----
  const memberView = (community, member) => ({
    user: userRef(member.userId),
    role: member.role,
    canCreateRooms: member.role !== "member" || member.canCreateRooms === true,
    chatMutedUntil: isLive(member.chatMutedUntil) ? member.chatMutedUntil : null,
  });

  function addLog(community, actorId, action, targetId, details = {}) {
    if (!state.log.has(community.id)) state.log.set(community.id, []);
    state.log.get(community.id).push({ id: nextId("e"), action, actorId, targetId, details, createdAt: new Date().toISOString() });
  }
  model.addModerationLog = addLog;

  /** The community and the caller's membership, or the refusal. */
  function communityFor(me, params) {
    if (!me) return { refusal: need(me) };
    const community = visibleCommunity(id(params, 1), me.id);
    if (!community) return { refusal: notFound };
    if (!memberOf(community, me.id)) return { refusal: refuse(403, "forbidden") };
    return { community, mine: memberOf(community, me.id) };
  }

  /** Checks for an action on a member: the member, or the refusal. */
  function targetFor(me, community, mine, userId, flag) {
    if (userId === me.id) return { refusal: refuse(400, "cannot_act_on_self") };
    if (!can(community, me.id, flag)) return { refusal: refuse(403, "forbidden") };
    const member = memberOf(community, userId);
    if (!member) return { refusal: notFound };
    if (!outranks(mine.role, member.role)) return { refusal: refuse(403, "insufficient_role") };
    return { member };
  }

  function page(list, cursor) {
    const offset = offsetOf(cursor);
    if (offset === null) return null;
    const items = list.slice(offset, offset + state.pageSize);
    const end = offset + items.length;
    return { items, nextCursor: end < list.length ? offsetCursor(end) : null };
  }

  route("GET", /^\/communities\/([^/]+)\/members$/, ({ me, params, req }) => {
    const { community, refusal } = communityFor(me, params);
    if (refusal) return refusal;
    const members = [...community.members.values()].sort((a, b) => RANK[b.role] - RANK[a.role] || a.userId.localeCompare(b.userId));
    const answer = page(members, query(req).get("cursor"));
    if (!answer) return refuse(400, "invalid_cursor");
    return [200, { members: answer.items.map((m) => memberView(community, m)), nextCursor: answer.nextCursor }];
  });

  route("GET", /^\/communities\/([^/]+)\/members\/([^/]+)$/, ({ me, params }) => {
    const { community, refusal } = communityFor(me, params);
    if (refusal) return refusal;
    const member = memberOf(community, id(params, 2));
    return member ? [200, { member: memberView(community, member) }] : notFound;
  });

  route("PATCH", /^\/communities\/([^/]+)\/members\/([^/]+)$/, ({ me, params, body }) => {
    const { community, mine, refusal } = communityFor(me, params);
    if (refusal) return refusal;
    const userId = id(params, 2);
    if (body?.role !== undefined) {
      if (!GIVABLE.includes(body.role)) return refuse(400, "invalid_request");
      const target = memberOf(community, userId);
      const flag = body.role === "admin" || target?.role === "admin" ? "promoteAdmin" : "manageModerators";
      const { member, refusal: no } = targetFor(me, community, mine, userId, flag);
      if (no) return no;
      if (!outranks(mine.role, body.role)) return refuse(403, "insufficient_role");
      const from = member.role;
      member.role = body.role;
      addLog(community, me.id, "role_changed", userId, { from, to: body.role });
      return [200, { member: memberView(community, member) }];
    }
    if (typeof body?.canCreateRooms === "boolean") {
      if (!can(community, me.id, "manageCanCreateRooms")) return refuse(403, "forbidden");
      if (memberOf(community, userId)?.role === "owner") return refuse(400, "owner_always_can");
      const { member, refusal: no } = targetFor(me, community, mine, userId, "manageCanCreateRooms");
      if (no) return no;
      member.canCreateRooms = body.canCreateRooms;
      addLog(community, me.id, "room_permission_changed", userId, { canCreateRooms: body.canCreateRooms });
      return [200, { member: memberView(community, member) }];
    }
    return refuse(400, "invalid_request");
  });

  route("PUT", /^\/communities\/([^/]+)\/members\/([^/]+)\/chat-mute$/, ({ me, params, body }) => {
    const { community, mine, refusal } = communityFor(me, params);
    if (refusal) return refusal;
    const userId = id(params, 2);
    const { member, refusal: no } = targetFor(me, community, mine, userId, "moderateChat");
    if (no) return no;
    if (!MUTE_MINUTES.includes(body?.minutes)) return refuse(400, "invalid_request");
    member.chatMutedUntil = new Date(Date.now() + body.minutes * 60_000).toISOString();
    addLog(community, me.id, "chat_muted", userId, { minutes: body.minutes });
    return [200, { member: memberView(community, member) }];
  });

  route("DELETE", /^\/communities\/([^/]+)\/members\/([^/]+)\/chat-mute$/, ({ me, params }) => {
    const { community, mine, refusal } = communityFor(me, params);
    if (refusal) return refusal;
    const userId = id(params, 2);
    const { member, refusal: no } = targetFor(me, community, mine, userId, "moderateChat");
    if (no) return no;
    member.chatMutedUntil = null;
    addLog(community, me.id, "chat_unmuted", userId);
    return [200, { member: memberView(community, member) }];
  });

  route("POST", /^\/communities\/([^/]+)\/transfer$/, ({ me, params, body }) => {
    const { community, mine, refusal } = communityFor(me, params);
    if (refusal) return refusal;
    if (!can(community, me.id, "transferCommunity")) return refuse(403, "forbidden");
    const userId = typeof body?.userId === "string" ? body.userId : "";
    const member = memberOf(community, userId);
    if (!member) return notFound;
    if (member.role === "owner") return refuse(409, "already_owner");
    if (mine.role !== "owner") return refuse(403, "insufficient_role");
    const from = member.role;
    member.role = "owner";
    mine.role = "admin";
    addLog(community, me.id, "role_changed", userId, { from, to: "owner" });
    addLog(community, me.id, "role_changed", me.id, { from: "owner", to: "admin" });
    return [200, { community: communityView(community, me.id) }];
  });

  route("DELETE", /^\/communities\/([^/]+)\/members\/([^/]+)$/, ({ me, params }) => {
    const { community, mine, refusal } = communityFor(me, params);
    if (refusal) return refusal;
    const userId = id(params, 2);
    if (userId === "me") {
      if (mine.role === "owner") return refuse(409, "owner_must_transfer");
      community.members.delete(me.id);
      return ok;
    }
    const { refusal: no } = targetFor(me, community, mine, userId, "removeMembers");
    if (no) return no;
    community.members.delete(userId);
    model.revokeRoomAccess?.(community, userId);
    addLog(community, me.id, "member_removed", userId);
    return ok;
  });

  // ---- bans ----
  const bansOf = (communityId) => {
    if (!state.bans.has(communityId)) state.bans.set(communityId, new Map());
    return state.bans.get(communityId);
  };
  const liveBans = (communityId) => [...bansOf(communityId).values()].filter((b) => b.expiresAt === null || isLive(b.expiresAt));

  route("GET", /^\/communities\/([^/]+)\/bans$/, ({ me, params, req }) => {
    const { community, refusal } = communityFor(me, params);
    if (refusal) return refusal;
    if (!can(community, me.id, "manageBans")) return refuse(403, "forbidden");
    const answer = page(liveBans(community.id), query(req).get("cursor"));
    if (!answer) return refuse(400, "invalid_cursor");
    const bans = answer.items.map((b) => ({
      user: userRef(b.userId),
      bannedBy: b.bannedBy ? userRef(b.bannedBy) : null,
      expiresAt: b.expiresAt,
      reason: b.reason,
    }));
    return [200, { bans, nextCursor: answer.nextCursor }];
  });

  route("PUT", /^\/communities\/([^/]+)\/bans\/([^/]+)$/, ({ me, params, body }) => {
    const { community, mine, refusal } = communityFor(me, params);
    if (refusal) return refusal;
    const userId = id(params, 2);
    if (memberOf(community, userId)) {
      const { refusal: no } = targetFor(me, community, mine, userId, "banMembers");
      if (no) return no;
    } else {
      if (!can(community, me.id, "manageBans")) return refuse(403, "forbidden");
      if (userId === me.id) return refuse(400, "cannot_act_on_self");
      if (!host.user(userId)) return notFound;
    }
    const reason = body?.reason ?? null;
    const days = body?.days === undefined ? null : body.days;
    if ((reason !== null && (typeof reason !== "string" || reason.length > 300)) || !BAN_DAYS.includes(days)) {
      return refuse(400, "invalid_request");
    }
    community.members.delete(userId);
    model.revokeRoomAccess?.(community, userId);
    const expiresAt = days === null ? null : new Date(Date.now() + days * DAY_MS).toISOString();
    bansOf(community.id).set(userId, { userId, bannedBy: me.id, reason, expiresAt });
    addLog(community, me.id, "banned", userId, { reason, days });
    return ok;
  });

  route("DELETE", /^\/communities\/([^/]+)\/bans\/([^/]+)$/, ({ me, params }) => {
    const { community, refusal } = communityFor(me, params);
    if (refusal) return refusal;
    if (!can(community, me.id, "manageBans")) return refuse(403, "forbidden");
    const userId = id(params, 2);
    if (!bansOf(community.id).delete(userId)) return notFound;
    addLog(community, me.id, "unbanned", userId);
    return ok;
  });

  // ---- moderation log ----
  route("GET", /^\/communities\/([^/]+)\/moderation-log$/, ({ me, params, req }) => {
    const { community, refusal } = communityFor(me, params);
    if (refusal) return refusal;
    if (!can(community, me.id, "viewModerationLog")) return refuse(403, "forbidden");
    const newestFirst = [...(state.log.get(community.id) ?? [])].reverse();
    const before = query(req).get("before");
    let start = 0;
    if (before !== null) {
      start = newestFirst.findIndex((e) => logCursor(e) === before) + 1;
      if (start === 0) return refuse(400, "invalid_cursor");
    }
    const items = newestFirst.slice(start, start + state.pageSize);
    const more = start + items.length < newestFirst.length;
    const entries = items.map((e) => ({
      id: e.id,
      action: e.action,
      actor: userRef(e.actorId),
      target: e.targetId ? userRef(e.targetId) : null,
      details: e.details,
      createdAt: e.createdAt,
    }));
    return [200, { entries, nextCursor: more ? logCursor(items[items.length - 1]) : null }];
  });

  // ---- seed, welcome, controls ----
  function seed(data = {}) {
    for (const [a, b] of data.friends ?? []) befriend(a, b);
    for (const r of data.friendRequests ?? []) {
      state.requests.set(`${r.from}>${r.to}`, { from: r.from, to: r.to, sentAt: r.sentAt ?? new Date().toISOString() });
    }
    for (const b of data.blocks ?? []) {
      if (!state.blocks.has(b.by)) state.blocks.set(b.by, new Map());
      state.blocks.get(b.by).set(b.user, b.blockedAt ?? new Date().toISOString());
    }
    for (const [communityId, bans] of Object.entries(data.bans ?? {})) {
      for (const b of bans) {
        bansOf(communityId).set(b.userId, { bannedBy: null, reason: null, expiresAt: null, ...b });
      }
    }
    for (const [communityId, entries] of Object.entries(data.moderationLog ?? {})) {
      if (!state.log.has(communityId)) state.log.set(communityId, []);
      for (const e of entries) {
        state.log.get(communityId).push({ details: {}, createdAt: new Date().toISOString(), ...e, id: e.id ?? nextId("e") });
      }
    }
    if (data.pageSize) state.pageSize = data.pageSize;
    if (data.friendRequestLimit !== undefined) state.requestLimit = data.friendRequestLimit;
  }

  /** Friends in the inbox welcome: every friend with their status, unless the seed's inbox entry gives one. */
  function welcome(message, userId) {
    const seeded = new Set(message.friends.map((f) => f.userId));
    for (const friend of friendsOf(userId)) if (!seeded.has(friend)) message.friends.push(friendStatus(friend));
    message.friendRequests = Math.max(message.friendRequests, [...state.requests.values()].filter((r) => r.to === userId).length);
  }

  const controls = {
    friendsOf: (userId) => friendsOf(userId).sort(),
    friendRequests: () => [...state.requests.values()].map((r) => ({ ...r })),
    blocksOf: (userId) => [...(state.blocks.get(userId) ?? new Map()).keys()],
    member: (communityId, userId) => {
      const member = model.state().communities.get(communityId)?.members.get(userId);
      return member ? { ...member } : null;
    },
    /** Replaces a member's permission overrides (as the seed's `permissions`). */
    setPermissions: (communityId, userId, permissions) => {
      const member = model.state().communities.get(communityId)?.members.get(userId);
      if (!member) throw new Error(`${userId} is not in ${communityId}`);
      member.permissions = { ...permissions };
    },
    bans: (communityId) => [...bansOf(communityId).values()].map((b) => ({ ...b })),
    moderationLog: (communityId) => (state.log.get(communityId) ?? []).map((e) => ({ ...e })),
    /** Sets the presence the server keeps for a user (null: none). */
    setUserPresence: (userId, presence) => {
      const user = host.user(userId);
      if (!user) throw new Error(`unknown user ${userId}`);
      if (presence === null) delete user.presence;
      else user.presence = presence;
    },
  };

  // rules other modules read
  model.areFriends = areFriends;
  model.friendsOf = friendsOf;
  model.addModerationLog = addLog;
  model.isBanned = (communityId, userId) => liveBans(communityId).some((b) => b.userId === userId);

  model.extend({
    seed,
    reset: () => {
      state = freshState();
    },
    welcome,
    controls,
  });
}
