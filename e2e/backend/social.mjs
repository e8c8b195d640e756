// The stand-in backend's social model: communities with members, roles and permissions,
// community rooms, notification preferences (mutes, do-not-disturb), presence, the inbox
// welcome, direct rooms, groups, and the outcomes of e-mail confirmation and password reset
// links. server.mjs mounts its routes and seeds it; tests read and change it through
// `backend.social` (or POST /__test/social/<control> with {"args": [...]}).
//
// Seed (fields of backend.seed({...}) read here, all optional):
//
//   communities: [{
//     id, name, description?, visibility?: "private" | "public" (private), iconUrl?, bannerUrl?,
//     allowGuests?, deleted?: true,
//     members: [{ userId, role: "owner" | "admin" | "moderator" | "member",
//                 permissions?: { manageRooms: true, ... },   // overrides of the role's flags
//                 canCreateRooms? }],
//     rooms: [{ id, name, visibility?: "public" | "restricted", allowed?: [userId], deletedAt? }],
//   }]
//   inbox: { [userId]: { unread?, dots?, mentions?, communityOf?, presence?, friends?, friendRequests? } }
//       unread and mentions as { roomId: count } or [{ roomId, count }]; communityOf is
//       completed with every room of the user's communities.
//   notificationPrefs: { [userId]: { mutes: [{ kind, id, until }], doNotDisturb: { until } | null } }
//   directRooms: [{ id, users: [userId, userId], createdAt?, readOnly? }]
//   groups: [{ id, name?, people: [userId], createdAt? }]
//   emailTokens: { [tokenHash]: { email? } | { pending: true } | { status?, error } }
//   resetTokens: { [tokenHash]: {} | { status?, error } }      ("valid-hash" is always valid for both)
//   presenceKept: false                                         (PUT /me/presence answers 404)
//
// Every community call checks membership and the permission it needs and answers 403
// `forbidden` otherwise; a deleted community, or a private one the caller is not in, is 404.
// Changes of the notification preferences are followed by the inbox message
// {type: "changed", what: "notifications"} on the user's inbox sockets.
//
// Extending: add routes to `routes` with `route(method, pattern, handler)`; a handler gets
// ({ me, body, params, req }) and returns [status, body]. `need(me)` answers 401 without a
// user; `visibleCommunity`, `memberOf`, `can` and `communityView` give the shared rules.
// `extend({ seed, reset, welcome, controls })` adds a module's seed fields, reset, inbox
// welcome fields and test controls (people.mjs: friends, members, bans, moderation log;
// rooms.mjs: creating, changing and deleting rooms, the trash, allowed lists;
// explore.mjs: search, joining, invitation preview and accept; conversations.mjs: direct rooms,
// groups, friends' live statuses; chat.mjs: the room welcome's own fields and the room's people;
// community.mjs: settings, images, trash, invitation links, guest invites).

import { extendChat } from "./chat.mjs";
import { extendCommunity } from "./community.mjs";
import { extendConversations } from "./conversations.mjs";
import { extendExplore } from "./explore.mjs";
import { extendPeople } from "./people.mjs";
import { extendRooms } from "./rooms.mjs";

export const PERMISSION_FLAGS = [
  "manageCommunity",
  "manageRooms",
  "manageInvites",
  "enterRestrictedRooms",
  "manageCanCreateRooms",
  "manageModerators",
  "viewModerationLog",
  "manageBans",
  "mentionEveryone",
  "moderateChat",
  "removeMembers",
  "banMembers",
  "promoteAdmin",
  "transferCommunity",
  "deleteCommunity",
];

const OWNER_ONLY = new Set(["promoteAdmin", "transferCommunity", "deleteCommunity"]);
const MODERATOR = new Set(["moderateChat", "removeMembers", "banMembers", "mentionEveryone"]);

/** The flags a role holds, as the role guide states them. */
export function rolePermissions(role) {
  const has = (flag) => {
    if (role === "owner") return true;
    if (role === "admin") return !OWNER_ONLY.has(flag);
    if (role === "moderator") return MODERATOR.has(flag);
    return false;
  };
  return Object.fromEntries(PERMISSION_FLAGS.map((flag) => [flag, has(flag)]));
}

const ROLES = ["owner", "admin", "moderator", "member"];
const PRESENCES = ["available", "away", "invisible"];
const CONTROL = /\p{C}/u;
const CONTROL_BUT_LF = /(?!\n)\p{C}/u;

const countList = (value) =>
  Array.isArray(value) ? value.map((e) => ({ ...e })) : Object.entries(value ?? {}).map(([roomId, count]) => ({ roomId, count }));

const isTime = (value) => value === null || (typeof value === "string" && !Number.isNaN(Date.parse(value)));

function freshState() {
  return {
    communities: new Map(), // id -> { id, name, ..., members: Map<userId, member>, rooms: [] }
    inbox: new Map(), // userId -> seeded welcome fields
    prefs: new Map(), // userId -> { mutes, doNotDisturb }
    directRooms: [], // { id, users, createdAt, readOnly }
    groups: [], // { id, name, people, createdAt }
    emailTokens: new Map([["valid-hash", {}]]),
    resetTokens: new Map([["valid-hash", {}]]),
    presenceKept: true,
    next: 1,
  };
}

/**
 * host: { user(id) -> user record or undefined, users() -> every user record,
 *         publicUser(user) -> its answer form, pushInbox(userId, message) -> sockets reached,
 *         online(userId) -> an inbox socket of the user is open }
 */
export function createSocialModel(host) {
  let state = freshState();
  const extensions = [];
  const nextId = (prefix) => `${prefix}${state.next++}`;

  // ---- shared rules ----
  const memberOf = (community, userId) => community.members.get(userId) ?? null;

  /** The member's flag: the seed's override, else the role's. */
  function can(community, userId, flag) {
    const member = memberOf(community, userId);
    if (!member) return false;
    if (member.permissions && flag in member.permissions) return member.permissions[flag] === true;
    return rolePermissions(member.role)[flag];
  }

  /** The community as the caller may see it, or null (deleted, unknown, or private and not a member). */
  function visibleCommunity(id, userId) {
    const community = state.communities.get(id);
    if (!community || community.deleted) return null;
    if (community.visibility !== "public" && !memberOf(community, userId)) return null;
    return community;
  }

  function communityView(community, userId) {
    const member = memberOf(community, userId);
    const permissions = Object.fromEntries(PERMISSION_FLAGS.map((flag) => [flag, can(community, userId, flag)]));
    return {
      id: community.id,
      name: community.name,
      description: community.description,
      visibility: community.visibility,
      allowGuests: community.allowGuests,
      iconUrl: community.iconUrl,
      bannerUrl: community.bannerUrl,
      memberCount: community.members.size,
      role: member ? member.role : null,
      permissions,
      canCreateRooms: !!member && (member.role !== "member" || member.canCreateRooms === true),
    };
  }

  const roomVisibleTo = (community, room, userId) =>
    room.visibility !== "restricted" || room.allowed.includes(userId) || can(community, userId, "enterRestrictedRooms");

  const roomView = (community, room, userId) => ({
    id: room.id,
    name: room.name,
    visibility: room.visibility,
    canManage: can(community, userId, "manageRooms"),
  });

  const userRef = (userId) => {
    const user = host.user(userId);
    if (!user) return { id: userId, username: null, displayName: null, avatarUrl: null };
    const { id, username = null, displayName = null, avatarUrl = null } = host.publicUser(user);
    return { id, username, displayName, avatarUrl };
  };

  const prefsOf = (userId) => {
    if (!state.prefs.has(userId)) state.prefs.set(userId, { mutes: [], doNotDisturb: null });
    return state.prefs.get(userId);
  };

  const notificationsChanged = (userId) => host.pushInbox(userId, { type: "changed", what: "notifications" });

  // ---- seed ----
  function addCommunity(input) {
    const community = {
      id: input.id ?? nextId("c"),
      name: input.name,
      description: input.description ?? null,
      visibility: input.visibility === "public" ? "public" : "private",
      allowGuests: input.allowGuests ?? false,
      iconUrl: input.iconUrl ?? null,
      bannerUrl: input.bannerUrl ?? null,
      deleted: input.deleted === true,
      createdAt: input.createdAt ?? new Date().toISOString(),
      members: new Map(),
      rooms: [],
    };
    for (const member of input.members ?? []) community.members.set(member.userId, { role: "member", ...member });
    for (const room of input.rooms ?? []) {
      community.rooms.push({ visibility: "public", allowed: [], deletedAt: null, ...room, id: room.id ?? nextId("r") });
    }
    state.communities.set(community.id, community);
    return community;
  }

  function seed(data = {}) {
    for (const community of data.communities ?? []) addCommunity(community);
    for (const [userId, fields] of Object.entries(data.inbox ?? {})) state.inbox.set(userId, { ...fields });
    for (const [userId, prefs] of Object.entries(data.notificationPrefs ?? {})) {
      state.prefs.set(userId, { mutes: [...(prefs.mutes ?? [])], doNotDisturb: prefs.doNotDisturb ?? null });
    }
    for (const room of data.directRooms ?? []) {
      state.directRooms.push({ createdAt: new Date().toISOString(), readOnly: false, ...room, id: room.id ?? nextId("d") });
    }
    for (const group of data.groups ?? []) {
      state.groups.push({ name: null, createdAt: new Date().toISOString(), ...group, id: group.id ?? nextId("g") });
    }
    for (const [hash, outcome] of Object.entries(data.emailTokens ?? {})) state.emailTokens.set(hash, outcome);
    for (const [hash, outcome] of Object.entries(data.resetTokens ?? {})) state.resetTokens.set(hash, outcome);
    if (data.presenceKept !== undefined) state.presenceKept = data.presenceKept !== false;
    for (const extension of extensions) extension.seed?.(data);
  }

  // ---- the inbox welcome ----
  function inboxWelcome(userId) {
    const seeded = state.inbox.get(userId) ?? {};
    const communityOf = {};
    for (const community of state.communities.values()) {
      if (community.deleted || !memberOf(community, userId)) continue;
      for (const room of community.rooms) if (!room.deletedAt) communityOf[room.id] = community.id;
    }
    const welcome = {
      type: "welcome",
      friends: [...(seeded.friends ?? [])],
      friendRequests: seeded.friendRequests ?? 0,
      unread: countList(seeded.unread),
      dots: [...(seeded.dots ?? [])],
      mentions: countList(seeded.mentions),
      communityOf: { ...communityOf, ...(seeded.communityOf ?? {}) },
      presence: { ...(seeded.presence ?? {}) },
    };
    for (const extension of extensions) extension.welcome?.(welcome, userId);
    return welcome;
  }

  /** Whether a user may join a room of this model: null when the room is not one of its rooms. */
  function roomAccess(roomId, userId) {
    for (const community of state.communities.values()) {
      const room = community.rooms.find((r) => r.id === roomId);
      if (!room) continue;
      if (community.deleted || room.deletedAt) return { status: 404, error: "not_found" };
      if (!memberOf(community, userId) || !roomVisibleTo(community, room, userId)) return { status: 403, error: "forbidden" };
      return { ok: true, communityId: community.id };
    }
    const direct = state.directRooms.find((r) => r.id === roomId);
    if (direct) return direct.users.includes(userId) ? { ok: true } : { status: 403, error: "forbidden" };
    const group = state.groups.find((g) => g.id === roomId);
    if (group) return group.people.includes(userId) ? { ok: true } : { status: 403, error: "forbidden" };
    return null;
  }

  // ---- routes ----
  const routes = [];
  const route = (method, pattern, handler) => routes.push([method, pattern, handler]);
  const need = (me) => (me ? null : [401, { error: "unauthenticated" }]);
  const notFound = [404, { error: "not_found" }];
  const forbidden = [403, { error: "forbidden" }];

  route("GET", /^\/communities$/, ({ me }) => {
    if (!me) return need(me);
    const list = [...state.communities.values()].filter((c) => !c.deleted && memberOf(c, me.id)).map((c) => communityView(c, me.id));
    return [200, { communities: list }];
  });

  route("POST", /^\/communities$/, ({ me, body }) => {
    if (!me) return need(me);
    const name = typeof body?.name === "string" ? body.name.trim() : "";
    if (name === "" || name.length > 50 || CONTROL.test(name)) return [400, { error: "invalid_request" }];
    const description = body?.description ?? null;
    if (description !== null && (typeof description !== "string" || description.length > 500 || CONTROL_BUT_LF.test(description))) {
      return [400, { error: "invalid_request" }];
    }
    if (body?.visibility !== undefined && body.visibility !== "private" && body.visibility !== "public") {
      return [400, { error: "invalid_request" }];
    }
    const community = addCommunity({
      name,
      description,
      visibility: body?.visibility,
      members: [{ userId: me.id, role: "owner" }],
      rooms: [{ name: "Geral" }],
    });
    return [200, { community: communityView(community, me.id) }];
  });

  route("GET", /^\/communities\/([^/]+)$/, ({ me, params }) => {
    if (!me) return need(me);
    const community = visibleCommunity(decodeURIComponent(params[1]), me.id);
    return community ? [200, { community: communityView(community, me.id) }] : notFound;
  });

  route("GET", /^\/communities\/([^/]+)\/rooms$/, ({ me, params }) => {
    if (!me) return need(me);
    const community = visibleCommunity(decodeURIComponent(params[1]), me.id);
    if (!community) return notFound;
    if (!memberOf(community, me.id)) return forbidden;
    const rooms = community.rooms
      .filter((room) => !room.deletedAt && roomVisibleTo(community, room, me.id))
      .map((room) => roomView(community, room, me.id));
    return [200, { rooms }];
  });

  route("GET", /^\/notification-prefs$/, ({ me }) => {
    if (!me) return need(me);
    const prefs = prefsOf(me.id);
    return [200, { mutes: prefs.mutes, doNotDisturb: prefs.doNotDisturb }];
  });

  route("PUT", /^\/notification-prefs\/mutes\/([^/]+)\/([^/]+)$/, ({ me, body, params }) => {
    if (!me) return need(me);
    const kind = decodeURIComponent(params[1]);
    const id = decodeURIComponent(params[2]);
    const until = body?.until === undefined ? null : body.until;
    if ((kind !== "room" && kind !== "community") || !isTime(until)) return [400, { error: "invalid_request" }];
    const prefs = prefsOf(me.id);
    prefs.mutes = [...prefs.mutes.filter((m) => !(m.kind === kind && m.id === id)), { kind, id, until }];
    notificationsChanged(me.id);
    return [200, { ok: true }];
  });

  route("DELETE", /^\/notification-prefs\/mutes\/([^/]+)\/([^/]+)$/, ({ me, params }) => {
    if (!me) return need(me);
    const kind = decodeURIComponent(params[1]);
    const id = decodeURIComponent(params[2]);
    const prefs = prefsOf(me.id);
    prefs.mutes = prefs.mutes.filter((m) => !(m.kind === kind && m.id === id));
    notificationsChanged(me.id);
    return [200, { ok: true }];
  });

  route("PUT", /^\/notification-prefs\/do-not-disturb$/, ({ me, body }) => {
    if (!me) return need(me);
    const until = body?.until === undefined ? null : body.until;
    if (!isTime(until)) return [400, { error: "invalid_request" }];
    prefsOf(me.id).doNotDisturb = { until };
    notificationsChanged(me.id);
    return [200, { ok: true }];
  });

  route("DELETE", /^\/notification-prefs\/do-not-disturb$/, ({ me }) => {
    if (!me) return need(me);
    prefsOf(me.id).doNotDisturb = null;
    notificationsChanged(me.id);
    return [200, { ok: true }];
  });

  route("PUT", /^\/me\/presence$/, ({ me, body }) => {
    if (!me) return need(me);
    if (!state.presenceKept) return notFound;
    if (!PRESENCES.includes(body?.presence)) return [400, { error: "invalid_request" }];
    me.presence = body.presence;
    model.friendStatusChanged(me.id);
    return [200, { ok: true, presence: me.presence }];
  });

  route("GET", /^\/rooms\/direct$/, ({ me }) => {
    if (!me) return need(me);
    const rooms = state.directRooms
      .filter((r) => r.users.includes(me.id))
      .map((r) => ({ id: r.id, user: userRef(r.users.find((u) => u !== me.id) ?? me.id), createdAt: r.createdAt, readOnly: r.readOnly }));
    return [200, { rooms }];
  });

  route("GET", /^\/groups$/, ({ me }) => {
    if (!me) return need(me);
    const groups = state.groups
      .filter((g) => g.people.includes(me.id))
      .map((g) => ({ id: g.id, name: g.name, people: g.people.map(userRef), createdAt: g.createdAt }));
    return [200, { groups }];
  });

  const linkOutcome = (outcome, ok) => {
    if (!outcome) return [400, { error: "invalid_token" }];
    if (outcome.error) return [outcome.status ?? 400, { error: outcome.error }];
    return [200, ok(outcome)];
  };

  route("POST", /^\/auth\/email\/confirm$/, ({ body }) =>
    linkOutcome(state.emailTokens.get(body?.tokenHash), (o) => (o.pending ? { pending: true } : o.email ? { email: o.email } : {})),
  );

  route("POST", /^\/auth\/password\/reset$/, ({ body }) => linkOutcome(state.resetTokens.get(body?.tokenHash), () => ({ ok: true })));

  // ---- test controls ----
  const controls = {
    /** The community as stored (members as a plain list), or null. */
    community: (id) => {
      const c = state.communities.get(id);
      return c ? { ...c, members: [...c.members.values()].map((m) => ({ ...m })), rooms: c.rooms.map((r) => ({ ...r })) } : null;
    },
    communities: () => [...state.communities.keys()],
    addCommunity: (input) => addCommunity(input).id,
    addMember: (communityId, member) => {
      state.communities.get(communityId)?.members.set(member.userId, { role: "member", ...member });
    },
    setRole: (communityId, userId, role) => {
      if (!ROLES.includes(role)) throw new Error(`unknown role ${role}`);
      const member = state.communities.get(communityId)?.members.get(userId);
      if (!member) throw new Error(`${userId} is not in ${communityId}`);
      member.role = role;
    },
    deleteCommunity: (id) => {
      const c = state.communities.get(id);
      if (c) c.deleted = true;
    },
    prefs: (userId) => structuredClone(prefsOf(userId)),
    setInbox: (userId, fields) => state.inbox.set(userId, { ...fields }),
    setPresenceKept: (kept) => {
      state.presenceKept = kept !== false;
    },
    presence: (userId) => host.user(userId)?.presence ?? null,
  };

  const model = {
    routes,
    route,
    seed,
    reset: () => {
      state = freshState();
      for (const extension of extensions) extension.reset?.();
    },
    extend: (extension) => {
      extensions.push(extension);
      Object.assign(controls, extension.controls ?? {});
    },
    inboxWelcome,
    roomAccess,
    controls,
    // rules for extensions
    need,
    memberOf,
    can,
    visibleCommunity,
    communityView,
    roomView,
    userRef,
    nextId,
    state: () => state,
  };
  extendPeople(model, host);
  extendRooms(model, host);
  extendExplore(model);
  extendConversations(model, host);
  extendChat(model, host);
  extendCommunity(model, host);
  return model;
}
