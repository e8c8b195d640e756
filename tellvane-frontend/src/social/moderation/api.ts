// Moderation calls and their cached queries: one member, bans, the moderation log, and the
// changes of role, chat mute and bans, each refreshing the community's moderation caches.
import { useInfiniteQuery, useQuery, type QueryClient } from "@tanstack/react-query";
import { apiPath, apiRequest } from "../../lib/api";
import { writeLog } from "../../lib/log";
import { socialQueryKeys } from "../api";

export type MemberRole = "owner" | "admin" | "moderator" | "member";

export interface ModerationUser {
  id: string;
  username?: string | null;
  displayName?: string | null;
  avatarUrl?: string | null;
}

export interface MemberEntry {
  user: ModerationUser;
  /** null for a person who is not a member */
  role: MemberRole | null;
  canCreateRooms: boolean;
  chatMutedUntil: string | null;
}

export interface BanEntry {
  user: ModerationUser;
  bannedBy: ModerationUser | null;
  expiresAt: string | null;
  reason: string | null;
}

export interface BansPage {
  bans: BanEntry[];
  nextCursor: string | null;
}

export interface ModerationLogEntry {
  id: string;
  action: string;
  actor: ModerationUser | null;
  target: ModerationUser | null;
  details: Record<string, unknown> | null;
  createdAt: string;
}

export interface ModerationLogPage {
  entries: ModerationLogEntry[];
  nextCursor: string | null;
}

export const moderationKeys = {
  members: socialQueryKeys.members,
  community: socialQueryKeys.community,
  memberAll: (id: string) => ["community", id, "member"] as const,
  member: (id: string, userId: string) => ["community", id, "member", userId] as const,
  bans: (id: string) => ["community", id, "bans"] as const,
  log: (id: string) => ["community", id, "moderation-log"] as const,
};

/** Mute durations in minutes (texts under `moderation.durations`). */
export const muteMinutes = [5, 60, 1440, 10080] as const;
/** Ban durations in days; null is permanent. */
export const banDays = [null, 1, 7, 30] as const;
export type BanDays = (typeof banDays)[number];
export const BAN_REASON_MAX = 300;

const list = <T>(value: unknown): T[] => (Array.isArray(value) ? (value as T[]) : []);
const cursorOf = (value: unknown): string | null => (typeof value === "string" && value !== "" ? value : null);

export const useMember = (communityId: string | null | undefined, userId: string, enabled = true) =>
  useQuery({
    queryKey: moderationKeys.member(communityId ?? "", userId),
    queryFn: async (): Promise<MemberEntry> => (await apiRequest("GET", apiPath`/communities/${communityId!}/members/${userId}`)).member,
    enabled: !!communityId && enabled,
    retry: false,
  });

/**
 * A paged list of the community: the first page bare, later ones with the previous page's
 * cursor encoded as the one query value `param`; a next page while a cursor comes back.
 */
function usePagedList<K extends string, T>(key: readonly unknown[], path: string, param: string, field: K, enabled: boolean) {
  return useInfiniteQuery({
    queryKey: key,
    queryFn: async ({ pageParam }): Promise<Record<K, T[]> & { nextCursor: string | null }> => {
      const answer = await apiRequest("GET", pageParam ? `${path}?${param}=${encodeURIComponent(pageParam)}` : path);
      return { [field]: list<T>(answer?.[field]), nextCursor: cursorOf(answer?.nextCursor) } as Record<K, T[]> & {
        nextCursor: string | null;
      };
    },
    initialPageParam: "",
    getNextPageParam: (last) => last.nextCursor ?? undefined,
    enabled,
    retry: false,
  });
}

export const useBans = (communityId: string, enabled = true) =>
  usePagedList<"bans", BanEntry>(
    moderationKeys.bans(communityId),
    apiPath`/communities/${communityId}/bans`,
    "cursor",
    "bans",
    !!communityId && enabled,
  );

export const useModerationLog = (communityId: string, enabled = true) =>
  usePagedList<"entries", ModerationLogEntry>(
    moderationKeys.log(communityId),
    apiPath`/communities/${communityId}/moderation-log`,
    "before",
    "entries",
    !!communityId && enabled,
  );

/** Invalidates the community's members, bans and moderation log (and every member query when a user is given), all at once. */
export async function refreshModeration(qc: QueryClient, communityId: string, userId?: string): Promise<void> {
  const keys: ReadonlyArray<readonly unknown[]> = [
    moderationKeys.members(communityId),
    moderationKeys.bans(communityId),
    moderationKeys.log(communityId),
    ...(userId !== undefined ? [moderationKeys.memberAll(communityId)] : []),
  ];
  await Promise.all(keys.map((queryKey) => qc.invalidateQueries({ queryKey })));
}

export async function setMemberRole(qc: QueryClient, communityId: string, userId: string, role: MemberRole): Promise<void> {
  await apiRequest("PATCH", apiPath`/communities/${communityId}/members/${userId}`, { role });
  writeLog("info", "Cargo alterado:", userId, role);
  await refreshModeration(qc, communityId, userId);
}

export async function setChatMute(qc: QueryClient, communityId: string, userId: string, minutes: number | null): Promise<void> {
  const path = apiPath`/communities/${communityId}/members/${userId}/chat-mute`;
  if (minutes === null) await apiRequest("DELETE", path);
  else await apiRequest("PUT", path, { minutes });
  writeLog("info", minutes === null ? "Silêncio no chat retirado:" : "Silenciado no chat:", userId);
  await refreshModeration(qc, communityId, userId);
}

export async function banMember(qc: QueryClient, communityId: string, userId: string, reason: string, days: BanDays): Promise<void> {
  const body: { reason?: string; days: BanDays } = { days };
  const trimmed = reason.trim();
  if (trimmed !== "") body.reason = trimmed;
  await apiRequest("PUT", apiPath`/communities/${communityId}/bans/${userId}`, body);
  writeLog("info", "Banido da comunidade:", userId);
  await refreshModeration(qc, communityId, userId);
  await qc.invalidateQueries({ queryKey: moderationKeys.community(communityId), exact: true });
}

export async function unbanMember(qc: QueryClient, communityId: string, userId: string): Promise<void> {
  await apiRequest("DELETE", apiPath`/communities/${communityId}/bans/${userId}`);
  writeLog("info", "Banimento removido:", userId);
  await refreshModeration(qc, communityId, userId);
}
