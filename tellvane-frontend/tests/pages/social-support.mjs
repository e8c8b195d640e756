// The real app (the app harness) against the realtime stand-in with its social model, for
// page tests of the shell, the menus and the social pages.
import { startRealtimeBackend } from "../../../e2e/backend/realtime.mjs";
import { openApp, startHarnessEnv } from "./appSupport.mjs";

export const startSocialEnv = () => startHarnessEnv({ harness: "appharness", backend: startRealtimeBackend, prefix: "tv-social-" });

export const ANA = { id: "u1", username: "ana", displayName: "Ana Souza", email: "ana@example.test", token: "tok-ana" };
export const BIA = { id: "u2", username: "bia", displayName: "Bia Lima", token: "tok-bia" };
export const CAIO = { id: "u3", username: "caio", displayName: "Caio", token: "tok-caio" };

/** Opens the app signed in with a session token (none: signed out). */
export const openAs = (env, token, path = "/", options = {}) =>
  openApp(env, {
    path,
    ...options,
    stub: { ...(options.stub ?? {}), responses: { session_get: token ?? null, ...(options.stub?.responses ?? {}) } },
  });

/** The request log of the stand-in as "METHOD /path" lines, optionally only those matching a pattern. */
export const requestLines = (env, pattern) =>
  env.backend
    .requests()
    .map((r) => `${r.method} ${r.path}`)
    .filter((line) => !pattern || pattern.test(line));
