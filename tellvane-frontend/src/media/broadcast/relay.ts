// The broadcaster's side of the host SFU: one loopback producer connection and one viewer peer
// per watcher, driven through the host's six SFU commands and nine events.
import { invoke as hostInvoke, listen as hostListen } from "@/lib/host";
import { writeLog } from "@/lib/log";
import { apiBase } from "@/lib/api";
import { readBroadcastSettings, DEFAULT_BITRATE } from "@/lib/settings";
import { pathSummary, sendConnectionEvent as sendConnEvent, type ConnectionEvent } from "@/lib/telemetry";
import type { IceServer } from "@/room/state";
import type { ViewerEntry } from "../roomMedia/store";
import type { SignalChannel, SignalMessage, SessionDescription } from "../signal/channel";
import { createAppAudioClient, noAppAudio, type AppAudioClient } from "./appAudio";

export { noAppAudio, type AppAudioClient };

export const REBUILD_SPACING_MS = 10_000;
export const DISCONNECT_GRACE_MS = 2_000;
export const PAUSE_AFTER_MS = 10_000;
export const FALLBACK_TIMEOUT_MS = 3_000;
export const FALLBACK_TTL_MS = 12 * 3600_000;
export const FALLBACK_FAIL_TTL_MS = 60_000;
/**
 * Waits before offering the producer again after a sidecar restart when the offer failed:
 * `sfu:process-restarted` comes before the new sidecar is in place, and a command in between
 * fails (about 1.6 s in all, then the failure stands).
 */
export const RESIGNAL_RETRY_MS = [25, 50, 100, 200, 400, 800];

/** Built-in STUN servers for viewer peers when the room gave none (a setting). */
export let DEFAULT_ICE_SERVERS: IceServer[] = [{ urls: "stun:stun.l.google.com:19302" }, { urls: "stun:stun.cloudflare.com:3478" }];
export function setDefaultIceServers(list: IceServer[]): void {
  DEFAULT_ICE_SERVERS = list;
}
export const defaultIceServers = (): IceServer[] => DEFAULT_ICE_SERVERS;

export interface RelayDeps {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  createPeerConnection(config: RTCConfiguration): RTCPeerConnection;
  sendConnectionEvent(event: ConnectionEvent): void;
  fetch(url: string, init: RequestInit): Promise<Response>;
}

export const relayDeps: RelayDeps = {
  invoke: (cmd, args) => hostInvoke(cmd, args ?? {}),
  listen: hostListen,
  createPeerConnection: (config) => new RTCPeerConnection(config),
  sendConnectionEvent: sendConnEvent,
  fetch: (url, init) => fetch(url, init),
};

export function setRelayDeps(partial: Partial<RelayDeps>): void {
  Object.assign(relayDeps, partial);
}

export interface WatcherRecord {
  channel: SignalChannel;
  viewer: ViewerEntry;
}

interface RelayInit {
  getStream: () => MediaStream | null;
  watchers: Map<string, WatcherRecord>;
  setReconnecting: (flag: boolean) => void;
  audioExcludesOwn: (flag: boolean) => void;
}

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));

export function applyBitrate(pc: RTCPeerConnection, bitrate: number): void {
  for (const sender of pc.getSenders()) {
    if (sender.track?.kind !== "video") continue;
    try {
      const params = sender.getParameters();
      if (!params.encodings || params.encodings.length === 0) params.encodings = [{}];
      params.encodings[0].maxBitrate = bitrate;
      sender.setParameters(params).catch(() => {});
    } catch {
      // ignored: the next connect applies it again
    }
  }
}

interface ProducerConn {
  pc: RTCPeerConnection;
  createdAt: number;
  markedDisconnected: boolean;
  graceTimer: ReturnType<typeof setTimeout> | null;
}

class ProducerRelay {
  private cfg: RelayInit = { getStream: () => null, watchers: new Map(), setReconnecting: () => {}, audioExcludesOwn: () => {} };
  private current: ProducerConn | null = null;
  dropOutstanding = false;
  private rebuildBusy = false;
  private lastRebuildAt = 0;
  private deferredRebuild: ReturnType<typeof setTimeout> | null = null;
  private paused = false;
  private pausedAt = 0;
  private pauseTimer: ReturnType<typeof setTimeout> | null = null;
  private consumerWork = new Map<string, { running: boolean; pending: SessionDescription | null }>();
  private restarts = 0;
  private unavailable = false;
  audio: AppAudioClient = createAppAudioClient((flag) => this.cfg.audioExcludesOwn(flag));

  init(cfg: RelayInit): void {
    this.cfg = cfg;
  }

  get pc(): RTCPeerConnection | null {
    return this.current?.pc ?? null;
  }

  private broadcasting(): boolean {
    return this.cfg.getStream() !== null;
  }

  async start(): Promise<void> {
    await this.openProducer();
  }

  async stop(): Promise<void> {
    this.closeProducer();
    this.clearPauseTimer();
    this.paused = false;
    await relayDeps.invoke("sfu_stop_producer").catch(() => {});
  }

  private closeProducer(): void {
    const conn = this.current;
    this.current = null;
    if (!conn) return;
    if (conn.graceTimer) clearTimeout(conn.graceTimer);
    try {
      conn.pc.close();
    } catch {
      // already closed
    }
  }

  private async openProducer(): Promise<void> {
    const stream = this.cfg.getStream();
    if (!stream) throw new Error("sem captura");
    const pc = relayDeps.createPeerConnection({});
    const conn: ProducerConn = { pc, createdAt: Date.now(), markedDisconnected: false, graceTimer: null };
    this.current = conn;
    let hasAudio = false;
    for (const track of stream.getTracks()) {
      pc.addTrack(track, stream);
      if (track.kind === "audio") hasAudio = true;
    }
    // An audio sender from the start, so a later source's sound can be put on it.
    if (!hasAudio) pc.addTransceiver("audio", { direction: "sendonly", streams: [stream] });
    pc.onicecandidate = (ev) => {
      if (!ev.candidate || this.current !== conn) return;
      relayDeps.invoke("sfu_producer_candidate", { candidate: ev.candidate.toJSON() }).catch(() => {});
    };
    pc.onconnectionstatechange = () => this.watchdog(conn);
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    const local = pc.localDescription ?? offer;
    await relayDeps.invoke("sfu_start_producer", { offer: { type: local.type, sdp: local.sdp } });
  }

  private producerEvent(outcome: string, conn: ProducerConn): void {
    const createdAt = conn.createdAt;
    void pathSummary(conn.pc).then((path) => {
      const event: ConnectionEvent = { kind: "producer", outcome };
      if (outcome !== "dropped") event.connectMs = Date.now() - createdAt;
      relayDeps.sendConnectionEvent({ ...event, ...(path ?? {}) });
    });
  }

  private watchdog(conn: ProducerConn): void {
    if (this.current !== conn) return;
    if (conn.graceTimer) clearTimeout(conn.graceTimer);
    conn.graceTimer = null;
    const state = conn.pc.connectionState;
    if (state === "connected") {
      this.cfg.setReconnecting(false);
      this.applyPause(conn.pc);
      if (!conn.markedDisconnected) {
        this.producerEvent(this.dropOutstanding ? "recovered" : "connected", conn);
        this.dropOutstanding = false;
      }
      const settings = readBroadcastSettings();
      applyBitrate(conn.pc, typeof settings.bitrate === "number" ? settings.bitrate : DEFAULT_BITRATE);
    } else if (state === "disconnected" || state === "failed") {
      this.cfg.setReconnecting(true);
      if (!this.dropOutstanding) {
        this.dropOutstanding = true;
        this.producerEvent("dropped", conn);
      }
    }
    if (state === "disconnected") {
      conn.markedDisconnected = true;
      writeLog("warn", "Produtor: conexão com o relay disconnected");
      conn.graceTimer = setTimeout(() => {
        conn.graceTimer = null;
        if (this.current === conn && conn.pc.connectionState === "disconnected") {
          void this.rebuild(`desconectada há ${DISCONNECT_GRACE_MS / 1000}s`);
        }
      }, DISCONNECT_GRACE_MS);
    } else if (state === "failed") {
      writeLog("warn", "Produtor: conexão com o relay failed");
      void this.rebuild("failed");
    } else if (state === "connected" && conn.markedDisconnected) {
      conn.markedDisconnected = false;
      writeLog("info", "Produtor: conexão com o relay voltou sozinha");
      this.dropOutstanding = false;
      this.producerEvent("recovered", conn);
    }
  }

  async rebuild(reason: string): Promise<void> {
    if (!this.broadcasting() || this.rebuildBusy || this.deferredRebuild) return;
    const since = Date.now() - this.lastRebuildAt;
    if (this.lastRebuildAt > 0 && since < REBUILD_SPACING_MS) {
      this.deferredRebuild = setTimeout(() => {
        this.deferredRebuild = null;
        void this.rebuild(reason);
      }, REBUILD_SPACING_MS - since);
      return;
    }
    if (this.current && this.current.pc.connectionState === "connected") return;
    this.rebuildBusy = true;
    this.lastRebuildAt = Date.now();
    writeLog("warn", `Relay: conexão do produtor caiu (${reason}), recriando sem parar a transmissão`);
    try {
      this.closeProducer();
      await relayDeps.invoke("sfu_stop_producer");
      for (const peerId of [...this.cfg.watchers.keys()]) {
        await relayDeps.invoke("sfu_stop_consumer", { id: peerId }).catch(() => {});
      }
      if (!this.broadcasting()) return;
      await this.openProducer();
      for (const w of this.cfg.watchers.values()) w.channel.send({ type: "restart" });
      writeLog("info", `Relay: conexão do produtor recriada, ${this.cfg.watchers.size} espectador(es) renegociando`);
    } catch (error) {
      writeLog("error", "Relay: falha ao recriar a conexão do produtor", errText(error));
    } finally {
      this.rebuildBusy = false;
    }
  }

  // ---- encoding pause ----

  private clearPauseTimer(): void {
    if (this.pauseTimer) clearTimeout(this.pauseTimer);
    this.pauseTimer = null;
  }

  watcherCountChanged(count: number): void {
    if (count > 0) {
      this.setPaused(false);
      return;
    }
    if (this.paused || this.pauseTimer) return;
    this.pauseTimer = setTimeout(() => {
      this.pauseTimer = null;
      if (this.broadcasting() && this.cfg.watchers.size === 0) this.setPaused(true);
    }, PAUSE_AFTER_MS);
  }

  private setPaused(paused: boolean): void {
    this.clearPauseTimer();
    if (paused === this.paused) return;
    this.paused = paused;
    if (paused) {
      this.pausedAt = Date.now();
      writeLog("info", "Codificação pausada: ninguém assistindo");
    } else {
      writeLog("info", `Codificação retomada: espectador entrou (ficou pausada ${Math.round((Date.now() - this.pausedAt) / 1000)}s)`);
    }
    if (this.current) this.applyPause(this.current.pc);
  }

  private applyPause(pc: RTCPeerConnection): void {
    const active = !this.paused;
    const action = this.paused ? "pausar" : "retomar";
    for (const sender of pc.getSenders()) {
      let params: RTCRtpSendParameters;
      try {
        params = sender.getParameters();
      } catch {
        continue;
      }
      if (!params.encodings || params.encodings.length === 0) continue;
      if (params.encodings.every((e) => e.active === active)) continue;
      for (const e of params.encodings) e.active = active;
      sender.setParameters(params).catch((error) => writeLog("warn", `Falha ao ${action} a codificação`, errText(error)));
    }
  }

  encodingPaused(): boolean {
    return this.paused;
  }

  // ---- watchers ----

  onWatcherData(channel: SignalChannel, message: SignalMessage): void {
    if (message.type === "offer") {
      this.setPaused(false);
      this.queueConsumer(channel, message.offer);
    } else if (message.type === "candidate") {
      relayDeps.invoke("sfu_consumer_candidate", { id: channel.peerId, candidate: message.candidate }).catch(() => {});
    }
  }

  // One negotiation per viewer id at a time; of the offers that arrive meanwhile only the newest runs.
  private queueConsumer(channel: SignalChannel, offer: SessionDescription): void {
    const id = channel.peerId;
    let work = this.consumerWork.get(id);
    if (!work) {
      work = { running: false, pending: null };
      this.consumerWork.set(id, work);
    }
    work.pending = offer;
    if (work.running) return;
    work.running = true;
    const w = work;
    void (async () => {
      try {
        while (w.pending) {
          const next = w.pending;
          w.pending = null;
          await relayDeps.invoke("sfu_stop_consumer", { id }).catch(() => {});
          if (w.pending || !channel.open) continue;
          const iceServers = channel.iceServers ?? defaultIceServers();
          try {
            await relayDeps.invoke("sfu_start_consumer", { id, offer: next, iceServers });
          } catch (error) {
            writeLog("error", "Relay: falha ao iniciar espectador", errText(error));
          }
        }
      } finally {
        w.running = false;
        if (this.consumerWork.get(id) === w) this.consumerWork.delete(id);
      }
    })();
  }

  watcherGone(peerId: string): void {
    relayDeps.invoke("sfu_stop_consumer", { id: peerId }).catch(() => {});
  }

  senderPCs(): RTCPeerConnection[] {
    return this.current ? [this.current.pc] : [];
  }

  // ---- host events ----

  onProducerAnswer(answer: RTCSessionDescriptionInit): void {
    const pc = this.current?.pc;
    if (!pc || pc.signalingState !== "have-local-offer") return;
    pc.setRemoteDescription(answer).catch((error) => writeLog("warn", "Produtor: falha ao aplicar resposta do relay", errText(error)));
  }

  onProducerCandidate(candidate: RTCIceCandidateInit): void {
    const pc = this.current?.pc;
    if (!pc) return;
    pc.addIceCandidate(candidate).catch(() => {});
  }

  onProducerState(state: string): void {
    if (state === "closed") writeLog("info", "Relay: conexão do produtor closed");
    else if (state === "disconnected" || state === "failed") {
      writeLog("warn", "Relay: conexão do produtor", state);
      if (state === "failed") void this.rebuild("relay reportou failed");
    }
  }

  async onProcessRestarted(): Promise<void> {
    writeLog("warn", "Relay SFU reiniciou — re-sinalizando produtor e espectadores");
    const restart = ++this.restarts;
    if (!this.broadcasting()) return;
    this.cfg.setReconnecting(true);
    for (let attempt = 0; ; attempt++) {
      this.closeProducer();
      try {
        await this.openProducer();
        break;
      } catch (error) {
        const wait = RESIGNAL_RETRY_MS[attempt];
        if (wait === undefined || this.unavailable) {
          writeLog("error", "Relay: falha ao re-sinalizar produtor após reinício", errText(error));
          break;
        }
        writeLog("info", `Relay: o novo sidecar ainda não recebe comandos (${errText(error)}), oferecendo de novo em ${wait} ms`);
        await new Promise((resolve) => setTimeout(resolve, wait));
        if (restart !== this.restarts || !this.broadcasting()) return;
      }
    }
    for (const w of this.cfg.watchers.values()) w.channel.send({ type: "restart" });
  }

  onUnavailable(): void {
    this.unavailable = true;
    writeLog("error", 'Relay SFU indisponível — "Compartilhar tela" vai falhar até reiniciar o app');
  }

  channelOf(id: string): SignalChannel | undefined {
    return this.cfg.watchers.get(id)?.channel;
  }

  ensureAudio(app: string) {
    return this.audio.ensureAudio(app);
  }
  retargetAudio(app: string) {
    this.audio.retargetAudio(app);
  }
  audioWindow(handle: string | null) {
    this.audio.audioWindow(handle);
  }
  closeAudio() {
    this.audio.closeAudio();
  }
  hasAudio() {
    return this.audio.hasAudio();
  }

  resetForTest(): void {
    this.closeProducer();
    this.clearPauseTimer();
    if (this.deferredRebuild) clearTimeout(this.deferredRebuild);
    this.deferredRebuild = null;
    this.rebuildBusy = false;
    this.lastRebuildAt = 0;
    this.paused = false;
    this.dropOutstanding = false;
    this.consumerWork.clear();
    // `restarts` is kept: a retry loop from before the reset must not take a later restart for its own.
    this.unavailable = false;
  }
}

export const producerRelay = new ProducerRelay();

const obj = (v: unknown): Record<string, unknown> => (v && typeof v === "object" ? (v as Record<string, unknown>) : {});

/** Registers the nine SFU event listeners; a listener that cannot be registered is skipped. */
export function installRelayListeners(): void {
  const on = (event: string, handler: (p: Record<string, unknown>) => void) => {
    relayDeps.listen(event, (payload) => handler(obj(payload))).catch(() => {});
  };
  on("sfu:producer-answer", (p) => producerRelay.onProducerAnswer(p.answer as RTCSessionDescriptionInit));
  on("sfu:producer-candidate", (p) => producerRelay.onProducerCandidate(p.candidate as RTCIceCandidateInit));
  on("sfu:producer-state", (p) => producerRelay.onProducerState(String(p.state)));
  on("sfu:consumer-answer", (p) => {
    producerRelay.channelOf(String(p.id))?.send({ type: "answer", answer: p.answer as SessionDescription });
  });
  on("sfu:consumer-candidate", (p) => {
    producerRelay.channelOf(String(p.id))?.send({ type: "candidate", candidate: obj(p.candidate) });
  });
  on("sfu:consumer-state", (p) => {
    if (p.state === "failed") writeLog("warn", "Relay: conexão de espectador", p.id, p.state);
    else if (p.state === "closed") writeLog("info", "Relay: conexão de espectador", p.id, p.state);
  });
  on("sfu:error", (p) => writeLog("error", "Relay SFU:", p.context, p.message));
  on("sfu:process-restarted", () => void producerRelay.onProcessRestarted());
  on("sfu:unavailable", () => producerRelay.onUnavailable());
}

// ---- fallback ICE servers ----

let fallbackCache: { servers: IceServer[] | null; at: number; ttl: number } | null = null;
let fallbackInFlight: Promise<IceServer[] | null> | null = null;

function hasTurn(list: IceServer[]): boolean {
  return list.some((s) => {
    const urls = Array.isArray(s?.urls) ? s.urls : [s?.urls];
    return urls.some((u) => typeof u === "string" && u.startsWith("turn"));
  });
}

export function fallbackIceServers(): Promise<IceServer[] | null> {
  if (fallbackCache && Date.now() - fallbackCache.at < fallbackCache.ttl) return Promise.resolve(fallbackCache.servers);
  if (fallbackInFlight) return fallbackInFlight;
  fallbackInFlight = (async () => {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), FALLBACK_TIMEOUT_MS);
    try {
      const response = await relayDeps.fetch(`${apiBase()}/ice-servers?attempt=2`, { signal: controller.signal, credentials: "omit" });
      if (!response.ok) throw new Error(`HTTP ${response.status}`);
      const body = obj(await response.json());
      const list = Array.isArray(body.iceServers) ? (body.iceServers as IceServer[]) : [];
      const servers = list.length > 0 && hasTurn(list) ? list : null;
      fallbackCache = { servers, at: Date.now(), ttl: FALLBACK_TTL_MS };
      if (servers) writeLog("info", `Servidores ICE de reserva do backend: ${servers.length}`);
      return servers;
    } catch (error) {
      fallbackCache = { servers: null, at: Date.now(), ttl: FALLBACK_FAIL_TTL_MS };
      writeLog("warn", "Servidores ICE de reserva indisponíveis:", errText(error));
      return null;
    } finally {
      clearTimeout(timer);
      fallbackInFlight = null;
    }
  })();
  return fallbackInFlight;
}

export function resetFallbackForTest(): void {
  fallbackCache = null;
  fallbackInFlight = null;
}
