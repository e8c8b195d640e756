// Page-wide facts (status line, code room open, dialogs, the toast, IPv6) and the page side
// of problem reports: upload through the host, reporter token, log sharing in rooms.
import { create } from "zustand";
import { t, type I18nMessage } from "../i18n";
import { getRoomLinks } from "./activity";
import { apiRequest, isApiError } from "./api";
import { REPORT_ENDPOINT } from "./config";
import { getAppVersion, getLogName, getLogRoom, writeLog } from "./log";
import { desktopPlatform } from "./platform";

export interface Toast {
  id: number;
  text: string;
  kind: "info" | "error";
}

export interface AppState {
  status: I18nMessage | null;
  inRoom: boolean;
  reportOpen: boolean;
  toast: Toast | null;
  ipv6Missing: boolean;
  createCommunityOpen: boolean;
}

export const useAppStore = create<AppState>(() => ({
  status: null,
  inRoom: false,
  reportOpen: false,
  toast: null,
  ipv6Missing: false,
  createCommunityOpen: false,
}));

export const TOAST_MS = 6_000;
export const REPORTER_TOKEN_TIMEOUT_MS = 3_000;
const LOG_REQUEST_NAME_MAX = 20;
const UUID = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;

export const reportEndpoint = REPORT_ENDPOINT;

export const isReportId = (value: unknown): value is string => typeof value === "string" && UUID.test(value);

export const setAppStatus = (status: I18nMessage | null) => useAppStore.setState({ status });
export const setInRoom = (inRoom: boolean) => useAppStore.setState({ inRoom });
export const setIpv6Missing = (ipv6Missing: boolean) => useAppStore.setState({ ipv6Missing });
export const openReport = () => useAppStore.setState({ reportOpen: true });
export const closeReport = () => useAppStore.setState({ reportOpen: false });
export const openCreateCommunity = () => useAppStore.setState({ createCommunityOpen: true });
export const closeCreateCommunity = () => useAppStore.setState({ createCommunityOpen: false });

let nextToastId = 1;
let toastTimer: ReturnType<typeof setTimeout> | null = null;

export function showToast(text: string, kind: Toast["kind"] = "info"): void {
  if (toastTimer !== null) clearTimeout(toastTimer);
  useAppStore.setState({ toast: { id: nextToastId++, text, kind } });
  toastTimer = setTimeout(hideToast, TOAST_MS);
}

export function hideToast(): void {
  if (toastTimer !== null) clearTimeout(toastTimer);
  toastTimer = null;
  useAppStore.setState({ toast: null });
}

// ---- problem reports ----

export function sendProblemReport(
  url: string,
  description: string | undefined,
  turnstileToken: string | null,
  reporterToken: string | null,
): Promise<unknown> {
  const context = { version: getAppVersion(), room: getLogRoom(), name: getLogName() };
  return desktopPlatform.uploadLog(url, description, context, turnstileToken, reporterToken);
}

function failureReason(error: unknown): string {
  if (isApiError(error)) return error.status ? `HTTP ${error.status} ${error.code}` : error.code;
  if (error instanceof Error) return error.message;
  return String(error);
}

export async function fetchReporterToken(): Promise<string | null> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error("timeout")), REPORTER_TOKEN_TIMEOUT_MS);
  });
  try {
    const answer = await Promise.race([apiRequest<{ token?: unknown }>("POST", "/me/report-token"), timeout]);
    if (typeof answer?.token === "string" && answer.token !== "") return answer.token;
    throw new Error("sem token");
  } catch (error) {
    writeLog("info", `Relato sem identificação: ${failureReason(error)}`);
    return null;
  } finally {
    clearTimeout(timer);
  }
}

const answeredReports = new Set<string>();
let lastLogRequestAt = 0;

export function lastLogRequestTime(): number {
  return lastLogRequestAt;
}

export function requestRoomLogs(reportId: string): boolean {
  answeredReports.add(reportId);
  lastLogRequestAt = Date.now();
  let sent = false;
  for (const connection of getRoomLinks().connections()) {
    try {
      if (connection.send({ type: "report_logs", reportId })) sent = true;
    } catch {
      // a closed socket just does not count
    }
  }
  if (sent) writeLog("info", "Pedindo o log de quem está na sala");
  return sent;
}

export async function answerLogRequest(reportId: unknown, fromName: unknown): Promise<void> {
  // The id goes into the upload path: only a UUID is accepted.
  if (!isReportId(reportId) || answeredReports.has(reportId)) return;
  answeredReports.add(reportId);
  const named = fromName !== undefined && fromName !== null && fromName !== "";
  const name = (named ? String(fromName) : "Alguém").slice(0, LOG_REQUEST_NAME_MAX);
  writeLog("info", `${name} relatou um problema, enviando meu log junto`);
  try {
    await sendProblemReport(`${reportEndpoint}/${reportId}/logs`, undefined, null, null);
    writeLog("info", `Log enviado para o relato de ${name}`);
    showToast(t("room.reportLogsSent", { name: named ? name : t("room.someone") }), "info");
  } catch (error) {
    writeLog("warn", `Falha ao enviar log para o relato de ${name}:`, error);
  }
}
