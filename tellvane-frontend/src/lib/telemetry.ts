// Anonymous measurements: usage and connection events with a small local retry queue, page
// error reports, and the descriptions of a peer connection's network path. Nothing here
// carries the session token, and nothing here shows a failure to the user.
import { apiBase } from "./channel";
import { ERROR_SOURCE_PAGE } from "./config";
import { appVersionReady, getAppVersion, writeLog } from "./log";
import { isPageHidden } from "./pageHide";
import { desktopPlatform } from "./platform";

export type UsageEvent = { event: string; [field: string]: unknown };
export type ConnectionEvent = { kind: "producer" | "watch" | "voice"; outcome: string; [field: string]: unknown };

export type CandidateType = "host" | "srflx" | "prflx" | "relay";
export interface PathSummary {
  local: CandidateType | null;
  protocol: "udp" | "tcp" | null;
  relayProtocol: "udp" | "tcp" | "tls" | null;
  remote: CandidateType | null;
  turn: "cloudflare" | "expressturn" | "other" | null;
}

export const QUEUE_KEY = "tellvane-telemetry-queue";
const QUEUE_MAX = 50;
const QUEUE_MAX_AGE_MS = 24 * 60 * 60 * 1000;
const QUEUE_MAX_TRIES = 3;
const SEND_TIMEOUT_MS = 15_000;
const REPLAY_DELAY_MS = 10_000;
const REPLAY_STEP_MS = 2_000;

export interface QueueEntry {
  path: string;
  body: Record<string, unknown>;
  at: number;
  tries: number;
}

function commonFields(): Record<string, unknown> {
  return { platform: "desktop", os: desktopPlatform.osKind(), version: getAppVersion() };
}

export function telemetryQuery(): string {
  return new URLSearchParams(commonFields() as Record<string, string>).toString();
}

// ---- sending ----

type Outcome = "done" | "retry";

async function deliver(path: string, body: Record<string, unknown>): Promise<Outcome> {
  const init: RequestInit = {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
    credentials: "omit",
    keepalive: true,
  };
  if (typeof AbortSignal !== "undefined" && typeof AbortSignal.timeout === "function") {
    init.signal = AbortSignal.timeout(SEND_TIMEOUT_MS);
  }
  try {
    const response = await fetch(apiBase() + path, init);
    return response.status >= 500 ? "retry" : "done";
  } catch (error) {
    const name = error && typeof error === "object" ? (error as { name?: unknown }).name : undefined;
    return name === "TimeoutError" || name === "AbortError" ? "done" : "retry";
  }
}

async function sendEvent(path: string, event: Record<string, unknown>): Promise<void> {
  try {
    const body = { ...event, ...commonFields() };
    const hiding = isPageHidden();
    const outcome = await deliver(path, body);
    if (outcome === "retry" && !hiding) {
      writeQueue([...readQueue(), { path, body, at: Date.now(), tries: 1 }]);
    }
  } catch {
    // telemetry never fails its caller
  }
}

export function sendUsageEvent(event: UsageEvent): void {
  void sendEvent("/telemetry/usage", event);
}

export function sendConnectionEvent(event: ConnectionEvent): void {
  void sendEvent("/telemetry/connection", event);
}

// ---- the retry queue ----

function applyLimits(entries: QueueEntry[]): QueueEntry[] {
  const now = Date.now();
  const kept = entries.filter(
    (e) =>
      e &&
      typeof e === "object" &&
      typeof e.path === "string" &&
      e.body &&
      typeof e.body === "object" &&
      typeof e.at === "number" &&
      typeof e.tries === "number" &&
      now - e.at <= QUEUE_MAX_AGE_MS &&
      e.tries < QUEUE_MAX_TRIES,
  );
  return kept.slice(-QUEUE_MAX);
}

export function readQueue(): QueueEntry[] {
  try {
    const raw = localStorage.getItem(QUEUE_KEY);
    if (!raw) return [];
    const value: unknown = JSON.parse(raw);
    return Array.isArray(value) ? applyLimits(value as QueueEntry[]) : [];
  } catch {
    return [];
  }
}

function writeQueue(entries: QueueEntry[]): void {
  try {
    const kept = applyLimits(entries);
    if (kept.length === 0) localStorage.removeItem(QUEUE_KEY);
    else localStorage.setItem(QUEUE_KEY, JSON.stringify(kept));
  } catch {
    // storage unavailable: the event is lost
  }
}

let replayStarted = false;
const realSleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** Replays the queue once per page load. Resolves when the replay has stopped. */
export async function replayTelemetryQueue(sleep: (ms: number) => Promise<void> = realSleep): Promise<void> {
  if (replayStarted) return;
  replayStarted = true;
  const n = readQueue().length;
  if (n === 0) return;
  await sleep(REPLAY_DELAY_MS);
  for (let step = 0; step < n; step++) {
    if (step > 0) await sleep(REPLAY_STEP_MS);
    const queue = readQueue();
    if (queue.length === 0) return;
    const [entry, ...rest] = queue;
    writeQueue(rest);
    // The replay sends without queueing; only this entry goes back, one try older.
    const outcome = await deliver(entry.path, entry.body);
    if (outcome === "retry") {
      writeQueue([...readQueue(), { ...entry, tries: entry.tries + 1 }]);
      return;
    }
  }
}

// ---- page error reports ----

export type ErrorKind = "error" | "unhandledrejection" | "panic";

const sentErrorKeys = new Set<string>();
const loggedForeign = new Set<string>();
const MAX_ERROR_REPORTS = 10;
const FOREIGN_MARKERS = ["window.ethereum", "chrome-extension://", "moz-extension://", "safari-extension://", "safari-web-extension://"];

/** The page's path with ids and codes replaced, for reports. */
export function normaliseReportRoute(path: string): string {
  const segments = path.split("/");
  const out = segments.map((segment, i) => {
    if (segment === "") return segment;
    if (segment.length === 36 && /^[0-9a-fA-F-]{36}$/.test(segment)) return ":id";
    const before = i > 0 ? segments[i - 1] : "";
    if (before === "sala" || before === "convite" || /[0-9]/.test(segment)) return ":code";
    return segment;
  });
  const joined = out.join("/").slice(0, 100);
  return joined === "" ? "/" : joined;
}

function stackUrls(stack: string): string[] {
  const urls: string[] = [];
  for (const line of stack.split("\n")) {
    if (!/^\s*at /.test(line) && !line.includes("@")) continue;
    for (const match of line.matchAll(/[A-Za-z][A-Za-z0-9+.-]*:\/\/[^\s()]*/g)) urls.push(match[0]);
  }
  return urls;
}

/** True when every script a stack names comes from another origin (an extension, say). */
export function isForeignStack(stack: string, origin = location.origin): boolean {
  const urls = stackUrls(stack);
  if (urls.length === 0) return false;
  const own = (url: string) => url.startsWith(origin + "/") || /^https?:\/\/tellvane\.localhost(?:[/:]|$)/.test(url);
  return !urls.some(own);
}

export async function reportPageError(source: string, kind: ErrorKind, message: string, stack: string | null): Promise<void> {
  try {
    const text = String(message ?? "")
      .trim()
      .slice(0, 1000);
    if (text === "" || /ResizeObserver loop/.test(text) || /^Script error\.?$/.test(text)) return;
    const foreign =
      FOREIGN_MARKERS.some((marker) => text.includes(marker)) || (source === ERROR_SOURCE_PAGE && stack !== null && isForeignStack(stack));
    if (foreign) {
      if (!loggedForeign.has(text)) {
        loggedForeign.add(text);
        writeLog("info", "Erro de fora do app ignorado:", text);
      }
      return;
    }
    const firstFrame = stack ? (stack.split("\n")[1] ?? "") : "";
    const key = `${kind}|${text}|${firstFrame}`;
    if (sentErrorKeys.has(key) || sentErrorKeys.size >= MAX_ERROR_REPORTS) return;
    sentErrorKeys.add(key);
    await appVersionReady;
    const version = getAppVersion();
    const report: Record<string, unknown> = { source, kind, message: text };
    if (stack) report.stack = stack.slice(0, 8000);
    report.route = normaliseReportRoute(location.pathname);
    report.platform = "desktop";
    report.os = desktopPlatform.osKind();
    report.version = /^[0-9A-Za-z.+-]{1,40}$/.test(version) ? version : "unknown";
    await fetch(apiBase() + "/telemetry/error", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(report),
      credentials: "omit",
      keepalive: true,
    }).catch(() => {});
  } catch {
    // reports are best effort
  }
}

/** A thrown value as a report's message and stack. */
export function describeThrown(value: unknown): { message: string; stack: string | null } {
  if (value instanceof Error) return { message: `${value.name}: ${value.message}`, stack: value.stack ?? null };
  if (typeof value === "string") return { message: value, stack: null };
  let text: string | undefined;
  try {
    text = JSON.stringify(value);
  } catch {
    text = undefined;
  }
  if (!text) text = String(value);
  return { message: text, stack: null };
}

// ---- peer connection paths ----

type Stat = Record<string, any>;

function statsList(report: RTCStatsReport | Map<string, Stat>): Stat[] {
  const out: Stat[] = [];
  (report as Map<string, Stat>).forEach((value) => out.push(value));
  return out;
}

function selectedPair(stats: Stat[]): { local: Stat | null; remote: Stat | null } | null {
  const byId = new Map(stats.map((s) => [s.id as string, s]));
  let pair: Stat | undefined;
  for (const s of stats) {
    if (s.type === "transport" && s.selectedCandidatePairId) {
      pair = byId.get(s.selectedCandidatePairId);
      if (pair) break;
    }
  }
  pair ??= stats.find((s) => s.type === "candidate-pair" && s.nominated && s.state === "succeeded");
  if (!pair) return null;
  return { local: byId.get(pair.localCandidateId) ?? null, remote: byId.get(pair.remoteCandidateId) ?? null };
}

const candidateTypes: readonly CandidateType[] = ["host", "srflx", "prflx", "relay"];
const asType = (v: unknown): CandidateType | null => (candidateTypes.includes(v as CandidateType) ? (v as CandidateType) : null);

export function turnProvider(url: unknown): PathSummary["turn"] {
  if (typeof url !== "string" || url === "") return null;
  if (url.includes("cloudflare")) return "cloudflare";
  if (url.includes("expressturn")) return "expressturn";
  return "other";
}

export function pathSummaryOf(report: RTCStatsReport | Map<string, Stat>): PathSummary | null {
  const pair = selectedPair(statsList(report));
  if (!pair) return null;
  const { local, remote } = pair;
  const localType = asType(local?.candidateType);
  const protocol = local?.protocol === "udp" || local?.protocol === "tcp" ? local.protocol : null;
  const relay = local?.relayProtocol;
  return {
    local: localType,
    protocol,
    relayProtocol: relay === "udp" || relay === "tcp" || relay === "tls" ? relay : null,
    remote: asType(remote?.candidateType),
    turn: localType === "relay" ? turnProvider(local?.url) : null,
  };
}

export async function pathSummary(pc: RTCPeerConnection): Promise<PathSummary | null> {
  try {
    return pathSummaryOf(await pc.getStats());
  } catch {
    return null;
  }
}

export function describePath(report: RTCStatsReport | Map<string, Stat>): string {
  const pair = selectedPair(statsList(report));
  if (!pair) return "";
  const local = pair.local ?? {};
  let text = `${local.candidateType}/${local.protocol}`;
  if (local.relayProtocol) text += ` (TURN ${local.relayProtocol})`;
  return `${text} ↔ ${pair.remote?.candidateType}`;
}

function countsText(stats: Stat[], type: string): string {
  return candidateTypes.map((kind) => `${kind} ${stats.filter((s) => s.type === type && s.candidateType === kind).length}`).join(", ");
}

export async function describeConnection(pc: RTCPeerConnection | null | undefined): Promise<string> {
  if (!pc) return "não criada";
  let report: RTCStatsReport;
  try {
    report = await pc.getStats();
  } catch {
    return `estado ${pc.connectionState}`;
  }
  const stats = statsList(report);
  let text = `estado ${pc.connectionState} (ICE ${pc.iceConnectionState}), candidatos locais: ${countsText(stats, "local-candidate")}; remotos: ${countsText(stats, "remote-candidate")}`;
  const path = describePath(report);
  if (path) text += `; caminho ${path}`;
  return text;
}

export async function countRelayCandidates(pc: RTCPeerConnection): Promise<number | undefined> {
  try {
    return statsList(await pc.getStats()).filter((s) => s.type === "local-candidate" && s.candidateType === "relay").length;
  } catch {
    return undefined;
  }
}

export function secondsSince(at: number): number {
  return Math.min(86_400, Math.max(0, Math.round((Date.now() - at) / 1000)));
}

/** Test hook: a fresh page load's state. */
export function resetTelemetryForTest(): void {
  replayStarted = false;
  sentErrorKeys.clear();
  loggedForeign.clear();
}
