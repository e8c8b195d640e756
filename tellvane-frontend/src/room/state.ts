// Room connection state, the two stores that hold it, the socket slots and the module-level
// references, listener sets and chat data shared by the room socket and the message handler.
import { create } from "zustand";
import { endSocketSlot, listenerSet, newSocketSlot, SOCKET_OPEN, type SocketSlot } from "../realtime/common";

export interface IceServer {
  urls: string | string[];
  username?: string;
  credential?: string;
}

export type RoomStatus = "idle" | "connecting" | "reconnecting" | "offline" | "open" | "revoked" | "gone" | "failed";
export type RoomRole = "member" | "moderator" | "admin" | "owner" | "guest";

export interface ReactionGroup {
  emoji: string;
  userIds: string[];
}

export interface ChatMessage {
  seq: number;
  authorId: string | null;
  authorName: string;
  authorRole?: string;
  authorAvatarUrl?: string | null;
  guest?: boolean;
  body: string;
  createdAt: string;
  reactions?: ReactionGroup[];
  deleted?: string;
  [field: string]: unknown;
}

export interface PendingMessage {
  clientId: string;
  body: string;
  error: string | null;
  queued: boolean;
}

export interface RoomUser {
  userId: string;
  name: string;
  role?: string;
  avatarUrl?: string | null;
  guest?: boolean;
  guestHostId?: string | null;
  connectionId?: string;
  owner?: boolean;
  [field: string]: unknown;
}

export interface BroadcastInfo {
  peerId: string;
  userId: string;
  connectionId: string;
  name: string;
  [field: string]: unknown;
}

export interface VoiceMember {
  voiceId: string;
  userId: string;
  muted: boolean;
  [field: string]: unknown;
}

export interface RoomConnectionState {
  roomId: string | null;
  status: RoomStatus;
  retryAt: number | null;
  failure: string | null;
  connectionId: string | null;
  users: RoomUser[];
  broadcasts: BroadcastInfo[];
  voice: VoiceMember[];
  voiceEnabled: boolean;
  readOnly: boolean;
  moderateChat: boolean;
  role: RoomRole | null;
  chatMutedUntil: string | null;
  userId: string | null;
  communityId: string | null;
  lastSeq: number;
  lastRead: number;
  messages: ChatMessage[];
  hasMore: boolean;
  loaded: boolean;
  loadingOlder: boolean;
  pending: PendingMessage[];
  unreadAfter: number | null;
  iceServers: IceServer[];
}

export const initialRoomState = (): RoomConnectionState => ({
  roomId: null,
  status: "idle",
  retryAt: null,
  failure: null,
  connectionId: null,
  users: [],
  broadcasts: [],
  voice: [],
  voiceEnabled: false,
  readOnly: false,
  moderateChat: false,
  role: null,
  chatMutedUntil: null,
  userId: null,
  communityId: null,
  lastSeq: 0,
  lastRead: 0,
  messages: [],
  hasMore: false,
  loaded: false,
  loadingOlder: false,
  pending: [],
  unreadAfter: null,
  iceServers: [],
});

export interface JoinAnswer {
  token: string;
  iceServers?: IceServer[];
  resumeToken?: string;
  code?: string;
  room?: { id: string; name: string; communityName?: string };
  [field: string]: unknown;
}

export type StoreName = "room-connection" | "pinned-room";

/** `room-connection`: the viewed slot's state. */
export const useRoomConnection = create<RoomConnectionState>(() => initialRoomState());
/** `pinned-room`: the parked slot's state. */
export const usePinnedRoom = create<RoomConnectionState>(() => initialRoomState());

export const roomStores: Record<StoreName, typeof useRoomConnection> = {
  "room-connection": useRoomConnection,
  "pinned-room": usePinnedRoom,
};

export interface ResumableEntry {
  code: string;
  resumeToken: string | null;
  initial: JoinAnswer | null;
}

export interface RoomSocketSlot extends SocketSlot {
  roomId: string;
  guest?: ResumableEntry;
  codeRoom?: ResumableEntry & { name: string };
  store: StoreName;
  readSent: number;
  readTimer: ReturnType<typeof setTimeout> | null;
  readWaiting: number;
  followLive: boolean | null;
}

export function newSlot(roomId: string, extra: Partial<RoomSocketSlot> = {}): RoomSocketSlot {
  return {
    ...newSocketSlot(),
    roomId,
    store: "room-connection",
    readSent: 0,
    readTimer: null,
    readWaiting: 0,
    followLive: null,
    ...extra,
  };
}

// ---- slot references ----

export const slots: {
  viewed: RoomSocketSlot | null;
  pinned: RoomSocketSlot | null;
  parked: RoomSocketSlot | null;
} = { viewed: null, pinned: null, parked: null };

export const isCurrent = (slot: RoomSocketSlot): boolean => !slot.done && (slot === slots.viewed || slot === slots.parked);

export const isCodeOrGuest = (slot: RoomSocketSlot): boolean => !!slot.guest || !!slot.codeRoom;

export const stateOf = (slot: RoomSocketSlot): RoomConnectionState => roomStores[slot.store].getState();

/** Writes to the slot's store; only a current slot writes state. */
export function patchSlot(
  slot: RoomSocketSlot,
  change: Partial<RoomConnectionState> | ((state: RoomConnectionState) => Partial<RoomConnectionState>),
): void {
  if (!isCurrent(slot)) return;
  roomStores[slot.store].setState(change);
}

/** Sends one JSON text frame when the slot's socket is open. Nothing is buffered. */
export function sendRoomMessage(slot: RoomSocketSlot | null | undefined, message: Record<string, unknown>): boolean {
  const socket = slot?.socket;
  if (!socket || socket.readyState !== SOCKET_OPEN) return false;
  try {
    socket.send(JSON.stringify(message));
    return true;
  } catch {
    return false;
  }
}

// ---- listener sets ----

export type RoomActivity =
  | { type: "joined"; userId: string }
  | { type: "left"; userId: string }
  | { type: "broadcast_started"; userId: string; connectionId: string }
  | { type: "broadcast_stopped"; userId: string; connectionId: string };

export const roomListeners = {
  signal: listenerSet<[from: Record<string, unknown>, data: unknown]>(),
  peerGone: listenerSet<[connectionId: string]>(),
  peerLeft: listenerSet<[userId: string]>(),
  pinnedReconnected: listenerSet<[]>(),
  voice: listenerSet<[message: Record<string, unknown>]>(),
  broadcastEnded: listenerSet<[roomId: string]>(),
  activity: listenerSet<[roomId: string, activity: RoomActivity]>(),
  roleChanged: listenerSet<[communityId: string]>(),
};

export const onSignal = roomListeners.signal.add;
export const onPeerGone = roomListeners.peerGone.add;
export const onPeerLeft = roomListeners.peerLeft.add;
export const onPinnedRoomReconnected = roomListeners.pinnedReconnected.add;
export const onVoiceMessage = roomListeners.voice.add;
export const onBroadcastEnded = roomListeners.broadcastEnded.add;
export const onRoomActivity = roomListeners.activity.add;
export const onRoleChanged = roomListeners.roleChanged.add;

// ---- chat data shared by all slots ----

export const CACHE_ROOMS = 10;
export const CACHE_MESSAGES = 200;

export const roomMessageCache = new Map<string, { messages: ChatMessage[]; hasMore: boolean }>();
export const queuedMessages = new Map<string, PendingMessage[]>();

export interface PendingReaction {
  seq: number;
  emoji: string;
  on: boolean;
  userId: string;
  timer: ReturnType<typeof setTimeout>;
}
export const pendingReactions = new Map<string, PendingReaction>();

export const announcement: { peerId: string | null; highest: number } = { peerId: null, highest: 0 };

export function forgetAnnouncement(): void {
  announcement.peerId = null;
  announcement.highest = 0;
}

/** Keeps the newest 200 messages of a room, most recent room last, at most 10 rooms. */
export function cacheRoomMessages(roomId: string, messages: ChatMessage[], hasMore: boolean): void {
  roomMessageCache.delete(roomId);
  roomMessageCache.set(roomId, {
    messages: messages.slice(-CACHE_MESSAGES),
    hasMore: hasMore || messages.length > CACHE_MESSAGES,
  });
  while (roomMessageCache.size > CACHE_ROOMS) {
    const oldest = roomMessageCache.keys().next().value as string;
    roomMessageCache.delete(oldest);
  }
}

// ---- ending a slot ----

/** Ends a slot: its timers stop, its socket is detached and closed; nothing of it acts again. */
export function endSlot(slot: RoomSocketSlot): void {
  if (slot.readTimer !== null) clearTimeout(slot.readTimer);
  slot.readTimer = null;
  endSocketSlot(slot);
}

/** Ends a slot with a terminal status, shown while it stays the viewed or parked slot. */
export function endSlotWithStatus(slot: RoomSocketSlot, status: RoomStatus, failure: string | null = null): void {
  const shown = slot === slots.viewed || slot === slots.parked;
  endSlot(slot);
  if (!shown) return;
  roomStores[slot.store].setState({ status, failure, retryAt: null, users: [], broadcasts: [], voice: [] });
}
