// Conversations and groups in the stand-in's social model, and the friends' live statuses.
// social.mjs loads it with `extendConversations(model, host)`; its routes run after the model's
// own (GET /rooms/direct and GET /groups are the model's; people.mjs keeps the friendships and
// makes a former friend's direct room `readOnly`).
//
//   POST   /friends/{userId}/room     -> {roomId}: the pair's direct room, made when there is none
//                                       (403 `not_friends` unless friends); the friend's inbox
//                                       gets `changed` `direct_rooms` when it is new
//   POST   /groups                    {name?, userIds} -> {group}
//   PATCH  /groups/{id}               {name: text | null} -> {group} (blank becomes null)
//   POST   /groups/{id}/people        {userId} -> {group}
//   DELETE /groups/{id}/people/me     leaves; that user's sockets of the group room close with 4403
//
// Group rules: at most 10 people (400 `group_full` on creation, 409 on adding); only friends of
// the caller can be put in (403 `not_friends`); someone already in is 409 `already_in`; a name
// longer than 50 characters or holding a control character is 400 `invalid_request`; a group
// the caller is not in is 404. Every change sends `changed` `groups` to the group's other people.
//
// Friend statuses: a user is online while an inbox socket of theirs is open and their presence
// is not `invisible` (`away` is passed on as the status's `presence`); each change of that is
// pushed to their friends as `friend_status` (server.mjs tells of inbox sockets opening and
// closing, social.mjs of presence changes). `setFriendStatus(userId, {online, presence?,
// broadcasting?})` keeps a status that wins over the live one, for the inbox welcome of that
// user's friends, and pushes it to them; `clearFriendStatus(userId)` forgets it (the live status
// holds again). Other controls: `group(id)`, `directRoomOf(a, b)`.
//
// A changed name, username or picture of a user (`model.profileChanged(userId)`, from the
// account routes) is told to whoever lists it: `changed` `direct_rooms` to their friends and the
// people of their direct rooms, `changed` `groups` to the people of their groups, `changed` `me`
// to their own other inboxes.

const GROUP_MAX = 10;
const CONTROL = /\p{C}/u;

export function extendConversations(model, host) {
  const { route, need, userRef, nextId } = model;
  const statuses = new Map(); // userId -> FriendStatus
  const notFound = [404, { error: "not_found" }];
  const refuse = (status, error) => [status, { error }];
  const id = (params, i) => decodeURIComponent(params[i]);

  const directRoomOf = (a, b) => model.state().directRooms.find((r) => r.users.includes(a) && r.users.includes(b)) ?? null;
  const groupOf = (groupId, userId) => model.state().groups.find((g) => g.id === groupId && g.people.includes(userId)) ?? null;
  const groupView = (g) => ({ id: g.id, name: g.name, people: g.people.map(userRef), createdAt: g.createdAt });
  const tellOthers = (group, userId) => {
    for (const other of group.people) if (other !== userId) host.pushInbox(other, { type: "changed", what: "groups" });
  };

  /** The name a group keeps: null for none or blank, undefined when it is not acceptable. */
  function groupName(value) {
    if (value === null || value === undefined) return null;
    if (typeof value !== "string") return undefined;
    const name = value.trim();
    if (name.length > 50 || CONTROL.test(name)) return undefined;
    return name === "" ? null : name;
  }

  route("POST", /^\/friends\/([^/]+)\/room$/, ({ me, params }) => {
    if (!me) return need(me);
    const other = id(params, 1);
    if (other === me.id || !model.areFriends(me.id, other)) return refuse(403, "not_friends");
    let room = directRoomOf(me.id, other);
    if (!room) {
      room = { id: nextId("d"), users: [me.id, other], createdAt: new Date().toISOString(), readOnly: false };
      model.state().directRooms.push(room);
      host.pushInbox(other, { type: "changed", what: "direct_rooms" });
    }
    return [200, { roomId: room.id }];
  });

  route("POST", /^\/groups$/, ({ me, body }) => {
    if (!me) return need(me);
    const name = groupName(body?.name);
    const userIds = body?.userIds;
    if (name === undefined || !Array.isArray(userIds) || userIds.length === 0 || userIds.some((u) => typeof u !== "string")) {
      return refuse(400, "invalid_request");
    }
    const people = [me.id, ...new Set(userIds.filter((u) => u !== me.id))];
    if (people.length > GROUP_MAX) return refuse(400, "group_full");
    if (people.some((u) => u !== me.id && !model.areFriends(me.id, u))) return refuse(403, "not_friends");
    const group = { id: nextId("g"), name, people, createdAt: new Date().toISOString() };
    model.state().groups.push(group);
    tellOthers(group, me.id);
    return [200, { group: groupView(group) }];
  });

  route("PATCH", /^\/groups\/([^/]+)$/, ({ me, params, body }) => {
    if (!me) return need(me);
    const group = groupOf(id(params, 1), me.id);
    if (!group) return notFound;
    if (!body || !("name" in body)) return refuse(400, "invalid_request");
    const name = groupName(body.name);
    if (name === undefined) return refuse(400, "invalid_request");
    group.name = name;
    tellOthers(group, me.id);
    return [200, { group: groupView(group) }];
  });

  route("POST", /^\/groups\/([^/]+)\/people$/, ({ me, params, body }) => {
    if (!me) return need(me);
    const group = groupOf(id(params, 1), me.id);
    if (!group) return notFound;
    const userId = body?.userId;
    if (typeof userId !== "string") return refuse(400, "invalid_request");
    if (group.people.includes(userId)) return refuse(409, "already_in");
    if (group.people.length >= GROUP_MAX) return refuse(409, "group_full");
    if (!model.areFriends(me.id, userId)) return refuse(403, "not_friends");
    group.people.push(userId);
    tellOthers(group, me.id);
    return [200, { group: groupView(group) }];
  });

  route("DELETE", /^\/groups\/([^/]+)\/people\/me$/, ({ me, params }) => {
    if (!me) return need(me);
    const group = groupOf(id(params, 1), me.id);
    if (!group) return notFound;
    group.people = group.people.filter((u) => u !== me.id);
    if (group.people.length === 0) model.state().groups.splice(model.state().groups.indexOf(group), 1);
    host.closeRoomSockets((s) => s.room === group.id && s.userId === me.id, 4403);
    tellOthers(group, me.id);
    return [200, { ok: true }];
  });

  /** A user's status as their friends see it: the kept one, else the live one. */
  function friendStatusOf(userId) {
    if (statuses.has(userId)) return statuses.get(userId);
    const presence = host.user(userId)?.presence;
    const online = host.online(userId) && presence !== "invisible";
    return online && presence === "away" ? { userId, online, presence, broadcasting: [] } : { userId, online, broadcasting: [] };
  }
  model.friendStatusOf = friendStatusOf;

  // What each user's friends were last told, so only a change is pushed.
  let announced = new Map(); // userId -> JSON of the status
  /** Tells a user's friends of their status when it changed (an inbox socket opened or closed, a presence). */
  model.friendStatusChanged = (userId) => {
    const status = friendStatusOf(userId);
    const text = JSON.stringify(status);
    if ((announced.get(userId) ?? JSON.stringify({ userId, online: false, broadcasting: [] })) === text) return;
    announced.set(userId, text);
    for (const friend of model.friendsOf(userId)) host.pushInbox(friend, { type: "friend_status", status });
  };

  model.profileChanged = (userId) => {
    const listing = new Set(model.friendsOf(userId));
    for (const room of model.state().directRooms) if (room.users.includes(userId)) for (const u of room.users) listing.add(u);
    const grouped = new Set();
    for (const group of model.state().groups) if (group.people.includes(userId)) for (const u of group.people) grouped.add(u);
    listing.delete(userId);
    grouped.delete(userId);
    for (const other of listing) host.pushInbox(other, { type: "changed", what: "direct_rooms" });
    for (const other of grouped) host.pushInbox(other, { type: "changed", what: "groups" });
    host.pushInbox(userId, { type: "changed", what: "me" });
  };

  /** The welcome's friends: a kept status replaces the one people.mjs puts in. */
  function welcome(message) {
    message.friends = message.friends.map((f) => statuses.get(f.userId) ?? f);
  }

  const controls = {
    setFriendStatus: (userId, status) => {
      const full = { userId, online: false, broadcasting: [], ...status };
      statuses.set(userId, full);
      let reached = 0;
      for (const friend of model.friendsOf(userId)) reached += host.pushInbox(friend, { type: "friend_status", status: full });
      return reached;
    },
    clearFriendStatus: (userId) => {
      statuses.delete(userId);
    },
    group: (groupId) => {
      const g = model.state().groups.find((x) => x.id === groupId);
      return g ? { ...g, people: [...g.people] } : null;
    },
    directRoomOf: (a, b) => {
      const room = directRoomOf(a, b);
      return room ? { ...room, users: [...room.users] } : null;
    },
  };

  model.extend({
    reset: () => {
      statuses.clear();
      announced = new Map();
    },
    welcome,
    controls,
  });
}
