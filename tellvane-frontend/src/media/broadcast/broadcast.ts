// The broadcaster's side: capture, publishing through the producer relay, the watcher list.
import { writeLog } from "@/lib/log";
import { desktopPlatform } from "@/lib/platform";
import { readBroadcastSettings, excludedAudioApp, DEFAULT_BITRATE, DEFAULT_RESOLUTION } from "@/lib/settings";
import { setAppStatus } from "@/lib/appStore";
import { i18nMessage } from "@/i18n";
import { roomStore, pushMediaEvent, type ViewerEntry } from "../roomMedia/store";
import type { SignalChannel } from "../signal/channel";
import { producerRelay, applyBitrate, type WatcherRecord } from "./relay";

export const START_AFTER_STOP_MS = 500;
export const VIEWER_LIST_QUIET_MS = 400;
export const ENCODER_STATS_MS = 15_000;

export interface BroadcastDeps {
  getDisplayMedia: ((c: DisplayMediaStreamOptions) => Promise<MediaStream>) | null;
  canExcludeAudio: () => boolean;
}

export const broadcastDeps: BroadcastDeps = {
  getDisplayMedia:
    typeof navigator !== "undefined" && navigator.mediaDevices?.getDisplayMedia ? (c) => navigator.mediaDevices.getDisplayMedia(c) : null,
  canExcludeAudio: () => desktopPlatform.canExcludeAudio,
};

export const canShareScreen = (): boolean => broadcastDeps.getDisplayMedia !== null;

let stream: MediaStream | null = null;
let appAudioTrack: MediaStreamTrack | null = null;
let appAudioExcludesOwn = false;
export const watchers = new Map<string, WatcherRecord>();
let announce: (flag: boolean) => void = () => {};
let reportViewerCount: (n: number) => void = () => {};
let maxReported = 0;
let captureLocked = false;
let lastStopAt = 0;
let reconnectingSince = 0;
let viewerListTimer: ReturnType<typeof setTimeout> | null = null;

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));
export const isBroadcasting = (): boolean => stream !== null;
export const captureStream = (): MediaStream | null => stream;

function settingsResolution() {
  return readBroadcastSettings().resolution ?? DEFAULT_RESOLUTION;
}
function settingsBitrate() {
  const b = readBroadcastSettings().bitrate;
  return typeof b === "number" ? b : DEFAULT_BITRATE;
}

/**
 * What the screen-capture request asks for: the settings' size and rate as ideals, and a screen
 * as the surface the picker opens on (windows and tabs stay offered).
 */
export function captureConstraints(ownSound: boolean): DisplayMediaStreamOptions {
  const r = settingsResolution();
  const video = {
    displaySurface: "monitor",
    frameRate: { ideal: r.fps },
    width: { ideal: r.width },
    height: { ideal: r.height },
  };
  if (ownSound)
    return { video, audio: { restrictOwnAudio: true } as MediaTrackConstraints, systemAudio: "include" } as DisplayMediaStreamOptions;
  return { video, audio: false };
}

export function windowHandleOf(track: MediaStreamTrack | undefined): string | null {
  if (!track) return null;
  const surface = (track.getSettings() as { displaySurface?: string }).displaySurface;
  if (surface !== "window") return null;
  const m = /^window:(\d+):/.exec(track.label);
  return m ? m[1] : null;
}

async function runCaptureExclusive(label: string, body: () => Promise<void>): Promise<void> {
  if (captureLocked) {
    writeLog("info", `${label} ignorado: a captura ainda está iniciando`);
    return;
  }
  captureLocked = true;
  roomStore.setState({ captureBusy: true });
  try {
    await body();
  } finally {
    captureLocked = false;
    roomStore.setState({ captureBusy: false });
  }
}

async function chooseCaptureAudio(captured: MediaStream, appTrack: MediaStreamTrack | null): Promise<MediaStreamTrack | null> {
  const video = captured.getVideoTracks()[0];
  const handle = windowHandleOf(video);
  const ownSound = captured.getAudioTracks().length > 0;
  if (handle === null || (!appTrack && ownSound)) {
    if (appTrack) producerRelay.audioWindow(null);
    return appTrack;
  }
  const track = appTrack ?? (await producerRelay.ensureAudio(""));
  if (track) producerRelay.audioWindow(handle);
  return track;
}

function armVideoTrack(track: MediaStreamTrack | undefined): void {
  if (!track) return;
  track.contentHint = "motion";
  track.onended = () => stopBroadcast("captura encerrada fora do app (compartilhamento interrompido ou janela capturada fechada)");
  track.onmute = () => writeLog("warn", "Captura de vídeo parou de entregar quadros (track mute)");
  track.onunmute = () => writeLog("info", "Captura de vídeo voltou a entregar quadros (track unmute)");
}

export async function startCapture(onAnnounce: (flag: boolean) => void, onReportViewerCount: (n: number) => void): Promise<void> {
  if (lastStopAt > 0 && Date.now() - lastStopAt < START_AFTER_STOP_MS) {
    writeLog("info", "Iniciar transmissão ignorado: clique logo depois de parar");
    return;
  }
  await runCaptureExclusive("Iniciar transmissão", async () => {
    if (stream) return;
    const gdm = broadcastDeps.getDisplayMedia;
    if (!gdm) {
      writeLog("warn", "Transmissão indisponível: este navegador não tem compartilhamento de tela (getDisplayMedia)");
      return;
    }
    announce = onAnnounce;
    reportViewerCount = onReportViewerCount;
    const canExclude = broadcastDeps.canExcludeAudio();
    const app = excludedAudioApp(canExclude);
    const appTrack = canExclude ? await producerRelay.ensureAudio(app) : null;
    let captured: MediaStream;
    try {
      captured = await gdm(captureConstraints(!appTrack));
    } catch (error) {
      producerRelay.closeAudio();
      writeLog("warn", "Falha ao iniciar transmissão", errText(error));
      return;
    }
    const chosen = await chooseCaptureAudio(captured, appTrack);
    if (chosen) captured.addTrack(chosen);
    appAudioTrack = chosen;
    stream = captured;
    try {
      await producerRelay.start();
    } catch (error) {
      for (const t of captured.getTracks()) t.stop();
      stream = null;
      appAudioTrack = null;
      producerRelay.closeAudio();
      writeLog("error", "Relay SFU indisponível, não foi possível transmitir", errText(error));
      setAppStatus(i18nMessage("room.status.relayUnavailable"));
      return;
    }
    const isWindow = windowHandleOf(captured.getVideoTracks()[0]) !== null;
    let suffix = "";
    if (chosen && isWindow) suffix = " (uma janela: só o áudio dela)";
    else if (chosen && app) suffix = ` (sem o áudio de ${app})`;
    else if (chosen) suffix = " (áudio do sistema pelo app)";
    writeLog("info", `Transmissão iniciada${suffix}`);
    updateOwnAudioFlag();
    maxReported = 0;
    armVideoTrack(captured.getVideoTracks()[0]);
    producerRelay.watcherCountChanged(watchers.size);
    announce(true);
    updateBroadcastState();
  });
}

export function stopBroadcast(reason: string): void {
  if (!stream) return;
  lastStopAt = Date.now();
  writeLog("info", `Transmissão encerrada: ${reason}`);
  const old = stream;
  for (const t of old.getTracks()) t.stop();
  stream = null;
  appAudioTrack = null;
  appAudioExcludesOwn = false;
  producerRelay.closeAudio();
  void producerRelay.stop();
  for (const w of [...watchers.values()]) w.channel.close();
  watchers.clear();
  if (viewerListTimer) clearTimeout(viewerListTimer);
  viewerListTimer = null;
  announce(false);
  roomStore.setState({ producerReconnecting: false });
  updateBroadcastState();
  updateOwnAudioFlag();
}

export const stopBroadcastByButton = () => stopBroadcast("botão Parar transmissão");

export function addWatcher(channel: SignalChannel, nameFn: () => string, userId: string, guest: boolean | undefined): void {
  channel.on("open", () => {
    if (!stream) {
      channel.close();
      return;
    }
    const viewer: ViewerEntry = { key: channel.peerId, id: userId, name: nameFn() };
    if (guest !== undefined) viewer.guest = guest;
    const older = watchers.get(channel.peerId);
    watchers.set(channel.peerId, { channel, viewer });
    // The same watcher connection opened a new channel: its older one is finished.
    if (older && older.channel !== channel) older.channel.close();
    producerRelay.watcherCountChanged(watchers.size);
    updateBroadcastState();
    if (!older) pushMediaEvent("mine", viewer, "join");
    pushViewerList();
    writeLog("info", `Espectador entrou: ${viewer.name} ${channel.peerId} (${watchers.size} assistindo)`);
  });
  channel.on("data", (message) => producerRelay.onWatcherData(channel, message));
  channel.on("close", () => removeWatcher(channel, nameFn));
}

function removeWatcher(channel: SignalChannel, nameFn: () => string): void {
  const entry = watchers.get(channel.peerId);
  if (!entry || entry.channel !== channel) return;
  watchers.delete(channel.peerId);
  writeLog("info", `Espectador saiu: ${nameFn()} ${channel.peerId} (${watchers.size} assistindo)`);
  producerRelay.watcherGone(channel.peerId);
  producerRelay.watcherCountChanged(watchers.size);
  updateBroadcastState();
  pushMediaEvent("mine", entry.viewer, "leave");
  pushViewerList();
}

function updateBroadcastState(): void {
  if (stream && watchers.size > maxReported) {
    maxReported = watchers.size;
    reportViewerCount(maxReported);
  }
  roomStore.setState({
    broadcasting: stream !== null,
    watcherCount: watchers.size,
    viewers: [...watchers.values()].map((w) => w.viewer),
  });
}

function pushViewerList(): void {
  if (viewerListTimer) clearTimeout(viewerListTimer);
  viewerListTimer = setTimeout(() => {
    viewerListTimer = null;
    const list = [...watchers.values()].map((w) => w.viewer);
    for (const w of watchers.values()) w.channel.send({ type: "viewers", viewers: list, you: w.viewer.key });
  }, VIEWER_LIST_QUIET_MS);
}

function updateOwnAudioFlag(): void {
  const first = stream?.getAudioTracks()[0];
  let own = false;
  let fromApp = false;
  if (first) {
    fromApp = first === appAudioTrack;
    own = fromApp ? !appAudioExcludesOwn : (first.getSettings() as { restrictOwnAudio?: boolean }).restrictOwnAudio !== true;
  }
  if (own === roomStore.getState().ownAudioInStream) return;
  if (own) {
    writeLog(
      "warn",
      fromApp
        ? "Áudio da transmissão leva o som do Tellvane (a captura não consegue deixá-lo de fora agora)"
        : "Áudio da transmissão leva o som do Tellvane: o navegador não aplicou restrictOwnAudio",
    );
  } else if (stream) writeLog("info", "Áudio da transmissão sem o som do Tellvane");
  roomStore.setState({ ownAudioInStream: own });
}

export function setAudioExcludesOwn(flag: boolean): void {
  appAudioExcludesOwn = flag;
  updateOwnAudioFlag();
}

export function setProducerReconnecting(flag: boolean): void {
  if (flag === roomStore.getState().producerReconnecting) return;
  if (flag) {
    reconnectingSince = Date.now();
    writeLog("warn", 'Transmissão reconectando (aviso "Reconectando transmissão..." na tela)');
  } else {
    writeLog("info", `Transmissão reconectada ${((Date.now() - reconnectingSince) / 1000).toFixed(1)}s depois de a queda ser percebida`);
  }
  roomStore.setState({ producerReconnecting: flag });
}

function producerAudioSender(pc: RTCPeerConnection): RTCRtpSender | null {
  for (const t of pc.getTransceivers()) if (t.receiver.track?.kind === "audio") return t.sender;
  return pc.getSenders().find((s) => s.track?.kind === "audio") ?? null;
}

export async function switchPresentation(): Promise<void> {
  await runCaptureExclusive("Trocar apresentação", async () => {
    const gdm = broadcastDeps.getDisplayMedia;
    if (!stream || !gdm) return;
    const canExclude = broadcastDeps.canExcludeAudio();
    const app = excludedAudioApp(canExclude);
    const hadClient = producerRelay.hasAudio();
    const appTrack = canExclude ? await producerRelay.ensureAudio(app) : null;
    let captured: MediaStream;
    try {
      captured = await gdm(captureConstraints(!appTrack));
    } catch (error) {
      if (!hadClient) producerRelay.closeAudio();
      writeLog("warn", "Não foi possível reiniciar a captura, mantendo a transmissão atual", errText(error));
      return;
    }
    const chosen = await chooseCaptureAudio(captured, appTrack);
    if (chosen && !captured.getTracks().includes(chosen)) captured.addTrack(chosen);
    const old = stream;
    const oldVideo = old.getVideoTracks()[0];
    if (oldVideo) oldVideo.onended = null;
    stream = captured;
    armVideoTrack(captured.getVideoTracks()[0]);
    const pc = producerRelay.pc;
    if (pc) {
      const video = pc.getSenders().find((s) => s.track?.kind === "video");
      video?.replaceTrack(captured.getVideoTracks()[0] ?? null).catch(() => {});
      producerAudioSender(pc)
        ?.replaceTrack(captured.getAudioTracks()[0] ?? null)
        .catch(() => {});
    }
    for (const t of old.getTracks()) if (t !== chosen) t.stop();
    if (!chosen) producerRelay.closeAudio();
    appAudioTrack = chosen;
    if (pc) applyBitrate(pc, settingsBitrate());
    writeLog("info", "Captura reiniciada");
    updateOwnAudioFlag();
  });
}

export async function applyCaptureSettings(): Promise<void> {
  if (!stream) return;
  const pc = producerRelay.pc;
  if (pc && pc.connectionState === "connected") applyBitrate(pc, settingsBitrate());
  const r = settingsResolution();
  try {
    await stream
      .getVideoTracks()[0]
      ?.applyConstraints({ width: { ideal: r.width }, height: { ideal: r.height }, frameRate: { ideal: r.fps } });
    writeLog("info", "Resolução/FPS aplicada ao vivo");
  } catch (error) {
    writeLog("warn", "applyConstraints falhou, reiniciando captura", errText(error));
    await switchPresentation();
  }
}

export async function setExcludedApp(previous: string): Promise<void> {
  if (!stream) return;
  const now = excludedAudioApp(broadcastDeps.canExcludeAudio());
  if (now !== previous) {
    if (producerRelay.hasAudio()) producerRelay.retargetAudio(now);
    else await switchPresentation();
  }
  await applyCaptureSettings();
}

// ---- encoder statistics ----

const encoderRecords = new WeakMap<RTCPeerConnection, { desc: string; frames: number | null; stallAt: number | null }>();

export async function encoderStatsTick(): Promise<void> {
  for (const pc of producerRelay.senderPCs()) {
    if (pc.connectionState !== "connected") continue;
    if (producerRelay.encodingPaused()) {
      const rec = encoderRecords.get(pc);
      if (rec) {
        rec.frames = null;
        rec.stallAt = null;
      }
      continue;
    }
    try {
      const sender = pc.getSenders().find((s) => s.track?.kind === "video");
      if (!sender) continue;
      const report = await sender.getStats();
      let outbound: Record<string, unknown> | null = null;
      const byId = new Map<string, Record<string, unknown>>();
      report.forEach((s: Record<string, unknown>) => {
        byId.set(String(s.id), s);
        if (s.type === "outbound-rtp" && s.kind === "video") outbound = s;
      });
      if (!outbound) continue;
      const out = outbound as Record<string, unknown>;
      const codec = byId.get(String(out.codecId))?.mimeType ?? "?";
      const impl = out.encoderImplementation ?? "?";
      const desc = `${codec} via ${impl} (${out.powerEfficientEncoder ? "hardware" : "software"})`;
      let rec = encoderRecords.get(pc);
      if (!rec) {
        rec = { desc: "", frames: null, stallAt: null };
        encoderRecords.set(pc, rec);
      }
      if (desc !== rec.desc) {
        if (rec.desc === "") writeLog("info", "Encoder de vídeo:", desc);
        else writeLog("info", `Encoder de vídeo mudou de "${rec.desc}" para:`, desc);
        rec.desc = desc;
      }
      const frames = Number(out.framesEncoded ?? 0);
      if (rec.frames !== null && frames === rec.frames) {
        if (rec.stallAt === null) {
          rec.stallAt = Date.now() - ENCODER_STATS_MS;
          writeLog(
            "warn",
            `Envio de vídeo: nenhum quadro codificado nos últimos ${ENCODER_STATS_MS / 1000}s (captura ou encoder parados, ou tela sem mudança)`,
          );
        }
      } else if (rec.stallAt !== null) {
        writeLog("info", `Envio de vídeo voltou a codificar quadros após ~${Math.round((Date.now() - rec.stallAt) / 1000)}s`);
        rec.stallAt = null;
      }
      rec.frames = frames;
    } catch {
      // statistics are best effort
    }
  }
}

let installed = false;
export function installBroadcasting(): void {
  if (installed) return;
  installed = true;
  producerRelay.init({
    getStream: () => stream,
    watchers,
    setReconnecting: setProducerReconnecting,
    audioExcludesOwn: setAudioExcludesOwn,
  });
  setInterval(() => void encoderStatsTick(), ENCODER_STATS_MS);
}

export function resetBroadcastForTest(): void {
  stream = null;
  appAudioTrack = null;
  appAudioExcludesOwn = false;
  watchers.clear();
  maxReported = 0;
  captureLocked = false;
  lastStopAt = 0;
  if (viewerListTimer) clearTimeout(viewerListTimer);
  viewerListTimer = null;
  announce = () => {};
  reportViewerCount = () => {};
  producerRelay.init({
    getStream: () => stream,
    watchers,
    setReconnecting: setProducerReconnecting,
    audioExcludesOwn: setAudioExcludesOwn,
  });
}
