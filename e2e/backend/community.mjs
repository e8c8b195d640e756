// Community management in the stand-in's social model: settings (PATCH), icon and banner,
// deleting and restoring a community (the trash), managing invitation links (kept in
// explore.mjs's `model.invites`, which also serves their preview and accept), and guest invites
// to one live broadcast of a community room (which `/guest/join` accepts). social.mjs loads it
// with `extendCommunity(model, host)` after explore.mjs; its routes run after the model's own.
//
//   PATCH  /communities/{id}                     {name?, description?, visibility?, allowGuests?}  manageCommunity
//   PUT    /communities/{id}/icon|banner         raw image body, its own type                      manageCommunity
//   DELETE /communities/{id}/icon|banner                                                             manageCommunity
//   DELETE /communities/{id}                                                                         deleteCommunity
//   GET    /communities/deleted                  the caller's deleted communities (30 days)        deleteCommunity
//   POST   /communities/{id}/restore                                                                deleteCommunity
//   GET    /communities/{id}/invites             active invites, newest first                      manageInvites
//   POST   /communities/{id}/invites             {maxUses, expiresInDays} (null: no limit, never)   manageInvites
//   DELETE /communities/{id}/invites/{inviteId}                                                      manageInvites
//   GET    /rooms/{roomId}/guest-invites         {invites}: all with moderateChat, else one's own
//   POST   /rooms/{roomId}/guest-invites         {broadcasterId, maxUses 1..100} → {invite}
//   DELETE /rooms/{roomId}/guest-invites/{code}  moderateChat, or one's own broadcast's code
//
// Refusals: a missing flag is 403 `forbidden`; a bad body 400 `invalid_request`; an image whose
// type is not image/* 415 `unsupported_media_type`, above 204 800 (icon) or 307 200 (banner)
// bytes 413 `payload_too_large`; an unknown invite 404 `not_found`; guests turned off 403
// `guests_disabled`; a broadcaster not live in that
// room 404 `broadcast_not_found`; another's broadcast without moderateChat 403 `forbidden`.
// Guest codes are 8 characters of the guest alphabet and end 12 hours after they are made; a
// guest join over the limit is 409 `guest_limit_reached`, after the broadcast ended 409
// `guest_ended`.
//
// Live broadcasts: a room's broadcaster counts as live once `setLive(roomId, userId, true)` was
// called (broadcast.mjs does on `broadcast_start` and clears it on the stop) or while the seed's
// inbox presence lists them `live` in that room.
//
// Settings changes, guest-invite creation and revocation add moderation-log entries.
//
// Controls: changeRole(communityId, userId, role, { push = true }) (the inbox `changed`
// `community` push to that user unless push is false); setAllowGuests(communityId, value)
// (silent); backdate({ communityId, roomId?, ms }) (deletedAt ms ago);
// addCommunityInvite(communityId, { code?, maxUses?, usesCount?, expiresAt? }) → the invite;
// communityInvites(communityId);
// addGuestInvite(roomId, { code, broadcasterId, maxUses?, usesCount?, expiresAt? });
// guestInvites(roomId); setLive(roomId, userId, live); communityUpload(communityId, kind) →
// { type, bytes } or null.
import { randomInt } from "node:crypto";

export const COMMUNITY_IMAGE_LIMITS = { icon: 204_800, banner: 307_200 };
const TRASH_MS = 30 * 86_400_000;
const GUEST_MS = 12 * 3_600_000;
const GUEST_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
const INVITE_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
const ROLES = ["owner", "admin", "moderator", "member"];
const CONTROL = /\p{C}/u;
const CONTROL_BUT_LF = /(?!\n)\p{C}/u;

const randomText = (alphabet, length) => Array.from({ length }, () => alphabet[randomInt(alphabet.length)]).join("");
const isCount = (value, max) => Number.isInteger(value) && value >= 1 && value <= max;

function freshState() {
  return {
    guestInvites: new Map(), // roomId -> [{ code, broadcasterId, usesCount, maxUses, expiresAt }], oldest first
    live: new Set(), // "roomId|userId"
    media: new Map(), // "communityId/n/kind" -> { type, bytes }
    uploads: new Map(), // "communityId/kind" -> { type, bytes }
    next: 1,
  };
}

export function extendCommunity(model, host) {
  let state = freshState();
  const { route, need, memberOf, can, visibleCommunity, communityView } = model;
  const notFound = [404, { error: "not_found" }];
  const refuse = (status, error) => [status, { error }];
  const invalid = refuse(400, "invalid_request");
  const ok = [200, { ok: true }];
  const id = (params, i) => decodeURIComponent(params[i]);
  const log = (community, actorId, action, targetId = null, details = {}) =>
    model.addModerationLog?.(community, actorId, action, targetId, details);

  /** The community and the caller as a member holding `flag`, or the refusal. */
  function communityFor(me, communityId, flag) {
    if (!me) return { refusal: need(me) };
    const community = visibleCommunity(communityId, me.id);
    if (!community) return { refusal: notFound };
    if (!memberOf(community, me.id) || (flag && !can(community, me.id, flag))) return { refusal: refuse(403, "forbidden") };
    return { community };
  }

  // ---- settings ----
  const settingRules = {
    name: (v) => typeof v === "string" && v.trim() !== "" && v.trim().length <= 50 && !CONTROL.test(v),
    description: (v) => v === null || (typeof v === "string" && v.length <= 500 && !CONTROL_BUT_LF.test(v)),
    visibility: (v) => v === "public" || v === "private",
    allowGuests: (v) => typeof v === "boolean",
  };

  route("PATCH", /^\/communities\/([^/]+)$/, ({ me, params, body }) => {
    const { community, refusal } = communityFor(me, id(params, 1), "manageCommunity");
    if (refusal) return refusal;
    const keys = Object.keys(body ?? {});
    if (keys.length === 0 || keys.some((key) => !settingRules[key]?.(body[key]))) return invalid;
    for (const key of keys) community[key] = key === "name" ? body.name.trim() : body[key];
    log(community, me.id, "settings_changed", null, { changed: keys });
    return [200, { community: communityView(community, me.id) }];
  });

  route("PUT", /^\/communities\/([^/]+)\/(icon|banner)$/, ({ me, params, req }) => {
    const { community, refusal } = communityFor(me, id(params, 1), "manageCommunity");
    if (refusal) return refusal;
    const kind = params[2];
    const type = req.headers["content-type"] ?? "";
    if (!/^image\//.test(type)) return refuse(415, "unsupported_media_type");
    const bytes = req.rawBody ?? Buffer.alloc(0);
    if (bytes.length > COMMUNITY_IMAGE_LIMITS[kind]) return refuse(413, "payload_too_large");
    const key = `${community.id}/${state.next++}/${kind}`;
    state.media.set(key, { type, bytes });
    state.uploads.set(`${community.id}/${kind}`, { type, bytes });
    community[`${kind}Url`] = `http://${req.headers.host}/community-media/${key.split("/").map(encodeURIComponent).join("/")}`;
    return [200, { community: communityView(community, me.id) }];
  });

  route("DELETE", /^\/communities\/([^/]+)\/(icon|banner)$/, ({ me, params }) => {
    const { community, refusal } = communityFor(me, id(params, 1), "manageCommunity");
    if (refusal) return refusal;
    community[`${params[2]}Url`] = null;
    return [200, { community: communityView(community, me.id) }];
  });

  route("GET", /^\/community-media\/([^/]+)\/(\d+)\/(icon|banner)$/, ({ params }) => {
    const found = state.media.get(`${id(params, 1)}/${params[2]}/${params[3]}`);
    return found ? [200, found.bytes, found.type] : notFound;
  });

  // ---- trash ----
  const inTrash = (community) => community.deleted && (!community.deletedAt || Date.parse(community.deletedAt) + TRASH_MS > Date.now());

  route("DELETE", /^\/communities\/([^/]+)$/, ({ me, params }) => {
    const { community, refusal } = communityFor(me, id(params, 1), "deleteCommunity");
    if (refusal) return refusal;
    community.deleted = true;
    community.deletedAt = new Date().toISOString();
    return ok;
  });

  // first in the list: GET /communities/{id} would take "deleted" for an id
  model.routes.unshift([
    "GET",
    /^\/communities\/deleted$/,
    ({ me }) => {
      if (!me) return need(me);
      const communities = [...model.state().communities.values()]
        .filter((c) => inTrash(c) && can(c, me.id, "deleteCommunity"))
        .map((c) => ({ ...communityView(c, me.id), deletedAt: c.deletedAt ?? null }));
      return [200, { communities }];
    },
  ]);

  route("POST", /^\/communities\/([^/]+)\/restore$/, ({ me, params }) => {
    if (!me) return need(me);
    const community = model.state().communities.get(id(params, 1));
    if (!community || !inTrash(community) || !memberOf(community, me.id)) return notFound;
    if (!can(community, me.id, "deleteCommunity")) return refuse(403, "forbidden");
    community.deleted = false;
    community.deletedAt = null;
    return [200, { community: communityView(community, me.id) }];
  });

  // ---- invitation links (kept in explore.mjs's `model.invites`, which serves preview and accept) ----
  /** An invitation with the id and creation order this module lists it by. */
  const stamped = (invite) => {
    invite.id ??= `i${state.next++}`;
    invite.order ??= state.next++;
    return invite;
  };
  const invitesOf = (communityId) =>
    [...(model.invites?.values() ?? [])]
      .filter((i) => i.communityId === communityId)
      .map(stamped)
      .sort((a, b) => b.order - a.order);
  const activeInvite = (invite) =>
    (invite.expiresAt === null || Date.parse(invite.expiresAt) > Date.now()) &&
    (invite.maxUses === null || invite.usesCount < invite.maxUses);
  const inviteView = ({ id: inviteId, code, usesCount, maxUses, expiresAt }) => ({ id: inviteId, code, usesCount, maxUses, expiresAt });

  function newInvite(communityId, fields = {}) {
    const invite = {
      communityId,
      code: fields.code ?? randomText(INVITE_ALPHABET, 10),
      usesCount: fields.usesCount ?? 0,
      maxUses: fields.maxUses ?? null,
      expiresAt: fields.expiresAt ?? null,
    };
    model.invites.set(invite.code, stamped(invite));
    return inviteView(invite);
  }

  route("GET", /^\/communities\/([^/]+)\/invites$/, ({ me, params }) => {
    const { community, refusal } = communityFor(me, id(params, 1), "manageInvites");
    if (refusal) return refusal;
    return [200, { invites: invitesOf(community.id).filter(activeInvite).map(inviteView) }];
  });

  route("POST", /^\/communities\/([^/]+)\/invites$/, ({ me, params, body }) => {
    const { community, refusal } = communityFor(me, id(params, 1), "manageInvites");
    if (refusal) return refusal;
    const maxUses = body?.maxUses ?? null;
    const days = body?.expiresInDays ?? null;
    if ((maxUses !== null && !isCount(maxUses, 1000)) || (days !== null && !isCount(days, 365))) return invalid;
    const expiresAt = days === null ? null : new Date(Date.now() + days * 86_400_000).toISOString();
    return [200, { invite: newInvite(community.id, { maxUses, expiresAt }) }];
  });

  route("DELETE", /^\/communities\/([^/]+)\/invites\/([^/]+)$/, ({ me, params }) => {
    const { community, refusal } = communityFor(me, id(params, 1), "manageInvites");
    if (refusal) return refusal;
    const invite = invitesOf(community.id).find((i) => i.id === id(params, 2));
    if (!invite) return notFound;
    model.invites.delete(invite.code);
    return ok;
  });

  // ---- guest invites ----
  const liveKey = (roomId, userId) => `${roomId}|${userId}`;
  function isLive(roomId, userId) {
    if (state.live.has(liveKey(roomId, userId))) return true;
    for (const seeded of model.state().inbox.values()) {
      if ((seeded.presence?.[roomId] ?? []).some((p) => p.userId === userId && p.live && !p.guest)) return true;
    }
    return false;
  }

  /** The community room and its community, or null. */
  function roomOf(roomId) {
    for (const community of model.state().communities.values()) {
      const room = community.rooms.find((r) => r.id === roomId && !r.deletedAt);
      if (room) return community.deleted ? null : { community, room };
    }
    return null;
  }

  const guestInvitesOf = (roomId) => {
    if (!state.guestInvites.has(roomId)) state.guestInvites.set(roomId, []);
    return state.guestInvites.get(roomId);
  };
  const guestLive = (invite) => Date.parse(invite.expiresAt) > Date.now();
  const guestView = ({ code, broadcasterId, usesCount, maxUses, expiresAt }) => ({ code, broadcasterId, usesCount, maxUses, expiresAt });

  function newGuestCode() {
    const taken = new Set([...state.guestInvites.values()].flat().map((i) => i.code));
    let code;
    do code = randomText(GUEST_ALPHABET, 8);
    while (taken.has(code));
    return code;
  }

  /** The room, its community and the caller's membership, or the refusal. */
  function guestRoomFor(me, params) {
    if (!me) return { refusal: need(me) };
    const found = roomOf(id(params, 1));
    if (!found) return { refusal: notFound };
    if (!memberOf(found.community, me.id)) return { refusal: refuse(403, "forbidden") };
    return found;
  }

  route("GET", /^\/rooms\/([^/]+)\/guest-invites$/, ({ me, params }) => {
    const { room, community, refusal } = guestRoomFor(me, params);
    if (refusal) return refusal;
    const all = can(community, me.id, "moderateChat");
    const invites = guestInvitesOf(room.id).filter((i) => guestLive(i) && (all || i.broadcasterId === me.id));
    return [200, { invites: invites.map(guestView) }];
  });

  route("POST", /^\/rooms\/([^/]+)\/guest-invites$/, ({ me, params, body }) => {
    const { room, community, refusal } = guestRoomFor(me, params);
    if (refusal) return refusal;
    const broadcasterId = typeof body?.broadcasterId === "string" ? body.broadcasterId : null;
    if (!broadcasterId || !isCount(body?.maxUses, 100)) return invalid;
    if (!community.allowGuests) return refuse(403, "guests_disabled");
    if (!isLive(room.id, broadcasterId)) return refuse(404, "broadcast_not_found");
    if (broadcasterId !== me.id && !can(community, me.id, "moderateChat")) return refuse(403, "forbidden");
    const invite = {
      code: newGuestCode(),
      broadcasterId,
      usesCount: 0,
      maxUses: body.maxUses,
      expiresAt: new Date(Date.now() + GUEST_MS).toISOString(),
    };
    guestInvitesOf(room.id).push(invite);
    log(community, me.id, "guest_invite_created", broadcasterId, { roomId: room.id, maxUses: invite.maxUses });
    return [200, { invite: guestView(invite) }];
  });

  route("DELETE", /^\/rooms\/([^/]+)\/guest-invites\/([^/]+)$/, ({ me, params }) => {
    const { room, community, refusal } = guestRoomFor(me, params);
    if (refusal) return refusal;
    const list = guestInvitesOf(room.id);
    const at = list.findIndex((i) => i.code === id(params, 2));
    if (at < 0) return notFound;
    if (list[at].broadcasterId !== me.id && !can(community, me.id, "moderateChat")) return refuse(403, "forbidden");
    const [gone] = list.splice(at, 1);
    log(community, me.id, "guest_invite_revoked", gone.broadcasterId, { roomId: room.id });
    return ok;
  });

  /**
   * A guest join with a code of this module: null when the code is not one of its codes, else
   * { refusal: [status, body] }, or the room the guest enters ({ roomId, hostId, use }) where
   * `use()` counts the entry once the join succeeds. A rejoin (`first` false) is not held to the limit.
   */
  model.guestJoin = (code, { first = true } = {}) => {
    for (const [roomId, invites] of state.guestInvites) {
      const invite = invites.find((i) => i.code === code);
      if (!invite) continue;
      const found = roomOf(roomId);
      if (!found || !guestLive(invite)) return { refusal: refuse(404, "guest_code_invalid") };
      if (!found.community.allowGuests || !isLive(roomId, invite.broadcasterId)) return { refusal: refuse(409, "guest_ended") };
      if (first && invite.usesCount >= invite.maxUses) return { refusal: refuse(409, "guest_limit_reached") };
      return {
        roomId,
        hostId: invite.broadcasterId,
        use: () => {
          invite.usesCount += 1;
        },
      };
    }
    return null;
  };

  // ---- controls ----
  const stored = (communityId) => {
    const found = model.state().communities.get(communityId);
    if (!found) throw new Error(`unknown community ${communityId}`);
    return found;
  };
  const controls = {
    changeRole: (communityId, userId, role, { push = true } = {}) => {
      if (!ROLES.includes(role)) throw new Error(`unknown role ${role}`);
      const member = stored(communityId).members.get(userId);
      if (!member) throw new Error(`${userId} is not in ${communityId}`);
      member.role = role;
      if (push) host.pushInbox(userId, { type: "changed", what: "community", id: communityId });
    },
    setAllowGuests: (communityId, value) => {
      stored(communityId).allowGuests = value === true;
    },
    backdate: ({ communityId, roomId, ms }) => {
      const target = roomId ? stored(communityId).rooms.find((r) => r.id === roomId) : stored(communityId);
      if (!target) throw new Error(`unknown room ${roomId}`);
      target.deletedAt = new Date(Date.now() - ms).toISOString();
      if (!roomId) target.deleted = true;
    },
    addCommunityInvite: (communityId, fields) => newInvite(communityId, fields),
    communityInvites: (communityId) => invitesOf(communityId).map(inviteView),
    addGuestInvite: (roomId, fields) => {
      const invite = { usesCount: 0, maxUses: 20, expiresAt: new Date(Date.now() + GUEST_MS).toISOString(), ...fields };
      guestInvitesOf(roomId).push(invite);
      return guestView(invite);
    },
    guestInvites: (roomId) => guestInvitesOf(roomId).map(guestView),
    setLive: (roomId, userId, live) => {
      if (live) state.live.add(liveKey(roomId, userId));
      else state.live.delete(liveKey(roomId, userId));
    },
    communityUpload: (communityId, kind) => state.uploads.get(`${communityId}/${kind}`) ?? null,
  };

  model.extend({
    reset: () => {
      state = freshState();
    },
    controls,
  });
}
