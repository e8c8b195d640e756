// Builds the app with its backend address pointing at the realtime stand-in backend, and
// opens signed-in pages of it with the host transport's stand-in.
import { startRealtimeBackend } from "../../../e2e/backend/realtime.mjs";
import { startHarnessEnv } from "./appSupport.mjs";
import { hostPage, pollUntil } from "./support.mjs";

export const startRealtimeEnv = () => startHarnessEnv({ harness: "realtime-harness", backend: startRealtimeBackend, prefix: "tv-rt-" });

/** A page of the app signed in with the session token. */
export async function openSignedIn(env, token, path = "/") {
  const handle = await hostPage(env.browser, {}, { responses: { session_get: token } });
  await handle.page.goto(`${env.server.url}${path}`);
  await handle.page.waitForFunction(() => !!window.__rt && document.querySelector("#root")?.childElementCount > 0);
  return handle;
}

export const hostCalls = (page, cmd) => page.evaluate((c) => window.__tvCalls.filter((x) => x.cmd === c).map((x) => x.args), cmd);

export const roomState = (page) =>
  page.evaluate(() => {
    const s = window.__rt.room.useRoomConnection.getState();
    return { status: s.status, connectionId: s.connectionId, messages: s.messages, pending: s.pending, users: s.users };
  });

export const waitUntil = (check, ms = 8000) => pollUntil(check, ms);
