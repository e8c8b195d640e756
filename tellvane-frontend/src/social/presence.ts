// Presence: the status a signed-in user chooses for themself and the status dots of friends.
// "busy" is the do-not-disturb setting of the notification preferences; the other choices go
// to the server, or stay on this device while the server does not keep presence.
import { useQueryClient, type QueryClient } from "@tanstack/react-query";
import { useEffect, useReducer } from "react";
import { create } from "zustand";
import type { FriendStatus } from "../inbox/inbox";
import { apiRequest, isApiError, meQueryKey, type Me } from "../lib/api";
import { writeLog } from "../lib/log";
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

/** Values the server and this device keep: "busy" lives in the notification preferences only. */
const isKeptPresence = (value: unknown): value is Exclude<Presence, "busy"> =>
  value === "available" || value === "away" || value === "invisible";

// ---- the presence kept on this device ----

export const PRESENCE_STORAGE_KEY = "tellvane-presence";

export type StoredPresence = Record<string, Presence>;

function readStored(): StoredPresence {
  try {
    const raw = localStorage.getItem(PRESENCE_STORAGE_KEY);
    if (raw === null) return {};
    const parsed: unknown = JSON.parse(raw);
    if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) return {};
    return Object.fromEntries(Object.entries(parsed).filter(([, value]) => isKeptPresence(value))) as StoredPresence;
  } catch {
    return {};
  }
}

function writeStored(map: StoredPresence): void {
  try {
    localStorage.setItem(PRESENCE_STORAGE_KEY, JSON.stringify(map));
  } catch {
    // storage refused: the in-memory map still serves this page
  }
}

export const presenceStore = create<StoredPresence>(() => readStored());

function replaceStored(map: StoredPresence): void {
  presenceStore.setState(map, true);
  writeStored(map);
}

export function setLocalPresence(userId: string, presence: Presence): void {
  replaceStored({ ...presenceStore.getState(), [userId]: presence });
}

export function clearLocalPresence(userId: string): void {
  const { [userId]: _gone, ...rest } = presenceStore.getState();
  replaceStored(rest);
}

// ---- page-life state ----

let keepsPresence = true;
const handledUsers = new Set<string>();

/** False for the rest of the page's life once the server answered 404 to a presence change. */
export const serverKeepsPresence = (): boolean => keepsPresence;

/** Back to a fresh page: the server is tried again and stored choices are dealt with again. */
export function resetPresenceForTest(): void {
  keepsPresence = true;
  handledUsers.clear();
  presenceStore.setState(readStored(), true);
}

function writeCachedPresence(qc: QueryClient, userId: string, presence: Presence): void {
  qc.setQueryData<Me | null>(meQueryKey, (old) => (old && old.id === userId ? { ...old, presence } : old));
}

// ---- reading ----

/** The longest timer a browser keeps (about 24.8 days); later ends are checked again then. */
const MAX_TIMER_MS = 2_147_483_647;

/** Renders again when a do-not-disturb with an end time runs out. */
function useRenderAtEnd(until: string | null | undefined): void {
  const [, tick] = useReducer((n: number) => n + 1, 0);
  useEffect(() => {
    if (!until) return;
    const left = Date.parse(until) - Date.now();
    if (!(left > 0)) return;
    const timer = setTimeout(tick, Math.min(left + 50, MAX_TIMER_MS));
    return () => clearTimeout(timer);
  }, [until]);
}

export function usePresence(user: Me | null | undefined): { presence: Presence; until?: string | null } {
  const prefs = useNotificationPrefs().data;
  usePushStoredPresence(user);
  const stored = presenceStore((map) => (user?.id ? map[user.id] : undefined));
  useRenderAtEnd(prefs?.doNotDisturb?.until);
  if (isDoNotDisturb(prefs)) return { presence: "busy", until: prefs!.doNotDisturb!.until };
  const server = user?.presence;
  if (isKeptPresence(server)) return { presence: server };
  return { presence: stored ?? "available" };
}

/**
 * Deals once per user and page life with a choice kept on this device, once the server reports
 * a presence: the server's value wins unless it is "available", in which case the kept choice
 * is sent to it.
 */
export function usePushStoredPresence(user: Me | null | undefined): void {
  const qc = useQueryClient();
  const userId = typeof user?.id === "string" ? user.id : null;
  const server = user?.presence;
  const stored = presenceStore((map) => (userId ? map[userId] : undefined));
  useEffect(() => {
    if (!userId || stored === undefined || server === undefined || server === null) return;
    if (handledUsers.has(userId)) return;
    handledUsers.add(userId);
    if (stored === server || server !== "available") {
      clearLocalPresence(userId);
      return;
    }
    apiRequest("PUT", "/me/presence", { presence: stored }).then(
      () => {
        writeCachedPresence(qc, userId, stored);
        clearLocalPresence(userId);
        writeLog("info", "Status guardado neste aparelho enviado ao servidor");
      },
      (error) => writeLog("warn", "Falha ao enviar o status guardado neste aparelho:", error),
    );
  }, [qc, userId, server, stored]);
}

// ---- saving ----

/** Saves a choice: "busy" is do-not-disturb for `hours` (null: until turned off); the others turn it off first. */
export async function setPresence(qc: QueryClient, user: Me, presence: Presence, hours: number | null = null): Promise<void> {
  if (presence === "busy") {
    await setDoNotDisturb(qc, hoursFromNow(hours));
    return;
  }
  if (isDoNotDisturb(qc.getQueryData<NotificationPrefs>(notificationPrefsKey))) await setDoNotDisturb(qc, "off");
  const userId = String(user.id ?? "");
  if (keepsPresence) {
    try {
      await apiRequest("PUT", "/me/presence", { presence });
      writeCachedPresence(qc, userId, presence);
      return;
    } catch (error) {
      if (!(isApiError(error) && error.status === 404)) throw error;
      keepsPresence = false;
      writeLog("info", "O servidor ainda não guarda o status: fica só neste aparelho");
    }
  }
  setLocalPresence(userId, presence);
}

// ---- friends ----

/** A friend's status dot from their inbox entry: offline without one, live while broadcasting (unless told not to). */
export function displayStatus(friend: FriendStatus | null | undefined, showLive = true): PresenceStatus {
  if (!friend) return "offline";
  if (showLive && Array.isArray(friend.broadcasting) && friend.broadcasting.length > 0) return "live";
  if (friend.online) return friend.presence === "away" || friend.presence === "busy" ? friend.presence : "online";
  return "offline";
}
