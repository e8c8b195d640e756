// What each room socket message does to the connection state, and the chat on top of it:
// sending with confirmation, retry and discard, older pages, reactions, read marks,
// moderation and the broadcast announcement.
import { i18n, t } from "../i18n";
import { answerLogRequest, lastLogRequestTime, showToast } from "../lib/appStore";
import { writeLog } from "../lib/log";
import { asText, isRecord, newClientId, noteSlotWelcome } from "../realtime/common";
import {
  announcement,
  endSlotWithStatus,
  isCurrent,
  patchSlot,
  pendingReactions,
  roomListeners,
  sendRoomMessage,
  slots,
  stateOf,
  useRoomConnection,
  type BroadcastInfo,
  type ChatMessage,
  type ReactionGroup,
  type RoomConnectionState,
  type RoomRole,
  type RoomSocketSlot,
  type RoomUser,
  type VoiceMember,
} from "./state";

export const REACTION_WINDOW = 200;
export const MAX_EMOJI_PER_MESSAGE = 20;
export const MAX_REACTIONS_PER_USER = 10;
export const PENDING_REACTION_MS = 10_000;
export const READ_INTERVAL_MS = 2_000;
export const LOG_REFUSAL_WINDOW_MS = 10_000;

type Message = Record<string, unknown>;

const asList = <T>(value: unknown): T[] => (Array.isArray(value) ? (value as T[]) : []);
const asNumber = (value: unknown, fallback = 0): number => (typeof value === "number" && Number.isFinite(value) ? value : fallback);
const isDeleted = (message: ChatMessage): boolean => message.deleted !== undefined && message.deleted !== null;
const mutedNow = (until: string | null): boolean => until !== null && Date.parse(until) > Date.now();

export function hasReactionData(messages: readonly ChatMessage[]): boolean {
  return messages.some((m) => m && "reactions" in m && m.reactions !== undefined);
}

/** One message per seq, the merged-in list winning, ascending by seq. */
export function mergeMessages(held: readonly ChatMessage[], incoming: readonly ChatMessage[]): ChatMessage[] {
  const bySeq = new Map<number, ChatMessage>();
  for (const m of held) bySeq.set(m.seq, m);
  for (const m of incoming) if (m && typeof m.seq === "number") bySeq.set(m.seq, m);
  return [...bySeq.values()].sort((a, b) => a.seq - b.seq);
}

/** Applies (emoji, userId, on) to a message's reaction groups. */
export function applyReaction(groups: readonly ReactionGroup[] | undefined, emoji: string, userId: string, on: boolean): ReactionGroup[] {
  const list = groups ? groups.map((g) => ({ ...g, userIds: [...g.userIds] })) : [];
  const group = list.find((g) => g.emoji === emoji);
  if (on) {
    if (group?.userIds.includes(userId)) return list;
    if (group) group.userIds.push(userId);
    else list.push({ emoji, userIds: [userId] });
    return list;
  }
  if (!group || !group.userIds.includes(userId)) return list;
  group.userIds = group.userIds.filter((id) => id !== userId);
  return list.filter((g) => g.userIds.length > 0);
}

function mapMessage(messages: ChatMessage[], seq: number, change: (m: ChatMessage) => ChatMessage): ChatMessage[] {
  return messages.map((m) => (m.seq === seq ? change(m) : m));
}

function deletedCopy(m: ChatMessage, by: unknown): ChatMessage {
  const copy: ChatMessage = { ...m, body: "", deleted: typeof by === "string" ? by : String(by ?? "") };
  if ("reactions" in m) copy.reactions = [];
  return copy;
}

function forgetReactionsOn(seq: number, match?: (r: { emoji: string; userId: string }) => boolean): void {
  for (const [clientId, pending] of pendingReactions) {
    if (pending.seq !== seq || (match && !match(pending))) continue;
    clearTimeout(pending.timer);
    pendingReactions.delete(clientId);
  }
}

function applyReactionOn(slot: RoomSocketSlot, seq: number, emoji: string, userId: string, on: boolean): void {
  patchSlot(slot, (s) => ({
    messages: mapMessage(s.messages, seq, (m) => (isDeleted(m) ? m : { ...m, reactions: applyReaction(m.reactions, emoji, userId, on) })),
  }));
}

// ---- welcome ----

function onWelcome(slot: RoomSocketSlot, msg: Message): void {
  // Connection side: back-off reset and reconnect telemetry.
  writeLog("info", "Conectado à sala");
  noteSlotWelcome(slot, "room");

  const before = stateOf(slot);
  const lastRead = asNumber(msg.lastRead);
  slot.readSent = Math.max(slot.readSent, lastRead);

  const held = before.messages;
  if (!slot.codeRoom) {
    if (held.length === 0) sendRoomMessage(slot, { type: "history" });
    else sendRoomMessage(slot, { type: "history", after: held[held.length - 1].seq, stateFrom: held[0].seq });
  }
  if (held.length > 0 && hasReactionData(held)) {
    const newest = held[held.length - 1].seq;
    sendRoomMessage(slot, { type: "reactions", from: Math.max(held[0].seq, newest - (REACTION_WINDOW - 1)), to: newest });
  }
  const pinned = slot === slots.pinned;
  if (pinned && announcement.peerId !== null) {
    sendRoomMessage(slot, { type: "broadcast_start", peerId: announcement.peerId });
    if (announcement.highest > 0) sendRoomMessage(slot, { type: "broadcast_viewers", viewers: announcement.highest });
  }

  const connectionId = asText(msg.connectionId);
  patchSlot(slot, {
    status: "open",
    retryAt: null,
    failure: null,
    connectionId,
    users: asList<RoomUser>(msg.users),
    broadcasts: asList<BroadcastInfo>(msg.broadcasts),
    voice: asList<VoiceMember>(msg.voice),
    voiceEnabled: msg.voiceEnabled === true,
    readOnly: msg.readOnly === true,
    role: (asText(msg.role) as RoomRole | null) ?? null,
    moderateChat: msg.moderateChat === true,
    chatMutedUntil: asText(msg.chatMutedUntil),
    userId: asText(msg.userId),
    communityId: asText(msg.communityId),
    lastSeq: asNumber(msg.lastSeq),
    lastRead,
    unreadAfter: before.unreadAfter ?? lastRead,
  });

  patchSlot(slot, (s) => ({
    pending: s.pending.map((p) => {
      if (p.queued) {
        const sent = sendRoomMessage(slot, { type: "send", body: p.body, clientId: p.clientId });
        return sent ? { ...p, queued: false, error: null } : p;
      }
      return p.error ? p : { ...p, error: "not_confirmed" };
    }),
  }));

  if (pinned && before.connectionId !== null && before.connectionId !== connectionId) roomListeners.pinnedReconnected.emit();
}

// ---- history ----

function onHistory(slot: RoomSocketSlot, msg: Message): void {
  const received = asList<ChatMessage>(msg.messages).filter((m) => m && typeof m.seq === "number");
  const hasBefore = msg.before !== undefined && msg.before !== null;
  const hasAfter = msg.after !== undefined && msg.after !== null;
  patchSlot(slot, (s) => {
    let next: Partial<RoomConnectionState>;
    if (!hasBefore && hasAfter && msg.reset !== true) {
      next = { messages: mergeMessages(s.messages, received), loaded: true };
    } else if (!hasBefore) {
      next = { messages: mergeMessages([], received), hasMore: msg.hasMore === true, loaded: true, loadingOlder: false };
    } else {
      next = { messages: mergeMessages(received, s.messages), hasMore: msg.hasMore === true, loadingOlder: false };
    }
    const deletions = msg.deletions;
    if (isRecord(deletions)) {
      const map = deletions;
      next.messages = next.messages!.map((m) => (String(m.seq) in map ? deletedCopy(m, map[String(m.seq)]) : m));
    }
    return next;
  });
  if (slot.followLive === null) {
    const s = stateOf(slot);
    const mark = s.unreadAfter ?? 0;
    slot.followLive = !s.messages.some((m) => m.seq > mark);
  }
}

// ---- errors ----

function onError(slot: RoomSocketSlot, msg: Message): void {
  const code = String(msg.error ?? "");
  const pinned = slot === slots.pinned;
  if (code === "peer_gone") {
    if (pinned) roomListeners.peerGone.emit(String(msg.to ?? ""));
    return;
  }
  if (code === "voice_resume_failed") {
    if (pinned) roomListeners.voice.emit(msg);
    return;
  }
  if ((code === "voice_unavailable" || code === "voice_failed") && pinned) roomListeners.voice.emit(msg);
  const clientId = asText(msg.clientId);
  const reaction = clientId !== null ? pendingReactions.get(clientId) : undefined;
  if (clientId !== null && reaction) {
    clearTimeout(reaction.timer);
    pendingReactions.delete(clientId);
    writeLog("warn", "A sala recusou uma reação:", code);
    applyReactionOn(slot, reaction.seq, reaction.emoji, reaction.userId, !reaction.on);
    const key = `chat.errors.${code}`;
    showToast(i18n.exists(key) ? t(key, { count: MAX_EMOJI_PER_MESSAGE }) : t("chat.reactions.failed"), "error");
    return;
  }
  if (code === "rate_limited" && Date.now() - lastLogRequestTime() < LOG_REFUSAL_WINDOW_MS) {
    writeLog("info", "Pedido de logs da sala recusado: já houve um há pouco");
    return;
  }
  writeLog("warn", "A sala recusou uma mensagem:", code);
  if (clientId === null) {
    const key = `errors.codes.${code}`;
    showToast(i18n.exists(key) ? t(key) : t("errors.unknown"), "error");
    return;
  }
  patchSlot(slot, (s) => ({ pending: s.pending.map((p) => (p.clientId === clientId ? { ...p, error: code } : p)) }));
}

// ---- the handler ----

/** Applies one parsed message of a current slot to its state and calls the listeners. */
export function handleRoomMessage(slot: RoomSocketSlot, msg: Message): void {
  if (!isCurrent(slot)) return;
  const pinned = slot === slots.pinned;
  const viewed = slot === slots.viewed;
  const roomId = slot.roomId;
  switch (msg.type) {
    case "welcome":
      return onWelcome(slot, msg);
    case "role": {
      patchSlot(slot, {
        role: (asText(msg.role) as RoomRole | null) ?? null,
        moderateChat: msg.moderateChat === true,
        chatMutedUntil: asText(msg.chatMutedUntil),
      });
      const communityId = stateOf(slot).communityId;
      if (communityId) roomListeners.roleChanged.emit(communityId);
      return;
    }
    case "user_role": {
      const userId = asText(msg.userId);
      const s = stateOf(slot);
      if (userId !== s.userId && s.communityId) roomListeners.roleChanged.emit(s.communityId);
      const role = asText(msg.role) ?? undefined;
      patchSlot(slot, (st) => ({
        users: st.users.map((u) => (u.userId === userId ? { ...u, role } : u)),
        messages: st.messages.map((m) => (m.authorId === userId ? { ...m, authorRole: role } : m)),
      }));
      return;
    }
    case "message_deleted": {
      const seq = asNumber(msg.seq, NaN);
      forgetReactionsOn(seq);
      patchSlot(slot, (s) => ({ messages: mapMessage(s.messages, seq, (m) => deletedCopy(m, msg.by)) }));
      return;
    }
    case "broadcast_ended":
      if (pinned) roomListeners.broadcastEnded.emit(roomId);
      return;
    case "history":
      return onHistory(slot, msg);
    case "message": {
      const message = msg.message as ChatMessage | undefined;
      if (!message || typeof message !== "object" || typeof message.seq !== "number") return;
      const clientId = asText(msg.clientId);
      patchSlot(slot, (s) => ({
        messages: mergeMessages(s.messages, [message]),
        // Live messages are not new to a user who follows the live end, nor is one's own reply.
        unreadAfter:
          slot.followLive === true || (s.userId !== null && message.authorId === s.userId)
            ? Math.max(s.unreadAfter ?? 0, message.seq)
            : s.unreadAfter,
        lastSeq: Math.max(s.lastSeq, message.seq),
        pending: clientId !== null ? s.pending.filter((p) => p.clientId !== clientId) : s.pending,
      }));
      return;
    }
    case "reaction": {
      const seq = asNumber(msg.seq, NaN);
      const emoji = String(msg.emoji ?? "");
      const userId = String(msg.userId ?? "");
      forgetReactionsOn(seq, (r) => r.emoji === emoji && r.userId === userId);
      patchSlot(slot, (s) => ({
        messages: mapMessage(s.messages, seq, (m) =>
          isDeleted(m) ? m : { ...m, reactions: applyReaction(m.reactions, emoji, userId, msg.on === true) },
        ),
      }));
      return;
    }
    case "reactions": {
      const from = asNumber(msg.from, NaN);
      const to = asNumber(msg.to, NaN);
      const map = (msg.reactions && typeof msg.reactions === "object" ? msg.reactions : {}) as Record<string, unknown>;
      patchSlot(slot, (s) => ({
        messages: s.messages.map((m) =>
          m.seq >= from && m.seq <= to && !isDeleted(m) ? { ...m, reactions: asList<ReactionGroup>(map[String(m.seq)]) } : m,
        ),
      }));
      return;
    }
    case "joined": {
      const user = msg.user as RoomUser | undefined;
      if (!user || typeof user !== "object") return;
      patchSlot(slot, (s) => ({ users: [...s.users.filter((u) => u.userId !== user.userId), user] }));
      if (viewed) roomListeners.activity.emit(roomId, { type: "joined", userId: user.userId });
      return;
    }
    case "user_updated": {
      const user = msg.user as { userId?: string; avatarUrl?: string | null } | undefined;
      if (!user || typeof user !== "object") return;
      patchSlot(slot, (s) => ({
        users: s.users.map((u) => (u.userId === user.userId ? { ...u, avatarUrl: user.avatarUrl } : u)),
        messages: s.messages.map((m) => (m.authorId === user.userId ? { ...m, authorAvatarUrl: user.avatarUrl } : m)),
      }));
      return;
    }
    case "left": {
      const userId = String(msg.userId ?? "");
      patchSlot(slot, (s) => ({ users: s.users.filter((u) => u.userId !== userId) }));
      if (viewed) roomListeners.activity.emit(roomId, { type: "left", userId });
      if (pinned) roomListeners.peerLeft.emit(userId);
      return;
    }
    case "signal":
      if (pinned) roomListeners.signal.emit((msg.from ?? {}) as Record<string, unknown>, msg.data);
      return;
    case "read_only":
      patchSlot(slot, { readOnly: msg.readOnly === true });
      return;
    case "voice_joined": {
      const member = msg.member as VoiceMember | undefined;
      if (!member || typeof member !== "object") return;
      patchSlot(slot, (s) => ({ voice: [...s.voice.filter((v) => v.voiceId !== member.voiceId), member] }));
      return;
    }
    case "voice_left":
      patchSlot(slot, (s) => ({ voice: s.voice.filter((v) => v.voiceId !== msg.voiceId) }));
      if (pinned) roomListeners.voice.emit(msg);
      return;
    case "voice_muted":
      patchSlot(slot, (s) => ({ voice: s.voice.map((v) => (v.voiceId === msg.voiceId ? { ...v, muted: msg.muted === true } : v)) }));
      return;
    case "voice_ready":
    case "voice_renegotiate":
    case "voice_resumed":
      if (pinned) roomListeners.voice.emit(msg);
      return;
    case "report_logs": {
      const from = msg.from && typeof msg.from === "object" ? (msg.from as { name?: unknown }) : undefined;
      void answerLogRequest(msg.reportId, from?.name);
      return;
    }
    case "read": {
      const seq = asNumber(msg.seq);
      slot.readSent = Math.max(slot.readSent, seq);
      patchSlot(slot, (s) => ({ lastRead: Math.max(s.lastRead, seq), unreadAfter: Math.max(s.unreadAfter ?? 0, seq) }));
      followOnceRead(slot);
      return;
    }
    case "broadcast_started": {
      const broadcast = msg.broadcast as BroadcastInfo | undefined;
      if (!broadcast || typeof broadcast !== "object") return;
      const known = stateOf(slot).broadcasts.some((b) => b.peerId === broadcast.peerId);
      patchSlot(slot, (s) => ({ broadcasts: [...s.broadcasts.filter((b) => b.peerId !== broadcast.peerId), broadcast] }));
      if (!known && viewed) {
        roomListeners.activity.emit(roomId, { type: "broadcast_started", userId: broadcast.userId, connectionId: broadcast.connectionId });
      }
      return;
    }
    case "broadcast_stopped": {
      const entry = stateOf(slot).broadcasts.find((b) => b.peerId === msg.peerId);
      patchSlot(slot, (s) => ({ broadcasts: s.broadcasts.filter((b) => b.peerId !== msg.peerId) }));
      if (entry && viewed) {
        roomListeners.activity.emit(roomId, { type: "broadcast_stopped", userId: entry.userId, connectionId: entry.connectionId });
      }
      return;
    }
    case "access_revoked":
      endSlotWithStatus(slot, "revoked", asText(msg.reason));
      return;
    case "error":
      return onError(slot, msg);
    default:
      return;
  }
}

// ---- chat functions (viewed slot) ----

export function sendChatMessage(body: string): void {
  const state = useRoomConnection.getState();
  if (mutedNow(state.chatMutedUntil)) return;
  const slot = slots.viewed;
  if (!slot) return;
  const clientId = newClientId();
  const sent = sendRoomMessage(slot, { type: "send", body, clientId });
  const queued = !sent && state.status === "connecting" && slot.attempt === 0;
  useRoomConnection.setState((s) => ({
    pending: [...s.pending, { clientId, body, error: sent || queued ? null : "not_connected", queued }],
  }));
}

export function retryChatMessage(clientId: string): void {
  const slot = slots.viewed;
  if (!slot) return;
  const entry = useRoomConnection.getState().pending.find((p) => p.clientId === clientId);
  if (!entry) return;
  const sent = sendRoomMessage(slot, { type: "send", body: entry.body, clientId });
  useRoomConnection.setState((s) => ({
    pending: s.pending.map((p) =>
      p.clientId === clientId ? { ...p, error: sent ? null : "not_connected", queued: sent ? false : p.queued } : p,
    ),
  }));
}

export function discardChatMessage(clientId: string): void {
  useRoomConnection.setState((s) => ({ pending: s.pending.filter((p) => p.clientId !== clientId) }));
}

export function loadOlderMessages(): void {
  const slot = slots.viewed;
  if (!slot) return;
  const s = useRoomConnection.getState();
  if (!s.hasMore || s.loadingOlder || s.messages.length === 0) return;
  if (sendRoomMessage(slot, { type: "history", before: s.messages[0].seq })) useRoomConnection.setState({ loadingOlder: true });
}

function flushRead(slot: RoomSocketSlot): void {
  if (slot.readTimer !== null) clearTimeout(slot.readTimer);
  slot.readTimer = null;
  if (!isCurrent(slot) || slot.readWaiting <= slot.readSent) return;
  if (!sendRoomMessage(slot, { type: "read", seq: slot.readWaiting })) return;
  slot.readSent = slot.readWaiting;
  patchSlot(slot, (s) => ({ lastRead: Math.max(s.lastRead, slot.readSent) }));
  followOnceRead(slot);
  slot.readTimer = setTimeout(() => flushRead(slot), READ_INTERVAL_MS);
}

/**
 * Once the read mark reaches the newest held message the user has read everything, so the
 * slot follows the live end from then on: the next message moves the new-messages divider past
 * itself (the divider of the opening stays while the user reads).
 */
function followOnceRead(slot: RoomSocketSlot): void {
  const newest = stateOf(slot).messages.at(-1)?.seq ?? 0;
  if (newest > 0 && slot.readSent >= newest) slot.followLive = true;
}

export function markRead(seq: number): void {
  const slot = slots.viewed;
  if (!slot || !(seq > slot.readSent)) return;
  slot.readWaiting = Math.max(slot.readWaiting, seq);
  if (slot.readTimer !== null) return;
  flushRead(slot);
}

export function toggleReaction(seq: number, emoji: string, on: boolean, userId: string): void {
  const slot = slots.viewed;
  if (!slot) return;
  const s = useRoomConnection.getState();
  const message = s.messages.find((m) => m.seq === seq);
  if (!message || isDeleted(message) || s.readOnly || mutedNow(s.chatMutedUntil)) return;
  if (on) {
    const groups = message.reactions ?? [];
    const newEmoji = !groups.some((g) => g.emoji === emoji);
    const mine = groups.filter((g) => g.userIds.includes(userId)).length;
    if ((newEmoji && groups.length >= MAX_EMOJI_PER_MESSAGE) || mine >= MAX_REACTIONS_PER_USER) {
      showToast(t("chat.errors.too_many_reactions", { count: MAX_EMOJI_PER_MESSAGE }), "error");
      return;
    }
  }
  const clientId = newClientId();
  if (!sendRoomMessage(slot, { type: "react", seq, emoji, on, clientId })) {
    showToast(t("chat.errors.not_connected"), "error");
    return;
  }
  const timer = setTimeout(() => pendingReactions.delete(clientId), PENDING_REACTION_MS);
  pendingReactions.set(clientId, { seq, emoji, on, userId, timer });
  applyReactionOn(slot, seq, emoji, userId, on);
}

export function deleteMessage(seq: number): void {
  sendRoomMessage(slots.viewed, { type: "delete_message", seq });
}

/** Whether the message went out on an open connection. */
export function endBroadcast(peerId: string): boolean {
  return sendRoomMessage(slots.viewed, { type: "broadcast_end", peerId });
}

/** Whether the message went out on an open connection. */
export function removeGuest(connectionId: string, revokeCode = false): boolean {
  return sendRoomMessage(slots.viewed, { type: "guest_remove", connectionId, revokeCode });
}

// ---- pinned slot ----

export function announceBroadcast(peerId: string | null): void {
  const pinned = slots.pinned;
  if (peerId !== null) {
    announcement.peerId = peerId;
    announcement.highest = 0;
    if (pinned) sendRoomMessage(pinned, { type: "broadcast_start", peerId });
    return;
  }
  const old = announcement.peerId;
  if (old === null) return;
  announcement.peerId = null;
  announcement.highest = 0;
  if (!pinned) return;
  sendRoomMessage(pinned, { type: "broadcast_stop" });
  patchSlot(pinned, (s) => ({ broadcasts: s.broadcasts.filter((b) => b.peerId !== old) }));
}

export function reportViewerCount(count: number): void {
  if (announcement.peerId === null || !(count > announcement.highest)) return;
  announcement.highest = count;
  if (slots.pinned) sendRoomMessage(slots.pinned, { type: "broadcast_viewers", viewers: count });
}

export function sendSignal(to: string, data: unknown): boolean {
  return slots.pinned ? sendRoomMessage(slots.pinned, { type: "signal", to, data }) : false;
}

export function sendToPinnedRoom(message: Record<string, unknown>): boolean {
  return slots.pinned ? sendRoomMessage(slots.pinned, message) : false;
}
