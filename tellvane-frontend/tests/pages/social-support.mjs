// The real app (the app harness) against the realtime stand-in with its social model, for
// page tests of the shell, the menus and the social pages.
import { startRealtimeBackend } from "../../../e2e/backend/realtime.mjs";
import { openApp, startHarnessEnv, waitUntil } from "./appSupport.mjs";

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

/**
 * Ana (owner) and Bia in the community c1 ("Cinema de Quinta") with one room `geral` named
 * `roomName` and `chat` as its history; Ana's page on that room in `lang` at 1280 px, once the
 * room is open with its history. `init`: a script run before the page's own.
 */
export async function openCommunityRoom(env, { lang, roomName, chat = [], init }) {
  env.backend.reset();
  env.backend.seed({
    users: [ANA, BIA],
    communities: [
      {
        id: "c1",
        name: "Cinema de Quinta",
        members: [
          { userId: "u1", role: "owner" },
          { userId: "u2", role: "member" },
        ],
        rooms: [{ id: "geral", name: roomName }],
      },
    ],
  });
  if (chat.length) env.backend.seedChat("geral", chat);
  const handle = await openAs(env, ANA.token, `/comunidade/c1/sala/geral?lang=${lang}`, { init });
  await handle.page.setViewportSize({ width: 1280, height: 720 });
  await waitUntil(
    () =>
      handle.page.evaluate((count) => {
        const s = window.__tvTest.room.useRoomConnection.getState();
        return s.roomId === "geral" && s.status === "open" && s.messages.length === count;
      }, chat.length),
    8000,
  );
  return handle;
}
