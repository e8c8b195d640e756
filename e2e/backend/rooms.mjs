// Community rooms in the stand-in's social model: creating, changing and deleting rooms, the
// trash of deleted rooms with restore, and the allowed list of restricted rooms. social.mjs
// loads it with `extendRooms(model, host)`; its routes run after the model's own.
//
//   POST   /communities/{id}/rooms                    {name, visibility?}     manageRooms or canCreateRooms
//   PATCH  /communities/{id}/rooms/{roomId}           {name?, visibility?}    manageRooms
//   DELETE /communities/{id}/rooms/{roomId}                                   manageRooms
//   GET    /communities/{id}/rooms/deleted                                    manageRooms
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
    const { community, refusal } = communityFor(me, params, "manageRooms");
    if (refusal) return refusal;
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

  model.extend({
    controls: {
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
