// Internationalisation: language detection and switching, catalogs, locale-aware helpers.
import i18next, { type TOptions } from "i18next";
import { initReactI18next } from "react-i18next";
import ptBR from "../locales/pt-BR.json";
import { writeLog } from "../lib/log";
import { readBroadcastSettings, writeBroadcastSettings } from "../lib/settingsStorage";

export const DEFAULT_LANGUAGE = "pt-BR";
const LAZY_LANGUAGES = ["en", "es", "ja", "ru", "zh-CN"] as const;
export const supportedLanguages: readonly string[] = [DEFAULT_LANGUAGE, ...[...LAZY_LANGUAGES].sort()];
export type Language = (typeof supportedLanguages)[number];

type Catalog = Record<string, unknown>;
type CatalogModule = { default: Catalog };

// Every catalog but pt-BR is its own asset, fetched only when chosen.
const lazyCatalogs = import.meta.glob<CatalogModule>(["../locales/*.json", "!../locales/pt-BR.json"]);

export const i18n = i18next.createInstance();

let readyResolve: () => void = () => {};
export const i18nReady: Promise<void> = new Promise<void>((resolve) => {
  readyResolve = resolve;
});

// ---- plural forms ----

const PLURAL_SUFFIXES = ["zero", "one", "two", "few", "many", "other"] as const;

/**
 * Completes every plural key of a catalog with the plural categories that the platform's
 * rules can give for its language: a missing category (pt-BR and es "many" for 1 000 000,
 * for instance) gets the `_other` text, so no count ever shows the raw key.
 */
export function completePluralForms(catalog: Catalog, language: string): Catalog {
  let categories: string[];
  try {
    categories = new Intl.PluralRules(language).resolvedOptions().pluralCategories as string[];
  } catch {
    categories = ["other"];
  }
  const walk = (node: Catalog): Catalog => {
    const out: Catalog = {};
    for (const [key, value] of Object.entries(node)) {
      out[key] = value && typeof value === "object" ? walk(value as Catalog) : value;
    }
    for (const key of Object.keys(node)) {
      const m = /^(.*)_other$/.exec(key);
      if (!m) continue;
      const base = m[1];
      for (const category of categories) {
        const name = `${base}_${category}`;
        if (!(name in out)) out[name] = node[key];
      }
    }
    return out;
  };
  return walk(catalog);
}

export function isPluralSuffix(s: string): boolean {
  return (PLURAL_SUFFIXES as readonly string[]).includes(s);
}

// ---- language matching and detection ----

const TRADITIONAL_CHINESE = /^zh-(hant|tw|hk|mo)(\W|$)/;

function isTraditionalChinese(tag: string): boolean {
  return TRADITIONAL_CHINESE.test(tag.toLowerCase());
}

export function matchLanguage(tag: string | null | undefined): string | null {
  if (!tag) return null;
  const lower = tag.toLowerCase();
  const exact = supportedLanguages.find((code) => code.toLowerCase() === lower);
  if (exact) return exact;
  if (isTraditionalChinese(lower)) return null;
  const primary = lower.split("-")[0];
  return supportedLanguages.find((code) => code.toLowerCase().split("-")[0] === primary) ?? null;
}

export interface Detection {
  language: string;
  source: string;
}

export function detectLanguage(): Detection {
  // 1. the address's `lang`, removed at once whether it matches or not
  try {
    const url = new URL(window.location.href);
    if (url.searchParams.has("lang")) {
      const value = url.searchParams.get("lang");
      url.searchParams.delete("lang");
      window.history.replaceState(window.history.state, "", url.pathname + url.search + url.hash);
      const matched = matchLanguage(value);
      if (matched) {
        writeBroadcastSettings({ language: matched });
        return { language: matched, source: "link" };
      }
    }
  } catch {
    // no usable address
  }
  // 2. the saved choice
  const saved = readBroadcastSettings().language;
  const savedMatch = typeof saved === "string" ? matchLanguage(saved) : null;
  if (savedMatch) return { language: savedMatch, source: "escolha salva" };
  // 3. the browser's languages
  const nav = typeof navigator !== "undefined" ? navigator : undefined;
  const list: string[] = nav?.languages && nav.languages.length > 0 ? [...nav.languages] : nav?.language ? [nav.language] : [];
  let sawTraditional = false;
  for (const tag of list) {
    if (isTraditionalChinese(tag)) {
      sawTraditional = true;
      continue;
    }
    if (sawTraditional && tag.toLowerCase() === "zh") continue;
    const matched = matchLanguage(tag);
    if (matched) return { language: matched, source: `navegador, ${list.join(",")}` };
  }
  return { language: DEFAULT_LANGUAGE, source: "padrão" };
}

// ---- catalogs ----

const loading = new Map<string, Promise<void>>();

export function loadCatalog(code: string): Promise<void> {
  if (code === DEFAULT_LANGUAGE) return Promise.resolve();
  if (i18n.hasResourceBundle(code, "translation")) return Promise.resolve();
  const existing = loading.get(code);
  if (existing) return existing;
  const loader = lazyCatalogs[`../locales/${code}.json`];
  if (!loader) return Promise.reject(new Error(`catálogo ausente: ${code}`));
  const promise = loader()
    .then((mod) => {
      i18n.addResourceBundle(code, "translation", completePluralForms(mod.default, code), true, true);
    })
    .finally(() => {
      loading.delete(code); // a failed fetch may be tried again
    });
  loading.set(code, promise);
  return promise;
}

// ---- start and change ----

let initialized = false;
let changeRequest = 0;

export async function initI18n(): Promise<void> {
  try {
    if (!initialized) {
      initialized = true;
      const detected = detectLanguage();
      await i18n.use(initReactI18next).init({
        resources: { [DEFAULT_LANGUAGE]: { translation: completePluralForms(ptBR as Catalog, DEFAULT_LANGUAGE) } },
        lng: DEFAULT_LANGUAGE,
        fallbackLng: DEFAULT_LANGUAGE,
        supportedLngs: [...supportedLanguages],
        load: "currentOnly",
        partialBundledLanguages: true,
        interpolation: { escapeValue: false },
        returnEmptyString: false,
        returnNull: false,
        react: { useSuspense: false },
      });
      const setLang = (lng: string) => {
        if (typeof document !== "undefined") document.documentElement.setAttribute("lang", lng);
      };
      i18n.on("languageChanged", setLang);
      setLang(DEFAULT_LANGUAGE);
      try {
        await loadCatalog(detected.language);
        await i18n.changeLanguage(detected.language);
      } catch (error) {
        writeLog("warn", "Não foi possível carregar o idioma", detected.language, ", ficando em", DEFAULT_LANGUAGE, error);
        return;
      }
      writeLog("info", "Idioma:", detected.language, `(${detected.source})`);
    }
  } catch (error) {
    console.error(error);
  } finally {
    readyResolve();
  }
}

export async function changeLanguage(code: string): Promise<void> {
  // Every request supersedes the ones before it, even one for the active language.
  const request = ++changeRequest;
  if (code === currentLocale()) return;
  await loadCatalog(code);
  // Only the newest request may activate and save its language.
  if (request !== changeRequest) return;
  await i18n.changeLanguage(code);
  writeBroadcastSettings({ language: code });
  writeLog("info", "Idioma alterado para", code);
}

export function currentLocale(): string {
  return i18n.resolvedLanguage || i18n.language || DEFAULT_LANGUAGE;
}

// ---- deferred messages ----

export interface I18nMessage {
  key: string;
  values?: Record<string, unknown>;
}

export function i18nMessage(key: string, values?: Record<string, unknown>): I18nMessage {
  return values === undefined ? { key } : { key, values };
}

export function translateMessage(message: I18nMessage, language?: string): string {
  const options: TOptions = { ...(message.values ?? {}) };
  if (language) options.lng = language;
  return i18n.t(message.key, options) as string;
}

export function translateDefault(message: I18nMessage): string {
  return translateMessage(message, DEFAULT_LANGUAGE);
}

/** An error option for the schema library whose text follows the language when shown. */
export function fieldError(key: string, values?: Record<string, unknown>): { error: () => string } {
  return { error: () => i18n.t(key, values ?? {}) as string };
}

// ---- locale-aware helpers ----

export function languageName(code: string): string {
  try {
    const name = new Intl.DisplayNames([code], { type: "language" }).of(code === "zh-CN" ? "zh-Hans" : code);
    if (!name) return code;
    const first = String.fromCodePoint(name.codePointAt(0)!);
    return first.toLocaleUpperCase(code) + name.slice(first.length);
  } catch {
    return code;
  }
}

const formatters = new Map<string, Intl.DateTimeFormat>();
const collators = new Map<string, Intl.Collator>();

export const shortDateFormat: Intl.DateTimeFormatOptions = { day: "2-digit", month: "2-digit", year: "numeric" };

export function formatDate(value: Date | string | number, options: Intl.DateTimeFormatOptions = {}): string {
  const language = currentLocale();
  const key = language + JSON.stringify(options);
  let formatter = formatters.get(key);
  if (!formatter) {
    formatter = new Intl.DateTimeFormat(language, options);
    formatters.set(key, formatter);
  }
  return formatter.format(value instanceof Date ? value : new Date(value));
}

export function compareText(a: string, b: string): number {
  const language = currentLocale();
  let collator = collators.get(language);
  if (!collator) {
    collator = new Intl.Collator(language);
    collators.set(language, collator);
  }
  return collator.compare(a, b);
}

export function foldText(text: string): string {
  return text.normalize("NFD").replace(/\p{M}/gu, "").toLocaleLowerCase(currentLocale());
}

export const t = (key: string, values?: Record<string, unknown>): string => i18n.t(key, values ?? {}) as string;
