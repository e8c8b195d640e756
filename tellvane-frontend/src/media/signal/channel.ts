// Per-watch duplex signalling channels over the room socket's connection-addressed `signal` relay.
import { writeLog } from "@/lib/log";
import type { IceServer } from "@/room/state";

export type SignalRole = "watcher" | "broadcaster";

export interface SessionDescription {
  type: string;
  sdp?: string;
}

export interface IceCandidateJson {
  candidate?: string;
  sdpMid?: string | null;
  sdpMLineIndex?: number | null;
  usernameFragment?: string | null;
}

export interface ViewerWire {
  key?: unknown;
  id?: unknown;
  name?: unknown;
  [field: string]: unknown;
}

export type SignalMessage =
  | { type: "offer"; offer: SessionDescription }
  | { type: "answer"; answer: SessionDescription }
  | { type: "candidate"; candidate: IceCandidateJson }
  | { type: "bye" }
  | { type: "rebind" }
  | { type: "restart" }
  | { type: "viewers"; viewers: unknown; you: string };

export interface SignalEnvelope {
  for: SignalRole;
  ch: string;
  msg: SignalMessage;
}

export interface SignalSender {
  connectionId: string;
  userId: string;
  name: string;
  guest?: boolean;
}

/** What the channels need of the pinned room connection. */
export interface SignalRoomLink {
  sendSignal(to: string, data: SignalEnvelope): boolean;
  ownConnectionId(): string | null;
  iceServers(): IceServer[] | undefined;
}

/** What the router hands to the broadcasting and watching modules. */
export interface SignalHooks {
  isBroadcastAnnounced(): boolean;
  addWatcher(channel: SignalChannel, nameFn: () => string, userId: string, guest: boolean | undefined): void;
  renegotiateWatches(reason: string): void;
}

export const QUEUE_LIMIT = 20;
export const LOST_GRACE_MS = 15_000;
export const CLOSED_MEMORY_MS = 300_000;
export const RENEGOTIATE_DELAY_MS = 2_000;

const noLink: SignalRoomLink = { sendSignal: () => false, ownConnectionId: () => null, iceServers: () => undefined };
let room: SignalRoomLink = noLink;
let hooks: SignalHooks = { isBroadcastAnnounced: () => false, addWatcher: (c) => c.close(), renegotiateWatches: () => {} };

export function setSignalRoomLink(link: SignalRoomLink): void {
  room = link;
}

export function setSignalHooks(partial: Partial<SignalHooks>): void {
  hooks = { ...hooks, ...partial };
}

export const signalChannels = new Map<string, SignalChannel>();
export const closedChannels = new Map<string, number>();

const channelKey = (role: SignalRole, ch: string) => `${role}:${ch}`;
const otherRole = (role: SignalRole): SignalRole => (role === "watcher" ? "broadcaster" : "watcher");

type Handlers = { open: Array<() => void>; data: Array<(m: SignalMessage) => void>; close: Array<() => void> };

export class SignalChannel {
  readonly role: SignalRole;
  readonly ch: string;
  readonly peerId: string;
  readonly userId: string;
  readonly broadcastPeerId: string | undefined;
  route: string;
  lost = false;
  private isOpen = true;
  private handlers: Handlers = { open: [], data: [], close: [] };
  private queue: SignalMessage[] = [];
  private lostAt = 0;
  private lostTimer: ReturnType<typeof setTimeout> | null = null;
  private lastRebindKey = "";
  private readonly nameFn: () => string;

  constructor(
    role: SignalRole,
    ch: string,
    route: string,
    userId: string,
    nameFn: () => string,
    broadcastPeerId?: string,
    peerId?: string,
  ) {
    this.role = role;
    this.ch = ch;
    this.route = route;
    this.userId = userId;
    this.nameFn = nameFn;
    this.broadcastPeerId = broadcastPeerId;
    this.peerId = peerId ?? route;
  }

  get key(): string {
    return channelKey(this.role, this.ch);
  }
  get open(): boolean {
    return this.isOpen;
  }
  get iceServers(): IceServer[] | undefined {
    return room.iceServers();
  }
  get queued(): readonly SignalMessage[] {
    return this.queue;
  }

  private envelope(msg: SignalMessage): SignalEnvelope {
    return { for: otherRole(this.role), ch: this.ch, msg };
  }

  send(msg: SignalMessage): void {
    if (!this.isOpen) return;
    if (!this.lost && room.sendSignal(this.route, this.envelope(msg))) return;
    if (msg.type === "offer" || msg.type === "answer") {
      this.queue = this.queue.filter((m) => m.type !== msg.type && m.type !== "candidate");
    }
    this.queue.push(msg);
    if (this.queue.length > QUEUE_LIMIT) this.queue.shift();
  }

  private flush(): void {
    const held = this.queue;
    this.queue = [];
    for (const m of held) this.send(m);
  }

  close(): void {
    if (!this.isOpen) return;
    if (!this.lost) room.sendSignal(this.route, this.envelope({ type: "bye" }));
    this.drop();
  }

  on(event: "open", handler: () => void): void;
  on(event: "data", handler: (m: SignalMessage) => void): void;
  on(event: "close", handler: () => void): void;
  on(event: keyof Handlers, handler: (m: SignalMessage) => void): void {
    (this.handlers[event] as Array<(m: SignalMessage) => void>).push(handler);
  }

  deliver(msg: SignalMessage): void {
    for (const h of this.handlers.data) h(msg);
  }

  opened(): void {
    for (const h of this.handlers.open) h();
  }

  drop(): void {
    if (!this.isOpen) return;
    this.isOpen = false;
    if (this.lostTimer) clearTimeout(this.lostTimer);
    this.lostTimer = null;
    this.queue = [];
    if (signalChannels.get(this.key) === this) signalChannels.delete(this.key);
    const now = Date.now();
    for (const [k, at] of closedChannels) if (now - at > CLOSED_MEMORY_MS) closedChannels.delete(k);
    closedChannels.set(this.key, now);
    for (const h of this.handlers.close) h();
  }

  markLost(reason: string): void {
    if (!this.isOpen || this.lost) return;
    this.lost = true;
    this.lostAt = Date.now();
    writeLog("info", `Conexão de ${this.nameFn()} com a sala caiu (${reason}); esperando voltar, o vídeo segue`);
    this.lostTimer = setTimeout(() => {
      this.lostTimer = null;
      if (!this.isOpen || !this.lost) return;
      writeLog("warn", `${this.nameFn()} não voltou à sala em ${LOST_GRACE_MS / 1000}s; encerrando o vídeo`);
      this.drop();
    }, LOST_GRACE_MS);
  }

  reroute(route: string): void {
    if (!this.isOpen) return;
    this.route = route;
    if (this.lost) {
      this.lost = false;
      if (this.lostTimer) clearTimeout(this.lostTimer);
      this.lostTimer = null;
      writeLog("info", `${this.nameFn()} voltou à sala em ${((Date.now() - this.lostAt) / 1000).toFixed(1)}s; vídeo mantido`);
    }
    this.flush();
  }

  rebind(): void {
    if (!this.isOpen || this.lost) return;
    const key = `${room.ownConnectionId() ?? ""}>${this.route}`;
    if (key !== this.lastRebindKey) {
      this.lastRebindKey = key;
      room.sendSignal(this.route, this.envelope({ type: "rebind" }));
    }
    this.flush();
  }
}

export function openSignalChannel(
  role: SignalRole,
  ch: string,
  route: string,
  userId: string,
  nameFn: () => string,
  broadcastPeerId?: string,
  peerId?: string,
): SignalChannel {
  const channel = new SignalChannel(role, ch, route, userId, nameFn, broadcastPeerId, peerId);
  signalChannels.set(channel.key, channel);
  return channel;
}

function isRole(value: unknown): value is SignalRole {
  return value === "watcher" || value === "broadcaster";
}

/** Routes one incoming room `signal` (from the pinned connection). */
export function routeSignal(fromRaw: Record<string, unknown>, data: unknown): void {
  if (!data || typeof data !== "object") return;
  const env = data as Record<string, unknown>;
  const msg = env.msg as SignalMessage | undefined;
  if (!msg || typeof msg !== "object" || typeof msg.type !== "string" || typeof env.ch !== "string" || !isRole(env.for)) return;
  const from: SignalSender = {
    connectionId: String(fromRaw.connectionId ?? ""),
    userId: String(fromRaw.userId ?? ""),
    name: String(fromRaw.name ?? ""),
    guest: typeof fromRaw.guest === "boolean" ? fromRaw.guest : undefined,
  };
  if (!from.connectionId) return;
  const key = channelKey(env.for, env.ch);
  const end = signalChannels.get(key);
  if (end) {
    // Another user cannot take over a channel by knowing its id.
    if (end.userId !== from.userId) return;
    end.reroute(from.connectionId);
    if (msg.type === "bye") end.drop();
    else if (msg.type !== "rebind") end.deliver(msg);
    return;
  }
  if (msg.type === "rebind") {
    room.sendSignal(from.connectionId, { for: otherRole(env.for), ch: env.ch, msg: { type: "bye" } });
    return;
  }
  if (closedChannels.has(key) || env.for !== "broadcaster" || msg.type !== "offer" || !hooks.isBroadcastAnnounced()) return;
  const name = from.name;
  const nameFn = () => name;
  const channel = openSignalChannel("broadcaster", env.ch, from.connectionId, from.userId, nameFn);
  hooks.addWatcher(channel, nameFn, from.userId, from.guest);
  channel.opened();
  channel.deliver(msg);
}

export function onRoomReconnected(): void {
  if (signalChannels.size === 0) return;
  writeLog("info", `Sala reconectou; mantendo ${signalChannels.size} vídeo(s)`);
  for (const end of [...signalChannels.values()]) end.rebind();
  setTimeout(() => hooks.renegotiateWatches("Sala reconectou"), RENEGOTIATE_DELAY_MS);
}

export function onRoomPeerGone(connectionId: string): void {
  for (const end of [...signalChannels.values()]) if (end.route === connectionId) end.markLost("sinal sem destino");
}

export function onRoomPeerLeft(userId: string): void {
  for (const end of [...signalChannels.values()]) if (end.userId === userId) end.markLost("saiu da sala");
}

export function closeAllChannels(): void {
  if (signalChannels.size === 0) return;
  writeLog("info", `Janela fechada; encerrando ${signalChannels.size} vídeo(s)`);
  for (const end of [...signalChannels.values()]) end.close();
}

export function resetSignalForTest(): void {
  for (const end of [...signalChannels.values()]) end.drop();
  signalChannels.clear();
  closedChannels.clear();
  room = noLink;
}
