// The built app in real Chromium: start-up document, static files, languages.
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { catalog, DIST, hostPage, launch, serve } from "./support.mjs";

const LANGUAGES = ["pt-BR", "en", "es", "ja", "ru", "zh-CN"];
const available = LANGUAGES.filter((code) => catalog(code));

let server;
let browser;
before(async () => {
  server = await serve(DIST);
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

async function logLines(page) {
  return page.evaluate(() => window.__tvCalls.filter((c) => c.cmd === "frontend_log").map((c) => c.args.message));
}

describe("start-up document and static files", () => {
  it("declares pt-BR and holds only an empty root", async () => {
    const html = await (await fetch(`${server.url}/`)).text();
    assert.match(html, /<html lang="pt-br">/);
    assert.match(html, /<meta charset="UTF-8" \/>/);
    assert.match(html, /<link rel="icon" type="image\/png" href="\/favicon.png" \/>/);
    assert.match(html, /<meta name="robots" content="noindex" \/>/);
    assert.match(html, /<title>Tellvane<\/title>/);
    assert.match(html, /<script type="module" crossorigin src="\/assets\/index-[\w-]+\.js"><\/script>/);
    assert.match(html, /<link rel="stylesheet" crossorigin href="\/assets\/index-[\w-]+\.css">/);
    assert.match(html, /<body>\s*<div id="root"><\/div>\s*<\/body>/);
  });

  it("ships the robots file, the icon, the cues and the font files", async () => {
    const robots = await (await fetch(`${server.url}/robots.txt`)).text();
    assert.match(robots, /^# .+\nUser-agent: \*\nDisallow: \/\n$/);
    const png = Buffer.from(await (await fetch(`${server.url}/favicon.png`)).arrayBuffer());
    assert.equal(png.toString("ascii", 1, 4), "PNG");
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20), png[24], png[25]], [32, 32, 8, 6]);
    const assets = readdirSync(join(DIST, "assets"));
    for (const cue of ["viewer-joined", "viewer-left", "stream-started", "stream-ended"]) {
      assert.ok(
        assets.some((f) => new RegExp(`^${cue}-[\\w-]+\\.wav$`).test(f)),
        cue,
      );
    }
    assert.equal(
      assets.filter((f) => /^geist-(latin|latin-ext|cyrillic|cyrillic-ext|vietnamese)-wght-normal-.*\.woff2$/.test(f)).length,
      5,
    );
    assert.equal(assets.filter((f) => /^geist-mono-.*-wght-normal-.*\.woff2$/.test(f)).length, 6);
    const css = readFileSync(
      join(
        DIST,
        "assets",
        assets.find((f) => f.endsWith(".css")),
      ),
      "utf8",
    );
    assert.ok(!/url\(\s*["']?(https?:)?\/\//.test(css), "no asset comes from another host");
  });
});

describe("the app", () => {
  it("boots from the built files in pt-BR with the version badge", async () => {
    const { context, page, errors } = await hostPage(browser);
    try {
      await page.goto(`${server.url}/`);
      await page.waitForSelector("h1");
      assert.equal(await page.textContent("h1"), catalog("pt-BR").home.title);
      assert.equal(await page.evaluate(() => document.documentElement.lang), "pt-BR");
      await page.waitForFunction(() => document.querySelector('[data-slot="version-text"]')?.textContent === "v1.4.2");
      assert.ok((await logLines(page)).includes("Idioma: pt-BR (padrão)"));
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it("honours ?lang=, removes it from the address and keeps the choice", async () => {
    const code = available.find((c) => c !== "pt-BR");
    assert.ok(code, "a second catalog exists");
    const { context, page } = await hostPage(browser);
    try {
      await page.goto(`${server.url}/?lang=${code}&code=AB12`);
      await page.waitForFunction((c) => document.documentElement.lang === c, code);
      assert.equal(await page.textContent("h1"), catalog(code).home.title);
      assert.equal(new URL(page.url()).search, "?code=AB12");
      assert.equal(await page.inputValue('[data-page="home-landing"] input[name="room-code"]'), "AB12");
      await page.reload();
      await page.waitForFunction((c) => document.documentElement.lang === c, code);
      assert.ok((await logLines(page)).includes(`Idioma: ${code} (escolha salva)`));
      await page.goto(`${server.url}/?lang=xx`);
      await page.waitForSelector("h1");
      assert.equal(new URL(page.url()).search, "");
      assert.equal(await page.evaluate(() => document.documentElement.lang), code);
    } finally {
      await context.close();
    }
  });

  it("switches every language from the floating menu", async () => {
    const { context, page } = await hostPage(browser);
    try {
      await page.goto(`${server.url}/`);
      await page.waitForSelector("h1");
      for (const code of [...available.slice(1), "pt-BR"]) {
        await page.click("[data-language-menu]");
        await page.waitForSelector('[data-slot="dropdown-menu-item"][lang="zh-CN"]');
        const items = await page.$$eval('[data-slot="dropdown-menu-item"]', (els) => els.map((e) => e.getAttribute("lang")));
        assert.deepEqual(items, LANGUAGES);
        await page.click(`[data-slot="dropdown-menu-item"][lang="${code}"]`);
        await page.waitForFunction((c) => document.documentElement.lang === c, code);
        await page.waitForFunction((t) => document.querySelector("h1")?.textContent === t, catalog(code).home.title);
        await page.waitForSelector('[data-slot="dropdown-menu-content"]', { state: "detached" });
      }
      await page.click("[data-language-menu]");
      await page.click('[data-slot="dropdown-menu-item"][lang="ru"]');
      await page.waitForFunction(() => document.documentElement.lang === "ru");
      // Cyrillic text is drawn in the sans font, fetched for its range on demand
      await page.waitForFunction(async () => {
        await document.fonts.ready;
        return [...document.fonts].some(
          (f) => f.family.includes("Geist Variable") && f.unicodeRange.includes("U+400-45F") && f.status === "loaded",
        );
      });
      await page.click("[data-language-menu]");
      await page.click('[data-slot="dropdown-menu-item"][lang="pt-BR"]');
      await page.waitForFunction(() => document.documentElement.lang === "pt-BR");
      const saved = await page.evaluate(() => JSON.parse(localStorage.getItem("tellvane-settings")).language);
      assert.equal(saved, "pt-BR");
      await page.screenshot({ path: join(process.env.TV_SCREENSHOT_DIR ?? "/tmp", "tellvane-start.png") });
    } finally {
      await context.close();
    }
  });
});
