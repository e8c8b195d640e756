import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

type Call = { cmd: string; args: Record<string, unknown> };
const calls = () => (window as unknown as { __tvCalls: Call[] }).__tvCalls;
const flush = () => new Promise((r) => setTimeout(r, 5));

beforeEach(() => {
  calls().length = 0;
  localStorage.clear();
  vi.resetModules();
});
afterEach(() => vi.restoreAllMocks());

describe("formatLogArg", () => {
  it.each([
    ["text", "text"],
    [42, "42"],
    [null, "null"],
    [undefined, "undefined"],
    [[1, "a"], '[1,"a"]'],
    [{ a: 1 }, '{"a":1}'],
  ])("%j", async (value, expected) => {
    const { formatLogArg } = await import("../src/lib/log");
    expect(formatLogArg(value)).toBe(expected);
  });

  it("writes an error as name: message and its stack", async () => {
    const { formatLogArg } = await import("../src/lib/log");
    const e = new Error("x");
    e.stack = "at f (a.js:1)";
    expect(formatLogArg(e)).toBe("Error: x\nat f (a.js:1)");
    e.stack = "Error: x\n at f";
    expect(formatLogArg(e)).toBe("Error: x\n at f");
    const bare = new TypeError("");
    bare.stack = undefined;
    expect(formatLogArg(bare)).toBe("TypeError");
  });

  it("falls back to the plain conversion for a cycle", async () => {
    const { formatLogArg } = await import("../src/lib/log");
    const a: Record<string, unknown> = {};
    a.self = a;
    expect(formatLogArg(a)).toBe("[object Object]");
  });
});

describe("writeLog", () => {
  it("sends the joined text to the host and the values themselves to the console", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const { writeLog } = await import("../src/lib/log");
    const e = new Error("x");
    const text = writeLog("warn", "falhou:", e);
    expect(text.startsWith("falhou: Error: x")).toBe(true);
    expect(warn).toHaveBeenCalledWith("falhou:", e);
    await flush();
    expect(calls().filter((c) => c.cmd === "frontend_log")).toEqual([{ cmd: "frontend_log", args: { level: "warn", message: text } }]);
  });

  it("keeps a local line in the console only", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const { writeLogLocal } = await import("../src/lib/log");
    writeLogLocal("error", ["só aqui"]);
    await flush();
    expect(error).toHaveBeenCalledWith("só aqui");
    expect(calls().some((c) => c.cmd === "frontend_log")).toBe(false);
  });

  it("never throws when the host refuses", async () => {
    vi.spyOn(console, "info").mockImplementation(() => {});
    const stub = (window as unknown as { __tvStub: { errors: Record<string, string> } }).__tvStub;
    stub.errors.frontend_log = "Command frontend_log not allowed by ACL";
    try {
      const { writeLog } = await import("../src/lib/log");
      expect(() => writeLog("info", "ok")).not.toThrow();
      await flush();
    } finally {
      delete stub.errors.frontend_log;
    }
  });
});

describe("log context and version", () => {
  it("pushes the context only on setLogRoom, with the stored name as fallback", async () => {
    const log = await import("../src/lib/log");
    log.setLogRoom("");
    log.setLogName("Ana");
    await flush();
    expect(calls().filter((c) => c.cmd === "set_log_context")).toEqual([{ cmd: "set_log_context", args: { room: "", name: "" } }]);
    log.setLogRoom("code:ABC123");
    await flush();
    expect(
      calls()
        .filter((c) => c.cmd === "set_log_context")
        .at(-1)!.args,
    ).toEqual({ room: "code:ABC123", name: "Ana" });
    log.setLogName("");
    localStorage.setItem("tellvane-name", "Convidada");
    log.setLogRoom("r1");
    await flush();
    expect(
      calls()
        .filter((c) => c.cmd === "set_log_context")
        .at(-1)!.args,
    ).toEqual({ room: "r1", name: "Convidada" });
  });

  it("knows the version once the host answered, '?' before", async () => {
    const log = await import("../src/lib/log");
    expect(log.getAppVersion()).toBe("?");
    const listener = vi.fn();
    log.onAppVersion(listener);
    await log.appVersionReady;
    expect(log.getAppVersion()).toBe("1.4.2-build.58");
    expect(listener).toHaveBeenCalledTimes(1);
  });

  it("stays '?' and resolves when the version query fails", async () => {
    const stub = (window as unknown as { __tvStub: { errors: Record<string, string> } }).__tvStub;
    stub.errors["plugin:app|version"] = "falhou";
    try {
      const log = await import("../src/lib/log");
      await log.appVersionReady;
      expect(log.getAppVersion()).toBe("?");
    } finally {
      delete stub.errors["plugin:app|version"];
    }
  });
});
