import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

type I18nModule = typeof import("../src/i18n");

async function freshI18n(url = "http://tellvane.localhost/", languages: string[] = ["fr-FR"]): Promise<I18nModule> {
  vi.resetModules();
  window.history.replaceState(null, "", url);
  vi.spyOn(navigator, "languages", "get").mockReturnValue(languages);
  return import("../src/i18n");
}

function logLines(): string[] {
  return (window as unknown as { __tvCalls: { cmd: string; args: { message: string } }[] }).__tvCalls
    .filter((c) => c.cmd === "frontend_log")
    .map((c) => c.args.message);
}

beforeEach(() => {
  localStorage.clear();
  (window as unknown as { __tvCalls: unknown[] }).__tvCalls.length = 0;
  vi.spyOn(console, "info").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe("matchLanguage", () => {
  it.each([
    ["pt-PT", "pt-BR"],
    ["PT-br", "pt-BR"],
    ["en-GB", "en"],
    ["zh", "zh-CN"],
    ["zh-Hans-CN", "zh-CN"],
    ["zh-TW", null],
    ["zh-Hant", null],
    ["zh-hk", null],
    ["ru-RU", "ru"],
    ["fr", null],
    ["", null],
  ])("%s -> %s", async (tag, expected) => {
    const { matchLanguage } = await freshI18n();
    expect(matchLanguage(tag)).toBe(expected);
  });

  it("offers the languages in their order", async () => {
    const { supportedLanguages } = await freshI18n();
    expect(supportedLanguages).toEqual(["pt-BR", "en", "es", "ja", "ru", "zh-CN"]);
  });
});

describe("detectLanguage", () => {
  it.each([
    [["zh-TW", "zh", "en"], "en"],
    [["zh-Hans"], "zh-CN"],
    [["pt-PT"], "pt-BR"],
    [["fr"], "pt-BR"],
  ])("browser list %j gives %s", async (list, expected) => {
    const { detectLanguage } = await freshI18n("http://tellvane.localhost/", list);
    expect(detectLanguage().language).toBe(expected);
  });

  it("names its source", async () => {
    const m = await freshI18n("http://tellvane.localhost/", ["fr"]);
    expect(m.detectLanguage().source).toBe("padrão");
    const n = await freshI18n("http://tellvane.localhost/", ["de", "en-US"]);
    expect(n.detectLanguage().source).toBe("navegador, de,en-US");
  });

  it("honours and removes ?lang=, saving the choice", async () => {
    const m = await freshI18n("http://tellvane.localhost/amigos?lang=ja&aba=todos#x");
    expect(m.detectLanguage()).toEqual({ language: "ja", source: "link" });
    expect(window.location.pathname + window.location.search + window.location.hash).toBe("/amigos?aba=todos#x");
    expect(JSON.parse(localStorage.getItem("tellvane-settings")!)).toEqual({ language: "ja" });
    // next start: the saved choice
    const n = await freshI18n("http://tellvane.localhost/");
    expect(n.detectLanguage()).toEqual({ language: "ja", source: "escolha salva" });
  });

  it("drops an unknown ?lang= without saving", async () => {
    const m = await freshI18n("http://tellvane.localhost/?lang=xx");
    expect(m.detectLanguage().language).toBe("pt-BR");
    expect(window.location.search).toBe("");
    expect(localStorage.getItem("tellvane-settings")).toBeNull();
  });

  it("keeps other settings when saving the language", async () => {
    localStorage.setItem("tellvane-settings", JSON.stringify({ bitrate: 6000 }));
    const m = await freshI18n("http://tellvane.localhost/?lang=ru");
    m.detectLanguage();
    expect(JSON.parse(localStorage.getItem("tellvane-settings")!)).toEqual({ bitrate: 6000, language: "ru" });
  });
});

describe("plural forms", () => {
  it("completes every category of the language from _other", async () => {
    const { completePluralForms } = await freshI18n();
    const out = completePluralForms({ a: { n_one: "one", n_other: "other", plain: "x" } }, "pt-BR") as {
      a: Record<string, string>;
    };
    expect(out.a.n_many).toBe("other");
    expect(out.a.n_one).toBe("one");
    expect(out.a.plain).toBe("x");
  });

  it("pt-BR: _zero first, 0 otherwise in one, a million never shows the raw key", async () => {
    const m = await freshI18n();
    await m.initI18n();
    expect(m.t("community.members", { count: 0 })).toBe("0 membros");
    expect(m.t("groups.people", { count: 0 })).toBe("0 pessoa");
    expect(m.t("groups.people", { count: 1000000 })).toBe("1000000 pessoas");
    expect(m.t("groups.people", { count: 2 })).toBe("2 pessoas");
  });

  it("Russian 1, 3, 5, 21 select one, few, many, one; Japanese other", async () => {
    const m = await freshI18n();
    await m.initI18n();
    m.i18n.addResourceBundle(
      "ru",
      "translation",
      m.completePluralForms({ k_one: "one", k_few: "few", k_many: "many", k_other: "other" }, "ru"),
    );
    m.i18n.addResourceBundle("ja", "translation", m.completePluralForms({ k_other: "other" }, "ja"));
    const ru = m.i18n.getFixedT("ru");
    expect([1, 3, 5, 21].map((count) => ru("k", { count }))).toEqual(["one", "few", "many", "one"]);
    const ja = m.i18n.getFixedT("ja");
    expect([0, 1, 2, 1000000].map((count) => ja("k", { count }))).toEqual(["other", "other", "other", "other"]);
  });
});

describe("initI18n and changeLanguage", () => {
  it("starts in pt-BR and logs the outcome", async () => {
    const m = await freshI18n();
    await m.initI18n();
    await m.i18nReady;
    expect(m.currentLocale()).toBe("pt-BR");
    expect(document.documentElement.lang).toBe("pt-BR");
    expect(logLines()).toContain("Idioma: pt-BR (padrão)");
  });

  it("loads a lazy catalog, sets the document language and saves the choice", async () => {
    const m = await freshI18n();
    await m.initI18n();
    await m.changeLanguage("en");
    expect(m.currentLocale()).toBe("en");
    expect(document.documentElement.lang).toBe("en");
    expect(JSON.parse(localStorage.getItem("tellvane-settings")!).language).toBe("en");
    expect(logLines()).toContain("Idioma alterado para en");
  });

  it("does nothing for the active language", async () => {
    const m = await freshI18n();
    await m.initI18n();
    const before = logLines().length;
    await m.changeLanguage("pt-BR");
    expect(logLines().length).toBe(before);
    expect(localStorage.getItem("tellvane-settings")).toBeNull();
  });

  it("lets only the newest of two overlapping requests activate and save", async () => {
    const m = await freshI18n();
    await m.initI18n();
    const slow = m.changeLanguage("en"); // first request, still loading
    const fast = m.changeLanguage("pt-BR"); // newer request for the active language
    await Promise.all([slow, fast]);
    expect(m.currentLocale()).toBe("pt-BR");
    expect(localStorage.getItem("tellvane-settings")).toBeNull();
  });

  it("rejects and saves nothing when a catalog cannot be loaded", async () => {
    const m = await freshI18n();
    await m.initI18n();
    await expect(m.changeLanguage("xx")).rejects.toBeTruthy();
    expect(m.currentLocale()).toBe("pt-BR");
    expect(localStorage.getItem("tellvane-settings")).toBeNull();
  });

  it("translates a deferred message in the language active when shown; translateDefault stays pt-BR", async () => {
    const m = await freshI18n();
    await m.initI18n();
    const message = m.i18nMessage("errors.unknownCode", { code: "E42" });
    expect(m.translateMessage(message)).toBe("Algo deu errado (E42). Tente de novo.");
    await m.changeLanguage("en");
    expect(m.translateMessage(message)).not.toBe("Algo deu errado (E42). Tente de novo.");
    expect(m.translateMessage(message)).toContain("E42");
    expect(m.translateDefault(message)).toBe("Algo deu errado (E42). Tente de novo.");
  });

  it("inserts values unescaped", async () => {
    const m = await freshI18n();
    await m.initI18n();
    expect(m.t("watch.stopPerson", { name: "<Ana & Bia>" })).toBe("Parar de assistir <Ana & Bia>");
  });
});

describe("locale helpers", () => {
  it("folds accents and case", async () => {
    const m = await freshI18n();
    await m.initI18n();
    expect(m.foldText("Ação")).toBe(m.foldText("acao"));
    expect(m.foldText("ÉLAN")).toBe("elan");
  });

  it("sorts with the active collation", async () => {
    const m = await freshI18n();
    await m.initI18n();
    expect(["b", "Á", "a"].sort(m.compareText)).toEqual(["a", "Á", "b"]);
  });

  it("names languages in themselves, upper-casing the first letter", async () => {
    const m = await freshI18n();
    expect(m.languageName("pt-BR")).toMatch(/^Português/);
    expect(m.languageName("es")).toBe("Español");
    expect(m.languageName("ru")).toBe("Русский");
    expect(m.languageName("zh-CN")).toMatch(/^简体中文|^中文/);
  });

  it("formats dates in the active language", async () => {
    const m = await freshI18n();
    await m.initI18n();
    expect(m.formatDate("2026-03-04T12:00:00Z", { ...m.shortDateFormat, timeZone: "UTC" })).toBe("04/03/2026");
  });
});
