// The signed-in user's relation to a person, and the person's record from whichever list
// carries it.
import { useMe } from "../../lib/api";
import { useBlocks, useFriendRequests, useFriends, useGroups, useMembers, type UserRef } from "../api";

export type PersonPlace = { communityId?: string | null; groupId?: string | null };

export type Relation = "me" | "friend" | "incoming" | "outgoing" | "blocked" | "none";

export interface PersonRecord {
  id: string;
  username: string | null;
  displayName: string | null;
  avatarUrl: string | null;
  bannerUrl?: string | null;
}

/** How long the community member pages read here count as fresh. */
export const memberStaleTime = 300_000;

const text = (value: unknown): string | null => (typeof value === "string" ? value : null);

function record(user: UserRef | Record<string, unknown>, withBanner: boolean): PersonRecord {
  const out: PersonRecord = {
    id: String(user.id),
    username: text(user.username),
    displayName: text(user.displayName),
    avatarUrl: text(user.avatarUrl),
  };
  if (withBanner || "bannerUrl" in user) out.bannerUrl = text(user.bannerUrl);
  return out;
}

const byUser = <T extends { user?: UserRef }>(entries: T[] | undefined, userId: string): T | undefined =>
  entries?.find((entry) => entry.user?.id === userId);

export function usePersonRelation(
  userId: string,
  name: string | null | undefined,
  place?: PersonPlace | null,
  avatarUrl?: string | null,
): { user: PersonRecord; relation: Relation; loading: boolean } {
  const communityId = place?.communityId ?? null;
  const friends = useFriends(Infinity);
  const requests = useFriendRequests(Infinity);
  const blocks = useBlocks(Infinity);
  const groups = useGroups(Infinity);
  const me = useMe().data;
  const members = useMembers(communityId ?? "", !!communityId, memberStaleTime);

  const friend = byUser(friends.data, userId);
  const incoming = byUser(requests.data?.incoming, userId);
  const outgoing = byUser(requests.data?.outgoing, userId);
  const blocked = byUser(blocks.data, userId);

  let relation: Relation = "none";
  if (me?.id !== undefined && me.id === userId) relation = "me";
  else if (friend) relation = "friend";
  else if (incoming) relation = "incoming";
  else if (outgoing) relation = "outgoing";
  else if (blocked) relation = "blocked";

  let user: PersonRecord;
  const listed = (friend ?? incoming ?? outgoing ?? blocked)?.user;
  if (relation === "me" && me) user = record(me as Record<string, unknown>, true);
  else if (listed) user = record(listed, false);
  else {
    const inGroup = place?.groupId ? groups.data?.find((g) => g.id === place.groupId)?.people.find((p) => p.id === userId) : undefined;
    const member = inGroup ? undefined : members.data?.pages.flatMap((page) => page.members).find((m) => m.user?.id === userId)?.user;
    const found = inGroup ?? member;
    user = found ? record(found, false) : { id: userId, username: null, displayName: name ?? null, avatarUrl: null };
  }
  if (avatarUrl) user = { ...user, avatarUrl };

  return { user, relation, loading: friends.isPending || requests.isPending || blocks.isPending };
}
