// Desktop notifications for inbox events, friend request cards, and the room sound rules.
import type { QueryClient } from "@tanstack/react-query";
import { create } from "zustand";
import { t } from "../i18n";
import { writeLog } from "../lib/log";
import { desktopPlatform } from "../lib/platform";
import { inbox, onInboxEvent, type FriendRequest, type InboxEvent, type InboxNotification } from "../inbox/inbox";
import { useRoomConnection, type RoomActivity } from "../room/state";
import { groupTitle, personName, socialQueryKeys, type Group } from "../social/api/model";
import type { CueName } from "../sounds/cues";
import { ACTIVITY_CUES, playCue } from "./cues";
import {
  fetchNotificationPrefs,
  isAppFocused,
  isDoNotDisturb,
  isRoomMuted,
  notificationPrefsKey,
  notificationSoundStore,
  notificationsToggleStore,
  type NotificationPrefs,
} from "./prefs";

export const PREFS_REUSE_MS = 60_000;
export const MAX_CARDS = 3;

/** Where a click sends the user, in the router's terms. */
export interface NotificationTarget {
  to: string;
  params?: Record<string, string>;
  search?: Record<string, string>;
}

export interface NotifierContext {
  queryClient: QueryClient;
  navigate: (target: NotificationTarget) => void;
  /** The current route's path and search. */
  location: () => { pathname: string; search: Record<string, unknown> };
}

export const pendingRequestsTarget: NotificationTarget = { to: "/amigos", search: { aba: "pendentes" } };

// ---- friend request cards ----

export const friendRequestCardsStore = create<{ cards: FriendRequest[] }>(() => ({ cards: [] }));

export function putCard(request: FriendRequest): void {
  const id = request.user?.id;
  friendRequestCardsStore.setState((s) => ({ cards: [request, ...s.cards.filter((c) => c.user?.id !== id)] }));
}

export function removeCard(userId: string): void {
  friendRequestCardsStore.setState((s) => ({ cards: s.cards.filter((c) => c.user?.id !== userId) }));
}

onInboxEvent((event) => {
  if (event.type === "friend_request_removed") removeCard(event.userId);
  else if (event.type === "friend_status") removeCard(event.status.userId);
});

// ---- texts and routes ----

export function notificationContent(notification: InboxNotification, qc: QueryClient): { title: string; body: string } {
  const name = notification.from?.name ?? "";
  const body = notification.preview ?? "";
  if (notification.reason === "mention") return { title: t("notifier.mentioned", { name }), body };
  if (notification.kind === "group") {
    const group = qc.getQueryData<Group[]>(socialQueryKeys.groups)?.find((g) => g.id === notification.roomId);
    const me = qc.getQueryData<{ id?: string } | null>(socialQueryKeys.me);
    return { title: t("notifier.inGroup", { name, group: group ? groupTitle(group, me?.id) : t("notifier.aGroup") }), body };
  }
  return { title: name, body };
}

export function notificationRoute(notification: InboxNotification): NotificationTarget {
  if (notification.kind === "direct") return { to: "/conversa/$userId", params: { userId: notification.from.userId } };
  if (notification.kind === "group") return { to: "/grupo/$id", params: { id: notification.roomId } };
  const communityId = inbox.getState().communityOf[notification.roomId];
  if (!communityId) {
    writeLog("warn", "Notificação de uma sala sem comunidade conhecida:", notification.roomId);
    return { to: "/" };
  }
  return { to: "/comunidade/$id/sala/$roomId", params: { id: communityId, roomId: notification.roomId } };
}

/** The do-not-disturb test: true when nothing may be shown now. Unreadable preferences never block. */
async function doNotDisturbNow(qc: QueryClient): Promise<boolean> {
  try {
    const prefs = await qc.fetchQuery({ queryKey: notificationPrefsKey, queryFn: fetchNotificationPrefs, staleTime: PREFS_REUSE_MS });
    return isDoNotDisturb(prefs);
  } catch {
    return false;
  }
}

function onPendingTab(ctx: NotifierContext): boolean {
  const { pathname, search } = ctx.location();
  return pathname === "/amigos" && search.aba === "pendentes";
}

export async function notifyInboxEvent(event: InboxEvent, ctx: NotifierContext): Promise<void> {
  if (event.type === "friend_request") {
    if (isAppFocused() && onPendingTab(ctx)) return;
    if (await doNotDisturbNow(ctx.queryClient)) return;
    if (isAppFocused()) {
      putCard(event.request);
      return;
    }
    if (!notificationsToggleStore.getState().on) return;
    const user = event.request.user ?? ({} as FriendRequest["user"]);
    desktopPlatform.notify({
      title: t("notifier.friendRequest", { name: personName(user) }),
      body: user.username ? `@${user.username}` : "",
      sound: notificationSoundStore.getState().on,
      onClick: () => ctx.navigate(pendingRequestsTarget),
    });
    return;
  }
  if (event.type === "notification") {
    const notification = event.notification;
    if (notification.roomId === useRoomConnection.getState().roomId && isAppFocused()) return;
    if (!notificationsToggleStore.getState().on) return;
    if (await doNotDisturbNow(ctx.queryClient)) return;
    const { title, body } = notificationContent(notification, ctx.queryClient);
    desktopPlatform.notify({
      title,
      body,
      sound: notificationSoundStore.getState().on,
      onClick: () => ctx.navigate(notificationRoute(notification)),
    });
  }
}

// ---- room sounds ----

export function roomSoundFor(roomId: string, activity: RoomActivity, myUserId: string | null | undefined, qc: QueryClient): CueName | null {
  if (roomId.startsWith("code:")) return null;
  if (myUserId && activity.userId === myUserId) return null;
  if ("connectionId" in activity && activity.connectionId === useRoomConnection.getState().connectionId) return null;
  const prefs = qc.getQueryData<NotificationPrefs>(notificationPrefsKey);
  if (isRoomMuted(prefs, roomId, inbox.getState().communityOf[roomId])) return null;
  return ACTIVITY_CUES[activity.type];
}

export function playRoomSound(roomId: string, activity: RoomActivity, myUserId: string | null | undefined, qc: QueryClient): void {
  const cue = roomSoundFor(roomId, activity, myUserId, qc);
  if (cue) void playCue(cue);
}
