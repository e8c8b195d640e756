// Where the room, media and room-socket layers plug into the app-wide dialogs and reports.
//
// Active sources: a code room (`room` store's `code`), a media place, a viewed room
// (`room-connection` store's `roomId`). Each owner registers one; quitting, updating and
// switching channel ask first while any of them is active.
//
// Room links: the room socket layer tells whether any room socket is open and hands out
// the distinct open connections (viewed and pinned, once when they are the same slot).
import { useSyncExternalStore } from "react";
import { create } from "zustand";

export interface ActiveSource {
  isActive: () => boolean;
  subscribe: (onChange: () => void) => () => void;
}

const sources = new Set<ActiveSource>();
const sourceSetListeners = new Set<() => void>();

export function registerActiveSource(source: ActiveSource): () => void {
  sources.add(source);
  for (const listener of [...sourceSetListeners]) listener();
  return () => {
    sources.delete(source);
    for (const listener of [...sourceSetListeners]) listener();
  };
}

export function isAnythingActive(): boolean {
  for (const source of sources) {
    try {
      if (source.isActive()) return true;
    } catch {
      // a broken source counts as idle
    }
  }
  return false;
}

function subscribeAll(onChange: () => void): () => void {
  let removers = [...sources].map((s) => s.subscribe(onChange));
  const resubscribe = () => {
    for (const remove of removers) remove();
    removers = [...sources].map((s) => s.subscribe(onChange));
    onChange();
  };
  sourceSetListeners.add(resubscribe);
  return () => {
    sourceSetListeners.delete(resubscribe);
    for (const remove of removers) remove();
  };
}

export function useAnythingActive(): boolean {
  return useSyncExternalStore(subscribeAll, isAnythingActive, isAnythingActive);
}

export interface RoomConnectionLink {
  /** Sends one JSON message; false when the socket is not open. */
  send: (message: Record<string, unknown>) => boolean;
}

export interface RoomLinks {
  isRoomSocketOpen: () => boolean;
  /** The distinct viewed and pinned connections that exist. */
  connections: () => RoomConnectionLink[];
}

let roomLinks: RoomLinks = { isRoomSocketOpen: () => false, connections: () => [] };

export function setRoomLinks(links: RoomLinks): void {
  roomLinks = links;
}

export function getRoomLinks(): RoomLinks {
  return roomLinks;
}

// The open code room's code, as the `room` store holds it (the code-room layer sets it).

export const codeRoomCodeStore = create<{ code: string | null }>(() => ({ code: null }));

export function setCodeRoomCode(code: string | null): void {
  codeRoomCodeStore.setState({ code });
}
