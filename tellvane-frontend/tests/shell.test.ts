// The shell's rules as tables: the inbox totals under mutes, which key press is which shortcut,
// the Alt+arrow walk over the sidebar entries, the code box's choice, and the conversation order.
import { describe, expect, it } from "vitest";
import type { NotificationPrefs } from "../src/notifications/prefs";
import { codeChoice, typedCode } from "../src/social/landing/CodeRoomEntry";
import { conversationItems } from "../src/social/shell/HomeNav";
import { nextNavEntry, shellShortcut, type ShortcutKey } from "../src/social/shell/shortcuts";
import { communitiesWithDots, mentionsByCommunity, unreadTotal } from "../src/social/shell/totals";
import { visibleSidebarWidth } from "../src/social/shell/AppShell";

const FUTURE = "2999-01-01T00:00:00Z";
const PAST = "2000-01-01T00:00:00Z";
const prefs = (mutes: NotificationPrefs["mutes"]): NotificationPrefs => ({ mutes, doNotDisturb: null });
const inbox = {
  unread: { d1: 150, d2: 3, g1: 2 },
  dots: ["r1", "r2", "r3", "orphan"],
  mentions: { r1: 4, r3: 120, lone: 9 },
  communityOf: { r1: "c1", r2: "c2", r3: "c3" } as Record<string, string>,
};

describe("inbox totals", () => {
  it.each([
    ["no mutes", prefs([]), 155, ["c1", "c2", "c3"]],
    [
      "a room mute leaves that room out of both",
      prefs([
        { kind: "room", id: "d2", until: null },
        { kind: "room", id: "r1", until: FUTURE },
      ]),
      152,
      ["c2", "c3"],
    ],
    ["a community mute hides its dots only", prefs([{ kind: "community", id: "c2", until: null }]), 155, ["c1", "c3"]],
    ["a community mute does not reach unread", prefs([{ kind: "community", id: "d1", until: null }]), 155, ["c1", "c2", "c3"]],
    [
      "a mute whose end has passed counts as none",
      prefs([
        { kind: "room", id: "d1", until: PAST },
        { kind: "community", id: "c1", until: PAST },
      ]),
      155,
      ["c1", "c2", "c3"],
    ],
    ["no preferences loaded yet", undefined, 155, ["c1", "c2", "c3"]],
  ] as const)("%s", (_name, p, total, withDots) => {
    expect(unreadTotal(inbox, p)).toBe(total);
    expect([...communitiesWithDots(inbox, p)].sort()).toEqual(withDots);
    // Mentions count whatever is muted; rooms without a community are skipped.
    expect(mentionsByCommunity(inbox)).toEqual({ c1: 4, c3: 120 });
  });

  it("mentions add up per community", () => {
    expect(mentionsByCommunity({ mentions: { a: 1, b: 2, c: 5 }, communityOf: { a: "x", b: "x", c: "y" } })).toEqual({ x: 3, y: 5 });
  });
});

const key = (k: string | undefined, mods: Partial<ShortcutKey> = {}, target: EventTarget | null = document.body): ShortcutKey => ({
  key: k,
  ctrlKey: false,
  metaKey: false,
  altKey: false,
  target,
  ...mods,
});

describe("shortcut keys", () => {
  const input = document.createElement("input");
  const dialog = document.createElement("div");
  dialog.setAttribute("role", "dialog");
  const inDialog = document.createElement("button");
  dialog.append(inDialog);
  const editable = document.createElement("div");
  editable.setAttribute("contenteditable", "plaintext-only");
  it.each([
    ["Ctrl+B", key("b", { ctrlKey: true }), "toggleSidebar"],
    ["Ctrl+Shift+B (capital)", key("B", { ctrlKey: true }), "toggleSidebar"],
    ["Meta+B", key("b", { metaKey: true }), "toggleSidebar"],
    ["Ctrl+Alt+B", key("b", { ctrlKey: true, altKey: true }), null],
    ["B alone", key("b"), null],
    ["Ctrl+K", key("k", { ctrlKey: true }), "openSwitcher"],
    ["Meta+Alt+K", key("k", { metaKey: true, altKey: true }), null],
    ["Alt+ArrowDown", key("ArrowDown", { altKey: true }), "navDown"],
    ["Alt+ArrowUp", key("ArrowUp", { altKey: true }), "navUp"],
    ["Ctrl+Alt+ArrowUp", key("ArrowUp", { altKey: true, ctrlKey: true }), null],
    ["ArrowUp alone", key("ArrowUp"), null],
    ["? on the page", key("?"), "help"],
    ["? in an input", key("?", {}, input), null],
    ["? in a dialog", key("?", {}, inDialog), null],
    ["? in editable content", key("?", {}, editable), null],
    ["Ctrl+?", key("?", { ctrlKey: true }), null],
    ["Alt+? (still the help)", key("?", { altKey: true }), "help"],
    ["no key", key(undefined, { ctrlKey: true }), null],
  ] as const)("%s", (_name, event, expected) => {
    expect(shellShortcut(event)).toBe(expected);
  });
});

describe("Alt+arrow walk", () => {
  const entries = (current: number) =>
    ["a", "b", "c"].map((name, i) => ({
      name,
      getAttribute: (attr: string) => (attr === "aria-current" && i === current ? "page" : null),
    }));
  it.each([
    ["down from the first", 0, "down", "b"],
    ["down from the last wraps", 2, "down", "a"],
    ["up from the first wraps", 0, "up", "c"],
    ["up from the middle", 1, "up", "a"],
    ["none current, up", -1, "up", "a"],
    ["none current, down", -1, "down", "a"],
  ] as const)("%s", (_name, current, direction, expected) => {
    expect(nextNavEntry(entries(current), direction)?.name).toBe(expected);
  });
  it("does nothing without entries", () => {
    expect(nextNavEntry([], "down")).toBeNull();
  });
});

describe("sidebar width", () => {
  it.each([
    [false, 256, null, 256],
    [false, 256, 300, 300],
    [true, 300, null, 40],
    [true, 300, 320, 40],
  ] as const)("hidden %s, stored %d, dragging %s → %d", (hidden, stored, dragging, shown) => {
    expect(visibleSidebarWidth(hidden, stored, dragging)).toBe(shown);
  });
});

describe("code box", () => {
  it.each([
    ["ab12cd", { kind: "codeRoom", code: "AB12CD" }],
    ["  ab12cd ", { kind: "codeRoom", code: "AB12CD" }],
    ["ABCDEFGH", { kind: "guest", code: "ABCDEFGH" }],
    ["ab/cd?ef", { kind: "guest", code: "AB/CD?EF" }],
    ["A/B?C#", { kind: "invalid" }],
    ["abc1234", { kind: "invalid" }],
    ["ab12c", { kind: "invalid" }],
    ["", { kind: "invalid" }],
    ["ÀB12CD", { kind: "invalid" }],
  ] as const)("%j → %j", (text, choice) => {
    expect(codeChoice(text)).toEqual(choice);
  });
  it.each([
    ["abcdefghijk", "ABCDEFGH"],
    ["straße12", "STRASSE1"],
    ["ßßßßß", "SSSSSSSS"],
    ["ab", "AB"],
  ])("typing %j keeps %j", (text, kept) => {
    expect(typedCode(text)).toBe(kept);
  });
});

describe("conversation order", () => {
  it("puts direct rooms with a user and groups newest first, by their time texts", () => {
    const user = { id: "u2" };
    const items = conversationItems(
      [
        { id: "d1", user, createdAt: "2030-01-01T00:00:00Z" },
        { id: "d2", user: undefined as never, createdAt: "2031-01-01T00:00:00Z" },
        { id: "d3", user, createdAt: "2030-03-01T00:00:00Z" },
      ],
      [{ id: "g1", name: null, people: [], createdAt: "2030-02-01T00:00:00Z" }],
    );
    expect(items.map((i) => (i.kind === "direct" ? i.room.id : i.group.id))).toEqual(["d3", "g1", "d1"]);
  });
});
