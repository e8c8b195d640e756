// Code rooms: ad-hoc rooms named by a six-character code, created or joined by name. A join
// is pending from the request until the room connection opens (at most 20 s); the app's status
// line tells where it is. Requests and usage events go through the room sockets' seams (the API
// client and telemetry). Loaded at start-up for its subscriptions and page-hide handler.
import { ApiError, apiPath, isApiError, isCodeRoomCodeFormat, onPageHide } from "@/lib/api";
import { registerActiveSource, setCodeRoomCode } from "@/lib/activity";
import { setAppStatus, setInRoom, useAppStore } from "@/lib/appStore";
import { setLogName, setLogRoom, writeLog } from "@/lib/log";
import { i18nMessage, translateDefault, type I18nMessage } from "@/i18n";
import { deps } from "@/realtime/common";
import { closeRoom, openCodeRoomConnection, useRoomConnection, type JoinAnswer } from "@/room";
import { roomStore } from "../roomMedia/store";
import { leaveMediaPlace, type MediaPlace } from "../place/place";

export { isCodeRoomCodeFormat };

/** A code-room code is exactly 6 ASCII letters or digits: a code goes into API paths. */
export const isCodeRoomCode: (text: unknown) => text is string = isCodeRoomCodeFormat;

export const CODE_ROOM_JOIN_TIMEOUT_MS = 20_000;
export const CONNECT_MS_CAP = 600_000;

export const codeRoomPlace = (code: string): MediaPlace => ({ kind: "code", roomId: `code:${code}`, roomName: code });

/** One create or join attempt; only its own answer, error and timer act on it. */
interface PendingJoin {
  code: string | null;
  startedAt: number;
  timer: ReturnType<typeof setTimeout>;
}

let pending: PendingJoin | null = null;

const STATUS_OF_ERROR: Record<string, string> = {
  not_found: "room.status.errors.notFound",
  rate_limited: "room.status.errors.rateLimited",
  network: "room.status.errors.network",
};

const busy = () => pending !== null || useAppStore.getState().inRoom;

function beginCodeRoomJoin(name: string, code: string | null): PendingJoin {
  setLogName(name);
  setAppStatus(i18nMessage(code === null ? "room.status.creating" : "room.status.connectingServer"));
  const attempt: PendingJoin = {
    code,
    startedAt: Date.now(),
    timer: setTimeout(() => {
      if (pending !== attempt) return;
      writeLog("warn", `A sala não conectou em ${CODE_ROOM_JOIN_TIMEOUT_MS / 1000}s`);
      failCodeRoomJoin(attempt, new ApiError(0, "network"));
    }, CODE_ROOM_JOIN_TIMEOUT_MS),
  };
  pending = attempt;
  if (code !== null) setLogRoom(code);
  return attempt;
}

function enterCodeRoom(attempt: PendingJoin, code: string, name: string, answer: JoinAnswer): void {
  if (pending !== attempt) return;
  attempt.code = code;
  setLogRoom(code);
  setAppStatus(i18nMessage("room.status.connectingRoom"));
  leaveMediaPlace("entrou numa sala por código");
  openCodeRoomConnection(code, name, answer);
}

function failCodeRoomJoin(attempt: PendingJoin, error: unknown): void {
  if (pending !== attempt) return;
  clearTimeout(attempt.timer);
  if (attempt.code !== null && useRoomConnection.getState().roomId === `code:${attempt.code}`) closeRoom();
  pending = null;
  setLogRoom("");
  const code = isApiError(error) ? error.code : "unknown";
  writeLog("warn", `Não foi possível entrar na sala: ${code}`);
  setAppStatus(i18nMessage(STATUS_OF_ERROR[code] ?? "room.status.errors.serverError"));
}

async function runJoin(attempt: PendingJoin, name: string, request: () => Promise<{ code: string; answer: JoinAnswer }>) {
  try {
    const { code, answer } = await request();
    enterCodeRoom(attempt, code, name, answer);
  } catch (error) {
    failCodeRoomJoin(attempt, error);
  }
}

/** Creates a code room and enters it; nothing while a join is pending or the user is in a code room. */
export function createCodeRoom(name: string): void {
  if (busy()) return;
  const attempt = beginCodeRoomJoin(name, null);
  void runJoin(attempt, name, async () => {
    writeLog("info", "Criando sala");
    const answer = (await deps.request("POST", "/code-rooms", { name })) as JoinAnswer;
    // The code goes into API paths: an answer without a well-formed one is unusable.
    if (!isCodeRoomCode(answer?.code)) throw new Error("resposta sem código de sala");
    writeLog("info", `Sala criada ${answer.code}`);
    return { code: answer.code, answer };
  });
}

/** Joins the code room `code`; a code that is not 6 letters or digits sends nothing. */
export function joinCodeRoom(name: string, code: string): void {
  if (busy()) return;
  if (!isCodeRoomCode(code)) {
    writeLog("warn", "Código de sala inválido, nada foi enviado:", JSON.stringify(String(code).slice(0, 16)));
    return;
  }
  const attempt = beginCodeRoomJoin(name, code);
  void runJoin(attempt, name, async () => {
    writeLog("info", `Entrando na sala ${code}`);
    const answer = (await deps.request("POST", apiPath`/code-rooms/${code}/join`, { name })) as JoinAnswer;
    return { code, answer };
  });
}

/** Leaves the code room the user is in: media first, then the room; `message` goes to the status line. */
export function leaveCodeRoom(message: I18nMessage | null, reason?: string): void {
  const code = roomStore.getState().code;
  if (!code) return;
  const why = reason ?? (message ? translateDefault(message) : "");
  writeLog("info", `Saindo da sala ${code}: ${why}`);
  leaveMediaPlace("saindo da sala");
  closeRoom();
  roomStore.setState({ code: "" });
  setInRoom(false);
  setAppStatus(message);
  setLogRoom("");
}

function onViewedRoomChanged(state: { roomId: string | null; status: string }, previous: { status: string }): void {
  const code = pending ? pending.code : roomStore.getState().code || null;
  if (code === null || state.roomId !== `code:${code}`) return;
  const attempt = pending;
  if (attempt && state.status === "open") {
    clearTimeout(attempt.timer);
    deps.usageEvent({ event: "code_room_connected", connectMs: Math.min(CONNECT_MS_CAP, Math.max(0, Date.now() - attempt.startedAt)) });
    pending = null;
    writeLog("info", `Entrou na sala ${code}`);
    roomStore.setState({ code });
    setInRoom(true);
    setAppStatus(null);
  } else if (state.status !== previous.status && (state.status === "gone" || state.status === "revoked" || state.status === "failed")) {
    if (attempt) failCodeRoomJoin(attempt, new ApiError(404, "not_found"));
    else leaveCodeRoom(i18nMessage("room.status.ended"));
  }
}

let installed = false;

/** The viewed-room subscription, the code mirror, the active source and the page-hide handler. */
export function installCodeRooms(): void {
  if (installed) return;
  installed = true;
  useRoomConnection.subscribe(onViewedRoomChanged);
  roomStore.subscribe((state, previous) => {
    if (state.code !== previous.code) setCodeRoomCode(state.code || null);
  });
  registerActiveSource({
    isActive: () => roomStore.getState().code !== "",
    subscribe: (onChange) => roomStore.subscribe(onChange),
  });
  onPageHide(() => leaveCodeRoom(null, "janela fechada"));
}

export function resetCodeRoomsForTest(): void {
  if (pending) clearTimeout(pending.timer);
  pending = null;
}
