import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

type Call = { cmd: string; args: Record<string, unknown>; value?: unknown };
const w = window as unknown as { __tvCalls: Call[]; __tvEmit: (e: string, p?: unknown) => void };
const calls = (cmd?: string) => w.__tvCalls.filter((c) => !cmd || c.cmd === cmd);
const flush = (ms = 5) => new Promise((r) => setTimeout(r, ms));

// A 2D context that records what a badge drawing was: the first pixel bytes carry the
// circle's radius and the label's length, so the overlay calls tell which drawing they show.
class FakeContext {
  radius = 0;
  label = "";
  fillStyle = "";
  font = "";
  globalAlpha = 1;
  textAlign = "";
  textBaseline = "";
  clearRect() {}
  beginPath() {}
  fill() {}
  arc(_x: number, _y: number, r: number) {
    this.radius = r;
  }
  fillText(text: string) {
    this.label = text;
  }
  getImageData() {
    const data = new Uint8ClampedArray(32 * 32 * 4);
    data[0] = Math.round(this.radius * 10);
    data[1] = this.label === "9+" ? 99 : Number(this.label || 0);
    return { data };
  }
}
class FakeOffscreenCanvas {
  getContext() {
    return new FakeContext();
  }
}

type Platform = typeof import("../src/lib/platform");
async function freshPlatform(): Promise<Platform> {
  vi.resetModules();
  const m = await import("../src/lib/platform");
  await flush();
  return m;
}
/** The overlay drawings set so far, as [radius x 10, label] pairs, null where it was removed. */
function overlays(): ([number, number] | null)[] {
  const images = new Map<unknown, [number, number]>();
  for (const c of calls("plugin:image|new")) {
    const rgba = c.args.rgba as number[];
    images.set(c.value, [rgba[0], rgba[1]]);
  }
  return calls("plugin:window|set_overlay_icon").map((c) => (c.args.value === null ? null : images.get(c.args.value)!));
}

beforeEach(() => {
  vi.stubGlobal("OffscreenCanvas", FakeOffscreenCanvas);
  w.__tvCalls.length = 0;
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe("badge", () => {
  it.each([
    [{ unread: 12, live: false }, "#3b82f6", 12, [[160, 99]]],
    [{ unread: 0, live: true }, "#f2555a", 0, [[90, 0]]],
    [{ unread: 0, live: false }, null, 0, []],
  ])("%j", async (badge, color, unread, drawn) => {
    const p = await freshPlatform();
    w.__tvCalls.length = 0;
    p.desktopPlatform.setBadge(badge);
    await flush(20);
    expect(calls("set_tray_badge").map((c) => c.args)).toEqual([{ color, unread }]);
    expect(overlays()).toEqual(drawn);
  });

  it("grows in seven steps from a dot to a count, but not from no badge", async () => {
    const p = await freshPlatform();
    p.desktopPlatform.setBadge({ unread: 3, live: true });
    await flush(20);
    expect(overlays()).toHaveLength(1);
    w.__tvCalls.length = 0;
    p.desktopPlatform.setBadge({ unread: 0, live: true });
    await flush(400);
    const shrink = overlays();
    expect(shrink).toHaveLength(8);
    expect(shrink.at(-1)).toEqual([90, 0]);
    w.__tvCalls.length = 0;
    p.desktopPlatform.setBadge({ unread: 3, live: true });
    await flush(400);
    const grow = overlays();
    expect(grow).toHaveLength(8);
    const radii = grow.map(([r]) => r);
    expect([...radii].sort((a, b) => a - b)).toEqual(radii);
    expect(grow.at(-1)).toEqual([160, 3]);
  });

  it("removes the overlay once everything is read and nothing is live, and keeps it removed", async () => {
    const p = await freshPlatform();
    p.desktopPlatform.setBadge({ unread: 3, live: false });
    await flush(20);
    p.desktopPlatform.setBadge({ unread: 0, live: true });
    await flush(400);
    expect(overlays().at(-1)).toEqual([90, 0]);
    w.__tvCalls.length = 0;
    p.desktopPlatform.setBadge({ unread: 0, live: false });
    await flush(20);
    // from a badge to none: no animation, the overlay is taken away at once
    expect(overlays()).toEqual([null]);
    expect(calls("set_tray_badge").map((c) => c.args)).toEqual([{ color: null, unread: 0 }]);
    // the window coming back refreshes the overlay: nothing is drawn, and there is nothing to remove
    w.__tvEmit("window-hidden");
    w.__tvEmit("window-shown");
    await flush(600);
    expect(overlays()).toEqual([null]);
    expect(calls("plugin:image|new")).toHaveLength(0);
    p.desktopPlatform.setBadge({ unread: 1, live: false });
    await flush(20);
    expect(overlays().at(-1)).toEqual([160, 1]);
  });

  it("lets a second quick change win over an animation in progress", async () => {
    const p = await freshPlatform();
    p.desktopPlatform.setBadge({ unread: 0, live: true });
    await flush(20);
    w.__tvCalls.length = 0;
    p.desktopPlatform.setBadge({ unread: 5, live: true }); // starts growing
    await flush(40);
    const before = overlays().length;
    p.desktopPlatform.setBadge({ unread: 2, live: false });
    await flush(400);
    const after = overlays().slice(before);
    expect(after).toEqual([[160, 2]]);
    expect(p.currentBadgeForTest()).toEqual({ count: 2, color: "#3b82f6" });
  });
});

describe("tray and window", () => {
  it("acknowledges a quit request before the page's handler runs", async () => {
    const p = await freshPlatform();
    const order: string[] = [];
    p.desktopPlatform.tray.onQuitRequested(() => order.push(`handler after ${calls("quit_ack").length} ack`));
    await flush();
    w.__tvEmit("quit-requested");
    await flush();
    expect(order).toEqual(["handler after 1 ack"]);
    expect(calls("quit_ack")).toHaveLength(1);
  });

  it("follows window-hidden and window-shown, telling listeners of changes only", async () => {
    const p = await freshPlatform();
    const seen: boolean[] = [];
    p.desktopPlatform.tray.onHiddenChange((h) => seen.push(h));
    w.__tvEmit("window-hidden");
    await flush();
    w.__tvEmit("window-hidden");
    await flush();
    expect(p.desktopPlatform.tray.isHidden()).toBe(true);
    await p.desktopPlatform.tray.show();
    expect(seen).toEqual([true, false]);
    const ops = calls().filter((c) => c.cmd.startsWith("plugin:window|") && c.cmd !== "plugin:window|set_overlay_icon");
    expect(ops.map((c) => c.cmd)).toEqual(["plugin:window|unminimize", "plugin:window|show", "plugin:window|set_focus"]);
  });

  it("keeps at most 50 click handlers: the oldest click shows the window but runs nothing", async () => {
    const p = await freshPlatform();
    const clicked: number[] = [];
    for (let i = 1; i <= 51; i++) p.desktopPlatform.notify({ title: "t", body: "b", sound: i === 2, onClick: () => clicked.push(i) });
    await flush();
    const notes = calls("plugin:notification|notify").map((c) => c.args.options as Record<string, unknown>);
    expect(notes[0]).toEqual({ id: 1, title: "t", body: "b" });
    expect(notes[1]).toEqual({ id: 2, title: "t", body: "b", sound: "Default" });
    w.__tvEmit("notification-clicked", { id: 1 });
    // the window is shown before a handler would run, so once focus is asked for the click is done
    await vi.waitFor(() => expect(calls("plugin:window|set_focus")).toHaveLength(1), { timeout: 5000 });
    await flush();
    expect(clicked).toEqual([]);
    expect(calls("plugin:window|show")).toHaveLength(1);
    w.__tvEmit("notification-clicked", { id: 51 });
    await vi.waitFor(() => expect(clicked).toEqual([51]), { timeout: 5000 });
  });

  it("passes the report arguments without the context and with null tokens", async () => {
    const p = await freshPlatform();
    await p.desktopPlatform.uploadLog("https://r.example/report", "desc", { room: "x" });
    expect(calls("report_problem")[0].args).toEqual({
      url: "https://r.example/report",
      description: "desc",
      turnstileToken: null,
      reporterToken: null,
    });
  });

  it("reads the OS from the injected global", async () => {
    const p = await freshPlatform();
    expect(p.desktopPlatform.osKind()).toBe("windows");
    expect(p.desktopPlatform.target).toBe("desktop");
  });
});

describe("context-menu filter", () => {
  function rightClick(el: Element): boolean {
    const event = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    el.dispatchEvent(event);
    return event.defaultPrevented;
  }
  it.each([
    ['<button id="t">b</button>', true],
    ['<input id="t" type="text">', false],
    ['<input id="t" type="checkbox">', true],
    ['<textarea id="t"></textarea>', false],
    ['<div contenteditable=""><span id="t">x</span></div>', false],
    ['<div contenteditable="false"><span id="t">x</span></div>', true],
  ])("%s blocked: %s", async (html, blocked) => {
    await freshPlatform();
    document.body.innerHTML = html;
    expect(rightClick(document.getElementById("t")!)).toBe(blocked);
  });

  it("lets the menu show over a button when text is selected", async () => {
    await freshPlatform();
    document.body.innerHTML = '<p id="p">texto</p><button id="t">b</button>';
    const range = document.createRange();
    range.selectNodeContents(document.getElementById("p")!);
    window.getSelection()!.removeAllRanges();
    window.getSelection()!.addRange(range);
    expect(rightClick(document.getElementById("t")!)).toBe(false);
    window.getSelection()!.removeAllRanges();
  });
});

describe("reduced motion and deep links", () => {
  it("draws the new badge at once, without steps, when the user asks for reduced motion", async () => {
    vi.stubGlobal("matchMedia", (q: string) => ({ matches: q.includes("reduce"), media: q }));
    const p = await freshPlatform();
    p.desktopPlatform.setBadge({ unread: 0, live: true });
    await flush(20);
    w.__tvCalls.length = 0;
    p.desktopPlatform.setBadge({ unread: 4, live: true });
    await flush(300);
    expect(overlays()).toEqual([[160, 4]]);
  });

  it("hands the start URLs first, then each new one", async () => {
    const stub = (window as unknown as { __tvStub: { responses: Record<string, unknown> } }).__tvStub;
    stub.responses["plugin:deep-link|get_current"] = ["tellvane://convite/ABCDEFGHIJ"];
    try {
      const p = await freshPlatform();
      const urls: string[] = [];
      p.desktopPlatform.onOpenUrl((u) => urls.push(u));
      await flush();
      w.__tvEmit("deep-link://new-url", ["tellvane://convite/KLMNOPQRST", "tellvane://convite/UVWXYZ0123"]);
      await flush();
      expect(urls).toEqual(["tellvane://convite/ABCDEFGHIJ", "tellvane://convite/KLMNOPQRST", "tellvane://convite/UVWXYZ0123"]);
    } finally {
      stub.responses["plugin:deep-link|get_current"] = null;
    }
  });
});
