// API client and session against the stand-in backend on 127.0.0.1.
import { Blob as NodeBlob } from "node:buffer";
import { QueryClient } from "@tanstack/react-query";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { initI18n, t } from "../src/i18n";
import {
  ApiError,
  apiPath,
  apiRequest,
  displayNameSchema,
  errorText,
  fetchMe,
  isCodeRoomCodeFormat,
  isGuestCodeFormat,
  isInviteCodeFormat,
  apiUpload,
  login,
  logout,
  meQueryKey,
  normaliseThrottledRoute,
  onLogout,
  resetApiForTest,
  setRequestTimeoutsForTest,
  storeSessionToken,
  userDisplayName,
  usernameSchema,
} from "../src/lib/api";
import { channelAddresses } from "../src/lib/config";
import { useStandInBackend } from "./standInBackend";

type Call = { cmd: string; args: Record<string, any> };
const w = window as unknown as { __tvCalls: Call[]; __tvStub: { responses: Record<string, unknown> } };
const calls = (cmd: string) => w.__tvCalls.filter((c) => c.cmd === cmd);
const logs = () => calls("frontend_log").map((c) => c.args.message as string);

beforeAll(async () => {
  vi.spyOn(console, "info").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
  await initI18n();
});
const backend = useStandInBackend();
beforeEach(() => {
  backend.seed({ users: [{ id: "u1", username: "ana", displayName: "Ana", password: "pw-ana-123", token: "tok-ana" }] });
  resetApiForTest();
  w.__tvStub.responses.session_get = null;
  w.__tvCalls.length = 0;
});
afterEach(() => vi.useRealTimers());

const flush = (ms = 10) => new Promise((r) => setTimeout(r, ms));

describe("requests and errors", () => {
  it("sends the stored token as a bearer header, JSON bodies typed, no header without a token", async () => {
    w.__tvStub.responses.session_get = "tok-ana";
    await apiRequest("PATCH", "/me", { displayName: "Ana B" });
    resetApiForTest();
    w.__tvStub.responses.session_get = "";
    await expect(apiRequest("GET", "/me")).rejects.toMatchObject({ status: 401 });
    const [patch, get] = backend.requests();
    expect(patch.headers.authorization).toBe("Bearer tok-ana");
    expect(patch.headers["content-type"]).toBe("application/json");
    expect(patch.body).toEqual({ displayName: "Ana B" });
    expect(get.headers.authorization).toBeUndefined();
    expect(get.headers["content-type"]).toBeUndefined();
    expect(get.headers.cookie).toBeUndefined();
  });

  it.each([
    ["a JSON error code", 409, { error: "username_taken" }, undefined, "username_taken", () => t("errors.codes.username_taken")],
    ["an empty body", 502, "", undefined, "http_502", () => t("errors.unknownCode", { code: "http_502" })],
    [
      "an HTML error page",
      404,
      "<html><body>Not Found</body></html>",
      "text/html",
      "http_404",
      () => t("errors.unknownCode", { code: "http_404" }),
    ],
    ["a code without a text", 418, { error: "teapot" }, undefined, "teapot", () => t("errors.unknownCode", { code: "teapot" })],
    ["an error field that is not a text", 400, { error: 7 }, undefined, "http_400", () => t("errors.unknownCode", { code: "http_400" })],
  ])("turns %s into ApiError and its text", async (_name, status, body, type, code, text) => {
    backend.fail("GET", "/x", { status, body, type });
    const error = await apiRequest("GET", "/x").catch((e) => e);
    expect(error).toBeInstanceOf(ApiError);
    expect(error).toMatchObject({ name: "ApiError", status, code, message: code });
    if (typeof body === "object") expect(error.body).toEqual(body);
    else expect(error.body).toEqual({});
    expect(errorText(error)).toBe(text());
  });

  it("gives status 0 and network when nothing answers; a 2xx that is not JSON is the unknown error", async () => {
    const base = channelAddresses.stable.apiBase;
    channelAddresses.stable.apiBase = "http://127.0.0.1:9";
    const error = await apiRequest("GET", "/me").catch((e) => e);
    channelAddresses.stable.apiBase = base;
    expect(error).toMatchObject({ status: 0, code: "network" });
    expect(errorText(error)).toBe(t("errors.codes.network"));
    backend.fail("GET", "/ok", { status: 200, body: "<html>ok</html>", type: "text/html" });
    const parse = await apiRequest("GET", "/ok").catch((e) => e);
    expect(parse).not.toBeInstanceOf(ApiError);
    expect(errorText(parse)).toBe(t("errors.unknown"));
    backend.fail("GET", "/empty", { status: 204, body: null });
    expect(await apiRequest("GET", "/empty")).toEqual({});
  });
});

describe("time limits", () => {
  it("gives up a held request or upload at its own limit as network, and lets a quick answer through", async () => {
    setRequestTimeoutsForTest({ request: 300, upload: 900 });
    backend.delay("POST", "/auth/email/confirm", 5000);
    backend.delay("PUT", "/me/avatar", 5000);
    backend.delay("GET", "/quick", 100);
    backend.fail("GET", "/quick", { status: 200, body: { ok: true } });
    let at = Date.now();
    const held = await apiRequest("POST", "/auth/email/confirm", { tokenHash: "t" }).catch((e) => e);
    const heldMs = Date.now() - at;
    expect(held).toMatchObject({ status: 0, code: "network" });
    expect(errorText(held)).toBe(t("errors.codes.network"));
    expect(heldMs).toBeGreaterThanOrEqual(250);
    expect(heldMs).toBeLessThan(3000);
    at = Date.now();
    const upload = await apiUpload("PUT", "/me/avatar", new NodeBlob(["x"], { type: "image/webp" }) as unknown as Blob).catch((e) => e);
    expect(upload).toMatchObject({ status: 0, code: "network" });
    // The upload waited for its own, longer limit.
    expect(Date.now() - at).toBeGreaterThanOrEqual(800);
    expect(await apiRequest("GET", "/quick")).toEqual({ ok: true });
  });
});

describe("loop guard", () => {
  it("refuses the 21st call of a key within 10 s, logs once, and lets calls through again later", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(1_000_000);
    for (let i = 0; i < 20; i++) await apiRequest("GET", "/rooms/abc").catch(() => {});
    const refused = await apiRequest("GET", "/rooms/abc").catch((e) => e);
    expect(refused).toMatchObject({ status: 0, code: "client_throttled" });
    expect(errorText(refused)).toBe(t("errors.codes.client_throttled"));
    await apiRequest("GET", "/rooms/abc").catch(() => {});
    await apiRequest("GET", "/rooms/other").catch(() => {});
    expect(backend.requests().filter((r: any) => r.path === "/rooms/abc")).toHaveLength(20);
    expect(logs().filter((l) => l === "Chamadas demais à API em sequência (possível loop): GET /rooms/abc")).toHaveLength(1);
    await flush(50);
    const usage = backend.telemetry().usage.map((u: any) => u.body);
    expect(usage.filter((u: any) => u.event === "client_throttled")).toEqual([
      { event: "client_throttled", route: "GET /rooms/abc", platform: "desktop", os: "windows", version: expect.any(String) },
    ]);
    vi.setSystemTime(1_000_000 + 10_001);
    await apiRequest("GET", "/rooms/abc").catch(() => {});
    expect(backend.requests().filter((r: any) => r.path === "/rooms/abc")).toHaveLength(21);
  });

  it.each([
    ["GET", "/communities/3f2a/rooms?after=5", "GET /communities/:id/rooms"],
    ["POST", "/invites/accept", "POST /invites/:id"],
    ["GET", "/guest-invites/AB12CD34", "GET /guest-invites/:id"],
    ["GET", "/me", "GET /me"],
    ["DELETE", "/friends/requests/u_9", "DELETE /friends/requests/:id"],
  ])("reports %s %s as %s", (method, path, route) => {
    expect(normaliseThrottledRoute(method, path)).toBe(route);
  });
});

describe("path parameters", () => {
  it("refuses a path that does not start at the API root, sending nothing", async () => {
    w.__tvStub.responses.session_get = "tok-ana";
    const error = await apiRequest("GET", "@evil.example/steal").catch((e) => e);
    expect(error).toMatchObject({ status: 0, code: "invalid_request" });
    expect(backend.requests()).toHaveLength(0);
  });

  it("encodes every inserted value as one segment", () => {
    expect(apiPath`/invites/${"../me/avatar"}/accept`).toBe("/invites/..%2Fme%2Favatar/accept");
    expect(apiPath`/communities/${"a b?c#d"}/rooms`).toBe("/communities/a%20b%3Fc%23d/rooms");
  });

  it.each([
    [isInviteCodeFormat, "AB12CD34EF", true],
    [isInviteCodeFormat, "AB12CD34E", false],
    [isInviteCodeFormat, "../x12345a", false],
    [isGuestCodeFormat, "ABCDEF23", true],
    [isGuestCodeFormat, "ABCDEF01", false],
    [isGuestCodeFormat, "abcdef23", false],
    [isCodeRoomCodeFormat, "AB12CD", true],
    [isCodeRoomCodeFormat, "../x/y", false],
  ])("%o(%s) is %s", (check, code, ok) => {
    expect(check(code)).toBe(ok);
  });
});

describe("session and the signed-in user", () => {
  it("fetchMe sends nothing without a token and clears an expired one on 401", async () => {
    expect(await fetchMe()).toBeNull();
    expect(backend.requests()).toHaveLength(0);
    w.__tvStub.responses.session_get = "tok-expired";
    resetApiForTest();
    expect(await fetchMe()).toBeNull();
    expect(calls("session_clear")).toHaveLength(1);
    expect(await fetchMe()).toBeNull();
    expect(backend.requests()).toHaveLength(1);
  });

  it("a 401 answered as an HTML page on /me still clears the token", async () => {
    w.__tvStub.responses.session_get = "tok-ana";
    backend.fail("GET", "/me", { status: 401, body: "<!doctype html><title>401</title>", type: "text/html" });
    expect(await fetchMe()).toBeNull();
    expect(calls("session_clear")).toHaveLength(1);
  });

  it("other failures of /me reject", async () => {
    w.__tvStub.responses.session_get = "tok-ana";
    backend.fail("GET", "/me", { status: 503, body: "" });
    await expect(fetchMe()).rejects.toMatchObject({ code: "http_503" });
    expect(calls("session_clear")).toHaveLength(0);
  });

  it("login stores the token, keeps only the user query and never logs the token", async () => {
    const qc = new QueryClient();
    qc.setQueryData(["communities"], [1]);
    qc.setQueryData(["community", "c1", "rooms"], [2]);
    const answer = await login(qc, "ana", "pw-ana-123");
    const token = answer.token as string;
    expect(calls("session_set")).toEqual([{ cmd: "session_set", args: { token } }]);
    expect(qc.getQueryData(meQueryKey)).toMatchObject({ id: "u1", username: "ana" });
    expect(
      qc
        .getQueryCache()
        .getAll()
        .map((q) => q.queryKey),
    ).toEqual([["me"]]);
    expect(logs()).toContain("Login feito: ana");
    expect(logs().some((l) => l.includes(token))).toBe(false);
    expect(await fetchMe()).toMatchObject({ id: "u1" });
    expect(backend.requests().at(-1).headers.authorization).toBe(`Bearer ${token}`);
  });

  it("a wrong password is an ApiError and stores nothing", async () => {
    const error = await login(new QueryClient(), "ana", "nope").catch((e) => e);
    expect(error).toMatchObject({ status: 401, code: "invalid_credentials" });
    expect(errorText(error)).toBe(t("errors.codes.invalid_credentials"));
    expect(calls("session_set")).toHaveLength(0);
  });

  it("logout signs out locally even when the backend is gone, running logout listeners first", async () => {
    await storeSessionToken("tok-ana");
    const qc = new QueryClient();
    qc.setQueryData(["communities"], [1]);
    const order: string[] = [];
    const remove = onLogout(() => order.push(`listener:${calls("session_clear").length}`));
    const base = channelAddresses.stable.apiBase;
    channelAddresses.stable.apiBase = "http://127.0.0.1:9";
    await logout(qc);
    channelAddresses.stable.apiBase = base;
    remove();
    expect(order).toEqual(["listener:0"]);
    expect(calls("session_clear")).toHaveLength(1);
    expect(qc.getQueryData(meQueryKey)).toBeNull();
    expect(qc.getQueryData(["communities"])).toBeUndefined();
    expect(logs()).toEqual(
      expect.arrayContaining([expect.stringMatching(/^Logout sem resposta do servidor: ApiError: network/), "Logout feito"]),
    );
  });

  it("new requests carry a new token at once, while the host is still saving", async () => {
    const pending = storeSessionToken("tok-ana");
    const request = apiRequest("GET", "/me");
    await pending;
    await request;
    expect(backend.requests()[0].headers.authorization).toBe("Bearer tok-ana");
  });
});

describe("names", () => {
  it("picks the display name, else the user name, else the email", () => {
    expect(userDisplayName({ displayName: "", username: "ana", email: "a@x" })).toBe("ana");
    expect(userDisplayName({ displayName: null, username: null, email: "a@x" })).toBe("a@x");
    expect(userDisplayName({ displayName: "Ana", username: "ana" })).toBe("Ana");
  });

  it("user names are trimmed and lower-cased; display names empty become null", () => {
    expect(usernameSchema.parse("  Ana_B.1 ")).toBe("ana_b.1");
    expect(usernameSchema.safeParse("ab").success).toBe(false);
    expect(usernameSchema.safeParse("ana-b").error?.issues[0].message).toBe(t("fields.usernameRule"));
    expect(displayNameSchema.parse("   ")).toBeNull();
    expect(displayNameSchema.safeParse("x".repeat(51)).error?.issues[0].message).toBe(t("fields.maxLength", { count: 50 }));
  });
});
