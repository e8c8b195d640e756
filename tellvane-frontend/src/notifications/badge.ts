// The unread number and the live dot on the taskbar overlay and the tray.
import { desktopPlatform } from "../lib/platform";
import type { InboxState } from "../inbox/inbox";
import { findMute, type NotificationPrefs } from "./prefs";

let lastUnread = 0;
let live = false;

function send(): void {
  desktopPlatform.setBadge({ unread: lastUnread, live });
}

export function setUnreadBadge(count: number): void {
  if (count === lastUnread) return;
  lastUnread = count;
  send();
}

/**
 * The live flag follows the media layer's `broadcasting`: it calls this on every change
 * (or binds a store with `bindBadgeLive`).
 */
export function setBadgeLive(value: boolean): void {
  if (value === live) return;
  live = value;
  send();
}

/** Follows a store's `broadcasting` field: the initial value and every change. */
export function bindBadgeLive<S extends { broadcasting: boolean }>(store: {
  getState: () => S;
  subscribe: (listener: (state: S) => void) => () => void;
}): () => void {
  setBadgeLive(store.getState().broadcasting === true);
  return store.subscribe((state) => setBadgeLive(state.broadcasting === true));
}

/** Unread counts of rooms without a live room mute, plus every mention count. */
export function unreadTotal(state: Pick<InboxState, "unread" | "mentions">, prefs: NotificationPrefs | null | undefined): number {
  let total = 0;
  for (const [roomId, count] of Object.entries(state.unread)) if (!findMute(prefs, "room", roomId)) total += count;
  for (const count of Object.values(state.mentions)) total += count;
  return total;
}

// Sent once when the module loads (with the inbox connector).
send();

/** Test hook. */
export function badgeStateForTest(): { unread: number; live: boolean } {
  return { unread: lastUnread, live };
}
