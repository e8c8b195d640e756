// A scripted WebSocket for unit tests: records what the page sends, lets the test open,
// deliver and close.
import { afterEach, beforeEach, vi } from "vitest";
import { setRealtimeDeps, type RealtimeDeps, type SocketLike } from "../../src/realtime/common";

export class FakeSocket implements SocketLike {
  static all: FakeSocket[] = [];
  readyState = 0;
  onopen: ((event: unknown) => void) | null = null;
  onmessage: ((event: { data: unknown }) => void) | null = null;
  onclose: ((event: { code: number; reason?: string }) => void) | null = null;
  onerror: ((event: unknown) => void) | null = null;
  sent: string[] = [];
  closedWith: number | null = null;
  constructor(
    readonly url: string,
    readonly protocols: string[],
  ) {
    FakeSocket.all.push(this);
  }
  send(data: string): void {
    if (this.readyState !== 1) throw new Error("not open");
    this.sent.push(data);
  }
  close(code = 1000): void {
    this.closedWith = code;
    this.readyState = 3;
  }
  open(): void {
    this.readyState = 1;
    this.onopen?.({});
  }
  deliver(message: unknown): void {
    this.onmessage?.({ data: typeof message === "string" ? message : JSON.stringify(message) });
  }
  drop(code = 1006): void {
    this.readyState = 3;
    this.onclose?.({ code });
  }
  /** Parsed JSON messages sent, the keep-alive texts left out. */
  json(): Array<Record<string, any>> {
    return this.sent.filter((s) => s !== "ping").map((s) => JSON.parse(s));
  }
  static last(): FakeSocket {
    return FakeSocket.all[FakeSocket.all.length - 1];
  }
  static reset(): void {
    FakeSocket.all = [];
  }
}

export const fakeFactory = (url: string, protocols: string[]) => new FakeSocket(url, protocols);

/** Lets pending promise continuations run (join answers) without moving fake time. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}

/**
 * Each test runs on fake timers with a quiet console, a fresh socket list and these sockets:
 * before each, `reset` runs, then the seams are set to `seams()`; after each, `cleanUp` runs,
 * then the default seams, real timers and the real console come back.
 */
export function useScriptedSockets({
  seams,
  reset,
  cleanUp,
}: {
  seams: () => Omit<Partial<RealtimeDeps>, "openSocket">;
  reset?: () => void;
  cleanUp: () => void;
}): void {
  beforeEach(() => {
    vi.useFakeTimers();
    quietConsole(vi);
    FakeSocket.reset();
    reset?.();
    setRealtimeDeps({ ...seams(), openSocket: fakeFactory });
  });
  afterEach(() => {
    cleanUp();
    setRealtimeDeps();
    vi.useRealTimers();
    vi.restoreAllMocks();
  });
}

/** Keeps the log lines of the code under test out of the test output. */
export function quietConsole(vi: { spyOn: (o: any, m: any) => { mockImplementation: (f: () => void) => unknown } }): void {
  for (const level of ["info", "warn", "error", "log"] as const) vi.spyOn(console, level).mockImplementation(() => {});
}
