// The page's door to the backend over HTTP: addresses per channel, the session token kept by
// the host, requests with one error type, the loop guard, the signed-in user, the account
// calls, and the page-hide hooks.
import { useQuery, type QueryClient } from "@tanstack/react-query";
import { z } from "zod";
import { fieldError, i18n, t } from "../i18n";
import { apiBase, channelSwitchAllowed, releaseChannel, webBase } from "./channel";
import { writeLog } from "./log";
import { isPageHidden, onPageHide, runPageHideHandlers } from "./pageHide";
import { desktopPlatform, type ReleaseChannel } from "./platform";
import { sendUsageEvent } from "./telemetry";
import { callEach } from "./listeners";

export { apiBase, channelSwitchAllowed, isPageHidden, onPageHide, releaseChannel, runPageHideHandlers, webBase };

// ---- addresses ----

/** The channel an invitation's `env` names: `staging` is beta, anything else stable. */
export function inviteEnvChannel(env: string | null | undefined): ReleaseChannel {
  return env === "staging" ? "beta" : "stable";
}

export function inviteEnvMatchesChannel(env: string | null | undefined): boolean {
  return inviteEnvChannel(env) === releaseChannel();
}

// ---- path parameters ----

/** An invitation code: exactly 10 ASCII letters or digits. */
export const isInviteCodeFormat = (code: unknown): code is string => typeof code === "string" && /^[A-Za-z0-9]{10}$/.test(code);
/** A guest code: 8 characters of the guest alphabet (no I, O, 0 or 1). */
export const isGuestCodeFormat = (code: unknown): code is string =>
  typeof code === "string" && /^[ABCDEFGHJKLMNPQRSTUVWXYZ23456789]{8}$/.test(code);
/** A code-room code: exactly 6 ASCII letters or digits. */
export const isCodeRoomCodeFormat = (code: unknown): code is string => typeof code === "string" && /^[A-Za-z0-9]{6}$/.test(code);

/**
 * Builds a backend path with every inserted value encoded as one path segment, so that an
 * id such as `../x` can never reach another path: apiPath`/communities/${id}/rooms`.
 */
export function apiPath(parts: TemplateStringsArray, ...values: Array<string | number>): string {
  let out = parts[0];
  values.forEach((value, i) => {
    out += encodeURIComponent(String(value)) + parts[i + 1];
  });
  return out;
}

// ---- errors ----

export class ApiError extends Error {
  readonly status: number;
  readonly code: string;
  readonly body: Record<string, unknown>;
  constructor(status: number, code: string, body: Record<string, unknown> = {}) {
    super(code);
    this.name = "ApiError";
    this.status = status;
    this.code = code;
    this.body = body;
  }
}

export function isApiError(error: unknown): error is ApiError {
  return error instanceof ApiError;
}

export function errorText(error: unknown): string {
  if (!isApiError(error)) return t("errors.unknown");
  const key = `errors.codes.${error.code}`;
  return i18n.exists(key) ? t(key) : t("errors.unknownCode", { code: error.code });
}

// ---- session token ----

let tokenPromise: Promise<string | null> | null = null;

export function loadSessionToken(): Promise<string | null> {
  tokenPromise ??= desktopPlatform.loadSession().then(
    (token) => (typeof token === "string" ? token : null),
    () => null,
  );
  return tokenPromise;
}

export async function storeSessionToken(token: string | null): Promise<void> {
  tokenPromise = Promise.resolve(token);
  if (token === null) await desktopPlatform.clearSession();
  else await desktopPlatform.saveSession(token);
}

export async function hasSession(): Promise<boolean> {
  const token = await loadSessionToken();
  return typeof token === "string" && token !== "";
}

// ---- loop guard ----

const GUARD_WINDOW_MS = 10_000;
const GUARD_LIMIT = 20;
const recentCalls = new Map<string, number[]>();
const reportedRoutes = new Set<string>();

export function normaliseThrottledRoute(method: string, path: string): string {
  const bare = path.split("?")[0].split("#")[0];
  const segments = bare.split("/");
  const out = segments.map((segment, i) => {
    if (segment === "") return segment;
    const before = i > 0 ? segments[i - 1] : "";
    const keep = /^[a-z][a-z-]*$/.test(segment) && before !== "invites" && before !== "guest-invites";
    return keep ? segment : ":id";
  });
  return `${method} ${out.join("/")}`;
}

function guard(method: string, path: string): ApiError | null {
  const key = `${method} ${path}`;
  const now = Date.now();
  const times = (recentCalls.get(key) ?? []).filter((at) => now - at < GUARD_WINDOW_MS);
  times.push(now);
  recentCalls.set(key, times);
  if (times.length === GUARD_LIMIT + 1) {
    writeLog("error", "Chamadas demais à API em sequência (possível loop): " + key);
  }
  if (times.length <= GUARD_LIMIT) return null;
  const route = normaliseThrottledRoute(method, path);
  if (!reportedRoutes.has(route)) {
    reportedRoutes.add(route);
    sendUsageEvent({ event: "client_throttled", route });
  }
  return new ApiError(0, "client_throttled");
}

// ---- requests ----

/**
 * How long a request may take, answer body included, before it is given up as `network`: a
 * backend that accepts the connection and never answers must not hold a busy screen forever.
 * Uploads carry an image and get longer.
 */
export const REQUEST_TIMEOUT_MS = 15_000;
export const UPLOAD_TIMEOUT_MS = 120_000;
const limits = { request: REQUEST_TIMEOUT_MS, upload: UPLOAD_TIMEOUT_MS };

async function send(method: string, path: string, body: BodyInit | undefined, contentType: string | null, limitMs: number): Promise<any> {
  // A path must stay on the API host: "@evil.example/x" would carry the token elsewhere.
  if (!path.startsWith("/")) throw new ApiError(0, "invalid_request");
  const refused = guard(method, path);
  if (refused) throw refused;
  const headers: Record<string, string> = {};
  if (contentType) headers["Content-Type"] = contentType;
  const token = await loadSessionToken();
  if (token) headers.Authorization = `Bearer ${token}`;
  let response: Response;
  let text: string;
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), limitMs);
  try {
    response = await fetch(apiBase() + path, { method, headers, body, credentials: "omit", signal: abort.signal });
    text = await response.text();
  } catch {
    throw new ApiError(0, "network");
  } finally {
    clearTimeout(timer);
  }
  const ok = response.status >= 200 && response.status <= 299;
  let parsed: unknown = {};
  if (text !== "") {
    try {
      parsed = JSON.parse(text);
    } catch (error) {
      // An error page that is not JSON still carries its status.
      if (!ok) throw new ApiError(response.status, `http_${response.status}`, {});
      throw error;
    }
  }
  if (!ok) {
    const answer = parsed && typeof parsed === "object" && !Array.isArray(parsed) ? (parsed as Record<string, unknown>) : {};
    const code = typeof answer.error === "string" ? answer.error : `http_${response.status}`;
    throw new ApiError(response.status, code, answer);
  }
  return parsed;
}

/** Sends a JSON request; resolves to the parsed answer, rejects with ApiError. */
export function apiRequest<T = any>(method: string, path: string, body?: unknown): Promise<T> {
  return body === undefined
    ? send(method, path, undefined, null, limits.request)
    : send(method, path, JSON.stringify(body), "application/json", limits.request);
}

/** Sends a blob (an image) as the body, typed as the blob. */
export function apiUpload<T = any>(method: string, path: string, blob: Blob): Promise<T> {
  return send(method, path, blob, blob.type || "application/octet-stream", limits.upload);
}

// ---- the signed-in user ----

export interface Me {
  id?: string;
  displayName?: string | null;
  username?: string | null;
  email?: string | null;
  avatarUrl?: string | null;
  /** Absent on servers that keep no banners. */
  bannerUrl?: string | null;
  /** Until when the username cannot be changed again. */
  usernameChangeableAt?: string | null;
  canSwitchChannel?: boolean;
  [field: string]: unknown;
}

export const meQueryKey = ["me"] as const;

export async function fetchMe(): Promise<Me | null> {
  if (!(await hasSession())) return null;
  try {
    const answer = await apiRequest<{ user?: Me }>("GET", "/me");
    return answer.user ?? null;
  } catch (error) {
    if (isApiError(error) && error.status === 401) {
      await storeSessionToken(null).catch(() => {});
      return null;
    }
    throw error;
  }
}

export function useMe() {
  return useQuery({
    queryKey: meQueryKey,
    queryFn: fetchMe,
    staleTime: Infinity,
    retry: false,
    refetchOnMount: false,
    refetchOnWindowFocus: false,
  });
}

export function userDisplayName(user: Pick<Me, "displayName" | "username" | "email"> | null | undefined): string {
  if (!user) return "";
  for (const value of [user.displayName, user.username, user.email]) if (typeof value === "string" && value !== "") return value;
  return "";
}

// ---- sign-out and account calls ----

const logoutListeners = new Set<() => void>();

export function onLogout(listener: () => void): () => void {
  logoutListeners.add(listener);
  return () => {
    logoutListeners.delete(listener);
  };
}

const isMeKey = (key: readonly unknown[]) => key.length === 1 && key[0] === "me";

export function clearOtherQueries(qc: QueryClient): void {
  qc.removeQueries({ predicate: (query) => !isMeKey(query.queryKey) });
}

export async function signOutLocal(qc: QueryClient): Promise<void> {
  callEach(logoutListeners);
  await storeSessionToken(null).catch(() => {});
  clearOtherQueries(qc);
  qc.setQueryData(meQueryKey, null);
}

const setMe = (qc: QueryClient, answer: { user?: Me }) => qc.setQueryData(meQueryKey, answer.user ?? null);

export async function login(qc: QueryClient, identifier: string, password: string): Promise<any> {
  const answer = await apiRequest<{ token?: string; user?: Me }>("POST", "/auth/login", { identifier, password, client: "desktop" });
  if (typeof answer.token === "string") {
    await storeSessionToken(answer.token);
    writeLog("info", "Login feito:", answer.user?.username || "(perfil incompleto)");
    clearOtherQueries(qc);
    setMe(qc, answer);
  }
  return answer;
}

export const signup = (email: string, password: string) => apiRequest("POST", "/auth/signup", { email, password });

/** How long signing out waits for the server before signing out here anyway. */
export const LOGOUT_TIMEOUT_MS = 5_000;

export async function logout(qc: QueryClient): Promise<void> {
  try {
    await send("POST", "/auth/logout", undefined, null, LOGOUT_TIMEOUT_MS);
  } catch (error) {
    writeLog("warn", "Logout sem resposta do servidor:", error);
  }
  await signOutLocal(qc);
  writeLog("info", "Logout feito");
}

export const forgotPassword = (identifier: string) => apiRequest("POST", "/auth/password/forgot", { identifier });

export async function resetPassword(qc: QueryClient, tokenHash: string, password: string): Promise<void> {
  await apiRequest("POST", "/auth/password/reset", { tokenHash, password });
  await signOutLocal(qc);
}

export const confirmEmail = (tokenHash: string, type: string) => apiRequest("POST", "/auth/email/confirm", { tokenHash, type });

export async function resendConfirmationEmail(email: string): Promise<void> {
  await apiRequest("POST", "/auth/email/resend", { email });
}

export async function deleteAccount(qc: QueryClient, password: string): Promise<void> {
  await apiRequest("DELETE", "/me", { password });
  writeLog("info", "Conta excluída");
  await signOutLocal(qc);
}

export async function updateMe(qc: QueryClient, fields: Record<string, unknown>): Promise<void> {
  setMe(qc, await apiRequest("PATCH", "/me", fields));
}

export async function uploadAvatar(qc: QueryClient, image: Blob): Promise<void> {
  setMe(qc, await apiUpload("PUT", "/me/avatar", image));
}

export async function removeAvatar(qc: QueryClient): Promise<void> {
  setMe(qc, await apiRequest("DELETE", "/me/avatar"));
}

export async function uploadBanner(qc: QueryClient, image: Blob): Promise<void> {
  setMe(qc, await apiUpload("PUT", "/me/banner", image));
}

export async function removeBanner(qc: QueryClient): Promise<void> {
  setMe(qc, await apiRequest("DELETE", "/me/banner"));
}

export const usernameSchema = z
  .string()
  .transform((value) => value.trim().toLowerCase())
  .pipe(z.string().regex(/^[a-z0-9_.]{3,20}$/, fieldError("fields.usernameRule")));

export const displayNameSchema = z
  .string()
  .transform((value) => value.trim())
  .pipe(z.string().max(50, fieldError("fields.maxLength", { count: 50 })))
  .transform((value) => (value === "" ? null : value));

/** Test hook: forgets the cached token, the guard's times and the reported routes, and puts the time limits back. */
export function resetApiForTest(): void {
  tokenPromise = null;
  recentCalls.clear();
  reportedRoutes.clear();
  setRequestTimeoutsForTest({ request: REQUEST_TIMEOUT_MS, upload: UPLOAD_TIMEOUT_MS });
}

/** Test hook: shorter time limits, so a held answer fails within a test. */
export function setRequestTimeoutsForTest(next: { request?: number; upload?: number }): void {
  Object.assign(limits, next);
}
