// The real app, with one test-controlled activity source and the shared modules on window,
// for page tests against the stand-in backend.
import "./sources.css";
import * as activity from "../../../src/lib/activity";
import { registerActiveSource } from "../../../src/lib/activity";
import * as api from "../../../src/lib/api";
import * as appStore from "../../../src/lib/appStore";
import * as turnstile from "../../../src/lib/turnstile";
import * as room from "../../../src/room";

let active = false;
const listeners = new Set<() => void>();
registerActiveSource({
  isActive: () => active,
  subscribe: (listener) => {
    listeners.add(listener);
    return () => listeners.delete(listener);
  },
});

// A test may shorten the request time limits before the app starts.
const limits = (window as unknown as { __tvRequestLimits?: { request?: number; upload?: number } }).__tvRequestLimits;
if (limits) api.setRequestTimeoutsForTest(limits);

(window as unknown as Record<string, unknown>).__tvTest = {
  setActive(value: boolean) {
    active = value;
    for (const listener of [...listeners]) listener();
  },
  activity,
  api,
  appStore,
  turnstile,
  room,
};

const main = await import("../../../src/main");
const test = (window as unknown as { __tvTest: Record<string, unknown> }).__tvTest;
test.queryClient = main.queryClient;
// The media stores, for pages that show a media state without real media (the app loads them).
test.media = await import("../../../src/media");
