// The media place: the one room where the user's broadcast, watches and voice run. Its room
// connection is pinned, so the user may look at other rooms meanwhile. This module claims,
// releases and leaves it, starts broadcasts and watches in it, and follows its list of broadcasts.
import { create } from "zustand";
import { registerActiveSource } from "@/lib/activity";
import { onLogout } from "@/lib/api";
import { writeLog } from "@/lib/log";
import {
  announceBroadcast,
  getPinnedRoomState,
  pinRoom,
  reportViewerCount,
  unpinRoom,
  usePinnedRoom,
  useRoomConnection,
  type BroadcastInfo,
  type RoomConnectionState,
} from "@/room";
import { startCapture, stopBroadcast } from "../broadcast/broadcast";
import { roomStore } from "../roomMedia/store";
import { openSignalChannel, signalChannels, type SignalChannel } from "../signal/channel";
import { rebindWatchChannel, setWatchDeps, startWatchSession, stopWatching, watches } from "../watch/watch";

export { stopBroadcastByButton } from "../broadcast/broadcast";

export type MediaPlaceKind = "community" | "group" | "direct" | "guest" | "code";

export interface MediaPlace {
  kind: MediaPlaceKind;
  roomId: string;
  roomName: string;
  communityId?: string;
  groupId?: string;
  userId?: string;
}

export const VANISHED_GRACE_MS = 15_000;

export const mediaPlaceStore = create<{ place: MediaPlace | null }>(() => ({ place: null }));

export interface VoiceRegistration {
  active: () => boolean;
  leave: (reason: string) => void;
}

let announced = false;
let starting = false;
let leaving = false;
let voice: VoiceRegistration = { active: () => false, leave: () => {} };
let lastSeen: { broadcasts: BroadcastInfo[]; status: RoomConnectionState["status"] } | null = null;
const vanishedTimers = new Map<string, ReturnType<typeof setTimeout>>();

const currentPlace = () => mediaPlaceStore.getState().place;

/** Whether the user's broadcast is announced in the place's room. */
export const isBroadcastAnnounced = (): boolean => announced;

export function registerVoiceSession(registration: VoiceRegistration): void {
  voice = registration;
}

function voiceActive(): boolean {
  try {
    return voice.active();
  } catch {
    return false;
  }
}

function dropAllChannels(): void {
  for (const end of [...signalChannels.values()]) end.drop();
}

function cancelVanishedTimers(): void {
  for (const timer of vanishedTimers.values()) clearTimeout(timer);
  vanishedTimers.clear();
}

/** Makes `place` the media place; false when it is not the room on screen or the user broadcasts elsewhere. */
export function claimMediaPlace(place: MediaPlace): boolean {
  const current = currentPlace();
  if (current?.roomId === place.roomId) return true;
  if (current) {
    if (announced) return false;
    leaveMediaPlace("foi assistir em outra sala");
  }
  if (!pinRoom(place.roomId)) return false;
  mediaPlaceStore.setState({ place });
  return true;
}

/** Gives the place up once nothing runs in it any more. */
export function releaseMediaPlaceIfIdle(): void {
  if (leaving || starting || announced || !currentPlace()) return;
  const { broadcasting, watching } = roomStore.getState();
  if (broadcasting || watching.length > 0 || voiceActive()) return;
  dropAllChannels();
  unpinRoom();
  lastSeen = null;
  mediaPlaceStore.setState({ place: null });
}

/** Stops everything that runs in the place (voice, the broadcast, every watch) and leaves it. */
export function leaveMediaPlace(reason: string): void {
  if (!currentPlace() || leaving) return;
  leaving = true;
  try {
    if (voiceActive()) voice.leave(reason);
    if (announced) stopBroadcast(reason);
    stopAllWatching(reason);
    dropAllChannels();
    cancelVanishedTimers();
    unpinRoom();
    lastSeen = null;
    mediaPlaceStore.setState({ place: null });
  } finally {
    leaving = false;
  }
}

export function stopAllWatching(reason: string): void {
  for (const entry of [...roomStore.getState().watching]) stopWatching(entry.id, reason);
}

/** The watch id of the user's watch of this broadcast, or null. */
export function watchingPeerIdFor(broadcast: Pick<BroadcastInfo, "peerId">): string | null {
  for (const end of signalChannels.values()) {
    if (end.role === "watcher" && end.broadcastPeerId === broadcast.peerId && end.open) return end.peerId;
  }
  return null;
}

function openWatcherChannel(broadcast: BroadcastInfo, watchId: string): SignalChannel {
  const name = broadcast.name;
  return openSignalChannel("watcher", crypto.randomUUID(), broadcast.connectionId, broadcast.userId, () => name, broadcast.peerId, watchId);
}

/** Watches a broadcast of the place's room; a dead channel is replaced while the room still lists it. */
export function watchBroadcast(broadcast: BroadcastInfo, place: MediaPlace): void {
  if (watchingPeerIdFor(broadcast) !== null || !claimMediaPlace(place)) return;
  const id = broadcast.connectionId;
  const reopen = (): boolean => {
    const room = getPinnedRoomState();
    const listed = room?.status === "open" ? room.broadcasts.find((b) => b.peerId === broadcast.peerId) : undefined;
    if (!listed) return false;
    const channel = openWatcherChannel(listed, id);
    rebindWatchChannel(id, channel);
    channel.opened();
    return true;
  };
  const channel = openWatcherChannel(broadcast, id);
  startWatchSession(id, broadcast.name, channel, broadcast.userId, reopen);
  channel.opened();
}

/** Starts the user's broadcast in the place: published first, announced once the host has the producer. */
export async function startBroadcast(place: MediaPlace): Promise<void> {
  if (!claimMediaPlace(place)) return;
  starting = true;
  try {
    await startCapture(
      (flag) => {
        announced = flag;
        if (flag) {
          announceBroadcast(crypto.randomUUID());
          writeLog("info", "Transmissão anunciada na sala");
        } else {
          announceBroadcast(null);
          writeLog("info", "Transmissão encerrada na sala");
          releaseMediaPlaceIfIdle();
        }
      },
      (count) => reportViewerCount(count),
    );
  } finally {
    starting = false;
    releaseMediaPlaceIfIdle();
  }
}

// ---- following the pinned room ----

function isBroadcastListed(channel: SignalChannel): boolean {
  const room = getPinnedRoomState();
  if (!room || room.status !== "open") return true;
  return room.broadcasts.some((b) => b.peerId === channel.broadcastPeerId || b.userId === channel.userId);
}

function watcherChannelOf(id: string): SignalChannel | null {
  const channel = watches.get(id)?.channel;
  return channel && channel.role === "watcher" ? channel : null;
}

function onRoomBroadcastsChanged(): void {
  const room = getPinnedRoomState();
  if (!room || (lastSeen && lastSeen.broadcasts === room.broadcasts && lastSeen.status === room.status)) return;
  lastSeen = { broadcasts: room.broadcasts, status: room.status };
  if (room.status === "revoked" || room.status === "gone" || room.status === "failed") {
    leaveMediaPlace("perdeu o acesso à sala");
    return;
  }
  if (room.status !== "open") return;
  for (const end of [...signalChannels.values()]) {
    if (!end.broadcastPeerId) continue;
    const listed = room.broadcasts.find((b) => b.peerId === end.broadcastPeerId);
    if (listed && listed.connectionId !== end.route) {
      end.reroute(listed.connectionId);
      end.rebind();
    }
  }
  for (const { id } of roomStore.getState().watching) {
    const channel = watcherChannelOf(id);
    if (!channel) continue;
    const timer = vanishedTimers.get(id);
    if (isBroadcastListed(channel)) {
      // Listed again: a later vanish gets the whole grace again.
      if (timer) clearTimeout(timer);
      vanishedTimers.delete(id);
      continue;
    }
    if (timer) continue;
    vanishedTimers.set(
      id,
      setTimeout(() => {
        vanishedTimers.delete(id);
        const now = watcherChannelOf(id);
        if (now && !isBroadcastListed(now)) stopWatching(id, "parou de transmitir ou saiu da sala");
      }, VANISHED_GRACE_MS),
    );
  }
}

/** The telemetry room kind of the media place: a guest place and no place count as `community`. */
export function telemetryRoomKind(): string {
  const kind = currentPlace()?.kind;
  return !kind || kind === "guest" ? "community" : kind;
}

let installed = false;

/** Registers the store subscriptions and the logout handler; once for the life of the page. */
export function installMediaPlace(): void {
  if (installed) return;
  installed = true;
  setWatchDeps({ telemetryRoomKind });
  roomStore.subscribe((state, previous) => {
    if (state.watching !== previous.watching || state.broadcasting !== previous.broadcasting) releaseMediaPlaceIfIdle();
  });
  useRoomConnection.subscribe(onRoomBroadcastsChanged);
  usePinnedRoom.subscribe(onRoomBroadcastsChanged);
  onLogout(() => leaveMediaPlace("saiu da conta"));
  registerActiveSource({
    isActive: () => currentPlace() !== null,
    subscribe: (onChange) => mediaPlaceStore.subscribe(onChange),
  });
}

export function resetMediaPlaceForTest(): void {
  cancelVanishedTimers();
  announced = false;
  starting = false;
  leaving = false;
  lastSeen = null;
  voice = { active: () => false, leave: () => {} };
  mediaPlaceStore.setState({ place: null });
}
