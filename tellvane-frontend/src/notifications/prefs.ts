// Notification preferences (mutes and do-not-disturb on the backend), the local sound and
// notification switches, and whether the app is in front.
import { useQuery, type QueryClient } from "@tanstack/react-query";
import { create } from "zustand";
import { formatDate, t } from "../i18n";
import { apiPath, apiRequest } from "../lib/api";
import { desktopPlatform } from "../lib/platform";
import { callEach } from "../lib/listeners";

export interface Mute {
  kind: "room" | "community";
  id: string;
  until: string | null;
}

export interface NotificationPrefs {
  mutes: Mute[];
  doNotDisturb: { until: string | null } | null;
}

export const notificationPrefsKey = ["notification-prefs"] as const;

export async function fetchNotificationPrefs(): Promise<NotificationPrefs> {
  const answer = await apiRequest("GET", "/notification-prefs");
  return {
    mutes: Array.isArray(answer?.mutes) ? answer.mutes : [],
    doNotDisturb: answer?.doNotDisturb && typeof answer.doNotDisturb === "object" ? answer.doNotDisturb : null,
  };
}

export const useNotificationPrefs = () => useQuery({ queryKey: notificationPrefsKey, queryFn: fetchNotificationPrefs });

export const isMuteLive = (entry: { until: string | null } | null | undefined, now = Date.now()): boolean =>
  !!entry && (entry.until === null || Date.parse(entry.until) > now);

export const isDoNotDisturb = (prefs: NotificationPrefs | null | undefined): boolean => isMuteLive(prefs?.doNotDisturb);

export function findMute(prefs: NotificationPrefs | null | undefined, kind: Mute["kind"], id: string): Mute | undefined {
  return prefs?.mutes.find((m) => m.kind === kind && m.id === id && isMuteLive(m));
}

export function isRoomMuted(prefs: NotificationPrefs | null | undefined, roomId: string, communityId?: string | null): boolean {
  return !!findMute(prefs, "room", roomId) || (!!communityId && !!findMute(prefs, "community", communityId));
}

function editPrefs(qc: QueryClient, change: (prefs: NotificationPrefs) => NotificationPrefs): void {
  if (qc.getQueryData(notificationPrefsKey) === undefined) return;
  qc.setQueryData<NotificationPrefs>(notificationPrefsKey, (old) => (old ? change(old) : old));
}

export async function muteTarget(qc: QueryClient, kind: Mute["kind"], id: string, until: string | null): Promise<void> {
  await apiRequest("PUT", apiPath`/notification-prefs/mutes/${kind}/${id}`, { until });
  editPrefs(qc, (p) => ({ ...p, mutes: [...p.mutes.filter((m) => !(m.kind === kind && m.id === id)), { kind, id, until }] }));
}

export async function unmuteTarget(qc: QueryClient, kind: Mute["kind"], id: string): Promise<void> {
  await apiRequest("DELETE", apiPath`/notification-prefs/mutes/${kind}/${id}`);
  editPrefs(qc, (p) => ({ ...p, mutes: p.mutes.filter((m) => !(m.kind === kind && m.id === id)) }));
}

export async function setDoNotDisturb(qc: QueryClient, until: string | null | "off"): Promise<void> {
  if (until === "off") {
    await apiRequest("DELETE", "/notification-prefs/do-not-disturb");
    editPrefs(qc, (p) => ({ ...p, doNotDisturb: null }));
    return;
  }
  await apiRequest("PUT", "/notification-prefs/do-not-disturb", { until });
  editPrefs(qc, (p) => ({ ...p, doNotDisturb: { until } }));
}

export const muteDurations: ReadonlyArray<number | null> = [1, 8, null];

export const hoursFromNow = (hours: number | null, now = Date.now()): string | null =>
  hours === null ? null : new Date(now + hours * 3_600_000).toISOString();

export function muteDurationLabel(hours: number | null, forDoNotDisturb = false): string {
  if (hours === null) return t(forDoNotDisturb ? "notifications.untilITurnOff" : "notifications.untilITurnOn");
  return t("notifications.forHours", { count: hours });
}

export function muteUntilText(until: string | null, forDoNotDisturb = false, now = new Date()): string {
  if (until === null) return t(forDoNotDisturb ? "notifications.untilTurnedOff" : "notifications.untilTurnedOn");
  const at = new Date(until);
  const today = at.toDateString() === now.toDateString();
  const time = formatDate(
    at,
    today ? { hour: "2-digit", minute: "2-digit" } : { day: "2-digit", month: "2-digit", hour: "2-digit", minute: "2-digit" },
  );
  return t("notifications.until", { time });
}

// ---- switches ----

function readSwitch(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function writeSwitch(key: string, on: boolean): void {
  try {
    localStorage.setItem(key, on ? "on" : "off");
  } catch {
    // storage refused: the store still changes
  }
}

export const NOTIFICATIONS_KEY = "tellvane-notifications";
export const NOTIFICATION_SOUND_KEY = "tellvane-notification-sound";
export const ROOM_SOUNDS_KEY = "tellvane-room-sounds";

// On the desktop target notifications are always on.
export const notificationsToggleStore = create<{ on: boolean }>(() => ({ on: desktopPlatform.target === "desktop" }));
export const notificationSoundStore = create<{ on: boolean }>(() => ({ on: readSwitch(NOTIFICATION_SOUND_KEY) !== "off" }));
export const roomSoundsStore = create<{ on: boolean }>(() => ({ on: readSwitch(ROOM_SOUNDS_KEY) !== "off" }));

export async function setNotificationsOn(on: boolean): Promise<boolean> {
  if (on && (await desktopPlatform.requestNotificationPermission()) !== "granted") return false;
  writeSwitch(NOTIFICATIONS_KEY, on);
  notificationsToggleStore.setState({ on });
  return true;
}

export function setNotificationSound(on: boolean): void {
  writeSwitch(NOTIFICATION_SOUND_KEY, on);
  notificationSoundStore.setState({ on });
}

export function setRoomSounds(on: boolean): void {
  writeSwitch(ROOM_SOUNDS_KEY, on);
  roomSoundsStore.setState({ on });
}

// ---- app focus ----

export function isAppFocused(): boolean {
  return document.visibilityState === "visible" && !desktopPlatform.tray.isHidden() && document.hasFocus();
}

const focusListeners = new Set<() => void>();
let focusWired = false;

function notifyFocus(): void {
  callEach(focusListeners);
}

export function onAppFocusChange(listener: () => void): () => void {
  if (!focusWired) {
    focusWired = true;
    document.addEventListener("visibilitychange", notifyFocus);
    window.addEventListener("focus", notifyFocus);
    window.addEventListener("blur", notifyFocus);
    desktopPlatform.tray.onHiddenChange(notifyFocus);
  }
  focusListeners.add(listener);
  return () => {
    focusListeners.delete(listener);
  };
}
