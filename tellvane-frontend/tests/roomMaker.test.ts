import { describe, expect, it } from "vitest";
import { createRoomMaker } from "../src/social/conversations/roomMaker";

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe("createRoomMaker", () => {
  it("makes one room for calls while it runs, and sends queued behind it go out in order", async () => {
    const runs: Array<ReturnType<typeof deferred<string>>> = [];
    const maker = createRoomMaker(() => {
      runs.push(deferred<string>());
      return runs[runs.length - 1].promise;
    });
    const sent: string[] = [];
    const send = (text: string) => maker.make().then((roomId) => void sent.push(`${roomId}:${text}`));
    const first = send("oi");
    const share = maker.make();
    const second = send("tudo bem?");
    expect(runs).toHaveLength(1);
    expect(maker.running()).toBe(true);
    runs[0].resolve("d1");
    await Promise.all([first, second, share]);
    expect(sent).toEqual(["d1:oi", "d1:tudo bem?"]);
    expect(maker.running()).toBe(false);
    // made once: later calls reuse the room
    await send("de novo");
    expect(runs).toHaveLength(1);
    expect(sent.at(-1)).toBe("d1:de novo");
  });

  it("rejects every waiting call when the making fails, and the next call tries again", async () => {
    const runs: Array<ReturnType<typeof deferred<string>>> = [];
    const maker = createRoomMaker(() => {
      runs.push(deferred<string>());
      return runs[runs.length - 1].promise;
    });
    const a = maker.make();
    const b = maker.make();
    runs[0].reject(new Error("down"));
    await expect(a).rejects.toThrow("down");
    await expect(b).rejects.toThrow("down");
    expect(maker.running()).toBe(false);
    const c = maker.make();
    expect(runs).toHaveLength(2);
    runs[1].resolve("d2");
    await expect(c).resolves.toBe("d2");
  });

  it("a synchronous failure of the first step still lets the next call try", async () => {
    let calls = 0;
    const maker = createRoomMaker(async () => {
      calls += 1;
      if (calls === 1) throw new Error("refused");
      return "d3";
    });
    await expect(maker.make()).rejects.toThrow("refused");
    await expect(maker.make()).resolves.toBe("d3");
    expect(calls).toBe(2);
  });
});
