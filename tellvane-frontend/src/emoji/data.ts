// The emoji data: per-language entries and names of the published data set that ships with the
// app (separate build assets fetched from the app's own origin on first use), the colour-emoji
// test that decides which emoji the installed fonts can draw, and the shortcode search.
import enData from "emojibase-data/en/data.json?url";
import enMessages from "emojibase-data/en/messages.json?url";
import esData from "emojibase-data/es/data.json?url";
import esMessages from "emojibase-data/es/messages.json?url";
import jaData from "emojibase-data/ja/data.json?url";
import jaMessages from "emojibase-data/ja/messages.json?url";
import ptData from "emojibase-data/pt/data.json?url";
import ptMessages from "emojibase-data/pt/messages.json?url";
import ruData from "emojibase-data/ru/data.json?url";
import ruMessages from "emojibase-data/ru/messages.json?url";
import zhData from "emojibase-data/zh/data.json?url";
import zhMessages from "emojibase-data/zh/messages.json?url";
import shortcodeTable from "emojibase-data/en/shortcodes/emojibase.json?url";
import { emojiFontStack } from "./recent";

export { emojiFontStack };

export const emojiLocales = ["pt", "en", "es", "zh", "ja", "ru"] as const;
export type EmojiLocale = (typeof emojiLocales)[number];

export const toneNames = ["light", "medium-light", "medium", "medium-dark", "dark"] as const;
export type ToneName = (typeof toneNames)[number];

export interface EmojiEntry {
  emoji: string;
  label: string;
  tags: string[];
  shortcodes: string[];
  category: number;
  version: number;
  countryFlag?: true;
  skins?: Record<ToneName, string>;
  aliases?: string[];
}

export interface PickerData {
  locale: EmojiLocale;
  emojis: EmojiEntry[];
  categories: Array<{ index: number; label: string }>;
  skinTones: Record<ToneName, string>;
}

export interface EmojiSet {
  locale: EmojiLocale;
  emojis: EmojiEntry[];
  data: PickerData;
}

/** One entry of the data set's per-language list. */
export interface SourceEntry {
  emoji: string;
  hexcode: string;
  label: string;
  tags?: string[];
  group?: number;
  subgroup?: number;
  version: number;
  skins?: Array<{ emoji: string; tone?: number | number[] }>;
}

interface SourceMessage {
  key: string;
  message: string;
  order?: number;
}

export interface SourceMessages {
  groups: SourceMessage[];
  subgroups: SourceMessage[];
  skinTones: SourceMessage[];
}

export type ShortcodeTable = Record<string, string | string[]>;

export interface EmojiSupport {
  version: number;
  flags: boolean;
}

const sources: Record<EmojiLocale, { data: string; messages: string }> = {
  pt: { data: ptData, messages: ptMessages },
  en: { data: enData, messages: enMessages },
  es: { data: esData, messages: esMessages },
  zh: { data: zhData, messages: zhMessages },
  ja: { data: jaData, messages: jaMessages },
  ru: { data: ruData, messages: ruMessages },
};

const isEmojiLocale = (value: string): value is EmojiLocale => (emojiLocales as readonly string[]).includes(value);

/** The data's language for an interface language: its primary subtag when the data has it, else English. */
export function emojiLocale(language: string): EmojiLocale {
  const primary = language.toLowerCase().split("-")[0];
  return isEmojiLocale(primary) ? primary : "en";
}

const capitalize = (text: string, locale: string): string => {
  if (!text) return text;
  const first = String.fromCodePoint(text.codePointAt(0)!);
  return first.toLocaleUpperCase(locale) + text.slice(first.length);
};

// ---- what the installed fonts can draw ----

/** Whether the fonts draw the sequence as one colour glyph (tested on a 2 × 2 canvas). */
export function canDrawEmoji(emoji: string): boolean {
  const canvas = document.createElement("canvas");
  canvas.width = 2;
  canvas.height = 2;
  let context: CanvasRenderingContext2D | null = null;
  try {
    context = canvas.getContext("2d", { willReadFrequently: true });
  } catch {
    context = null;
  }
  if (!context) return true;
  context.font = `2px ${emojiFontStack}`;
  context.textBaseline = "middle";
  // Several glyphs side by side: the sequence has no glyph of its own.
  if (context.measureText(emoji).width >= 4) return false;
  const paint = (colour: string): Uint8ClampedArray => {
    context.clearRect(0, 0, 2, 2);
    context.fillStyle = colour;
    context.fillText(emoji, 0, 0);
    return context.getImageData(0, 0, 2, 2).data;
  };
  const blue = paint("#0000ff");
  const red = paint("#ff0000");
  context.clearRect(0, 0, 2, 2);
  // No glyph at all: a missing emoji can draw nothing, which looks alike in both colours.
  if (blue.every((value, i) => i % 4 !== 3 || value === 0)) return false;
  for (let i = 0; i < blue.length; i += 4) {
    // A monochrome glyph takes the fill colour.
    if (blue[i] !== red[i] || blue[i + 1] !== red[i + 1] || blue[i + 2] !== red[i + 2]) return false;
  }
  return true;
}

/** The newest emoji version whose sample draws, and whether country flags do. */
export function emojiSupport(entries: readonly SourceEntry[], canDraw: (emoji: string) => boolean = canDrawEmoji): EmojiSupport {
  const samples = new Map<number, string>();
  for (const entry of entries) {
    if (entry.group === undefined || samples.has(entry.version)) continue;
    samples.set(entry.version, entry.emoji);
  }
  const versions = [...samples.keys()].sort((a, b) => b - a);
  const flags = canDraw("🇪🇺");
  if (versions.length === 0) return { version: 0, flags };
  const drawn = versions.find((version) => canDraw(samples.get(version)!));
  return { version: drawn ?? versions[0], flags };
}

// One result for the page, from the first entry list loaded: every language lists the same emoji.
let pageSupport: EmojiSupport | null = null;

function supportFor(entries: readonly SourceEntry[]): EmojiSupport {
  pageSupport ??= emojiSupport(entries);
  return pageSupport;
}

// ---- building the data ----

export function buildEmojiData(
  locale: EmojiLocale,
  entries: readonly SourceEntry[],
  messages: SourceMessages,
  shortcodes: ShortcodeTable,
  support: EmojiSupport = supportFor(entries),
): EmojiSet {
  const flagSubgroup = messages.subgroups.find((s) => s.key === "country-flag" || s.key === "subdivision-flag")?.order;
  const emojis: EmojiEntry[] = [];
  for (const source of entries) {
    if (source.group === undefined || source.version > support.version) continue;
    const countryFlag = flagSubgroup !== undefined && source.subgroup === flagSubgroup;
    if (countryFlag && !support.flags) continue;
    const entry: EmojiEntry = {
      emoji: source.emoji,
      label: capitalize(source.label, locale),
      tags: source.tags ?? [],
      shortcodes: [shortcodes[source.hexcode] ?? []].flat(),
      category: source.group,
      version: source.version,
    };
    if (countryFlag) entry.countryFlag = true;
    const skins: Partial<Record<ToneName, string>> = {};
    const aliases: string[] = [];
    for (const skin of source.skins ?? []) {
      if (typeof skin.tone === "number") {
        const name = toneNames[skin.tone - 1];
        if (name) skins[name] = skin.emoji;
      } else if (Array.isArray(skin.tone)) {
        aliases.push(skin.emoji);
      }
    }
    if (Object.keys(skins).length > 0) entry.skins = skins as Record<ToneName, string>;
    if (aliases.length > 0) entry.aliases = aliases;
    emojis.push(entry);
  }
  const categories = [...messages.groups]
    .filter((g) => g.key !== "component")
    .sort((a, b) => (a.order ?? 0) - (b.order ?? 0))
    .map((g) => ({ index: g.order ?? 0, label: capitalize(g.message, locale) }));
  const skinTones = Object.fromEntries(messages.skinTones.map((s) => [s.key, capitalize(s.message, locale)])) as Record<ToneName, string>;
  return { locale, emojis, data: { locale, emojis, categories, skinTones } };
}

// ---- loading ----

async function fetchJson<T>(url: string): Promise<T> {
  const answer = await fetch(url);
  if (!answer.ok) throw new Error(`emoji data ${answer.status}: ${url}`);
  return (await answer.json()) as T;
}

let shortcodesLoad: Promise<ShortcodeTable> | null = null;

function loadShortcodes(): Promise<ShortcodeTable> {
  shortcodesLoad ??= fetchJson<ShortcodeTable>(shortcodeTable).catch((error: unknown) => {
    shortcodesLoad = null;
    throw error;
  });
  return shortcodesLoad;
}

const loads = new Map<EmojiLocale, Promise<EmojiSet>>();

/** The data of one language, loaded once for the page; a failed load is tried again next time. */
export function loadEmojis(locale: string): Promise<EmojiSet> {
  const key = isEmojiLocale(locale) ? locale : "en";
  let load = loads.get(key);
  if (!load) {
    const source = sources[key];
    load = Promise.all([fetchJson<SourceEntry[]>(source.data), fetchJson<SourceMessages>(source.messages), loadShortcodes()]).then(
      ([entries, messages, shortcodes]) => buildEmojiData(key, entries, messages, shortcodes),
    );
    loads.set(key, load);
    load.catch(() => {
      if (loads.get(key) === load) loads.delete(key);
    });
  }
  return load;
}

export async function loadPickerData(locale: string): Promise<PickerData> {
  return (await loadEmojis(locale)).data;
}

// ---- search ----

export interface EmojiSuggestion {
  entry: EmojiEntry;
  shortcode: string | null;
}

/**
 * Entries matching a ":" query: an exact shortcode, then shortcodes that start with it, names
 * that start with it, and names or keywords that contain or start with it; data order within a tier.
 */
export function suggestEmojis(data: Pick<EmojiSet, "emojis" | "locale">, query: string, max = 8): EmojiSuggestion[] {
  const q = query.toLocaleLowerCase(data.locale);
  const tiers: EmojiSuggestion[][] = [[], [], [], []];
  for (const entry of data.emojis) {
    const shortcode = entry.shortcodes.find((s) => s.startsWith(q));
    if (shortcode !== undefined) {
      tiers[shortcode === q ? 0 : 1].push({ entry, shortcode });
      continue;
    }
    const label = entry.label.toLocaleLowerCase(data.locale);
    if (label.startsWith(q)) tiers[2].push({ entry, shortcode: null });
    else if (label.includes(q) || entry.tags.some((tag) => tag.toLocaleLowerCase(data.locale).startsWith(q))) {
      tiers[3].push({ entry, shortcode: null });
    }
  }
  return tiers.flat().slice(0, max);
}
