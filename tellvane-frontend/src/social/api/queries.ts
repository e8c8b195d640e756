// Query hooks of the social data: one per backend read, each under its cache key.
import { keepPreviousData, useInfiniteQuery, useQuery } from "@tanstack/react-query";
import { compareText } from "../../i18n";
import { apiPath, apiRequest } from "../../lib/api";
import { inbox } from "../../inbox/inbox";
import {
  socialQueryKeys as keys,
  withDefaultPermissions,
  type Community,
  type CommunityInvite,
  type DirectRoom,
  type Friend,
  type FriendRequestEntry,
  type FriendRequests,
  type Group,
  type Room,
} from "./model";

const list = <T>(value: unknown): T[] => (Array.isArray(value) ? (value as T[]) : []);
const communities = (value: unknown): Community[] => list<Community>(value).map(withDefaultPermissions);
export const sortByName = (items: Community[]): Community[] => [...items].sort((a, b) => compareText(a.name ?? "", b.name ?? ""));

export async function fetchFriendRequests(): Promise<FriendRequests> {
  const answer = await apiRequest("GET", "/friends/requests");
  const result = { incoming: list<FriendRequestEntry>(answer?.incoming), outgoing: list<FriendRequestEntry>(answer?.outgoing) };
  inbox.setState({ friendRequests: result.incoming.length });
  return result;
}

export const useFriends = (staleTime?: number) =>
  useQuery({ queryKey: keys.friends, queryFn: async () => list<Friend>((await apiRequest("GET", "/friends")).friends), staleTime });

export const useFriendRequests = (staleTime?: number) =>
  useQuery({ queryKey: keys.friendRequests, queryFn: fetchFriendRequests, staleTime });

export const useBlocks = (staleTime?: number) =>
  useQuery({ queryKey: keys.blocks, queryFn: async () => list<Friend>((await apiRequest("GET", "/blocks")).blocked), staleTime });

export const useDirectRooms = (enabled = true) =>
  useQuery({
    queryKey: keys.directRooms,
    queryFn: async () => list<DirectRoom>((await apiRequest("GET", "/rooms/direct")).rooms),
    enabled,
  });

export const useCommunities = () =>
  useQuery({
    queryKey: keys.communities,
    queryFn: async () => sortByName(communities((await apiRequest("GET", "/communities")).communities)),
  });

export const useCommunity = (id: string, enabled = true) =>
  useQuery({
    queryKey: keys.community(id),
    queryFn: async () => withDefaultPermissions((await apiRequest("GET", apiPath`/communities/${id}`)).community),
    enabled,
    retry: false,
  });

export const useCommunitySearch = (text: string) =>
  useQuery({
    queryKey: keys.communitySearch(text),
    queryFn: async () => communities((await apiRequest("GET", `/communities/search?q=${encodeURIComponent(text)}`)).communities),
    enabled: text.length >= 2,
  });

export const useCommunitySuggestions = (enabled: boolean) =>
  useQuery({
    queryKey: keys.communitySuggestions,
    queryFn: async () => communities((await apiRequest("GET", "/communities/search")).communities),
    enabled,
    staleTime: 300_000,
  });

export const useInvites = (id: string) =>
  useQuery({
    queryKey: keys.invites(id),
    queryFn: async () => list<CommunityInvite>((await apiRequest("GET", apiPath`/communities/${id}/invites`)).invites),
  });

export const useInvite = (code: string) =>
  useQuery({ queryKey: keys.invite(code), queryFn: () => apiRequest("GET", apiPath`/invites/${code}`), retry: false });

export const useDeletedCommunities = () =>
  useQuery({
    queryKey: keys.deletedCommunities,
    queryFn: async () => communities((await apiRequest("GET", "/communities/deleted")).communities),
  });

export const useRooms = (id: string, enabled = true) =>
  useQuery({
    queryKey: keys.rooms(id),
    queryFn: async () => list<Room>((await apiRequest("GET", apiPath`/communities/${id}/rooms`)).rooms),
    enabled,
  });

export const useDeletedRooms = (id: string) =>
  useQuery({
    queryKey: keys.deletedRooms(id),
    queryFn: async () => list<Room>((await apiRequest("GET", apiPath`/communities/${id}/rooms/deleted`)).rooms),
  });

export const useRoomAllowed = (id: string, roomId: string, enabled = true) =>
  useQuery({
    queryKey: keys.roomAllowed(id, roomId),
    queryFn: async () =>
      list<Record<string, unknown>>((await apiRequest("GET", apiPath`/communities/${id}/rooms/${roomId}/allowed`)).users),
    enabled,
  });

export const useRoomPeople = (roomId: string, text: string, enabled: boolean) =>
  useQuery({
    queryKey: keys.roomPeople(roomId, text),
    queryFn: async () =>
      list<Record<string, unknown>>((await apiRequest("GET", `${apiPath`/rooms/${roomId}/people`}?q=${encodeURIComponent(text)}`)).people),
    enabled,
    staleTime: 30_000,
    retry: false,
    placeholderData: keepPreviousData,
  });

export interface MembersPage {
  members: Array<{ user: { id: string }; role: string; canCreateRooms?: boolean; [field: string]: unknown }>;
  nextCursor?: string | null;
}

export const useMembers = (id: string, enabled = true, staleTime?: number) =>
  useInfiniteQuery({
    queryKey: keys.members(id),
    queryFn: async ({ pageParam }): Promise<MembersPage> => {
      const path = apiPath`/communities/${id}/members` + (pageParam ? `?cursor=${encodeURIComponent(pageParam)}` : "");
      const answer = await apiRequest("GET", path);
      return { members: list(answer?.members), nextCursor: answer?.nextCursor ?? null };
    },
    initialPageParam: null as string | null,
    getNextPageParam: (last) => (last.nextCursor ? last.nextCursor : undefined),
    enabled,
    staleTime,
  });

export const useGroups = (staleTime?: number, enabled = true) =>
  useQuery({
    queryKey: keys.groups,
    queryFn: async () => list<Group>((await apiRequest("GET", "/groups")).groups),
    staleTime,
    enabled,
  });
