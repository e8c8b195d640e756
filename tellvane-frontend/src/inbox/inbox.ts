// The personal inbox socket: token request, keep-alive, reconnection, the `inbox` store that
// mirrors its counters, and the fan-out of inbox events to listeners.
import { create } from "zustand";
import { isApiError } from "../lib/api";
import { writeLog } from "../lib/log";
import {
  asText,
  bindSlotSocket,
  CLOSE_REVOKED,
  deps,
  endSocketSlot,
  isRecord,
  isSlotSocketOpen,
  listenerSet,
  markSlotDown,
  newSocketSlot,
  noteSlotWelcome,
  scheduleSlotRetry,
  socketBase,
  SUBPROTOCOL,
  type SocketLike,
  type SocketSlot,
} from "../realtime/common";

export type InboxStatus = "idle" | "connecting" | "reconnecting" | "offline" | "open" | "failed";

export interface FriendStatus {
  userId: string;
  online: boolean;
  presence?: string;
  broadcasting?: unknown[];
  [field: string]: unknown;
}

export interface PresentUser {
  userId: string;
  name: string;
  avatarUrl?: string | null;
  live?: boolean;
  guest?: boolean;
  [field: string]: unknown;
}

export interface InboxNotification {
  kind: "direct" | "group" | "community";
  roomId: string;
  from: { userId: string; name: string };
  reason?: "mention";
  preview: string;
}

export interface FriendRequest {
  user: { id: string; username?: string | null; displayName?: string | null; avatarUrl?: string | null };
  [field: string]: unknown;
}

export interface InboxState {
  status: InboxStatus;
  friends: Record<string, FriendStatus>;
  friendRequests: number;
  unread: Record<string, number>;
  dots: string[];
  mentions: Record<string, number>;
  communityOf: Record<string, string>;
  presence: Record<string, PresentUser[]>;
}

export type InboxEvent =
  | { type: "reconnected" }
  | { type: "friend_status"; status: FriendStatus }
  | { type: "changed"; what: string; id?: string }
  | { type: "friend_removed"; userId: string }
  | { type: "friend_request"; request: FriendRequest }
  | { type: "friend_request_removed"; userId: string }
  | { type: "dot"; roomId: string }
  | { type: "notification"; notification: InboxNotification };

export const initialInboxState = (): InboxState => ({
  status: "idle",
  friends: {},
  friendRequests: 0,
  unread: {},
  dots: [],
  mentions: {},
  communityOf: {},
  presence: {},
});

export const inbox = create<InboxState>(() => initialInboxState());

type InboxSlot = SocketSlot;

let slot: InboxSlot | null = null;
const events = listenerSet<[event: InboxEvent]>();

export const onInboxEvent = events.add;

const isCurrent = (s: InboxSlot) => s === slot && !s.done;

function countMap(list: unknown): Record<string, number> {
  const out: Record<string, number> = {};
  if (Array.isArray(list)) {
    for (const entry of list) {
      if (isRecord(entry) && typeof entry.roomId === "string" && typeof entry.count === "number") out[entry.roomId] = entry.count;
    }
  }
  return out;
}

function textMap(value: unknown): Record<string, string> {
  const out: Record<string, string> = {};
  if (isRecord(value)) for (const [k, v] of Object.entries(value)) if (typeof v === "string") out[k] = v;
  return out;
}

const presenceMap = (value: unknown): Record<string, PresentUser[]> =>
  isRecord(value) ? (Object.fromEntries(Object.entries(value).filter(([, v]) => Array.isArray(v))) as Record<string, PresentUser[]>) : {};

function endInbox(s: InboxSlot, failed: boolean): void {
  endSocketSlot(s);
  if (failed && s === slot) inbox.setState({ status: "failed" });
}

function scheduleReconnect(s: InboxSlot): void {
  scheduleSlotRetry(s, {
    isCurrent: () => isCurrent(s),
    connect: () => void connect(s),
    offline: () => inbox.setState({ status: "offline" }),
    waiting: (wait) => {
      writeLog("info", `Nova tentativa de conectar à caixa pessoal em ${Math.round(wait / 1000)} s`);
      inbox.setState({ status: "reconnecting" });
    },
  });
}

async function connect(s: InboxSlot): Promise<void> {
  if (!isCurrent(s) || s.joining) return;
  if (s.downSince !== null) s.tries += 1;
  inbox.setState({ status: s.attempt > 0 ? "reconnecting" : "connecting" });
  s.joining = true;
  let token: string;
  try {
    const answer = await deps.request("POST", "/inbox/token");
    token = String(answer?.token ?? "");
  } catch (error) {
    s.joining = false;
    if (!isCurrent(s)) return;
    if (isApiError(error) && error.status === 401) {
      endInbox(s, true);
      return;
    }
    writeLog("warn", "Falha ao conectar à caixa pessoal:", error);
    scheduleReconnect(s);
    return;
  }
  s.joining = false;
  if (!isCurrent(s)) return;
  let socket: SocketLike;
  try {
    socket = deps.openSocket(`${socketBase()}/inbox/ws`, [SUBPROTOCOL, token]);
  } catch (error) {
    writeLog("warn", "Falha ao conectar à caixa pessoal:", error);
    scheduleReconnect(s);
    return;
  }
  bindSlotSocket(s, socket, {
    isCurrent: () => isCurrent(s),
    message: (message) => handleInboxMessage(s, message),
    closed: (event) => {
      if (event.code === CLOSE_REVOKED) {
        writeLog("info", "Caixa pessoal encerrada: a conta foi excluída");
        endInbox(s, true);
        return;
      }
      writeLog("warn", `Conexão com a caixa pessoal caiu (código ${event.code})`);
      markSlotDown(s);
      scheduleReconnect(s);
    },
  });
}

function handleInboxMessage(s: InboxSlot, msg: Record<string, unknown>): void {
  switch (msg.type) {
    case "welcome": {
      const friends: Record<string, FriendStatus> = {};
      if (Array.isArray(msg.friends)) {
        for (const f of msg.friends) if (isRecord(f) && typeof f.userId === "string") friends[f.userId] = f as FriendStatus;
      }
      inbox.setState({
        status: "open",
        friends,
        friendRequests: typeof msg.friendRequests === "number" ? msg.friendRequests : 0,
        unread: countMap(msg.unread),
        dots: Array.isArray(msg.dots) ? msg.dots.filter((d): d is string => typeof d === "string") : [],
        mentions: countMap(msg.mentions),
        communityOf: textMap(msg.communityOf),
        presence: presenceMap(msg.presence),
      });
      writeLog("info", "Conectado à caixa pessoal");
      const again = noteSlotWelcome(s, "inbox");
      if (again) events.emit({ type: "reconnected" });
      return;
    }
    case "friend_status": {
      const status = msg.status as FriendStatus | undefined;
      if (!isRecord(status) || typeof status.userId !== "string") return;
      inbox.setState((st) => ({ friends: { ...st.friends, [status.userId]: status } }));
      events.emit({ type: "friend_status", status });
      return;
    }
    case "changed":
      events.emit({ type: "changed", what: String(msg.what ?? ""), ...(typeof msg.id === "string" ? { id: msg.id } : {}) });
      return;
    case "friend_removed": {
      const userId = String(msg.userId ?? "");
      inbox.setState((st) => {
        const friends = { ...st.friends };
        delete friends[userId];
        return { friends };
      });
      events.emit({ type: "friend_removed", userId });
      return;
    }
    case "friend_request": {
      const request = msg.request as FriendRequest | undefined;
      if (!isRecord(request)) return;
      inbox.setState((st) => ({ friendRequests: st.friendRequests + 1 }));
      events.emit({ type: "friend_request", request });
      return;
    }
    case "friend_request_removed": {
      const userId = String(msg.userId ?? "");
      inbox.setState((st) => ({ friendRequests: Math.max(0, st.friendRequests - 1) }));
      events.emit({ type: "friend_request_removed", userId });
      return;
    }
    case "unread": {
      const roomId = asText(msg.roomId);
      if (roomId === null || typeof msg.count !== "number") return;
      inbox.setState((st) => ({ unread: { ...st.unread, [roomId]: msg.count as number } }));
      return;
    }
    case "dot": {
      const roomId = asText(msg.roomId);
      if (roomId === null) return;
      const communityId = asText(msg.communityId);
      inbox.setState((st) => {
        const dots = st.dots.filter((d) => d !== roomId);
        if (msg.hasUnread === true) dots.push(roomId);
        const next: Partial<InboxState> = { dots: msg.hasUnread === true || dots.length !== st.dots.length ? dots : st.dots };
        if (communityId) next.communityOf = { ...st.communityOf, [roomId]: communityId };
        return next;
      });
      events.emit({ type: "dot", roomId });
      return;
    }
    case "dots":
      inbox.setState((st) => ({
        dots: Array.isArray(msg.roomIds) ? msg.roomIds.filter((d): d is string => typeof d === "string") : [],
        mentions: countMap(msg.mentions),
        communityOf: textMap(msg.communityOf),
        presence: msg.presence !== undefined ? presenceMap(msg.presence) : st.presence,
      }));
      return;
    case "mentions": {
      const roomId = asText(msg.roomId);
      if (roomId === null) return;
      inbox.setState((st) => {
        const mentions = { ...st.mentions };
        if (typeof msg.count === "number" && msg.count > 0) mentions[roomId] = msg.count;
        else delete mentions[roomId];
        return { mentions };
      });
      return;
    }
    case "presence": {
      const roomId = asText(msg.roomId);
      if (roomId === null) return;
      inbox.setState((st) => {
        const presence = { ...st.presence };
        if (Array.isArray(msg.users) && msg.users.length > 0) presence[roomId] = msg.users as PresentUser[];
        else delete presence[roomId];
        return { presence };
      });
      return;
    }
    case "notification": {
      const notification = msg.notification as InboxNotification | undefined;
      if (!isRecord(notification)) return;
      events.emit({ type: "notification", notification });
      return;
    }
    case "access_revoked":
      writeLog("info", "Caixa pessoal encerrada: a conta foi excluída");
      endInbox(s, true);
      return;
    default:
      return;
  }
}

export function connectInbox(): void {
  if (slot && !slot.done) return;
  const fresh: InboxSlot = newSocketSlot();
  slot = fresh;
  inbox.setState({ ...initialInboxState(), status: "connecting" }, true);
  void connect(fresh);
}

export function disconnectInbox(): void {
  if (slot) endInbox(slot, false);
  slot = null;
  inbox.setState(initialInboxState(), true);
}

/** Test hook: true while the inbox has a socket that is open. */
export function isInboxSocketOpen(): boolean {
  return isSlotSocketOpen(slot);
}
