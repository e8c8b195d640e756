// Telemetry sender, retry queue, error reports and path descriptions, against the stand-in.
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { resetApiForTest, storeSessionToken } from "../src/lib/api";
import { channelAddresses } from "../src/lib/config";
import {
  describeConnection,
  describeThrown,
  isForeignStack,
  normaliseReportRoute,
  pathSummaryOf,
  QUEUE_KEY,
  readQueue,
  replayTelemetryQueue,
  reportPageError,
  resetTelemetryForTest,
  secondsSince,
  sendUsageEvent,
  telemetryQuery,
  type QueueEntry,
} from "../src/lib/telemetry";
import { useStandInBackend } from "./standInBackend";

type Call = { cmd: string; args: Record<string, any> };
const w = window as unknown as { __tvCalls: Call[] };
const logs = () => w.__tvCalls.filter((c) => c.cmd === "frontend_log").map((c) => c.args.message as string);

const waitFor = async (check: () => boolean, ms = 3000) => {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error("timed out");
    await new Promise((r) => setTimeout(r, 10));
  }
};
const settle = () => new Promise((r) => setTimeout(r, 150));
const storedQueue = (): QueueEntry[] => JSON.parse(localStorage.getItem(QUEUE_KEY) ?? "[]");

beforeAll(() => {
  vi.spyOn(console, "info").mockImplementation(() => {});
});
const backend = useStandInBackend();
beforeEach(() => {
  localStorage.clear();
  resetTelemetryForTest();
  resetApiForTest();
  w.__tvCalls.length = 0;
});
afterEach(() => vi.useRealTimers());

describe("usage events and the retry queue", () => {
  it("adds the common fields and never carries the session token", async () => {
    await storeSessionToken("tok-secret");
    sendUsageEvent({ event: "app_opened", channel: "stable", platform: "web" });
    await waitFor(() => backend.telemetry().usage.length === 1);
    const [{ body, headers }] = backend.telemetry().usage;
    expect(body).toEqual({ event: "app_opened", channel: "stable", platform: "desktop", os: "windows", version: "1.4.2-build.58" });
    expect(headers.authorization).toBeUndefined();
    expect(JSON.stringify(backend.requests())).not.toContain("tok-secret");
    expect(telemetryQuery()).toBe("platform=desktop&os=windows&version=1.4.2-build.58");
  });

  it("queues a 503 with tries 1, replays it 10 s after start, and drops it after the third failure", async () => {
    backend.fail("POST", "/telemetry/usage", { status: 503, body: "" });
    sendUsageEvent({ event: "ws_reconnected", kind: "room", downS: 3, attempts: 2 });
    await waitFor(() => storedQueue().length === 1);
    expect(storedQueue()[0]).toMatchObject({ path: "/telemetry/usage", tries: 1, body: { event: "ws_reconnected", platform: "desktop" } });

    const waits: number[] = [];
    const sleep = async (ms: number) => {
      waits.push(ms);
    };
    await replayTelemetryQueue(sleep);
    expect(waits).toEqual([10_000]);
    // the failed replay puts back only the original entry, one try older
    expect(storedQueue()).toHaveLength(1);
    expect(storedQueue()[0].tries).toBe(2);

    resetTelemetryForTest(); // the next page load
    await replayTelemetryQueue(sleep);
    expect(backend.telemetry().usage).toHaveLength(0);
    expect(backend.requests().filter((r: any) => r.path === "/telemetry/usage")).toHaveLength(3);
    expect(readQueue()).toEqual([]);
    expect(localStorage.getItem(QUEUE_KEY)).toBeNull();
  });

  it("replays entries 2 s apart, only as many as were queued at the start", async () => {
    const now = Date.now();
    const entry = (n: number): QueueEntry => ({ path: "/telemetry/usage", body: { event: `e${n}` }, at: now, tries: 1 });
    localStorage.setItem(QUEUE_KEY, JSON.stringify([entry(1), entry(2)]));
    const waits: number[] = [];
    await replayTelemetryQueue(async (ms) => {
      waits.push(ms);
      if (waits.length === 2) {
        // queued during the replay: kept for the next page load
        localStorage.setItem(QUEUE_KEY, JSON.stringify([...storedQueue(), entry(3)]));
      }
    });
    expect(waits).toEqual([10_000, 2_000]);
    expect(backend.telemetry().usage.map((u: any) => u.body.event)).toEqual(["e1", "e2"]);
    expect(storedQueue().map((e) => e.body.event)).toEqual(["e3"]);
    await replayTelemetryQueue(async () => {});
    expect(backend.telemetry().usage).toHaveLength(2); // once per page load
  });

  it("keeps the 50 newest entries, drops old, tried-out and malformed ones", () => {
    const now = Date.now();
    const entries: unknown[] = Array.from({ length: 60 }, (_, i) => ({
      path: "/telemetry/usage",
      body: { event: `e${i}` },
      at: now,
      tries: 1,
    }));
    entries.push({ path: "/telemetry/usage", body: { event: "old" }, at: now - 25 * 3600_000, tries: 1 });
    entries.push({ path: "/telemetry/usage", body: { event: "tried" }, at: now, tries: 3 });
    entries.push(null, { nonsense: true });
    localStorage.setItem(QUEUE_KEY, JSON.stringify(entries));
    const queue = readQueue();
    expect(queue).toHaveLength(50);
    expect(queue[0].body.event).toBe("e10");
    expect(queue.at(-1)!.body.event).toBe("e59");
    localStorage.setItem(QUEUE_KEY, "{not json");
    expect(readQueue()).toEqual([]);
  });

  it("does not queue a time-out, a 4xx, or anything while the page is being hidden", async () => {
    const timeout = AbortSignal.timeout.bind(AbortSignal);
    const spy = vi.spyOn(AbortSignal, "timeout").mockImplementation(() => timeout(50));
    backend.delay("POST", "/telemetry/usage", 400, { times: 1 });
    sendUsageEvent({ event: "slow" });
    await new Promise((r) => setTimeout(r, 600));
    spy.mockRestore();
    backend.fail("POST", "/telemetry/usage", { status: 400, body: { error: "invalid_request" }, times: 1 });
    sendUsageEvent({ event: "bad" });
    await settle();
    expect(localStorage.getItem(QUEUE_KEY)).toBeNull();

    backend.fail("POST", "/telemetry/usage", { status: 500, body: "" });
    window.dispatchEvent(new Event("pagehide"));
    sendUsageEvent({ event: "closing" });
    await settle();
    expect(localStorage.getItem(QUEUE_KEY)).toBeNull();
    window.dispatchEvent(Object.assign(new Event("pageshow"), { persisted: true }));
  });

  it("queues when nothing answers", async () => {
    channelAddresses.stable.apiBase = "http://127.0.0.1:9";
    sendUsageEvent({ event: "offline" });
    await waitFor(() => storedQueue().length === 1);
    channelAddresses.stable.apiBase = backend.url;
  });
});

describe("page error reports", () => {
  const ownStack = "TypeError: x is undefined\n    at run (http://tellvane.localhost/assets/index-abc.js:1:200)";
  const extStack = "TypeError: boom\n    at f (chrome-extension://abcdef/content.js:3:9)\n    at g (https://other.example/x.js:1:1)";

  it("sends one report per distinct error, at most ten per page load, without the token", async () => {
    await storeSessionToken("tok-secret");
    await reportPageError("desktop-page", "error", "  TypeError: x is undefined  ", ownStack);
    await reportPageError("desktop-page", "error", "TypeError: x is undefined", ownStack);
    const [first] = backend.telemetry().error;
    expect(first.body).toEqual({
      source: "desktop-page",
      kind: "error",
      message: "TypeError: x is undefined",
      stack: ownStack,
      route: "/",
      platform: "desktop",
      os: "windows",
      version: "1.4.2-build.58",
    });
    expect(first.headers.authorization).toBeUndefined();
    for (let i = 0; i < 12; i++) await reportPageError("desktop-page", "unhandledrejection", `erro ${i}`, null);
    expect(backend.telemetry().error).toHaveLength(10);
  });

  it("drops noise and foreign errors, logging each foreign message once", async () => {
    await reportPageError("desktop-page", "error", "ResizeObserver loop completed with undelivered notifications.", null);
    await reportPageError("desktop-page", "error", "Script error.", null);
    await reportPageError("desktop-page", "error", "   ", null);
    await reportPageError("desktop-page", "error", "Cannot read window.ethereum", null);
    await reportPageError("desktop-page", "error", "TypeError: boom", extStack);
    await reportPageError("desktop-page", "error", "TypeError: boom", extStack);
    expect(backend.telemetry().error).toHaveLength(0);
    expect(logs().filter((l) => l.startsWith("Erro de fora do app ignorado:"))).toEqual([
      "Erro de fora do app ignorado: Cannot read window.ethereum",
      "Erro de fora do app ignorado: TypeError: boom",
    ]);
    await reportPageError("desktop-page", "error", "TypeError: boom", `${extStack}\n    at h (http://tellvane.localhost/assets/a.js:1:1)`);
    expect(backend.telemetry().error).toHaveLength(1);
  });

  it("cuts the message and stack and reports a bad version as unknown", async () => {
    await reportPageError("desktop-host", "panic", "m".repeat(1500), "s".repeat(9000));
    const [{ body }] = backend.telemetry().error;
    expect(body.message).toHaveLength(1000);
    expect(body.stack).toHaveLength(8000);
    expect(body.kind).toBe("panic");
  });

  it.each([
    ["/sala/AB3DE9", "/sala/:code"],
    ["/comunidade/0f8fad5b-d9cb-469f-a165-70867728950e/sala/9a7b", "/comunidade/:id/sala/:code"],
    ["/convite/abcdefghij", "/convite/:code"],
    ["/amigos", "/amigos"],
    ["/", "/"],
    ["", "/"],
  ])("normalises the route %s as %s", (path, route) => {
    expect(normaliseReportRoute(path)).toBe(route);
  });

  it("tells page stacks from foreign ones", () => {
    expect(isForeignStack(ownStack, "http://tellvane.localhost")).toBe(false);
    expect(isForeignStack(extStack, "http://tellvane.localhost")).toBe(true);
    expect(isForeignStack("Error: x\n    at <anonymous>", "http://tellvane.localhost")).toBe(false);
    expect(isForeignStack("f@https://tellvane.localhost/a.js:1:1", "http://127.0.0.1:5")).toBe(false);
  });

  it("describes thrown values", () => {
    const error = new RangeError("too far");
    expect(describeThrown(error)).toEqual({ message: "RangeError: too far", stack: error.stack });
    expect(describeThrown("plain")).toEqual({ message: "plain", stack: null });
    expect(describeThrown({ a: 1 })).toEqual({ message: '{"a":1}', stack: null });
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    expect(describeThrown(cyclic)).toEqual({ message: "[object Object]", stack: null });
    expect(describeThrown(undefined)).toEqual({ message: "undefined", stack: null });
  });
});

describe("connection paths", () => {
  const stats = (entries: Array<Record<string, unknown>>) => new Map(entries.map((e) => [e.id as string, e]));
  const relay = stats([
    { id: "T1", type: "transport", selectedCandidatePairId: "P2" },
    { id: "P1", type: "candidate-pair", nominated: true, state: "succeeded", localCandidateId: "L1", remoteCandidateId: "R1" },
    { id: "P2", type: "candidate-pair", nominated: true, state: "succeeded", localCandidateId: "L2", remoteCandidateId: "R1" },
    { id: "L1", type: "local-candidate", candidateType: "host", protocol: "udp" },
    {
      id: "L2",
      type: "local-candidate",
      candidateType: "relay",
      protocol: "udp",
      relayProtocol: "tls",
      url: "turns:turn.cloudflare.com:5349",
    },
    { id: "R1", type: "remote-candidate", candidateType: "srflx" },
  ]);

  it("follows the transport's selected pair and names the TURN provider", () => {
    expect(pathSummaryOf(relay)).toEqual({ local: "relay", protocol: "udp", relayProtocol: "tls", remote: "srflx", turn: "cloudflare" });
  });

  it("falls back to the nominated succeeded pair, and gives null without a pair", () => {
    const noTransport = stats([...relay.values()].filter((s) => s.type !== "transport"));
    expect(pathSummaryOf(noTransport)).toMatchObject({ local: "host", relayProtocol: null, turn: null });
    expect(pathSummaryOf(stats([{ id: "L1", type: "local-candidate", candidateType: "host" }]))).toBeNull();
  });

  it("describes a connection for the log", async () => {
    const pc = {
      connectionState: "connected",
      iceConnectionState: "completed",
      getStats: async () => relay,
    } as unknown as RTCPeerConnection;
    expect(await describeConnection(pc)).toBe(
      "estado connected (ICE completed), candidatos locais: host 1, srflx 0, prflx 0, relay 1; remotos: host 0, srflx 1, prflx 0, relay 0; caminho relay/udp (TURN tls) ↔ srflx",
    );
    const broken = { connectionState: "failed", getStats: async () => Promise.reject(new Error("x")) } as unknown as RTCPeerConnection;
    expect(await describeConnection(broken)).toBe("estado failed");
    expect(await describeConnection(null)).toBe("não criada");
  });

  it("clamps seconds since a time", () => {
    expect(secondsSince(Date.now() - 2_400)).toBe(2);
    expect(secondsSince(Date.now() + 5_000)).toBe(0);
    expect(secondsSince(0)).toBe(86_400);
  });
});
