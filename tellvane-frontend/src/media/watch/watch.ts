// The watcher's side: one receive-only connection per watched broadcast, its status line,
// recovery (fallback servers, retry schedule, renegotiation, new channels) and freeze detection.
import { writeLog } from "@/lib/log";
import type { LogLevel } from "@/lib/log";
import { i18nMessage, type I18nMessage } from "@/i18n";
import {
  sendConnectionEvent as sendConnEvent,
  sendUsageEvent as sendUsageImpl,
  pathSummary,
  describeConnection,
  describePath,
  countRelayCandidates,
  type ConnectionEvent,
  type UsageEvent,
} from "@/lib/telemetry";
import type { IceServer } from "@/room/state";
import { roomStore, patchWatchedVideo, pushMediaEvent, diffViewers, type ViewerEntry, type WatchedVideo } from "../roomMedia/store";
import type { SignalChannel, SignalMessage } from "../signal/channel";
import { defaultIceServers, fallbackIceServers } from "../broadcast/relay";

export const CONNECT_TIMEOUT_MS = 20_000;
export const RETRY_DELAYS_MS = [5_000, 10_000, 20_000, 30_000];
export const GIVE_UP_AFTER_MS = 300_000;
export const RENEGOTIATE_SPACING_MS = 3_000;
export const STATS_INTERVAL_MS = 1_000;
export const FREEZE_AFTER_MS = 3_000;

export interface WatchDeps {
  createPeerConnection(config: RTCConfiguration): RTCPeerConnection;
  isOffline(): boolean;
  fallbackIceServers(): Promise<IceServer[] | null>;
  sendConnectionEvent(e: ConnectionEvent): void;
  sendUsageEvent(e: UsageEvent): void;
  telemetryRoomKind(): string;
}

export const watchDeps: WatchDeps = {
  createPeerConnection: (config) => new RTCPeerConnection(config),
  isOffline: () => typeof navigator !== "undefined" && navigator.onLine === false,
  fallbackIceServers,
  sendConnectionEvent: sendConnEvent,
  sendUsageEvent: sendUsageImpl,
  telemetryRoomKind: () => "community",
};

export function setWatchDeps(partial: Partial<WatchDeps>): void {
  Object.assign(watchDeps, partial);
}

interface WatchQuality {
  freezes: number;
  frozenMs: number;
  frames: number;
  bytes: number;
  received: number;
  lost: number;
  ms: number;
}

interface Sample {
  at: number;
  framesDecoded: number;
  bytes: number;
  received: number;
  lost: number;
}

export interface WatchSession {
  id: string;
  name: string;
  personId: string;
  startedAt: number;
  openedAt: number;
  room: string;
  channel: SignalChannel;
  pc: RTCPeerConnection | null;
  timer: ReturnType<typeof setTimeout> | null;
  connTimer: ReturnType<typeof setTimeout> | null;
  stream: MediaStream | null;
  streamShown: boolean;
  arrivalPending: boolean;
  videoDown: boolean;
  stalledLogged: boolean;
  quality: WatchQuality;
  reopen: () => boolean;
  retries: number;
  downSince: number | null;
  gaveUp: boolean;
  fallbackTried: boolean;
  fallbackPending: boolean;
  connectTimedOut: boolean;
  connectedOnce: boolean;
  servers: IceServer[] | null;
  retryTimer: ReturnType<typeof setTimeout> | null;
  checkTimer: ReturnType<typeof setTimeout> | null;
  attempt: number;
  lastTry: number;
  offlineLogged: boolean;
  failureReported: boolean;
  usageReported: boolean;
  statsPc: RTCPeerConnection | null;
  framesDecoded: number;
  framesChangedAt: number;
  lastSample: Sample | null;
  frozenSince: number;
  viewers: ViewerEntry[] | null;
}

export const watches = new Map<string, WatchSession>();
const elements = new Map<string, HTMLVideoElement>();
export const frozenWatches = new Set<string>();
const echoSeen = new Set<string>();

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));
const isCurrent = (w: WatchSession) => watches.get(w.id) === w;
const loading = (key: string): I18nMessage => i18nMessage(key);

function clearTimer(t: ReturnType<typeof setTimeout> | null): null {
  if (t) clearTimeout(t);
  return null;
}

export function startWatchSession(
  id: string,
  name: string,
  channel: SignalChannel,
  personId: string = id,
  reopen: () => boolean = () => false,
): void {
  if (watches.has(id)) {
    channel.close();
    return;
  }
  writeLog("info", `Começou a assistir ${name}`);
  const now = Date.now();
  const w: WatchSession = {
    id,
    name,
    personId,
    startedAt: now,
    openedAt: now,
    room: watchDeps.telemetryRoomKind(),
    channel,
    pc: null,
    timer: null,
    connTimer: null,
    stream: null,
    streamShown: false,
    arrivalPending: false,
    videoDown: false,
    stalledLogged: false,
    quality: { freezes: 0, frozenMs: 0, frames: 0, bytes: 0, received: 0, lost: 0, ms: 0 },
    reopen,
    retries: 0,
    downSince: null,
    gaveUp: false,
    fallbackTried: false,
    fallbackPending: false,
    connectTimedOut: false,
    connectedOnce: false,
    servers: null,
    retryTimer: null,
    checkTimer: null,
    attempt: 0,
    lastTry: 0,
    offlineLogged: false,
    failureReported: false,
    usageReported: false,
    statsPc: null,
    framesDecoded: 0,
    framesChangedAt: 0,
    lastSample: null,
    frozenSince: 0,
    viewers: null,
  };
  watches.set(id, w);
  w.timer = setTimeout(() => onConnectTimeout(w), CONNECT_TIMEOUT_MS);
  const entry: WatchedVideo = { id, name, loading: loading("watch.connecting"), reconnecting: false, muted: false, volume: 1 };
  roomStore.setState((s) => ({ watching: [...s.watching, entry] }));
  bindChannel(w, channel);
  setFocusedVideo(id);
}

function onConnectTimeout(w: WatchSession): void {
  w.timer = null;
  if (!isCurrent(w) || w.connectedOnce) return;
  if (w.fallbackPending) {
    w.connectTimedOut = true;
    return;
  }
  connectTimeoutGiveUp(w);
}

function connectTimeoutGiveUp(w: WatchSession): void {
  const signalling = w.channel.open ? "aberta" : "fechada";
  const pc = w.pc;
  void describeConnection(pc).then((desc) => {
    if (!isCurrent(w) || w.connectedOnce || w.gaveUp) return;
    writeLog("warn", `Timeout conectando pra assistir ${w.name} — sinalização: ${signalling} | vídeo: ${desc}`);
    giveUpWatch(w, "watch.p2pBlocked");
  });
}

function bindChannel(w: WatchSession, channel: SignalChannel): void {
  w.channel = channel;
  const active = () => w.channel === channel && isCurrent(w);
  channel.on("open", () => {
    if (active()) connectWatch(w);
  });
  channel.on("data", (m) => {
    if (active()) onChannelData(w, m);
  });
  channel.on("close", () => {
    if (active()) onWatchChannelClosed(w);
  });
}

function onChannelData(w: WatchSession, m: SignalMessage): void {
  if (m.type === "answer") {
    const pc = w.pc;
    // Only the connection that is waiting for an answer takes one.
    if (!pc || pc.signalingState !== "have-local-offer") return;
    pc.setRemoteDescription(m.answer as RTCSessionDescriptionInit).catch((e) =>
      writeLog("warn", "Assistir: falha ao aplicar resposta", errText(e)),
    );
  } else if (m.type === "candidate") {
    w.pc?.addIceCandidate(m.candidate as RTCIceCandidateInit).catch(() => {});
  } else if (m.type === "restart") {
    writeLog("warn", `Relay de ${w.name} reiniciou, renegociando o vídeo`);
    w.streamShown = false;
    w.startedAt = Date.now();
    connectWatch(w);
  } else if (m.type === "viewers") {
    onViewerList(w, m.viewers, m.you);
  }
}

function connectWatch(w: WatchSession): void {
  if (w.pc) {
    try {
      w.pc.close();
    } catch {
      // already closed
    }
  }
  w.connTimer = clearTimer(w.connTimer);
  const servers = w.servers ?? w.channel.iceServers ?? defaultIceServers();
  const pc = watchDeps.createPeerConnection({ iceServers: servers });
  w.pc = pc;
  const mine = () => w.pc === pc && isCurrent(w);
  w.connTimer = setTimeout(() => {
    w.connTimer = null;
    if (mine() && pc.connectionState !== "connected") onWatchConnectFailed(w, pc, "não conectou");
  }, CONNECT_TIMEOUT_MS);
  pc.onconnectionstatechange = () => {
    if (!mine()) return;
    const state = pc.connectionState;
    if (state === "connected" || state === "closed" || state === "failed") w.connTimer = clearTimer(w.connTimer);
    if (state === "failed") {
      writeLog("warn", `Conexão de vídeo com ${w.name} falhou`);
      onWatchConnectFailed(w, pc, "a conexão falhou");
    } else if (state === "disconnected") {
      w.videoDown = true;
      writeLog("warn", `Conexão de vídeo com ${w.name} disconnected`);
    } else if (state === "connected") {
      w.connectedOnce = true;
      if (w.downSince !== null) {
        writeLog(
          "info",
          `Vídeo de ${w.name} voltou depois de ${w.retries} tentativa(s), ${Math.round((Date.now() - w.downSince) / 1000)}s fora`,
        );
        w.downSince = null;
        w.retries = 0;
        w.gaveUp = false;
        w.retryTimer = clearTimer(w.retryTimer);
        patchWatchedVideo(w.id, { lost: false });
      }
      if (w.videoDown) {
        w.videoDown = false;
        writeLog("info", `Conexão de vídeo com ${w.name} voltou`);
        void pathSummary(pc).then((path) =>
          watchDeps.sendConnectionEvent({
            kind: "watch",
            outcome: "recovered",
            attempt: w.fallbackTried ? 2 : 1,
            room: watchDeps.telemetryRoomKind(),
            ...(path ?? {}),
          }),
        );
      }
    }
  };
  // Video and audio go into one stream of this connection, whatever streams the sender named.
  let composed: MediaStream | null = null;
  pc.ontrack = (ev) => {
    if (!mine()) return;
    if (typeof MediaStream !== "function") return onWatchTrack(w, ev.streams[0]);
    composed ??= new MediaStream();
    if (!composed.getTracks().includes(ev.track)) composed.addTrack(ev.track);
    onWatchTrack(w, composed);
  };
  pc.onicecandidate = (ev) => {
    if (ev.candidate && mine()) w.channel.send({ type: "candidate", candidate: ev.candidate.toJSON() });
  };
  pc.addTransceiver("video", { direction: "recvonly" });
  pc.addTransceiver("audio", { direction: "recvonly" });
  void (async () => {
    try {
      const offer = await pc.createOffer();
      if (!mine()) return;
      await pc.setLocalDescription(offer);
      if (!mine()) return;
      const local = pc.localDescription ?? offer;
      w.channel.send({ type: "offer", offer: { type: local.type, sdp: local.sdp } });
    } catch (e) {
      writeLog("warn", "Assistir: falha ao criar a oferta", errText(e));
    }
  })();
}

function setStatus(w: WatchSession, fields: Partial<WatchedVideo>): void {
  patchWatchedVideo(w.id, fields);
}

function onWatchConnectFailed(w: WatchSession, pc: RTCPeerConnection, reason: string): void {
  if (w.pc !== pc || !isCurrent(w)) return;
  if (!w.connectedOnce) {
    void tryFallbackIce(w, reason);
    return;
  }
  if (w.downSince === null) {
    w.downSince = Date.now();
    w.retries = 0;
  }
  scheduleWatchRetry(w, reason);
}

async function tryFallbackIce(w: WatchSession, reason: string): Promise<void> {
  if (w.fallbackTried || !w.pc) return;
  w.fallbackTried = true;
  w.fallbackPending = true;
  const list = await watchDeps.fallbackIceServers();
  w.fallbackPending = false;
  if (!isCurrent(w)) return;
  if (!list) {
    sendFailureEvent(w);
    if (w.connectTimedOut && !w.connectedOnce) connectTimeoutGiveUp(w);
    return;
  }
  writeLog("warn", `Vídeo de ${w.name} ${reason}; tentando de novo com os servidores de reserva`);
  w.servers = list;
  w.gaveUp = false;
  w.timer = clearTimer(w.timer);
  w.timer = setTimeout(() => {
    w.timer = null;
    if (!isCurrent(w) || w.connectedOnce) return;
    writeLog("warn", `Timeout conectando pra assistir ${w.name} (com os servidores de reserva)`);
    giveUpWatch(w, "watch.p2pBlocked");
  }, CONNECT_TIMEOUT_MS);
  setStatus(w, { loading: loading(w.streamShown || w.stream ? "watch.reconnecting" : "watch.connecting"), lost: false });
  w.streamShown = false;
  w.startedAt = Date.now();
  connectWatch(w);
}

export function retryDelay(retries: number): number {
  return RETRY_DELAYS_MS[Math.min(retries, RETRY_DELAYS_MS.length - 1)];
}

function scheduleWatchRetry(w: WatchSession, reason: string): void {
  if (w.retryTimer || w.gaveUp || !isCurrent(w)) return;
  if (w.downSince !== null && Date.now() - w.downSince >= GIVE_UP_AFTER_MS) {
    giveUpWatch(w, "watch.lost");
    return;
  }
  setStatus(w, { loading: loading("watch.reconnecting") });
  w.retryTimer = setTimeout(() => {
    w.retryTimer = null;
    void runWatchRetry(w, reason);
  }, retryDelay(w.retries));
}

async function runWatchRetry(w: WatchSession, reason: string): Promise<void> {
  w.retryTimer = clearTimer(w.retryTimer);
  if (w.gaveUp || !isCurrent(w)) return;
  if (watchDeps.isOffline()) {
    if (!w.offlineLogged) {
      w.offlineLogged = true;
      writeLog("info", `Sem rede; o vídeo de ${w.name} tenta de novo quando ela voltar`);
    }
    scheduleWatchRetry(w, reason);
    return;
  }
  w.offlineLogged = false;
  w.retries += 1;
  w.lastTry = Date.now();
  const attempt = ++w.attempt;
  writeLog("warn", `Vídeo de ${w.name}: tentativa ${w.retries} de reconectar (${reason})`);
  let list: IceServer[] | null = null;
  if (w.retries % 2 === 1) list = await watchDeps.fallbackIceServers();
  if (!isCurrent(w) || w.gaveUp || w.attempt !== attempt) return;
  w.servers = list;
  if (list) w.fallbackTried = true;
  w.streamShown = false;
  w.startedAt = Date.now();
  w.checkTimer = clearTimer(w.checkTimer);
  w.checkTimer = setTimeout(() => {
    w.checkTimer = null;
    if (isCurrent(w) && w.attempt === attempt && !w.retryTimer && w.pc?.connectionState !== "connected") {
      scheduleWatchRetry(w, "não conectou");
    }
  }, CONNECT_TIMEOUT_MS);
  if (w.channel.open) connectWatch(w);
  else if (w.reopen()) writeLog("info", `Canal com ${w.name} morreu; abrindo outro`);
  else stopWatching(w.id, "conexão com quem transmite fechou", "warn");
}

function giveUpWatch(w: WatchSession, key: "watch.lost" | "watch.p2pBlocked"): void {
  if (!isCurrent(w)) return;
  w.retryTimer = clearTimer(w.retryTimer);
  w.gaveUp = true;
  if (frozenWatches.delete(w.id)) w.stalledLogged = false;
  setStatus(w, { loading: loading(key), lost: true, reconnecting: false });
  sendFailureEvent(w);
  if (key === "watch.lost") {
    writeLog("warn", `Vídeo de ${w.name}: conexão perdida depois de ${w.retries} tentativa(s); mostrando "Tentar de novo"`);
  }
}

export function retryWatch(id: string): void {
  const w = watches.get(id);
  if (!w) return;
  writeLog("info", `Tentar de novo: vídeo de ${w.name}`);
  w.gaveUp = false;
  w.retries = 0;
  w.downSince = Date.now();
  w.fallbackTried = false;
  setStatus(w, { loading: loading(w.connectedOnce ? "watch.reconnecting" : "watch.connecting"), lost: false });
  void runWatchRetry(w, "pedido de quem assiste");
}

function isWatchDown(w: WatchSession): boolean {
  const s = w.pc?.connectionState;
  return w.downSince !== null || w.gaveUp || !w.pc || s === "failed" || s === "disconnected" || s === "closed";
}

export function renegotiateWatches(reason: string): void {
  for (const w of [...watches.values()]) {
    const down = w.downSince !== null || w.gaveUp || w.pc?.connectionState === "disconnected";
    if (!down || !(w.connectedOnce || w.gaveUp)) continue;
    if (w.lastTry > 0 && Date.now() - w.lastTry < RENEGOTIATE_SPACING_MS) continue;
    writeLog("info", `${reason}; renegociando o vídeo de ${w.name}`);
    if (w.downSince === null) w.downSince = Date.now();
    if (w.gaveUp) {
      w.gaveUp = false;
      w.downSince = Date.now();
      setStatus(w, { lost: false, loading: loading("watch.reconnecting") });
    }
    w.retries = 0;
    w.retryTimer = clearTimer(w.retryTimer);
    void runWatchRetry(w, reason);
  }
}

function onWatchChannelClosed(w: WatchSession): void {
  if (isWatchDown(w)) {
    w.lastTry = Date.now();
    w.streamShown = false;
    w.startedAt = Date.now();
    if (w.reopen()) {
      writeLog("info", `Canal com ${w.name} fechou com o vídeo caído; abrindo outro`);
      return;
    }
  }
  stopWatching(w.id, "conexão com quem transmite fechou", "warn");
}

/** Part of the media place's `reopen`: binds a fresh channel to the watch. */
export function rebindWatchChannel(id: string, channel: SignalChannel): void {
  const w = watches.get(id);
  if (w) bindChannel(w, channel);
}

function onWatchTrack(w: WatchSession, stream: MediaStream): void {
  w.timer = clearTimer(w.timer);
  if (!w.streamShown) {
    w.streamShown = true;
    w.arrivalPending = true;
  }
  w.stream = stream;
  setStatus(w, { loading: null });
  showStream(w);
}

function showStream(w: WatchSession): void {
  const el = elements.get(w.id);
  if (!el || !w.stream) return;
  if (w.arrivalPending) {
    w.arrivalPending = false;
    const attemptStart = w.startedAt;
    const report = () => {
      if (!isCurrent(w) || w.startedAt !== attemptStart) return;
      const ms = Date.now() - attemptStart;
      const pc = w.pc;
      void (pc ? pc.getStats().catch(() => null) : Promise.resolve(null)).then(async (stats) => {
        const path = stats ? describePath(stats) : "";
        writeLog("info", `Vídeo de ${w.name} chegou em ${(ms / 1000).toFixed(1)}s${path ? ` (caminho ${path})` : ""}`);
        const summary = pc ? await pathSummary(pc) : null;
        watchDeps.sendConnectionEvent({
          kind: "watch",
          outcome: "connected",
          attempt: w.fallbackTried ? 2 : 1,
          connectMs: ms,
          room: watchDeps.telemetryRoomKind(),
          ...(summary ?? {}),
        });
      });
    };
    const rvfc = (el as HTMLVideoElement & { requestVideoFrameCallback?: (cb: () => void) => number }).requestVideoFrameCallback;
    if (typeof rvfc === "function") rvfc.call(el, report);
    else report();
  }
  if (el.srcObject !== w.stream) el.srcObject = w.stream;
  const play = el.play?.();
  if (play !== undefined && typeof play.catch === "function") {
    play.catch((e: unknown) => {
      if ((e as { name?: string })?.name === "NotAllowedError") {
        el.muted = true;
        el.play?.()?.catch(() => {});
      }
    });
  }
}

function onViewerList(w: WatchSession, raw: unknown, you: unknown): void {
  if (!Array.isArray(raw)) return;
  const list: ViewerEntry[] = [];
  for (const item of raw) {
    const e = (item && typeof item === "object" ? item : {}) as Record<string, unknown>;
    const key = e.key == null ? "" : String(e.key);
    if (key === "" || key === you) continue;
    list.push({ key, id: e.id == null ? "" : String(e.id), name: e.name == null ? "?" : String(e.name) });
  }
  if (w.viewers) {
    const { joined, left } = diffViewers(w.viewers, list);
    for (const v of joined) pushMediaEvent(w.id, v, "join");
    for (const v of left) pushMediaEvent(w.id, v, "leave");
  }
  w.viewers = list;
  patchWatchedVideo(w.id, { viewers: list });
}

function sendFailureEvent(w: WatchSession): void {
  if (w.failureReported) return;
  w.failureReported = true;
  const pc = w.pc;
  void (pc ? countRelayCandidates(pc) : Promise.resolve(undefined)).then((relay) => {
    watchDeps.sendConnectionEvent({
      kind: "watch",
      outcome: "failed",
      attempt: w.fallbackTried ? 2 : 1,
      relayCandidates: relay ?? 0,
      room: watchDeps.telemetryRoomKind(),
    });
  });
}

function sendUsage(w: WatchSession): void {
  if (w.usageReported) return;
  w.usageReported = true;
  const q = w.quality;
  const event: UsageEvent = {
    event: "watch_ended",
    room: w.room,
    durationS: Math.min(86400, Math.max(0, Math.round((Date.now() - w.openedAt) / 1000))),
  };
  if (q.ms > 0) {
    const frozen = q.frozenMs + (frozenWatches.has(w.id) ? Date.now() - w.frozenSince : 0);
    event.freezes = q.freezes;
    event.frozenS = Math.min(86400, Math.round(frozen / 1000));
    event.fps = Math.min(240, Math.round((q.frames / (q.ms / 1000)) * 10) / 10);
    event.kbps = Math.min(1_000_000, Math.round((q.bytes * 8) / q.ms));
    const total = q.lost + q.received;
    event.lossPct = total > 0 ? Math.round((q.lost / total) * 10000) / 100 : 0;
  }
  watchDeps.sendUsageEvent(event);
}

export function stopWatching(id: string, reason: string, level: LogLevel = "info"): void {
  const w = watches.get(id);
  if (!w) return;
  watches.delete(id);
  echoSeen.delete(id);
  w.timer = clearTimer(w.timer);
  w.connTimer = clearTimer(w.connTimer);
  w.retryTimer = clearTimer(w.retryTimer);
  w.checkTimer = clearTimer(w.checkTimer);
  writeLog(level, `Parou de assistir ${w.name}: ${reason}`);
  // The frozen set is read by the end-of-watch figures, so it goes after them.
  const wasFrozen = frozenWatches.has(id);
  sendUsage(w);
  if (wasFrozen) frozenWatches.delete(id);
  try {
    w.pc?.close();
  } catch {
    // already closed
  }
  w.channel.close();
  const el = elements.get(id);
  if (el && typeof document !== "undefined" && document.pictureInPictureElement === el) {
    void document.exitPictureInPicture?.().catch(() => {});
  }
  const state = roomStore.getState();
  const watching = state.watching.filter((v) => v.id !== id);
  const focusedId = state.focusedId === id ? (watching[0]?.id ?? null) : state.focusedId;
  roomStore.setState({ watching, focusedId });
}

/** End-of-watch events when the page goes away. */
export function reportAllWatchesEnded(): void {
  for (const w of watches.values()) sendUsage(w);
}

/** Hands a view's video element to the watch (null forgets whichever element is held). */
export function attachVideoElement(id: string, element: HTMLVideoElement | null): void {
  if (!element) {
    elements.delete(id);
    return;
  }
  elements.set(id, element);
  const entry = roomStore.getState().watching.find((v) => v.id === id);
  if (entry) {
    element.muted = entry.muted;
    element.volume = entry.volume;
  }
  const w = watches.get(id);
  if (w?.stream) showStream(w);
}

/**
 * A view going away hands its own element back: it is forgotten only while it is the one held,
 * so a view that leaves after another view of the same watch took over (the room back from the
 * mini player) does not unbind the newer one.
 */
export function detachVideoElement(id: string, element: HTMLVideoElement): void {
  if (elements.get(id) === element) elements.delete(id);
}

export function setWatchAudio(id: string, muted: boolean, volume: number): void {
  const entry = roomStore.getState().watching.find((v) => v.id === id);
  if (!entry || (entry.muted === muted && entry.volume === volume)) return;
  patchWatchedVideo(id, { muted, volume });
  const el = elements.get(id);
  if (el) {
    el.muted = muted;
    el.volume = volume;
  }
}

export function setFocusedVideo(id: string | null): void {
  roomStore.setState({ focusedId: id });
}

// ---- statistics and freezes ----

export async function watchStatsTick(): Promise<void> {
  for (const w of [...watches.values()]) {
    const pc = w.pc;
    if (!w.streamShown || !pc) continue;
    const receiver = pc.getReceivers().find((r) => r.track?.kind === "video");
    if (!receiver) continue;
    let inbound: Record<string, unknown> | null = null;
    try {
      const report = await receiver.getStats();
      report.forEach((s: Record<string, unknown>) => {
        if (s.type === "inbound-rtp" && s.kind === "video") inbound = s;
      });
    } catch {
      continue;
    }
    if (!inbound || !isCurrent(w) || w.pc !== pc) continue;
    const s = inbound as Record<string, unknown>;
    const now = Date.now();
    const sample: Sample = {
      at: now,
      framesDecoded: Number(s.framesDecoded ?? 0),
      bytes: Number(s.bytesReceived ?? 0),
      received: Number(s.packetsReceived ?? 0),
      lost: Number(s.packetsLost ?? 0),
    };
    if (w.statsPc !== pc || !w.lastSample) {
      w.statsPc = pc;
      w.framesDecoded = sample.framesDecoded;
      if (!w.framesChangedAt) w.framesChangedAt = now;
      w.lastSample = sample;
      continue;
    }
    const last = w.lastSample;
    const q = w.quality;
    q.ms += Math.max(0, now - last.at);
    q.frames += Math.max(0, sample.framesDecoded - last.framesDecoded);
    q.bytes += Math.max(0, sample.bytes - last.bytes);
    q.received += Math.max(0, sample.received - last.received);
    q.lost += Math.max(0, sample.lost - last.lost);
    w.lastSample = sample;
    if (sample.framesDecoded !== w.framesDecoded) {
      if (frozenWatches.has(w.id)) {
        writeLog("info", `Vídeo de ${w.name} voltou após ~${Math.round((now - w.framesChangedAt) / 1000)}s parado`);
        q.frozenMs += now - w.framesChangedAt;
        frozenWatches.delete(w.id);
        w.stalledLogged = false;
        setStatus(w, { reconnecting: false, loading: null });
      }
      w.framesDecoded = sample.framesDecoded;
      w.framesChangedAt = now;
    } else if (now - w.framesChangedAt >= FREEZE_AFTER_MS && !frozenWatches.has(w.id)) {
      frozenWatches.add(w.id);
      w.stalledLogged = true;
      w.frozenSince = w.framesChangedAt;
      q.freezes += 1;
      setStatus(w, { reconnecting: true, loading: loading("watch.reconnecting") });
      writeLog(
        "warn",
        `Vídeo de ${w.name} parado: nenhum quadro novo há ${Math.round((now - w.framesChangedAt) / 1000)}s (conexão ${pc.connectionState}), mostrando "Reconectando..."`,
      );
    }
  }
}

// ---- echo guard ----

export function echoGuard(): void {
  const state = roomStore.getState();
  const own = new Set(state.broadcasting && state.ownAudioInStream ? state.viewers.map((v) => v.id) : []);
  for (const video of state.watching) {
    const w = watches.get(video.id);
    const personId = w?.personId ?? video.id;
    if (!own.has(personId)) {
      echoSeen.delete(video.id);
      if (video.echo) patchWatchedVideo(video.id, { echo: undefined });
      continue;
    }
    const audible = !video.muted && video.volume > 0;
    if (!echoSeen.has(video.id)) {
      echoSeen.add(video.id);
      if (audible) {
        writeLog(
          "warn",
          `Eco detectado: assistindo ${video.name} com som, e ${video.name} assiste à minha transmissão, que leva o som do Tellvane; som do vídeo desligado`,
        );
        const el = elements.get(video.id);
        if (el) el.muted = true;
        patchWatchedVideo(video.id, { muted: true, echo: "muted" });
      }
    } else if (video.echo === "muted" && audible) {
      writeLog("warn", `Som de ${video.name} religado com o eco detectado`);
      patchWatchedVideo(video.id, { echo: "unmuted" });
    } else if (video.echo === "unmuted" && !audible) {
      patchWatchedVideo(video.id, { echo: undefined });
    }
  }
}

let installed = false;
export function installWatching(): void {
  if (installed) return;
  installed = true;
  setInterval(() => void watchStatsTick(), STATS_INTERVAL_MS);
  if (typeof window !== "undefined") window.addEventListener("online", () => renegotiateWatches("Rede voltou"));
  let scheduled = false;
  roomStore.subscribe(() => {
    if (scheduled) return;
    scheduled = true;
    queueMicrotask(() => {
      scheduled = false;
      echoGuard();
    });
  });
}

export function resetWatchForTest(): void {
  for (const id of [...watches.keys()]) {
    const w = watches.get(id)!;
    for (const t of [w.timer, w.connTimer, w.retryTimer, w.checkTimer]) clearTimer(t);
  }
  watches.clear();
  elements.clear();
  frozenWatches.clear();
  echoSeen.clear();
}
