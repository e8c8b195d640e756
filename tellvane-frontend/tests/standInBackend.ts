// The stand-in backend for a unit-test file: started before the file's first test as the stable
// channel's API address, reset before each test, closed (and the address put back) after the last.
import { afterAll, beforeAll, beforeEach } from "vitest";
// @ts-expect-error plain JavaScript test infrastructure
import { startBackend } from "../../e2e/backend/server.mjs";
import { channelAddresses } from "../src/lib/config";

/**
 * Call at the top of a file, after the file's own beforeAll set-up and before its beforeEach:
 * hooks run in that order. The result stands for the running backend.
 */
export function useStandInBackend(): any {
  let live: any = null;
  const original = channelAddresses.stable.apiBase;
  beforeAll(async () => {
    live = await startBackend();
    channelAddresses.stable.apiBase = live.url;
  });
  afterAll(async () => {
    channelAddresses.stable.apiBase = original;
    await live?.close();
  });
  beforeEach(() => live.reset());
  return new Proxy(
    {},
    {
      get(_, key) {
        const value = live[key];
        return typeof value === "function" ? value.bind(live) : value;
      },
    },
  );
}
