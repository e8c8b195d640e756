// The three unread totals that the sidebar and the communities home derive from the inbox.
import { useMemo } from "react";
import { inbox, type InboxState } from "../../inbox/inbox";
import { findMute, isRoomMuted, useNotificationPrefs, type NotificationPrefs } from "../../notifications/prefs";

type Counts = Pick<InboxState, "unread" | "dots" | "mentions" | "communityOf">;
type Prefs = NotificationPrefs | null | undefined;

/** Unread messages of conversations and groups, leaving out rooms with a live room mute. */
export function unreadTotal(state: Pick<Counts, "unread">, prefs: Prefs): number {
  let total = 0;
  for (const [roomId, count] of Object.entries(state.unread)) if (count > 0 && !findMute(prefs, "room", roomId)) total += count;
  return total;
}

/** Communities holding a room with unread messages that is muted neither as a room nor through its community. */
export function communitiesWithDots(state: Pick<Counts, "dots" | "communityOf">, prefs: Prefs): Set<string> {
  const out = new Set<string>();
  for (const roomId of state.dots) {
    const communityId = state.communityOf[roomId];
    if (!communityId || isRoomMuted(prefs, roomId, communityId)) continue;
    out.add(communityId);
  }
  return out;
}

/** Community id to the sum of its rooms' mention counts; mutes do not reduce it. */
export function mentionsByCommunity(state: Pick<Counts, "mentions" | "communityOf">): Record<string, number> {
  const out: Record<string, number> = {};
  for (const [roomId, count] of Object.entries(state.mentions)) {
    const communityId = state.communityOf[roomId];
    if (!communityId || !(count > 0)) continue;
    out[communityId] = (out[communityId] ?? 0) + count;
  }
  return out;
}

export interface InboxTotals {
  unreadTotal: number;
  communitiesWithDots: Set<string>;
  mentionsByCommunity: Record<string, number>;
}

/** The totals, recomputed when the inbox counters or the notification preferences change. */
export function useInboxTotals(): InboxTotals {
  const unread = inbox((s) => s.unread);
  const dots = inbox((s) => s.dots);
  const mentions = inbox((s) => s.mentions);
  const communityOf = inbox((s) => s.communityOf);
  const prefs = useNotificationPrefs().data;
  return useMemo(
    () => ({
      unreadTotal: unreadTotal({ unread }, prefs),
      communitiesWithDots: communitiesWithDots({ dots, communityOf }, prefs),
      mentionsByCommunity: mentionsByCommunity({ mentions, communityOf }),
    }),
    [unread, dots, mentions, communityOf, prefs],
  );
}
