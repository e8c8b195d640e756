// Presence as the menus need it: the user's effective presence ("busy" is do-not-disturb),
// saving a choice, and a friend's status dot. The people module replaces this with the full
// rules (the choice kept on this device when the server does not keep presence).
import type { QueryClient } from "@tanstack/react-query";
import type { FriendStatus } from "../inbox/inbox";
import { apiRequest, meQueryKey, type Me } from "../lib/api";
import {
  hoursFromNow,
  isDoNotDisturb,
  notificationPrefsKey,
  setDoNotDisturb,
  useNotificationPrefs,
  type NotificationPrefs,
} from "../notifications/prefs";
import type { PresenceStatus } from "../ui";

export type Presence = "available" | "away" | "busy" | "invisible";

export const presenceValues: readonly Presence[] = ["available", "away", "busy", "invisible"];

/** The status dot of one's own presence. */
export const presenceDot: Record<Presence, PresenceStatus> = { available: "online", away: "away", busy: "busy", invisible: "invisible" };

const isPresence = (value: unknown): value is Presence =>
  typeof value === "string" && (presenceValues as readonly string[]).includes(value);

export function usePresence(user: Me | null | undefined): { presence: Presence; until?: string | null } {
  const prefs = useNotificationPrefs().data;
  if (isDoNotDisturb(prefs)) return { presence: "busy", until: prefs!.doNotDisturb!.until };
  const stored = user?.presence;
  return { presence: isPresence(stored) && stored !== "busy" ? stored : "available" };
}

/** Saves a choice: busy is do-not-disturb for `hours` (null: until turned off); the others turn it off first. */
export async function setPresence(qc: QueryClient, user: Me, presence: Presence, hours: number | null = null): Promise<void> {
  if (presence === "busy") {
    await setDoNotDisturb(qc, hoursFromNow(hours));
    return;
  }
  if (isDoNotDisturb(qc.getQueryData<NotificationPrefs>(notificationPrefsKey))) await setDoNotDisturb(qc, "off");
  await apiRequest("PUT", "/me/presence", { presence });
  qc.setQueryData<Me | null>(meQueryKey, (old) => (old && old.id === user.id ? { ...old, presence } : old));
}

/** A friend's status dot: offline without an entry, live while broadcasting (unless told not to), else their presence. */
export function displayStatus(friend: FriendStatus | null | undefined, showLive = true): PresenceStatus {
  if (!friend) return "offline";
  if (showLive && Array.isArray(friend.broadcasting) && friend.broadcasting.length > 0) return "live";
  if (friend.online) return friend.presence === "away" || friend.presence === "busy" ? friend.presence : "online";
  return "offline";
}
