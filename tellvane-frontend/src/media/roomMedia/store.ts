// The page-wide media record (`room` store) and the short-lived viewer notices.
import { create } from "zustand";
import type { I18nMessage } from "@/i18n";

export interface ViewerEntry {
  key: string;
  id: string;
  name: string;
  guest?: boolean;
}

export interface WatchedVideo {
  id: string;
  name: string;
  loading: I18nMessage | null;
  reconnecting: boolean;
  lost?: boolean;
  muted: boolean;
  volume: number;
  viewers?: ViewerEntry[];
  echo?: "muted" | "unmuted";
}

export interface RoomMediaState {
  code: string;
  watching: WatchedVideo[];
  focusedId: string | null;
  broadcasting: boolean;
  captureBusy: boolean;
  watcherCount: number;
  viewers: ViewerEntry[];
  ownAudioInStream: boolean;
  producerReconnecting: boolean;
}

export const initialRoomMediaState = (): RoomMediaState => ({
  code: "",
  watching: [],
  focusedId: null,
  broadcasting: false,
  captureBusy: false,
  watcherCount: 0,
  viewers: [],
  ownAudioInStream: false,
  producerReconnecting: false,
});

export const roomStore = create<RoomMediaState>(() => initialRoomMediaState());

export function patchWatchedVideo(id: string, fields: Partial<WatchedVideo>): void {
  const { watching } = roomStore.getState();
  if (!watching.some((w) => w.id === id)) return;
  roomStore.setState({ watching: watching.map((w) => (w.id === id ? { ...w, ...fields } : w)) });
}

export interface MediaEvent {
  key: number;
  scope: string;
  viewer: ViewerEntry;
  kind: "join" | "leave";
}

export const MEDIA_EVENT_LIFETIME_MS = 5600;

export const mediaEventsStore = create<{ events: MediaEvent[] }>(() => ({ events: [] }));
let nextEventKey = 1;

export function pushMediaEvent(scope: string, viewer: ViewerEntry, kind: "join" | "leave"): void {
  const event: MediaEvent = { key: nextEventKey++, scope, viewer, kind };
  mediaEventsStore.setState((s) => ({ events: [...s.events, event] }));
  setTimeout(() => {
    mediaEventsStore.setState((s) => ({ events: s.events.filter((e) => e !== event) }));
  }, MEDIA_EVENT_LIFETIME_MS);
}

export function diffViewers(before: readonly ViewerEntry[], after: readonly ViewerEntry[]): { joined: ViewerEntry[]; left: ViewerEntry[] } {
  const had = new Set(before.map((v) => v.key));
  const has = new Set(after.map((v) => v.key));
  return { joined: after.filter((v) => !had.has(v.key)), left: before.filter((v) => !has.has(v.key)) };
}

export function resetRoomMediaForTest(): void {
  roomStore.setState(initialRoomMediaState(), true);
  mediaEventsStore.setState({ events: [] }, true);
  nextEventKey = 1;
}
