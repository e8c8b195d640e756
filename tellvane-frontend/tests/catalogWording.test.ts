// Wording that misled readers before, pinned as rendered through the i18n library: a count of
// others read as a total, a one-form agreeing with the wrong number, and a community ban worded
// like the personal block of a friend.
import { describe, expect, it } from "vitest";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import i18next, { type TFunction } from "i18next";

const LOCALES_DIR = join(dirname(fileURLToPath(import.meta.url)), "..", "src", "locales");
const LANGUAGES = ["pt-BR", "en", "es", "ja", "ru", "zh-CN"] as const;
type Lang = (typeof LANGUAGES)[number];

type Tree = { [key: string]: string | Tree };
const catalogs = Object.fromEntries(
  LANGUAGES.map((l) => [l, JSON.parse(readFileSync(join(LOCALES_DIR, `${l}.json`), "utf8")) as Tree]),
) as Record<Lang, Tree>;

const translators = new Map<Lang, TFunction>();
async function tFor(lang: Lang): Promise<TFunction> {
  let t = translators.get(lang);
  if (!t) {
    const inst = i18next.createInstance();
    t = await inst.init({
      lng: lang,
      fallbackLng: false,
      resources: { [lang]: { translation: catalogs[lang] } },
      interpolation: { escapeValue: false },
    });
    translators.set(lang, t);
  }
  return t;
}

describe("reactions by more people than the names shown", () => {
  // `count` is the number of people beyond the listed names, never the total.
  it.each<[Lang, string, number, string]>([
    ["pt-BR", "Ana, Bia", 3, "Ana, Bia e mais 3"],
    ["en", "Ana, Bia", 3, "Ana, Bia and 3 more"],
    ["en", "Ana, Bia", 1, "Ana, Bia and 1 more"],
    ["es", "Ana, Bia", 3, "Ana, Bia y 3 más"],
    ["ja", "Ana、Bia", 3, "Ana、Bia、ほか3人"],
    ["ru", "Ana, Bia", 3, "Ana, Bia и ещё 3"],
    ["ru", "Ana, Bia", 21, "Ana, Bia и ещё 21"],
    ["zh-CN", "Ana、Bia", 3, "Ana、Bia 和另外 3 人"],
  ])("%s: names %s, %i others", async (lang, names, count, expected) => {
    const t = await tFor(lang);
    expect(t("chat.reactions.andMore", { names, count })).toBe(expected);
  });
});

describe("guest entries used out of the code's limit", () => {
  // The noun follows the limit: one entry used of five reads as a plural, a code for one guest as one.
  it.each<[Lang, number, number, string]>([
    ["pt-BR", 0, 5, "0 de 5 entradas"],
    ["pt-BR", 1, 5, "1 de 5 entradas"],
    ["pt-BR", 1, 1, "1 de 1 entrada"],
    ["pt-BR", 0, 1, "0 de 1 entrada"],
    ["en", 1, 5, "1 of 5 entries"],
    ["en", 1, 1, "1 of 1 entry"],
    ["es", 1, 1, "1 de 1 entrada"],
    ["es", 1, 5, "1 de 5 entradas"],
    ["ru", 1, 5, "Входов: 1 из 5"],
    ["ja", 1, 5, "5回中1回入室"],
    ["zh-CN", 1, 5, "已进入 1 / 5 次"],
  ])("%s: %i used of %i", async (lang, used, count, expected) => {
    const t = await tFor(lang);
    expect(t("guest.used", { used, count })).toBe(expected);
  });
});

describe("a community ban never reads like blocking a person", () => {
  const BAN_KEYS = [
    "moderation.ban",
    "moderation.banConfirm",
    "moderation.bans",
    "moderation.unban",
    "moderation.noBans",
    "moderation.actions.banned",
    "moderation.actions.unbanned",
    "errors.codes.banned",
  ];
  const BLOCK_KEYS = ["friends.block", "friends.unblock", "friends.blockTitle", "friends.tabs.blocked", "friends.noBlocked"];
  // The stem every block text of the language carries; no ban text may carry it.
  const BLOCK_STEM: Record<Lang, RegExp> = {
    "pt-BR": /bloque/i,
    en: /block/i,
    es: /bloque/i,
    ja: /ブロック/,
    ru: /блок/i,
    "zh-CN": /屏蔽/,
  };
  // Spanish also keeps its word for a one-off removal out of the lasting ban.
  const KICK_STEM: Partial<Record<Lang, RegExp>> = { es: /expuls/i };

  it.each(LANGUAGES)("%s", async (lang) => {
    const t = await tFor(lang);
    const text = (key: string) => t(key, { name: "Ana" });
    const stem = BLOCK_STEM[lang];
    const kick = KICK_STEM[lang];
    expect(BLOCK_KEYS.filter((k) => !stem.test(text(k)))).toEqual([]);
    expect(BAN_KEYS.filter((k) => stem.test(text(k)) || kick?.test(text(k))).map((k) => `${k}: ${text(k)}`)).toEqual([]);
    expect(text("moderation.ban")).not.toBe(text("friends.block"));
    expect(text("moderation.bans")).not.toBe(text("friends.tabs.blocked"));
    expect(text("moderation.unban")).not.toBe(text("friends.unblock"));
  });

  it("ru uses the ban words", async () => {
    const t = await tFor("ru");
    expect([t("moderation.ban"), t("moderation.bans"), t("errors.codes.banned")]).toEqual([
      "Забанить",
      "Забаненные",
      "Вы забанены в этом сообществе.",
    ]);
    expect([t("friends.block"), t("friends.tabs.blocked")]).toEqual(["Заблокировать", "Заблокированные"]);
  });
});
