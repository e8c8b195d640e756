// Social changes: one function per backend call, each writing into or invalidating the cache
// after its request succeeded. Errors (ApiError) reach the caller.
import type { InfiniteData, QueryClient } from "@tanstack/react-query";
import { apiPath, apiRequest, apiUpload } from "../../lib/api";
import { writeLog } from "../../lib/log";
import { inbox } from "../../inbox/inbox";
import {
  socialQueryKeys as keys,
  withDefaultPermissions,
  type Community,
  type CommunityInvite,
  type Friend,
  type FriendRequestEntry,
  type FriendRequests,
  type Group,
  type Room,
} from "./model";
import { sortByName, type MembersPage } from "./queries";

type Qc = QueryClient;

/** Edits a cached list; nothing happens when the key is not cached. */
function editCached<T>(qc: Qc, key: readonly unknown[], change: (value: T) => T): void {
  if (qc.getQueryData(key) === undefined) return;
  qc.setQueryData<T>(key, (old) => (old === undefined ? old : change(old)));
}

/** Edits the cached friend requests and sets the inbox count to the incoming ones; nothing happens when they are not cached. */
function editRequests(qc: Qc, change: (cached: FriendRequests) => FriendRequests): void {
  const cached = qc.getQueryData<FriendRequests>(keys.friendRequests);
  if (!cached) return;
  const next = change(cached);
  qc.setQueryData(keys.friendRequests, next);
  inbox.setState({ friendRequests: next.incoming.length });
}

export function removeUserRequests(qc: Qc, userId: string): void {
  const keep = (r: FriendRequestEntry) => r.user?.id !== userId;
  editRequests(qc, (cached) => ({ incoming: cached.incoming.filter(keep), outgoing: cached.outgoing.filter(keep) }));
}

export function putIncomingRequest(qc: Qc, request: FriendRequestEntry): void {
  const id = request.user?.id;
  editRequests(qc, (cached) => ({ incoming: [request, ...cached.incoming.filter((r) => r.user?.id !== id)], outgoing: cached.outgoing }));
}

export const removeFriendEntry = (qc: Qc, userId: string) =>
  editCached<Friend[]>(qc, keys.friends, (list) => list.filter((f) => f.user?.id !== userId));

function upsertCommunity(qc: Qc, raw: Community): Community {
  const community = withDefaultPermissions(raw);
  qc.setQueryData(keys.community(community.id), community);
  qc.setQueryData<Community[]>(keys.communities, (old) => sortByName([...(old ?? []).filter((c) => c.id !== community.id), community]));
  return community;
}

function replaceCommunity(qc: Qc, raw: Community): Community {
  const community = withDefaultPermissions(raw);
  qc.setQueryData(keys.community(community.id), community);
  editCached<Community[]>(qc, keys.communities, (list) => list.map((c) => (c.id === community.id ? community : c)));
  return community;
}

function removeCommunityEverywhere(qc: Qc, id: string): void {
  editCached<Community[]>(qc, keys.communities, (list) => list.filter((c) => c.id !== id));
  qc.removeQueries({ queryKey: keys.community(id) });
}

function upsertGroup(qc: Qc, group: Group): Group {
  editCached<Group[]>(qc, keys.groups, (list) =>
    [group, ...list.filter((g) => g.id !== group.id)].sort((a, b) => Date.parse(b.createdAt) - Date.parse(a.createdAt)),
  );
  return group;
}

// ---- friends ----

export async function openDirectRoom(qc: Qc, userId: string): Promise<string> {
  const { roomId } = await apiRequest("POST", apiPath`/friends/${userId}/room`);
  editCached<Friend[]>(qc, keys.friends, (list) => list.map((f) => (f.user?.id === userId ? { ...f, roomId } : f)));
  void qc.invalidateQueries({ queryKey: keys.directRooms });
  return roomId;
}

export async function sendFriendRequest(qc: Qc, username: string): Promise<string> {
  const { status } = await apiRequest("POST", "/friends/requests", { username });
  void qc.invalidateQueries({ queryKey: keys.friendRequests });
  if (status === "accepted") void qc.invalidateQueries({ queryKey: keys.friends });
  return status;
}

export async function acceptFriendRequest(qc: Qc, userId: string): Promise<void> {
  await apiRequest("POST", apiPath`/friends/requests/${userId}/accept`);
  removeUserRequests(qc, userId);
  void qc.invalidateQueries({ queryKey: keys.friends });
}

export async function declineFriendRequest(qc: Qc, userId: string): Promise<void> {
  await apiRequest("DELETE", apiPath`/friends/requests/${userId}`);
  removeUserRequests(qc, userId);
}

export async function removeFriend(qc: Qc, userId: string): Promise<void> {
  await apiRequest("DELETE", apiPath`/friends/${userId}`);
  removeFriendEntry(qc, userId);
  void qc.invalidateQueries({ queryKey: keys.directRooms });
}

export async function blockUser(qc: Qc, userId: string): Promise<void> {
  await apiRequest("PUT", apiPath`/blocks/${userId}`);
  removeFriendEntry(qc, userId);
  removeUserRequests(qc, userId);
  void qc.invalidateQueries({ queryKey: keys.blocks });
  void qc.invalidateQueries({ queryKey: keys.directRooms });
}

export async function unblockUser(qc: Qc, userId: string): Promise<void> {
  await apiRequest("DELETE", apiPath`/blocks/${userId}`);
  editCached<Friend[]>(qc, keys.blocks, (list) => list.filter((b) => b.user?.id !== userId));
}

// ---- communities ----

export async function createCommunity(
  qc: Qc,
  fields: { name: string; description: string | null; visibility: "private" | "public" },
): Promise<Community> {
  const { community } = await apiRequest("POST", "/communities", fields);
  const stored = upsertCommunity(qc, community);
  writeLog("info", "Comunidade criada:", stored.id);
  return stored;
}

export async function joinCommunity(qc: Qc, id: string): Promise<Community> {
  const { community } = await apiRequest("POST", apiPath`/communities/${id}/join`);
  const stored = upsertCommunity(qc, community);
  writeLog("info", "Entrou na comunidade:", id);
  return stored;
}

export async function acceptInvite(qc: Qc, code: string): Promise<Community> {
  const { community } = await apiRequest("POST", apiPath`/invites/${code}/accept`);
  const stored = upsertCommunity(qc, community);
  writeLog("info", "Convite aceito:", stored.id);
  return stored;
}

export async function createInvite(
  qc: Qc,
  id: string,
  fields: { maxUses: number | null; expiresInDays: number | null },
): Promise<CommunityInvite> {
  const { invite } = await apiRequest("POST", apiPath`/communities/${id}/invites`, fields);
  qc.setQueryData<CommunityInvite[]>(keys.invites(id), (old) => [invite, ...(old ?? [])]);
  writeLog("info", "Convite criado:", invite?.id);
  return invite;
}

export async function revokeInvite(qc: Qc, id: string, inviteId: string): Promise<void> {
  await apiRequest("DELETE", apiPath`/communities/${id}/invites/${inviteId}`);
  editCached<Array<{ id: string }>>(qc, keys.invites(id), (list) => list.filter((i) => i.id !== inviteId));
  writeLog("info", "Convite revogado:", inviteId);
}

export async function updateCommunity(qc: Qc, id: string, fields: Record<string, unknown>): Promise<Community> {
  const { community } = await apiRequest("PATCH", apiPath`/communities/${id}`, fields);
  return replaceCommunity(qc, community);
}

export async function setCommunityImage(qc: Qc, id: string, kind: "icon" | "banner", image: Blob | null): Promise<Community> {
  const path = apiPath`/communities/${id}/${kind}`;
  const { community } = image ? await apiUpload("PUT", path, image) : await apiRequest("DELETE", path);
  return replaceCommunity(qc, community);
}

export async function deleteCommunity(qc: Qc, id: string): Promise<void> {
  await apiRequest("DELETE", apiPath`/communities/${id}`);
  removeCommunityEverywhere(qc, id);
  await qc.invalidateQueries({ queryKey: keys.deletedCommunities });
  writeLog("info", "Comunidade apagada:", id);
}

export async function restoreCommunity(qc: Qc, id: string): Promise<Community> {
  const { community } = await apiRequest("POST", apiPath`/communities/${id}/restore`);
  const stored = upsertCommunity(qc, community);
  editCached<Community[]>(qc, keys.deletedCommunities, (list) => list.filter((c) => c.id !== id));
  writeLog("info", "Comunidade restaurada:", id);
  return stored;
}

export async function leaveCommunity(qc: Qc, id: string): Promise<void> {
  await apiRequest("DELETE", apiPath`/communities/${id}/members/me`);
  removeCommunityEverywhere(qc, id);
  writeLog("info", "Saiu da comunidade:", id);
}

// ---- rooms ----

export async function createRoom(qc: Qc, id: string, fields: { name: string; visibility: "public" | "restricted" }): Promise<Room> {
  const { room } = await apiRequest("POST", apiPath`/communities/${id}/rooms`, fields);
  qc.setQueryData<Room[]>(keys.rooms(id), (old) => [...(old ?? []), room]);
  writeLog("info", "Sala criada:", room?.id);
  return room;
}

export async function updateRoom(qc: Qc, id: string, roomId: string, fields: Record<string, unknown>): Promise<Room> {
  const { room } = await apiRequest("PATCH", apiPath`/communities/${id}/rooms/${roomId}`, fields);
  editCached<Room[]>(qc, keys.rooms(id), (list) => list.map((r) => (r.id === room.id ? room : r)));
  return room;
}

export async function deleteRoom(qc: Qc, id: string, roomId: string): Promise<void> {
  await apiRequest("DELETE", apiPath`/communities/${id}/rooms/${roomId}`);
  editCached<Room[]>(qc, keys.rooms(id), (list) => list.filter((r) => r.id !== roomId));
  await qc.invalidateQueries({ queryKey: keys.deletedRooms(id) });
  writeLog("info", "Sala apagada:", roomId);
}

export async function restoreRoom(qc: Qc, id: string, roomId: string): Promise<void> {
  await apiRequest("POST", apiPath`/communities/${id}/rooms/${roomId}/restore`);
  editCached<Room[]>(qc, keys.deletedRooms(id), (list) => list.filter((r) => r.id !== roomId));
  await qc.invalidateQueries({ queryKey: keys.rooms(id), exact: true });
  writeLog("info", "Sala restaurada:", roomId);
}

export async function setRoomAllowed(qc: Qc, id: string, roomId: string, userId: string, allowed: boolean): Promise<void> {
  if (allowed) await apiRequest("POST", apiPath`/communities/${id}/rooms/${roomId}/allowed`, { userId });
  else await apiRequest("DELETE", apiPath`/communities/${id}/rooms/${roomId}/allowed/${userId}`);
  await qc.invalidateQueries({ queryKey: keys.roomAllowed(id, roomId) });
}

// ---- members ----

export async function setCanCreateRooms(qc: Qc, id: string, userId: string, value: boolean): Promise<void> {
  await apiRequest("PATCH", apiPath`/communities/${id}/members/${userId}`, { canCreateRooms: value });
  editCached<InfiniteData<MembersPage>>(qc, keys.members(id), (data) => ({
    ...data,
    pages: data.pages.map((page) => ({
      ...page,
      members: page.members.map((m) => (m.user?.id === userId ? { ...m, canCreateRooms: value } : m)),
    })),
  }));
}

export async function removeMember(qc: Qc, id: string, userId: string): Promise<void> {
  await apiRequest("DELETE", apiPath`/communities/${id}/members/${userId}`);
  await Promise.all([
    qc.invalidateQueries({ queryKey: keys.members(id) }),
    qc.invalidateQueries({ queryKey: keys.community(id), exact: true }),
    qc.invalidateQueries({ queryKey: keys.communities }),
  ]);
  writeLog("info", "Membro removido da comunidade:", userId);
}

export async function transferCommunity(qc: Qc, id: string, userId: string): Promise<Community> {
  const { community } = await apiRequest("POST", apiPath`/communities/${id}/transfer`, { userId });
  const stored = replaceCommunity(qc, community);
  await Promise.all([qc.invalidateQueries({ queryKey: keys.members(id) }), qc.invalidateQueries({ queryKey: keys.rooms(id) })]);
  writeLog("info", "Comunidade transferida:", id);
  return stored;
}

// ---- groups ----

export async function createGroup(qc: Qc, name: string | null, userIds: string[]): Promise<Group> {
  const body: Record<string, unknown> = { userIds };
  if (name) body.name = name;
  const { group } = await apiRequest("POST", "/groups", body);
  return upsertGroup(qc, group);
}

export async function renameGroup(qc: Qc, id: string, name: string | null): Promise<Group> {
  const { group } = await apiRequest("PATCH", apiPath`/groups/${id}`, { name });
  return upsertGroup(qc, group);
}

export async function addToGroup(qc: Qc, id: string, userId: string): Promise<Group> {
  const { group } = await apiRequest("POST", apiPath`/groups/${id}/people`, { userId });
  return upsertGroup(qc, group);
}

export async function leaveGroup(qc: Qc, id: string): Promise<void> {
  await apiRequest("DELETE", apiPath`/groups/${id}/people/me`);
  editCached<Group[]>(qc, keys.groups, (list) => list.filter((g) => g.id !== id));
}
