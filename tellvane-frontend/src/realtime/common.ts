// What the room and inbox sockets share: the subprotocol, the keep-alive, the back-off and the
// seams that tests replace (the request function, the socket constructor, random numbers).
import { apiBase, apiRequest } from "../lib/api";
import { sendUsageEvent, type UsageEvent } from "../lib/telemetry";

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

/** Parses a socket text into a message object; anything else (bad JSON, null, a number, a list) is null. */
export function parseSocketText(data: unknown): Record<string, unknown> | null {
  if (typeof data !== "string" || data === "pong") return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(data);
  } catch {
    return null;
  }
  if (parsed === null || typeof parsed !== "object" || Array.isArray(parsed)) return null;
  return parsed as Record<string, unknown>;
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
      for (const listener of [...listeners]) {
        try {
          listener(...args);
        } catch (error) {
          console.error(error);
        }
      }
    },
  };
}

export const newClientId = (): string => globalThis.crypto.randomUUID();
