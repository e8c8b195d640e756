// Community rooms in the stand-in's social model: creating, changing and deleting rooms, the
// trash of deleted rooms with restore, and the allowed list of restricted rooms. social.mjs
// loads it with `extendRooms(model, host)`; its routes run after the model's own.
//
//   POST   /communities/{id}/rooms                    {name, visibility?}     manageRooms or canCreateRooms
//   PATCH  /communities/{id}/rooms/{roomId}           {name?, visibility?}    manageRooms
//   DELETE /communities/{id}/rooms/{roomId}                                   manageRooms
//   GET    /communities/{id}/rooms/deleted                                    manageRooms (else an empty list)
//   POST   /communities/{id}/rooms/{roomId}/restore                           manageRooms
//   GET    /communities/{id}/rooms/{roomId}/allowed                           manageRooms
//   POST   /communities/{id}/rooms/{roomId}/allowed   {userId}                manageRooms
//   DELETE /communities/{id}/rooms/{roomId}/allowed/{userId}                  manageRooms
//
// A missing flag is 403 `forbidden`; a name that is empty after trimming, longer than 50
// characters or holding a control character, or an unknown visibility, is 400
// `invalid_request`; an unknown or deleted room is 404 (a room in the trash only for restore).
// A restricted room made by someone who may not enter restricted rooms lists its maker as
// allowed. Rooms are kept with `deletedAt` when deleted; joining one answers 404.
//
// Access ends with close code 4403 on the room sockets of whoever loses it: everyone in a
// deleted room; those not allowed once a room becomes restricted; someone taken off the allowed
// list; a member removed or banned from the community (`model.revokeRoomAccess`).
//
// Presence: `model.presenceAudience(roomId)` names who hears a room's inbox `presence` (the
// members who may enter it); the inbox welcome lists the people now in the user's rooms.
//
// Moderation in rooms: `mayModerateChat(roomId, userId)`, `endBroadcastRefusal(roomId, actorId,
// targetId, targetGuest)` (null, or `insufficient_role` unless the actor holds moderateChat and
// outranks the broadcaster; a guest ranks as a member), `noteModeration(roomId, actorId, action,
// targetId, details)` into the community's moderation log (the last two also as controls).
//
// Control: `room(communityId, roomId)`, the stored room with `allowed` and `deletedAt`.

const CONTROL = /\p{C}/u;
const VISIBILITIES = ["public", "restricted"];

export function extendRooms(model, host) {
  const { route, need, memberOf, can, visibleCommunity, roomView, userRef } = model;
  const notFound = [404, { error: "not_found" }];
  const forbidden = [403, { error: "forbidden" }];
  const invalid = [400, { error: "invalid_request" }];
  const id = (params, i) => decodeURIComponent(params[i]);

  /** The community and the caller, or the refusal: a member holding `flag` (any of several). */
  function communityFor(me, params, ...flags) {
    if (!me) return { refusal: need(me) };
    const community = visibleCommunity(id(params, 1), me.id);
    if (!community) return { refusal: notFound };
    if (!memberOf(community, me.id)) return { refusal: forbidden };
    if (flags.length && !flags.some((flag) => (typeof flag === "function" ? flag(community) : can(community, me.id, flag)))) {
      return { refusal: forbidden };
    }
    return { community };
  }

  const liveRoom = (community, roomId) => community.rooms.find((r) => r.id === roomId && !r.deletedAt) ?? null;

  function roomName(value) {
    if (typeof value !== "string") return null;
    const name = value.trim();
    return name === "" || name.length > 50 || CONTROL.test(name) ? null : name;
  }

  /** Closes with 4403 the sockets in these rooms of the users who may no longer enter. */
  function revokeRoomAccess(roomIds, stillAllowed = () => false) {
    host.closeRoomSockets?.((socket) => roomIds.includes(socket.room) && !stillAllowed(socket.userId), 4403);
  }

  const mayEnter = (community, room) => (userId) =>
    !!memberOf(community, userId) &&
    (room.visibility !== "restricted" || room.allowed.includes(userId) || can(community, userId, "enterRestrictedRooms"));

  route("POST", /^\/communities\/([^/]+)\/rooms$/, ({ me, params, body }) => {
    const canCreate = (community) => model.communityView(community, me.id).canCreateRooms;
    const { community, refusal } = communityFor(me, params, "manageRooms", canCreate);
    if (refusal) return refusal;
    const name = roomName(body?.name);
    const visibility = body?.visibility ?? "public";
    if (name === null || !VISIBILITIES.includes(visibility)) return invalid;
    let roomId;
    do roomId = model.nextId("room-");
    while (model.roomAccess(roomId, me.id) !== null);
    const room = { id: roomId, name, visibility, allowed: [], deletedAt: null };
    if (visibility === "restricted" && !can(community, me.id, "enterRestrictedRooms")) room.allowed.push(me.id);
    community.rooms.push(room);
    return [200, { room: roomView(community, room, me.id) }];
  });

  route("PATCH", /^\/communities\/([^/]+)\/rooms\/([^/]+)$/, ({ me, params, body }) => {
    const { community, refusal } = communityFor(me, params, "manageRooms");
    if (refusal) return refusal;
    const room = liveRoom(community, id(params, 2));
    if (!room) return notFound;
    const change = {};
    if (body?.name !== undefined) {
      change.name = roomName(body.name);
      if (change.name === null) return invalid;
    }
    if (body?.visibility !== undefined) {
      if (!VISIBILITIES.includes(body.visibility)) return invalid;
      change.visibility = body.visibility;
    }
    if (Object.keys(change).length === 0) return invalid;
    const restricting = change.visibility === "restricted" && room.visibility !== "restricted";
    Object.assign(room, change);
    if (restricting) revokeRoomAccess([room.id], mayEnter(community, room));
    return [200, { room: roomView(community, room, me.id) }];
  });

  route("DELETE", /^\/communities\/([^/]+)\/rooms\/([^/]+)$/, ({ me, params }) => {
    const { community, refusal } = communityFor(me, params, "manageRooms");
    if (refusal) return refusal;
    const room = liveRoom(community, id(params, 2));
    if (!room) return notFound;
    room.deletedAt = new Date().toISOString();
    revokeRoomAccess([room.id]);
    return [200, { ok: true }];
  });

  route("GET", /^\/communities\/([^/]+)\/rooms\/deleted$/, ({ me, params }) => {
    const { community, refusal } = communityFor(me, params);
    if (refusal) return refusal;
    // the rooms the caller may restore: none without manageRooms
    if (!can(community, me.id, "manageRooms")) return [200, { rooms: [] }];
    const rooms = community.rooms.filter((r) => r.deletedAt).map((r) => ({ ...roomView(community, r, me.id), deletedAt: r.deletedAt }));
    return [200, { rooms }];
  });

  route("POST", /^\/communities\/([^/]+)\/rooms\/([^/]+)\/restore$/, ({ me, params }) => {
    const { community, refusal } = communityFor(me, params, "manageRooms");
    if (refusal) return refusal;
    const room = community.rooms.find((r) => r.id === id(params, 2) && r.deletedAt);
    if (!room) return notFound;
    room.deletedAt = null;
    return [200, { room: roomView(community, room, me.id) }];
  });

  route("GET", /^\/communities\/([^/]+)\/rooms\/([^/]+)\/allowed$/, ({ me, params }) => {
    const { community, refusal } = communityFor(me, params, "manageRooms");
    if (refusal) return refusal;
    const room = liveRoom(community, id(params, 2));
    if (!room) return notFound;
    return [200, { users: room.allowed.map(userRef) }];
  });

  route("POST", /^\/communities\/([^/]+)\/rooms\/([^/]+)\/allowed$/, ({ me, params, body }) => {
    const { community, refusal } = communityFor(me, params, "manageRooms");
    if (refusal) return refusal;
    const room = liveRoom(community, id(params, 2));
    if (!room) return notFound;
    const userId = typeof body?.userId === "string" ? body.userId : "";
    if (!memberOf(community, userId)) return notFound;
    if (!room.allowed.includes(userId)) room.allowed.push(userId);
    return [200, { ok: true }];
  });

  route("DELETE", /^\/communities\/([^/]+)\/rooms\/([^/]+)\/allowed\/([^/]+)$/, ({ me, params }) => {
    const { community, refusal } = communityFor(me, params, "manageRooms");
    if (refusal) return refusal;
    const room = liveRoom(community, id(params, 2));
    if (!room) return notFound;
    const userId = id(params, 3);
    if (!room.allowed.includes(userId)) return notFound;
    room.allowed = room.allowed.filter((u) => u !== userId);
    if (room.visibility === "restricted") revokeRoomAccess([room.id], mayEnter(community, room));
    return [200, { ok: true }];
  });

  /** A member left the community's rooms for good (removed or banned). */
  model.revokeRoomAccess = (community, userId) =>
    revokeRoomAccess(
      community.rooms.map((r) => r.id),
      (other) => other !== userId,
    );

  /** The community room with this id (deleted ones too), or null. */
  function communityRoom(roomId) {
    for (const community of model.state().communities.values()) {
      const room = community.rooms.find((r) => r.id === roomId);
      if (room) return { community, room };
    }
    return null;
  }

  /** Who hears the room's presence: the members who may enter it; null for a room of no community. */
  model.presenceAudience = (roomId) => {
    const found = communityRoom(roomId);
    if (!found || found.community.deleted || found.room.deletedAt) return null;
    return [...found.community.members.keys()].filter(mayEnter(found.community, found.room));
  };

  const RANK = { member: 0, moderator: 1, admin: 2, owner: 3 };
  const rankOf = (role) => RANK[role] ?? 0;

  /** Whether a member holds moderateChat in the community of a room. */
  model.mayModerateChat = (roomId, userId) => {
    const found = communityRoom(roomId);
    return !!found && !!userId && can(found.community, userId, "moderateChat");
  };

  /** Why `actorId` may not end a broadcast of `targetId` in a room (a guest counts as a member), or null. */
  model.endBroadcastRefusal = (roomId, actorId, targetId, targetGuest) => {
    const found = communityRoom(roomId);
    if (!found || !model.mayModerateChat(roomId, actorId)) return "insufficient_role";
    const mine = rankOf(memberOf(found.community, actorId)?.role);
    const theirs = targetGuest ? 0 : rankOf(memberOf(found.community, targetId)?.role);
    return mine > theirs ? null : "insufficient_role";
  };

  /** Writes a moderation action in a room to its community's moderation log. */
  model.noteModeration = (roomId, actorId, action, targetId, details) => {
    const found = communityRoom(roomId);
    if (found) model.addModerationLog?.(found.community, actorId, action, targetId, details);
  };

  /** The inbox welcome's presence: the people now in the user's rooms (a seeded entry wins). */
  function welcome(message, userId) {
    for (const community of model.state().communities.values()) {
      if (community.deleted || !memberOf(community, userId)) continue;
      for (const room of community.rooms) {
        if (room.deletedAt || room.id in message.presence || !mayEnter(community, room)(userId)) continue;
        const people = host.roomPresence?.(room.id) ?? [];
        if (people.length > 0) message.presence[room.id] = people;
      }
    }
  }

  model.extend({
    welcome,
    controls: {
      endBroadcastRefusal: model.endBroadcastRefusal,
      noteModeration: model.noteModeration,
      /** The stored room (with `allowed` and `deletedAt`), or null. */
      room: (communityId, roomId) => {
        const room = model
          .state()
          .communities.get(communityId)
          ?.rooms.find((r) => r.id === roomId);
        return room ? { ...room, allowed: [...room.allowed] } : null;
      },
    },
  });
}
