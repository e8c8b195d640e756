// The page's logger: console plus the host's log file, the page's half of the log
// context, and the application version.
import { desktopPlatform, type LogLevel } from "./platform";
import { callEach } from "./listeners";

export type { LogLevel };

let appVersion = "?";
const versionListeners = new Set<() => void>();
let logRoom = "";
let logName = "";

export function formatLogArg(value: unknown): string {
  if (value instanceof Error) {
    const head = value.message ? `${value.name}: ${value.message}` : value.name;
    const stack = value.stack;
    if (stack) return stack.startsWith(head) ? stack : `${head}\n${stack}`;
    return head;
  }
  if (value !== null && typeof value === "object") {
    try {
      const json = JSON.stringify(value);
      if (json !== undefined) return json;
    } catch {
      // a cycle: fall through to the plain conversion
    }
    return String(value);
  }
  return String(value);
}

function write(level: LogLevel, values: unknown[], local: boolean): string {
  const message = values.map(formatLogArg).join(" ");
  if (!local) desktopPlatform.log(level, message);
  const method = (console as unknown as Record<string, unknown>)[level];
  if (typeof method === "function") (method as (...a: unknown[]) => void).apply(console, values);
  else console.log(...values);
  return message;
}

export function writeLog(level: LogLevel, ...values: unknown[]): string {
  return write(level, values, false);
}

export function writeLogLocal(level: LogLevel, values: unknown[]): string {
  return write(level, values, true);
}

export function getAppVersion(): string {
  return appVersion;
}

export function onAppVersion(listener: () => void): () => void {
  versionListeners.add(listener);
  return () => {
    versionListeners.delete(listener);
  };
}

export const appVersionReady: Promise<void> = desktopPlatform.getVersion().then(
  (version) => {
    appVersion = String(version);
    callEach(versionListeners);
  },
  () => {},
);

function storedName(): string {
  try {
    return localStorage.getItem("tellvane-name") ?? "";
  } catch {
    return "";
  }
}

export function getLogName(): string {
  return logName || storedName();
}

export function getLogRoom(): string {
  return logRoom;
}

export function setLogName(name: string): void {
  logName = name;
}

export function setLogRoom(room: string): void {
  logRoom = room;
  desktopPlatform.setLogContext(room, getLogName());
}
