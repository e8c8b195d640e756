// What the room and inbox sockets share: the subprotocol, the slot life cycle (keep-alive,
// back-off, network wait, outage figures, ending) and the seams that tests replace (the request
// function, the socket constructor, random numbers).
import { apiBase, apiRequest } from "../lib/api";
import { sendUsageEvent, type UsageEvent } from "../lib/telemetry";
import { callEach } from "../lib/listeners";

export const SUBPROTOCOL = "tellvane.v1";
export const PING_INTERVAL_MS = 30_000;
export const BACKOFF_BASE_MS = 1_000;
export const BACKOFF_CAP_MS = 30_000;
export const CLOSE_REVOKED = 4403;
export const CLOSE_NORMAL = 1000;
export const SOCKET_CONNECTING = 0;
export const SOCKET_OPEN = 1;

/** The part of a WebSocket these modules use; a test socket implements just this. */
export interface SocketLike {
  readonly readyState: number;
  onopen: ((event: unknown) => void) | null;
  onmessage: ((event: { data: unknown }) => void) | null;
  onclose: ((event: { code: number; reason?: string }) => void) | null;
  onerror: ((event: unknown) => void) | null;
  send(data: string): void;
  close(code?: number, reason?: string): void;
}

export type SocketFactory = (url: string, protocols: string[]) => SocketLike;

export interface RealtimeDeps {
  request: (method: string, path: string, body?: unknown) => Promise<any>;
  openSocket: SocketFactory;
  random: () => number;
  usageEvent: (event: UsageEvent) => void;
  apiBase: () => string;
}

const defaults: RealtimeDeps = {
  request: (method, path, body) => apiRequest(method, path, body),
  openSocket: (url, protocols) => new WebSocket(url, protocols) as unknown as SocketLike,
  random: () => Math.random(),
  usageEvent: (event) => sendUsageEvent(event),
  apiBase: () => apiBase(),
};

export const deps: RealtimeDeps = { ...defaults };

/** Test hook: replaces some of the seams; call with no argument to restore the defaults. */
export function setRealtimeDeps(partial?: Partial<RealtimeDeps>): void {
  Object.assign(deps, defaults, partial ?? {});
}

/** The wait before reconnect number `attempt` (0-based): 1 s doubling to 30 s, ±25 %. */
export function backoffWait(attempt: number, random = deps.random): number {
  const delay = Math.min(BACKOFF_CAP_MS, BACKOFF_BASE_MS * 2 ** attempt);
  return Math.round(delay * (0.75 + 0.5 * random()));
}

/** The API base with its HTTP scheme turned into the matching WebSocket scheme. */
export function socketBase(base = deps.apiBase()): string {
  return base.replace(/^http/i, "ws");
}

export function isOffline(): boolean {
  return typeof navigator !== "undefined" && navigator.onLine === false;
}

/** Whole seconds since `since`, clamped to one day. */
export function downSeconds(since: number, now = Date.now()): number {
  return Math.min(86_400, Math.max(0, Math.floor((now - since) / 1000)));
}

/** A message field read as text: a string, or null for anything else. */
export const asText = (value: unknown): string | null => (typeof value === "string" ? value : null);

/** An object that is neither null nor a list. */
export const isRecord = (value: unknown): value is Record<string, unknown> => !!value && typeof value === "object" && !Array.isArray(value);

/** Parses a socket text into a message object; anything else (bad JSON, null, a number, a list) is null. */
export function parseSocketText(data: unknown): Record<string, unknown> | null {
  if (typeof data !== "string" || data === "pong") return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(data);
  } catch {
    return null;
  }
  return isRecord(parsed) ? parsed : null;
}

/** Detaches a socket's handlers and closes it with 1000 when it is connecting or open. */
export function detachSocket(socket: SocketLike | null): void {
  if (!socket) return;
  socket.onopen = null;
  socket.onmessage = null;
  socket.onclose = null;
  socket.onerror = null;
  if (socket.readyState === SOCKET_CONNECTING || socket.readyState === SOCKET_OPEN) {
    try {
      socket.close(CLOSE_NORMAL);
    } catch {
      // already closing
    }
  }
}

/** The connection side of a socket slot, the same for a room slot and the inbox slot. */
export interface SocketSlot {
  socket: SocketLike | null;
  ping: ReturnType<typeof setInterval> | null;
  retry: ReturnType<typeof setTimeout> | null;
  attempt: number;
  done: boolean;
  welcomed: boolean;
  tries: number;
  downSince: number | null;
  /** A join or token request of this slot is under way (so a second attempt cannot overlap it). */
  joining: boolean;
  /** Removes the `online` listener while the slot waits for the network. */
  stopOnlineWait: (() => void) | null;
}

export const newSocketSlot = (): SocketSlot => ({
  socket: null,
  ping: null,
  retry: null,
  attempt: 0,
  done: false,
  welcomed: false,
  tries: 0,
  downSince: null,
  joining: false,
  stopOnlineWait: null,
});

export const isSlotSocketOpen = (slot: SocketSlot | null | undefined): boolean => slot?.socket?.readyState === SOCKET_OPEN;

export function stopKeepAlive(slot: SocketSlot): void {
  if (slot.ping !== null) clearInterval(slot.ping);
  slot.ping = null;
}

/** Ends a slot's connection side: its timers and network wait stop, its socket is detached and closed. */
export function endSocketSlot(slot: SocketSlot): void {
  slot.done = true;
  stopKeepAlive(slot);
  if (slot.retry !== null) clearTimeout(slot.retry);
  slot.retry = null;
  slot.stopOnlineWait?.();
  slot.stopOnlineWait = null;
  const socket = slot.socket;
  slot.socket = null;
  detachSocket(socket);
}

export interface SlotSocketHandlers {
  /** The slot is still its module's live slot. */
  isCurrent(): boolean;
  message(message: Record<string, unknown>): void;
  /** The slot's own socket closed while the slot is current. */
  closed(event: { code: number; reason?: string }): void;
}

/** Makes `socket` the slot's own: keep-alive once open, parsed messages, close handling. */
export function bindSlotSocket(slot: SocketSlot, socket: SocketLike, on: SlotSocketHandlers): void {
  slot.socket = socket;
  socket.onopen = () => {
    if (slot.socket !== socket || !on.isCurrent()) return;
    stopKeepAlive(slot);
    slot.ping = setInterval(() => {
      if (socket.readyState === SOCKET_OPEN) socket.send("ping");
    }, PING_INTERVAL_MS);
  };
  socket.onmessage = (event) => {
    if (slot.socket !== socket || !on.isCurrent()) return;
    const message = parseSocketText(event.data);
    if (message) on.message(message);
  };
  socket.onclose = (event) => {
    // Only the slot's own socket may stop its keep-alive or start a reconnect.
    if (slot.socket !== socket) return;
    slot.socket = null;
    stopKeepAlive(slot);
    if (!on.isCurrent()) return;
    on.closed(event);
  };
}

/** A socket of a welcomed slot dropped: the outage starts now unless one is already counted. */
export function markSlotDown(slot: SocketSlot): void {
  if (slot.welcomed && slot.downSince === null) slot.downSince = Date.now();
}

/**
 * A welcome on the slot's socket: the back-off starts again, and the end of an outage is reported
 * as `ws_reconnected` of `kind`. Returns whether the slot had been welcomed before.
 */
export function noteSlotWelcome(slot: SocketSlot, kind: string): boolean {
  slot.attempt = 0;
  const again = slot.welcomed;
  slot.welcomed = true;
  if (slot.downSince !== null) {
    deps.usageEvent({ event: "ws_reconnected", kind, downS: downSeconds(slot.downSince), attempts: slot.tries });
  }
  slot.downSince = null;
  slot.tries = 0;
  return again;
}

export interface SlotRetryHooks {
  /** The slot is still its module's live slot. */
  isCurrent(): boolean;
  /** Makes the next connection attempt. */
  connect(): void;
  /** The network is down; the slot now waits for `online`. */
  offline(): void;
  /** The next attempt comes in `wait` ms. */
  waiting(wait: number): void;
}

/** Waits for the network, or schedules the slot's next attempt on the back-off series. */
export function scheduleSlotRetry(slot: SocketSlot, on: SlotRetryHooks): void {
  if (!on.isCurrent()) return;
  if (isOffline()) {
    on.offline();
    if (slot.stopOnlineWait) return;
    const online = () => {
      slot.stopOnlineWait?.();
      slot.stopOnlineWait = null;
      if (on.isCurrent() && !slot.socket) on.connect();
    };
    window.addEventListener("online", online);
    slot.stopOnlineWait = () => window.removeEventListener("online", online);
    return;
  }
  const wait = backoffWait(slot.attempt);
  slot.attempt += 1;
  on.waiting(wait);
  if (slot.retry !== null) clearTimeout(slot.retry);
  slot.retry = setTimeout(() => {
    slot.retry = null;
    on.connect();
  }, wait);
}

/** A listener set: registration returns its removal; calls run in registration order. */
export function listenerSet<A extends unknown[]>() {
  const listeners: Array<(...args: A) => void> = [];
  return {
    add(listener: (...args: A) => void): () => void {
      listeners.push(listener);
      return () => {
        const at = listeners.indexOf(listener);
        if (at >= 0) listeners.splice(at, 1);
      };
    },
    emit(...args: A): void {
      callEach(listeners, ...args);
    },
  };
}

export const newClientId = (): string => globalThis.crypto.randomUUID();
