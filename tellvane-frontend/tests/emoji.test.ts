// The emoji data module on the shipped data set (languages, versions the fonts can draw, country
// flags, tones, shortcodes, the ':' search tiers), recent emoji, the reactions offered first and
// the names behind a reaction.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import {
  buildEmojiData,
  emojiLocale,
  emojiSupport,
  loadEmojis,
  suggestEmojis,
  type EmojiEntry,
  type ShortcodeTable,
  type SourceEntry,
  type SourceMessages,
} from "../src/emoji/data";
import { quickReactions, reactionChoices, readRecent, recentEmojiStore, recordRecentEmoji, RECENT_KEY, reactorNames } from "../src/emoji";
import { initI18n } from "../src/i18n";

const DATA = join(__dirname, "..", "node_modules", "emojibase-data");
const read = <T>(path: string): T => JSON.parse(readFileSync(join(DATA, path), "utf8")) as T;
const shortcodes = read<ShortcodeTable>("en/shortcodes/emojibase.json");
const dataOf = (locale: "pt" | "en", support = { version: 17, flags: true }) =>
  buildEmojiData(locale, read<SourceEntry[]>(`${locale}/data.json`), read<SourceMessages>(`${locale}/messages.json`), shortcodes, support);

beforeAll(async () => {
  vi.spyOn(console, "info").mockImplementation(() => {});
  vi.spyOn(navigator, "languages", "get").mockReturnValue(["pt-BR"]);
  await initI18n();
});

describe("emojiLocale", () => {
  it.each([
    ["pt-BR", "pt"],
    ["fr", "en"],
    ["zh-CN", "zh"],
    ["ja", "ja"],
    ["ru-RU", "ru"],
    ["es-419", "es"],
    ["EN-us", "en"],
    ["", "en"],
  ])("%s → %s", (language, locale) => {
    expect(emojiLocale(language)).toBe(locale);
  });
});

describe("building the data", () => {
  it("keeps emoji of the drawable versions, names in the language with a capital, tones, aliases and shortcodes", () => {
    const pt = dataOf("pt");
    const wave = pt.emojis.find((e) => e.emoji === "👋")!;
    expect(wave.label).toBe("Mão acenando");
    expect(wave.tags).toContain("tchau");
    expect(wave.skins).toEqual({ light: "👋🏻", "medium-light": "👋🏼", medium: "👋🏽", "medium-dark": "👋🏾", dark: "👋🏿" });
    expect(wave.aliases).toBeUndefined();
    const handshake = pt.emojis.find((e) => e.emoji === "🤝")!;
    expect(handshake.aliases?.length).toBeGreaterThan(0); // mixed tones
    expect(pt.emojis.find((e) => e.emoji === "😂")!.shortcodes).toEqual(["joy", "lmao", "tears_of_joy"]);
    expect(pt.emojis.find((e) => e.emoji === "🔥")!.shortcodes).toEqual(["fire"]);
    expect(pt.emojis.some((e) => e.emoji === "🇦")).toBe(false); // regional indicators have no group
    expect(pt.data.categories.map((c) => c.index)).toEqual([0, 1, 3, 4, 5, 6, 7, 8, 9]); // no "component"
    expect(pt.data.categories[0].label).toBe("Sorrisos e emoção");
    expect(pt.data.skinTones.dark).toBe("Tom de pele escura");
  });

  it("leaves out emoji newer than the fonts draw, and country flags when the EU flag does not draw", () => {
    const all = dataOf("en");
    const older = dataOf("en", { version: 15, flags: false });
    expect(all.emojis.some((e) => e.version > 15)).toBe(true);
    expect(older.emojis.every((e) => e.version <= 15)).toBe(true);
    expect(all.emojis.find((e) => e.emoji === "🇧🇷")?.countryFlag).toBe(true);
    expect(older.emojis.some((e) => e.countryFlag)).toBe(false);
    expect(older.emojis.some((e) => e.emoji === "🏁")).toBe(true); // not a country flag
    expect(suggestEmojis(older, "brazil")).toEqual([]);
  });

  it("finds the supported version from the highest down, once per version sample", () => {
    const entries = [
      { emoji: "a", hexcode: "A", label: "a", group: 0, version: 1 },
      { emoji: "b", hexcode: "B", label: "b", group: 0, version: 13 },
      { emoji: "b2", hexcode: "B2", label: "b2", group: 0, version: 13 },
      { emoji: "c", hexcode: "C", label: "c", version: 16 }, // no group: never a sample
      { emoji: "d", hexcode: "D", label: "d", group: 1, version: 15 },
    ];
    const tried: string[] = [];
    const drawsUpTo13 = (emoji: string) => (tried.push(emoji), emoji === "🇪🇺" || emoji === "a" || emoji === "b");
    expect(emojiSupport(entries, drawsUpTo13)).toEqual({ version: 13, flags: true });
    expect(tried).toEqual(["🇪🇺", "d", "b"]);
    expect(emojiSupport(entries, () => false)).toEqual({ version: 15, flags: false });
    expect(emojiSupport([], () => true)).toEqual({ version: 0, flags: true });
  });
});

describe("suggestEmojis", () => {
  const entry = (emoji: string, label: string, codes: string[] = [], tags: string[] = []): EmojiEntry => ({
    emoji,
    label,
    tags,
    shortcodes: codes,
    category: 0,
    version: 1,
  });
  it("ranks an exact shortcode, then shortcodes starting with it, names starting with it, then names or keywords containing it", () => {
    const data = {
      locale: "en" as const,
      emojis: [
        entry("T", "Tears of joy"),
        entry("S", "Joystick", ["joystick"]),
        entry("K", "Keyword", [], ["joyous"]),
        entry("J", "Laughing", ["lol", "joy"]),
        entry("F", "Joyful"),
        entry("X", "Nothing", ["enjoy"]),
      ],
    };
    expect(suggestEmojis(data, "JOY").map((s) => [s.entry.emoji, s.shortcode])).toEqual([
      ["J", "joy"],
      ["S", "joystick"],
      ["F", null],
      ["T", null],
      ["K", null],
    ]);
    expect(suggestEmojis(data, "joy", 2)).toHaveLength(2);
  });

  it("on the real data, ':joy' starts with 😂 by its shortcode", () => {
    const [first, second] = suggestEmojis(dataOf("en"), "joy");
    expect([first.entry.emoji, first.shortcode]).toEqual(["😂", "joy"]);
    expect(second.shortcode).toMatch(/^joy./);
    expect(suggestEmojis(dataOf("en"), "ok").length).toBeGreaterThan(0);
  });
});

describe("loading", () => {
  it("fetches a language's data once, and tries again after a failure", async () => {
    const urls: string[] = [];
    let fail = true;
    const fetchMock = vi.spyOn(globalThis, "fetch").mockImplementation(async (input) => {
      const url = String(input);
      urls.push(url);
      if (fail && url.includes("data")) return new Response("nope", { status: 503 });
      const body = url.includes("shortcodes") ? {} : url.includes("messages") ? { groups: [], subgroups: [], skinTones: [] } : [];
      return new Response(JSON.stringify(body), { status: 200 });
    });
    try {
      await expect(loadEmojis("ja")).rejects.toThrow(/503/);
      fail = false;
      const ok = await loadEmojis("ja");
      expect(ok.locale).toBe("ja");
      expect(await loadEmojis("ja")).toBe(ok);
      expect(urls.every((u) => !/^https?:\/\/(?!tellvane\.localhost)/.test(new URL(u, location.href).href))).toBe(true);
      expect(urls.filter((u) => u.includes("shortcodes")).length).toBeLessThanOrEqual(2);
    } finally {
      fetchMock.mockRestore();
    }
  });
});

describe("recent emoji", () => {
  beforeEach(() => localStorage.clear());

  it.each([
    ["not JSON", "{oops"],
    ["an object", '{"a":1}'],
    ["a number", "7"],
  ])("a corrupt value (%s) starts empty, and recording replaces it", (_name, stored) => {
    localStorage.setItem(RECENT_KEY, stored);
    expect(readRecent()).toEqual([]);
    recentEmojiStore.setState({ recent: readRecent() });
    recordRecentEmoji("🔥");
    expect(JSON.parse(localStorage.getItem(RECENT_KEY)!)).toEqual(["🔥"]);
  });

  it("keeps strings only, most recent first, without repeats, at most 24", () => {
    localStorage.setItem(RECENT_KEY, JSON.stringify(["a", 3, null, "b"]));
    expect(readRecent()).toEqual(["a", "b"]);
    recentEmojiStore.setState({ recent: [] });
    for (let i = 0; i < 30; i++) recordRecentEmoji(`e${i}`);
    recordRecentEmoji("e10");
    const recent = recentEmojiStore.getState().recent;
    expect(recent).toHaveLength(24);
    expect(recent.slice(0, 3)).toEqual(["e10", "e29", "e28"]);
    expect(recent.filter((e) => e === "e10")).toHaveLength(1);
    expect(JSON.parse(localStorage.getItem(RECENT_KEY)!)).toEqual(recent);
  });

  it.each([
    ["none", [], [...quickReactions]],
    ["🔥 picked", ["🔥"], ["🔥", "👍", "\u2764\uFE0F", "😂", "😮", "😢"]],
    ["six or more", ["🔥", "😂", "🙏", "👀", "✅", "💯", "🤔"], ["🔥", "😂", "🙏", "👀", "✅", "💯"]],
    ["a quick one among them", ["😂", "🔥"], ["😂", "🔥", "👍", "\u2764\uFE0F", "😮", "😢"]],
  ])("the reactions offered first: %s", (_name, recent, expected) => {
    expect(reactionChoices(recent)).toEqual(expected);
  });
});

describe("reactorNames", () => {
  const sources = {
    messages: [
      { authorId: "u1", authorName: "Ana" },
      { authorId: "u2", authorName: "Bia antiga" },
      { authorId: null, authorName: "" },
    ],
    users: [
      { userId: "u2", name: "Bia" },
      { userId: "u3", name: "Caio" },
      { userId: "u4", name: "Duda" },
    ],
  };
  it.each([
    ["three names", ["u1", "u2", "me"], "Ana, Bia e Você"],
    ["one", ["u3"], "Caio"],
    ["four names", ["u1", "u2", "u3", "u4"], "Ana, Bia e mais 2"],
    ["one without a name in the room", ["u3", "gone"], "Caio e mais 1"],
    ["nobody named", ["x", "y", "z"], "3 pessoas"],
    ["one unnamed", ["x"], "1 pessoa"],
  ])("%s", (_name, ids, expected) => {
    expect(reactorNames(ids, "me", sources)).toBe(expected);
  });
});
