// Joining a room with a guest code: the resume token kept for the window's page session, the
// human check only without one, and a join that gives up after 20 s.
import { ApiError, apiRequest } from "@/lib/api";
import { writeLog } from "@/lib/log";
import type { JoinAnswer } from "@/room";

export const GUEST_NAME_MAX = 20;
export const GUEST_JOIN_TIMEOUT_MS = 20_000;
export const GUEST_TOKEN_PREFIX = "tellvane-guest:";

export const guestTokenKey = (code: string): string => GUEST_TOKEN_PREFIX + code;

export function readResumeToken(code: string): string | null {
  try {
    return sessionStorage.getItem(guestTokenKey(code)) || null;
  } catch {
    return null;
  }
}

export function keepResumeToken(code: string, token: string | undefined): void {
  try {
    if (token) sessionStorage.setItem(guestTokenKey(code), token);
    else sessionStorage.removeItem(guestTokenKey(code));
  } catch {
    // kept for this page only
  }
}

export function forgetResumeToken(code: string): void {
  try {
    sessionStorage.removeItem(guestTokenKey(code));
  } catch {
    // nothing kept
  }
}

/** At most 20 characters (whole code points), as the name field allows. */
export const cutGuestName = (name: string): string => [...name].slice(0, GUEST_NAME_MAX).join("");

export interface GuestJoinDeps {
  request: (method: string, path: string, body: unknown) => Promise<JoinAnswer>;
}

const defaultDeps: GuestJoinDeps = { request: (method, path, body) => apiRequest<JoinAnswer>(method, path, body) };

/**
 * Posts the join (the code is already checked): with the kept resume token when there is one, else with the human check's
 * token (left out when there is none). Success keeps the answer's resume token; any failure
 * forgets it. A request that has not settled after 20 s fails as `network`, and its late answer
 * is ignored.
 */
export async function joinAsGuest(
  code: string,
  name: string,
  getToken: () => Promise<string | null>,
  deps: GuestJoinDeps = defaultDeps,
): Promise<JoinAnswer> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  try {
    const resumeToken = readResumeToken(code);
    let body: Record<string, unknown>;
    if (resumeToken) body = { code, name, resumeToken };
    else {
      const turnstileToken = await getToken();
      body = turnstileToken === null ? { code, name } : { code, name, turnstileToken };
    }
    const expired = new Promise<never>((_, reject) => {
      timer = setTimeout(() => {
        writeLog("warn", `A entrada como convidado não respondeu em ${GUEST_JOIN_TIMEOUT_MS / 1000}s`);
        reject(new ApiError(0, "network"));
      }, GUEST_JOIN_TIMEOUT_MS);
    });
    const answer = await Promise.race([deps.request("POST", "/guest/join", body), expired]);
    if (typeof answer?.room?.id !== "string" || answer.room.id === "") throw new Error("resposta de entrada sem sala");
    keepResumeToken(code, answer.resumeToken);
    return answer;
  } catch (error) {
    forgetResumeToken(code);
    throw error;
  } finally {
    clearTimeout(timer);
  }
}
