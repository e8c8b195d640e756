// The room connections: join request, socket with keep-alive, close codes, reconnection with
// back-off, and the viewed / pinned / parked slots with their life cycle.
import { apiPath, isApiError, onPageHide } from "../lib/api";
import { registerActiveSource, setRoomLinks } from "../lib/activity";
import { writeLog } from "../lib/log";
import { telemetryQuery } from "../lib/telemetry";
import {
  bindSlotSocket,
  CLOSE_REVOKED,
  deps,
  isSlotSocketOpen,
  markSlotDown,
  scheduleSlotRetry,
  socketBase,
  SUBPROTOCOL,
  type SocketLike,
} from "../realtime/common";
import { handleRoomMessage } from "./messages";
import {
  announcement,
  cacheRoomMessages,
  endSlot,
  endSlotWithStatus,
  forgetAnnouncement,
  initialRoomState,
  isCodeOrGuest,
  isCurrent,
  newSlot,
  patchSlot,
  pendingReactions,
  queuedMessages,
  roomMessageCache,
  roomStores,
  sendRoomMessage,
  slots,
  stateOf,
  useRoomConnection,
  type JoinAnswer,
  type RoomConnectionState,
  type RoomSocketSlot,
  type StoreName,
} from "./state";

export function roomSocketUrl(slot: RoomSocketSlot): string {
  const path = slot.codeRoom ? apiPath`/code-rooms/${slot.codeRoom.code}/ws` : apiPath`/rooms/${slot.roomId}/ws`;
  return `${socketBase()}${path}?${telemetryQuery()}`;
}

async function joinRequest(slot: RoomSocketSlot): Promise<JoinAnswer> {
  const entry = slot.guest ?? slot.codeRoom;
  if (entry?.initial) return entry.initial;
  if (slot.guest) return deps.request("POST", "/guest/join", { code: slot.guest.code, resumeToken: slot.guest.resumeToken });
  if (slot.codeRoom) {
    return deps.request("POST", apiPath`/code-rooms/${slot.codeRoom.code}/join`, {
      name: slot.codeRoom.name,
      resumeToken: slot.codeRoom.resumeToken,
    });
  }
  return deps.request("POST", apiPath`/rooms/${slot.roomId}/join`);
}

/** Makes one connection attempt: join, then the socket. */
export async function connectRoom(slot: RoomSocketSlot): Promise<void> {
  if (!isCurrent(slot) || slot.joining) return;
  if (slot.downSince !== null) slot.tries += 1;
  patchSlot(slot, { status: slot.attempt > 0 ? "reconnecting" : "connecting", retryAt: null });
  slot.joining = true;
  let answer: JoinAnswer;
  try {
    answer = await joinRequest(slot);
  } catch (error) {
    slot.joining = false;
    if (!isCurrent(slot)) return;
    if (slot.guest && isApiError(error) && [401, 403, 409].includes(error.status)) {
      endSlotWithStatus(slot, "revoked", error.code);
    } else if (isApiError(error) && error.status === 404) {
      endSlotWithStatus(slot, "gone", null);
    } else if (isApiError(error) && (error.code === "profile_incomplete" || error.status === 401)) {
      endSlotWithStatus(slot, "failed", error.code);
    } else {
      writeLog("warn", "Falha ao entrar na sala:", error);
      scheduleRoomReconnect(slot);
    }
    return;
  }
  slot.joining = false;
  const entry = slot.guest ?? slot.codeRoom;
  if (entry) entry.initial = null;
  if (!isCurrent(slot)) return;
  // No list in the answer leaves it unset, so the media layer uses its default STUN servers.
  const iceServers = answer?.iceServers;
  patchSlot(slot, { iceServers: Array.isArray(iceServers) ? iceServers : iceServers === undefined ? undefined : [] });

  let socket: SocketLike;
  try {
    socket = deps.openSocket(roomSocketUrl(slot), [SUBPROTOCOL, String(answer?.token ?? "")]);
  } catch (error) {
    // A token the constructor refuses as a subprotocol: back off as after a failed join.
    writeLog("warn", "Falha ao entrar na sala:", error);
    scheduleRoomReconnect(slot);
    return;
  }
  bindSlotSocket(slot, socket, {
    isCurrent: () => isCurrent(slot),
    message: (message) => handleRoomMessage(slot, message),
    closed: (event) => {
      if (event.code === CLOSE_REVOKED) {
        writeLog("info", "Acesso à sala revogado");
        endSlotWithStatus(slot, "revoked", null);
        return;
      }
      writeLog("warn", `Conexão com a sala caiu (código ${event.code})`);
      markSlotDown(slot);
      patchSlot(slot, { users: [], broadcasts: [] });
      scheduleRoomReconnect(slot);
    },
  });
}

/** Waits for the network, or schedules the next attempt on the back-off series. */
export function scheduleRoomReconnect(slot: RoomSocketSlot): void {
  scheduleSlotRetry(slot, {
    isCurrent: () => isCurrent(slot),
    connect: () => void connectRoom(slot),
    offline: () => patchSlot(slot, { status: "offline", retryAt: null }),
    waiting: (wait) => {
      writeLog("info", `Nova tentativa de conectar à sala em ${Math.round(wait / 1000)} s`);
      patchSlot(slot, { status: "reconnecting", retryAt: Date.now() + wait, users: [], broadcasts: [], voice: [] });
    },
  });
}

// ---- slots ----

function moveState(slot: RoomSocketSlot, target: StoreName): void {
  if (slot.store === target) return;
  const state: RoomConnectionState = { ...roomStores[slot.store].getState() };
  roomStores[target].setState(state, true);
  roomStores[slot.store].setState(initialRoomState(), true);
  slot.store = target;
}

function disposeSlot(slot: RoomSocketSlot): void {
  if (slot === slots.pinned) {
    slots.pinned = null;
    forgetAnnouncement();
  }
  if (slot === slots.parked) slots.parked = null;
  if (slot === slots.viewed) slots.viewed = null;
  endSlot(slot);
  const state = stateOf(slot);
  if (!isCodeOrGuest(slot)) {
    if (state.messages.length > 0) cacheRoomMessages(slot.roomId, state.messages, state.hasMore);
    const queued = state.pending.filter((p) => p.queued);
    if (queued.length > 0) queuedMessages.set(slot.roomId, queued);
    else queuedMessages.delete(slot.roomId);
  }
  roomStores[slot.store].setState(initialRoomState(), true);
}

function startSlot(slot: RoomSocketSlot): void {
  slots.viewed = slot;
  const state: RoomConnectionState = { ...initialRoomState(), roomId: slot.roomId, status: "connecting" };
  if (!isCodeOrGuest(slot)) {
    const cached = roomMessageCache.get(slot.roomId);
    const queued = queuedMessages.get(slot.roomId);
    queuedMessages.delete(slot.roomId);
    if (queued) state.pending = queued;
    if (cached) Object.assign(state, { messages: cached.messages, hasMore: cached.hasMore, loaded: true });
  }
  useRoomConnection.setState(state, true);
  void connectRoom(slot);
}

export interface GuestEntry {
  code: string;
  entry: JoinAnswer;
}

export function openRoom(roomId: string, guestEntry?: GuestEntry): void {
  const viewed = slots.viewed;
  if (viewed && viewed.roomId === roomId && !viewed.done && !!viewed.guest === !!guestEntry) return;
  closeRoom();
  const parked = slots.parked;
  if (!guestEntry && parked && parked.roomId === roomId && !parked.done) {
    slots.viewed = parked;
    slots.parked = null;
    moveState(parked, "room-connection");
    return;
  }
  const extra: Partial<RoomSocketSlot> = guestEntry
    ? { guest: { code: guestEntry.code, resumeToken: guestEntry.entry.resumeToken ?? null, initial: guestEntry.entry } }
    : {};
  startSlot(newSlot(roomId, extra));
}

export function openCodeRoomConnection(code: string, name: string, joinAnswer: JoinAnswer): void {
  closeRoom();
  startSlot(newSlot(`code:${code}`, { codeRoom: { code, name, resumeToken: joinAnswer.resumeToken ?? null, initial: joinAnswer } }));
}

export function closeRoom(): void {
  const viewed = slots.viewed;
  if (!viewed) return;
  slots.viewed = null;
  if (viewed === slots.pinned && !viewed.done) {
    slots.parked = viewed;
    moveState(viewed, "pinned-room");
  } else {
    disposeSlot(viewed);
  }
}

export function pinRoom(roomId: string): boolean {
  const viewed = slots.viewed;
  if (!viewed || viewed.roomId !== roomId || viewed.done) return false;
  if (slots.pinned && slots.pinned !== viewed) unpinRoom();
  slots.pinned = viewed;
  return true;
}

export function unpinRoom(): void {
  const pinned = slots.pinned;
  if (!pinned) return;
  slots.pinned = null;
  forgetAnnouncement();
  if (pinned === slots.parked) {
    slots.parked = null;
    disposeSlot(pinned);
  }
}

export function getPinnedRoomState(): RoomConnectionState | null {
  return slots.pinned ? stateOf(slots.pinned) : null;
}

export function reconnectRoomNow(): void {
  const slot = slots.viewed;
  if (!slot || slot.done || slot.socket || slot.joining) return;
  if (slot.retry !== null) clearTimeout(slot.retry);
  slot.retry = null;
  void connectRoom(slot);
}

export function isRoomSocketOpen(): boolean {
  return isSlotSocketOpen(slots.viewed) || isSlotSocketOpen(slots.pinned);
}

/** The viewed slot (for the chat's own sends through sendRoomMessage). */
export const getViewedSlot = (): RoomSocketSlot | null => slots.viewed;
export const getPinnedSlot = (): RoomSocketSlot | null => slots.pinned;

// ---- page-wide hooks ----

setRoomLinks({
  isRoomSocketOpen,
  connections: () =>
    [...new Set([slots.viewed, slots.pinned])]
      .filter((slot): slot is RoomSocketSlot => slot !== null)
      .map((slot) => ({ send: (message: Record<string, unknown>) => sendRoomMessage(slot, message) })),
});

registerActiveSource({
  isActive: () => useRoomConnection.getState().roomId !== null,
  subscribe: (onChange) => useRoomConnection.subscribe(onChange),
});

onPageHide(() => {
  if (announcement.peerId !== null && slots.pinned) sendRoomMessage(slots.pinned, { type: "broadcast_stop" });
});

/** Test hook: disposes every slot and forgets the module data. */
export function resetRoomsForTest(): void {
  for (const slot of [slots.viewed, slots.parked, slots.pinned]) if (slot) endSlot(slot);
  slots.viewed = slots.pinned = slots.parked = null;
  forgetAnnouncement();
  roomMessageCache.clear();
  queuedMessages.clear();
  for (const pending of pendingReactions.values()) clearTimeout(pending.timer);
  pendingReactions.clear();
  useRoomConnection.setState(initialRoomState(), true);
  roomStores["pinned-room"].setState(initialRoomState(), true);
}
