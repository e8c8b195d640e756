// Voice chat: one peer connection from the page to the voice server behind the pinned room's
// socket, negotiated with the `voice_` messages; the microphone chain bound to it, the remote
// speakers played through media elements, the level poll that marks who talks, the quality log,
// resuming after the room socket reconnects, and microphone swaps during a call.
import { t } from "@/i18n";
import { onPageHide } from "@/lib/api";
import { showToast } from "@/lib/appStore";
import { writeLog } from "@/lib/log";
import { DEFAULT_VOICE_INPUT, uiStore, type UiLayout, type VoiceInput } from "@/lib/settings";
import { countRelayCandidates, pathSummary, sendConnectionEvent, type ConnectionEvent } from "@/lib/telemetry";
import { getPinnedRoomState, onPinnedRoomReconnected, onVoiceMessage, sendToPinnedRoom } from "@/room";
import { claimMediaPlace, registerVoiceSession, releaseMediaPlaceIfIdle, type MediaPlace } from "../place/place";
import { openMicInput, type MicHandlers, type MicInput } from "./chain";
import { voiceDevices } from "./choices";
import { mungeOpusFmtp } from "./opusFmtp";
import {
  newVoiceQuality,
  qualityLogLine,
  qualitySummary,
  qualityTotals,
  speakingChanged,
  type StreamCounts,
  type VoiceQuality,
} from "./quality";
import { chosenOutputId, initialVoiceState, micMonitor, setSessionMicSource, voiceStore } from "./store";

export const JOIN_TIMEOUT_MS = 15_000;
export const RESUME_TIMEOUT_MS = 5_000;
export const LEVEL_POLL_MS = 200;
export const SPEAKING_THRESHOLD = 0.02;
export const QUALITY_LOG_MS = 60_000;

export interface VoiceDeps {
  createPeerConnection(config: RTCConfiguration): RTCPeerConnection;
  openMicInput: typeof openMicInput;
  createAudio(): HTMLAudioElement;
  sendConnectionEvent(event: ConnectionEvent): void;
}

export const voiceDeps: VoiceDeps = {
  createPeerConnection: (config) => new RTCPeerConnection(config),
  openMicInput,
  createAudio: () => new Audio(),
  sendConnectionEvent,
};

export interface RemoteSpeaker {
  voiceId: string;
  audio: HTMLAudioElement;
}

export interface VoiceSession {
  place: MediaPlace;
  pc: RTCPeerConnection;
  input: MicInput;
  sender: RTCRtpSender;
  gateOpen: boolean;
  /** Transceiver mid → the speaker played on it. */
  remotes: Map<string, RemoteSpeaker>;
  /** Voice id → above the threshold at the last poll. */
  remoteTalking: Map<string, boolean>;
  /** Transceiver mid → voice id, from `voice_renegotiate`. */
  mids: Map<string, string>;
  remoteTimer: ReturnType<typeof setInterval> | null;
  qualityTimer: ReturnType<typeof setInterval> | null;
  joinTimer: ReturnType<typeof setTimeout> | null;
  queue: Promise<void>;
  startedAt: number;
  connected: boolean;
  quality: VoiceQuality;
  logged: StreamCounts;
}

let session: VoiceSession | null = null;
// The join whose microphone is opening; a newer join or a leave supersedes it.
let pendingJoin: object | null = null;
let resumeTimer: ReturnType<typeof setTimeout> | null = null;
let swaps: Promise<void> = Promise.resolve();

/** The current voice session, or null. */
export const currentVoiceSession = (): VoiceSession | null => session;

const status = () => voiceStore.getState().status;
const textOf = (value: unknown): string | null => (typeof value === "string" ? value : null);

/** The media place's kind for connection events; a guest place sends none. */
const roomField = (place: MediaPlace): { room?: string } => (place.kind === "guest" ? {} : { room: place.kind });

// ---- joining ----

/** Joins the voice of the place's room: claims the place, opens the microphone and offers. */
export async function joinVoice(place: MediaPlace): Promise<void> {
  if (status() !== "off" || !claimMediaPlace(place)) return;
  const attempt = {};
  pendingJoin = attempt;
  voiceStore.setState({ status: "joining", roomId: place.roomId, voiceId: null, muted: false, speaking: {} });
  const bound = micHandlers();
  let input: MicInput;
  try {
    input = await voiceDeps.openMicInput(uiStore.getState().voiceInput, false, bound.handlers);
  } catch (error) {
    if (pendingJoin !== attempt) return;
    pendingJoin = null;
    writeLog("warn", "Voz: microfone indisponível:", error);
    showToast(t("voice.micUnavailable"), "error");
    voiceStore.setState({ status: "off", roomId: null });
    releaseMediaPlaceIfIdle();
    return;
  }
  bound.bind(input);
  if (pendingJoin !== attempt || status() !== "joining") {
    input.close();
    return;
  }
  pendingJoin = null;

  const servers = getPinnedRoomState()?.iceServers;
  const pc = voiceDeps.createPeerConnection({ iceServers: Array.isArray(servers) ? servers : [], bundlePolicy: "max-bundle" });
  const transceiver = pc.addTransceiver(input.track, { direction: "sendonly" });
  const s: VoiceSession = {
    place,
    pc,
    input,
    sender: transceiver.sender,
    gateOpen: false,
    remotes: new Map(),
    remoteTalking: new Map(),
    mids: new Map(),
    remoteTimer: null,
    qualityTimer: null,
    joinTimer: null,
    queue: Promise.resolve(),
    startedAt: Date.now(),
    connected: false,
    quality: newVoiceQuality(),
    logged: { lost: 0, received: 0 },
  };
  session = s;
  s.remoteTimer = setInterval(() => void pollVoiceLevels(s), LEVEL_POLL_MS);
  s.qualityTimer = setInterval(() => logVoiceQuality(s), QUALITY_LOG_MS);
  pc.ontrack = (event) => {
    const mid = event.transceiver?.mid;
    if (session === s && event.track.kind === "audio" && mid) playRemote(s, mid, event.track);
  };
  pc.onconnectionstatechange = () => void onConnectionState(s);

  try {
    const offer = await pc.createOffer();
    await pc.setLocalDescription({ type: "offer", sdp: mungeOpusFmtp(offer.sdp ?? "") });
  } catch (error) {
    if (session !== s) return;
    writeLog("error", "Voz: falha ao negociar com o servidor de voz:", error);
    leaveVoice("a oferta de voz falhou");
    return;
  }
  if (session !== s) return;
  writeLog("info", "Voz: entrando");
  if (!sendToPinnedRoom({ type: "voice_join", sdp: pc.localDescription?.sdp ?? "", mid: transceiver.mid })) {
    leaveVoice("a sala não estava conectada");
    return;
  }
  s.joinTimer = setTimeout(() => {
    if (session === s && status() === "joining") leaveVoice("a sala não respondeu");
  }, JOIN_TIMEOUT_MS);
}

// ---- leaving ----

/** Ends voice at once; `reason` is a short log text. */
export function leaveVoice(reason: string): void {
  const s = session;
  if (!s && status() === "off") return;
  session = null;
  pendingJoin = null;
  clearResumeTimer();
  writeLog("info", "Voz: saiu:", reason);
  sendToPinnedRoom({ type: "voice_leave" });
  if (s) closeVoiceSession(s);
  voiceStore.setState({ ...initialVoiceState, speaking: {} });
  releaseMediaPlaceIfIdle();
}

function closeVoiceSession(s: VoiceSession): void {
  if (s.remoteTimer !== null) clearInterval(s.remoteTimer);
  if (s.qualityTimer !== null) clearInterval(s.qualityTimer);
  if (s.joinTimer !== null) clearTimeout(s.joinTimer);
  s.remoteTimer = s.qualityTimer = s.joinTimer = null;
  if (s.connected) {
    logVoiceQuality(s);
    voiceDeps.sendConnectionEvent({ kind: "voice", outcome: "ended", ...roomField(s.place), ...qualitySummary(s.quality) });
  }
  s.input.close();
  for (const remote of s.remotes.values()) stopElement(remote.audio);
  s.remotes.clear();
  s.pc.close();
}

/** Closes the session and joins the same place again, without `voice_leave` and keeping the place. */
function rejoinVoice(reason: string): void {
  const s = session;
  if (!s) return;
  clearResumeTimer();
  writeLog("info", "Voz: entrando de novo:", reason);
  session = null;
  closeVoiceSession(s);
  voiceStore.setState({ status: "off", roomId: null, voiceId: null, speaking: {} });
  void joinVoice(s.place);
}

function clearResumeTimer(): void {
  if (resumeTimer !== null) clearTimeout(resumeTimer);
  resumeTimer = null;
}

// ---- mute ----

export function setVoiceMuted(muted: boolean): void {
  const s = session;
  if (!s || voiceStore.getState().muted === muted) return;
  voiceStore.setState({ muted });
  s.input.setMuted(muted);
  sendToPinnedRoom({ type: "voice_mute", muted });
  writeLog("info", muted ? "Voz: microfone mudo" : "Voz: microfone ligado");
}

// ---- server messages ----

function enqueue(s: VoiceSession, step: () => Promise<void>): void {
  s.queue = s.queue.then(step).catch((error: unknown) => {
    writeLog("error", "Voz: falha ao negociar com o servidor de voz:", error);
  });
}

export function onVoiceServerMessage(message: Record<string, unknown>): void {
  if (message.type === "error") {
    onVoiceError(message.error);
    return;
  }
  const s = session;
  if (!s) return;
  switch (message.type) {
    case "voice_ready":
      enqueue(s, async () => {
        await s.pc.setRemoteDescription({ type: "answer", sdp: textOf(message.sdp) ?? "" });
        if (session !== s) return;
        voiceStore.setState({ status: "on", voiceId: textOf(message.voiceId) });
        writeLog("info", "Voz: conectado");
      });
      return;
    case "voice_renegotiate": {
      const tracks = Array.isArray(message.tracks) ? (message.tracks as unknown[]) : [];
      for (const entry of tracks) {
        const { mid, voiceId } = (entry ?? {}) as { mid?: unknown; voiceId?: unknown };
        if (typeof mid === "string" && typeof voiceId === "string") s.mids.set(mid, voiceId);
      }
      enqueue(s, async () => {
        await s.pc.setRemoteDescription({ type: "offer", sdp: textOf(message.sdp) ?? "" });
        await s.pc.setLocalDescription(await s.pc.createAnswer());
        if (session !== s) return;
        sendToPinnedRoom({ type: "voice_answer", sdp: s.pc.localDescription?.sdp ?? "" });
        writeLog("info", `Voz: ouvindo mais ${tracks.length} pessoa(s)`);
      });
      return;
    }
    case "voice_left": {
      const own = voiceStore.getState().voiceId;
      if (own !== null && message.voiceId === own) leaveVoice("encerrada pela sala");
      else removeRemotesOf(s, message.voiceId);
      return;
    }
    case "voice_resumed": {
      const own = voiceStore.getState().voiceId;
      if (own === null || message.voiceId !== own) return;
      clearResumeTimer();
      writeLog("info", "Voz: retomada depois da queda da sala, sem interromper o áudio");
      return;
    }
    default:
      return;
  }
}

function onVoiceError(code: unknown): void {
  if (code === "voice_resume_failed") {
    rejoinVoice("a sala não tinha mais a voz");
    return;
  }
  if ((code === "voice_unavailable" || code === "voice_failed") && status() === "joining") {
    writeLog("warn", "Voz: a sala recusou a entrada:", code);
    leaveVoice("recusada pela sala");
  }
}

// ---- connection state ----

async function onConnectionState(s: VoiceSession): Promise<void> {
  const state = s.pc.connectionState;
  writeLog("info", "Voz: conexão com o servidor de voz:", state);
  if (session !== s) return;
  if (state === "connected" && !s.connected) {
    s.connected = true;
    const connectMs = Date.now() - s.startedAt;
    const summary = await pathSummary(s.pc);
    voiceDeps.sendConnectionEvent({ kind: "voice", outcome: "connected", connectMs, ...roomField(s.place), ...(summary ?? {}) });
  } else if (state === "failed") {
    if (s.connected) {
      voiceDeps.sendConnectionEvent({ kind: "voice", outcome: "dropped", ...roomField(s.place) });
      leaveVoice("a conexão de voz caiu");
      return;
    }
    // Counted before the leave closes the connection and its statistics with it.
    const relayCandidates = await countRelayCandidates(s.pc);
    voiceDeps.sendConnectionEvent({ kind: "voice", outcome: "failed", relayCandidates, ...roomField(s.place) });
    if (session === s) leaveVoice("a conexão de voz não abriu");
  }
}

// ---- remote audio ----

function stopElement(audio: HTMLAudioElement): void {
  audio.pause();
  audio.srcObject = null;
}

function routeOutput(audio: HTMLAudioElement, outputId: string): void {
  const element = audio as HTMLAudioElement & { sinkId?: string; setSinkId?: (id: string) => Promise<void> };
  if (typeof element.setSinkId !== "function" || element.sinkId === outputId) return;
  element.setSinkId(outputId).catch((error: unknown) => writeLog("warn", "Voz: não deu para usar a saída escolhida:", error));
}

/** Plays a remote track on its own element, in place of any earlier speaker on that mid. */
export function playRemote(s: VoiceSession, mid: string, track: MediaStreamTrack): void {
  const voiceId = s.mids.get(mid) ?? mid;
  const audio = voiceDeps.createAudio();
  audio.autoplay = true;
  audio.srcObject = new MediaStream([track]);
  routeOutput(audio, chosenOutputId());
  audio.play().catch((error: unknown) => writeLog("warn", "Voz: o navegador não tocou o áudio de alguém:", error));
  const earlier = s.remotes.get(mid);
  if (earlier) stopElement(earlier.audio);
  s.remotes.set(mid, { voiceId, audio });
  applyVoiceVolumes(s);
  track.addEventListener(
    "ended",
    () => {
      stopElement(audio);
      // A newer track may play on this mid by now: only this track's own entry goes.
      if (s.remotes.get(mid)?.audio === audio) s.remotes.delete(mid);
    },
    { once: true },
  );
}

function removeRemotesOf(s: VoiceSession, voiceId: unknown): void {
  for (const [mid, remote] of [...s.remotes]) {
    if (remote.voiceId !== voiceId) continue;
    stopElement(remote.audio);
    s.remotes.delete(mid);
  }
}

/** A stored percentage as an element volume: a finite entry clamped to 0..1, else 1. */
export function volumeOf(entry: unknown): number {
  return typeof entry === "number" && Number.isFinite(entry) ? Math.min(1, Math.max(0, entry / 100)) : 1;
}

export function applyVoiceVolumes(s: VoiceSession): void {
  const members = getPinnedRoomState()?.voice ?? [];
  const volumes: UiLayout["voiceVolumes"] = uiStore.getState().voiceVolumes ?? {};
  for (const remote of s.remotes.values()) {
    const member = members.find((m) => m.voiceId === remote.voiceId);
    const volume = member && Object.hasOwn(volumes, member.userId) ? volumeOf(volumes[member.userId]) : 1;
    if (remote.audio.volume !== volume) remote.audio.volume = volume;
  }
}

// ---- level poll and quality ----

const count = (value: unknown): number => (typeof value === "number" && Number.isFinite(value) ? value : 0);

export async function pollVoiceLevels(s: VoiceSession): Promise<void> {
  let report: RTCStatsReport | null;
  try {
    report = await s.pc.getStats();
  } catch {
    report = null; // counts as none
  }
  if (!report || session !== s) return;
  const q = s.quality;
  const talking = new Map<string, boolean>();
  let jitterSum = 0;
  let jitters = 0;
  report.forEach((stat: Record<string, unknown>) => {
    if (stat.type === "candidate-pair") {
      if (stat.nominated === true && stat.state === "succeeded" && typeof stat.currentRoundTripTime === "number") {
        q.rttSum += stat.currentRoundTripTime;
        q.rttSamples += 1;
        q.lastRtt = stat.currentRoundTripTime;
      }
    } else if (stat.type === "inbound-rtp" && stat.kind === "audio" && typeof stat.mid === "string") {
      q.byMid.set(stat.mid, { lost: Math.max(0, count(stat.packetsLost)), received: count(stat.packetsReceived) });
      if (typeof stat.jitter === "number") {
        jitterSum += stat.jitter;
        jitters += 1;
      }
      const remote = s.remotes.get(stat.mid);
      if (remote) talking.set(remote.voiceId, talking.get(remote.voiceId) === true || count(stat.audioLevel) > SPEAKING_THRESHOLD);
    }
  });
  if (jitters > 0) {
    q.lastJitter = jitterSum / jitters;
    q.jitterSum += q.lastJitter;
    q.jitterSamples += 1;
  }
  s.remoteTalking = talking;
  applyVoiceVolumes(s);
  updateSpeaking(s);
}

function updateSpeaking(s: VoiceSession): void {
  const next: Record<string, boolean> = { ...Object.fromEntries(s.remoteTalking), me: s.gateOpen };
  if (speakingChanged(voiceStore.getState().speaking, next)) voiceStore.setState({ speaking: next });
}

function logVoiceQuality(s: VoiceSession): void {
  if (!s.connected) return;
  writeLog("info", qualityLogLine(s.quality, s.logged, s.remotes.size));
  s.logged = qualityTotals(s.quality);
}

// ---- the microphone ----

/** Handlers for one microphone; they act only while it is the current session's input. */
function micHandlers(): { handlers: MicHandlers; bind: (mic: MicInput) => void } {
  let mine: MicInput | null = null;
  const current = () => (mine !== null && session?.input === mine ? session : null);
  return {
    bind: (mic) => {
      mine = mic;
    },
    handlers: {
      onGate: (open) => {
        const s = current();
        if (!s) return;
        s.gateOpen = open;
        updateSpeaking(s);
      },
      onFailure: (text) => {
        if (!current()) return;
        writeLog("warn", "Voz: o microfone parou:", text);
        queueSwap(true);
      },
    },
  };
}

function queueSwap(forceBrowser: boolean): void {
  swaps = swaps.then(() => swapMicInput(forceBrowser)).catch(() => {});
}

async function swapMicInput(forceBrowser: boolean): Promise<void> {
  const s = session;
  if (!s) return;
  const stored: VoiceInput = { ...DEFAULT_VOICE_INPUT, ...uiStore.getState().voiceInput };
  const choice = forceBrowser ? { ...stored, noise: "browser", echo: "browser" } : stored;
  const bound = micHandlers();
  let mic: MicInput;
  try {
    mic = await voiceDeps.openMicInput(choice, voiceStore.getState().muted, bound.handlers);
  } catch (error) {
    writeLog("warn", "Voz: não deu para trocar o microfone:", error);
    return;
  }
  bound.bind(mic);
  if (session !== s) {
    mic.close();
    return;
  }
  try {
    await s.sender.replaceTrack(mic.track);
  } catch (error) {
    writeLog("warn", "Voz: falha ao trocar a trilha do microfone:", error);
  }
  if (session !== s) {
    mic.close();
    return;
  }
  const old = s.input;
  s.input = mic;
  old.close();
  // A mute while the new microphone opened reached only the old one.
  mic.setMuted(voiceStore.getState().muted);
  mic.setMonitor(micMonitor.on, chosenOutputId());
  const { noise, echo } = mic.info();
  writeLog("info", `Voz: microfone trocado (ruído ${noise}, eco ${echo})`);
}

function onLayoutChange(state: UiLayout, previous: UiLayout): void {
  const s = session;
  if (!s) return;
  if (state.voiceVolumes !== previous.voiceVolumes) applyVoiceVolumes(s);
  if (state.voiceInput === previous.voiceInput) return;
  const now = state.voiceInput ?? DEFAULT_VOICE_INPUT;
  const before = previous.voiceInput ?? DEFAULT_VOICE_INPUT;
  const devices = voiceDevices(now);
  if (devices.micId !== voiceDevices(before).micId || now.noise !== before.noise || now.echo !== before.echo) queueSwap(false);
  if (devices.outputId !== voiceDevices(before).outputId) {
    for (const remote of s.remotes.values()) routeOutput(remote.audio, devices.outputId);
    s.input.setMonitor(micMonitor.on, devices.outputId);
  }
}

// ---- resume after the room socket reconnects ----

function onRoomReconnected(): void {
  const s = session;
  if (!s) return;
  if (getPinnedRoomState()?.voiceEnabled !== true) {
    leaveVoice("voz desligada no servidor");
    return;
  }
  const { voiceId } = voiceStore.getState();
  const dead = s.pc.connectionState === "failed" || s.pc.connectionState === "closed";
  if (status() !== "on" || !voiceId || dead) {
    rejoinVoice("a sala reconectou");
    return;
  }
  writeLog("info", "Voz: a sala reconectou, retomando a voz");
  sendToPinnedRoom({ type: "voice_resume", voiceId });
  clearResumeTimer();
  resumeTimer = setTimeout(() => {
    resumeTimer = null;
    if (session === s) rejoinVoice("a sala não respondeu à retomada");
  }, RESUME_TIMEOUT_MS);
}

// ---- registration ----

let installed = false;
const registration = { active: () => status() !== "off", leave: (reason: string) => leaveVoice(reason) };

/** Registers voice with the media place, the room's voice messages, the layout store and page hide. */
export function installVoice(): void {
  if (installed) return;
  installed = true;
  setSessionMicSource(() => session?.input ?? null);
  registerVoiceSession(registration);
  onVoiceMessage((message) => onVoiceServerMessage(message));
  onPinnedRoomReconnected(() => onRoomReconnected());
  uiStore.subscribe(onLayoutChange);
  onPageHide(() => leaveVoice("janela fechada"));
}

/** Forgets the session without closing it, and registers with the media place again. */
export function reinstallVoiceForTest(): void {
  session = null;
  pendingJoin = null;
  clearResumeTimer();
  swaps = Promise.resolve();
  voiceStore.setState({ ...initialVoiceState, speaking: {} });
  registerVoiceSession(registration);
}
