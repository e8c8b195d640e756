// UI kit and tagged texts in real Chromium, from a small harness built for the test.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { build } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { FRONTEND, harnessPage, hostPage, launch, pollUntil, serve } from "./support.mjs";

let outDir;
let server;
let browser;
before(async () => {
  outDir = mkdtempSync(join(tmpdir(), "tv-kit-"));
  const root = join(FRONTEND, "tests", "pages", "harness");
  await build({
    root,
    configFile: false,
    logLevel: "error",
    plugins: [harnessPage(root, "UI kit harness"), react(), tailwindcss()],
    build: { outDir, emptyOutDir: true, target: "es2022" },
  });
  server = await serve(outDir);
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await server?.close();
  if (outDir) rmSync(outDir, { recursive: true, force: true });
});

async function open(options) {
  const handle = await hostPage(browser, options);
  await handle.page.goto(`${server.url}/`);
  await handle.page.waitForSelector("#tagged b");
  return handle;
}

describe("tagged texts", () => {
  it("shows a hostile display name literally inside <b>", async () => {
    const { context, page } = await open();
    try {
      const tagged = await page.$eval("#tagged", (el) => ({
        text: el.textContent,
        bold: [...el.querySelectorAll("b")].map((b) => b.textContent),
        elements: el.querySelectorAll("*").length,
      }));
      assert.ok(tagged.text.endsWith("</b><link>x</link>"));
      assert.deepEqual(tagged.bold, ["</b><link>x</link>"]);
      assert.equal(tagged.elements, 1);
      const linked = await page.$eval("#linked", (el) => ({
        links: [...el.querySelectorAll("a")].map((a) => [a.getAttribute("href"), a.textContent]),
        elements: el.querySelectorAll("*").length,
      }));
      assert.deepEqual(linked.links, [["#community", "</b><link>x</link> · <img src=x onerror=window.__xss=1>"]]);
      assert.equal(linked.elements, 1);
      assert.equal(await page.evaluate(() => window.__xss), undefined);
    } finally {
      await context.close();
    }
  });
});

describe("UI kit", () => {
  it("marks every component root with its data-slot", async () => {
    const { context, page, errors } = await open();
    try {
      const slots = async () => page.$$eval("[data-slot]", (els) => [...new Set(els.map((e) => e.getAttribute("data-slot")))]);
      const base = await slots();
      for (const slot of [
        "button",
        "hint-wrap",
        "tabs",
        "tabs-list",
        "tabs-tab",
        "tabs-indicator",
        "tabs-panel",
        "native-select",
        "native-select-option",
        "textarea",
        "input",
        "form-field",
        "form-error",
        "password-input",
        "password-toggle",
        "slider",
        "slider-thumb",
        "skeleton",
        "empty-state",
        "live-dot",
        "user-avatar",
        "presence-dot",
        "resize-handle",
        "dropdown-menu-trigger",
        "context-menu-trigger",
        "popover-trigger",
      ]) {
        assert.ok(base.includes(slot), `missing ${slot}`);
      }
      assert.equal(await page.locator('[data-slot="slider-thumb"]').count(), 2);

      await page.click("#open-dialog");
      await page.waitForSelector('[data-slot="dialog-content"]');
      for (const slot of ["dialog-overlay", "dialog-title", "dialog-close", "dialog-step", "dialog-field", "dialog-footer"]) {
        assert.ok((await slots()).includes(slot), `missing ${slot}`);
      }
      await page.keyboard.press("Escape");
      await page.waitForSelector('[data-slot="dialog-content"]', { state: "detached" });

      await page.click("#menu-trigger");
      await page.waitForSelector('[data-slot="dropdown-menu-content"]');
      assert.equal(await page.locator('[data-slot="dropdown-menu-item"]').count(), 2);
      assert.equal(await page.getAttribute('[data-slot="dropdown-menu-item"][data-variant="destructive"]', "data-variant"), "destructive");
      await page.keyboard.press("Escape");

      await page.click("#ctx", { button: "right" });
      await page.waitForSelector('[data-slot="context-menu-content"] [data-slot="context-menu-label"]');
      await page.keyboard.press("Escape");

      await page.click("#pop-trigger");
      await page.waitForSelector('[data-slot="popover-content"] [data-slot="popover-title"]');
      await page.keyboard.press("Escape");

      await page.hover('[data-slot="hint-wrap"]');
      await page.waitForSelector('[data-slot="tooltip-content"]');
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it("a dialog taller than the window scrolls its content and keeps its footer in view", async () => {
    const { context, page } = await open({ viewport: { width: 420, height: 200 } });
    try {
      await page.click("#open-dialog");
      await page.waitForSelector('[data-slot="dialog-content"]');
      const measure = () =>
        page.evaluate(() => {
          const popup = document.querySelector('[data-slot="dialog-content"]');
          const footer = popup.querySelector('[data-slot="dialog-footer"]').getBoundingClientRect();
          const box = popup.getBoundingClientRect();
          return { scrolls: popup.scrollHeight > popup.clientHeight, top: footer.top, bottom: footer.bottom, popupBottom: box.bottom };
        });
      const first = await measure();
      assert.equal(first.scrolls, true);
      // At the popup's foot (inside its 1 px border), on screen, before any scrolling.
      assert.ok(Math.abs(first.bottom - (first.popupBottom - 1)) <= 1, JSON.stringify(first));
      assert.ok(first.bottom <= 200, JSON.stringify(first));
      await page.$eval('[data-slot="dialog-content"]', (el) => el.scrollTo(0, el.scrollHeight));
      const last = await measure();
      assert.ok(Math.abs(last.bottom - (last.popupBottom - 1)) <= 1, JSON.stringify(last));
    } finally {
      await context.close();
    }
  });

  it("keeps a closing dialog's last content until its animation ends", async () => {
    const { context, page } = await open();
    try {
      await page.click("#open-clearing");
      await page.waitForSelector("#note");
      // Record what the panel shows on every change while it closes.
      await page.evaluate(() => {
        window.__seen = [];
        new MutationObserver(() => {
          const panel = document.querySelector('[data-slot="dialog-content"]');
          if (panel) window.__seen.push([panel.hasAttribute("data-ending-style"), panel.querySelector("#note")?.textContent ?? null]);
        }).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
      });
      await page.keyboard.press("Escape");
      await page.waitForSelector('[data-slot="dialog-content"]', { state: "detached" });
      const seen = await page.evaluate(() => window.__seen);
      // the owner cleared its content at once; the panel kept showing it while fading out
      assert.ok(
        seen.some(([closing]) => closing),
        "the panel animated out",
      );
      assert.deepEqual([...new Set(seen.map(([, text]) => text))], ["conteúdo do aviso"]);
    } finally {
      await context.close();
    }
  });

  it("a dialog opened from the keyboard closes on the first Escape, with or without a field to focus", async () => {
    const { context, page } = await open();
    try {
      for (const [opener, content] of [
        ["#open-dialog", "input"],
        ["#open-clearing", "#note"],
      ]) {
        await page.focus(opener);
        await page.keyboard.press("Enter");
        await page.waitForSelector(`[data-slot="dialog-content"] ${content}`);
        await page.waitForTimeout(700); // past the tooltip delay, so a hint on the focused control would be open
        assert.equal(await page.locator('[data-slot="tooltip-content"]').count(), 0, `${opener}: no hint took the focus`);
        await page.keyboard.press("Escape");
        await page.waitForSelector('[data-slot="dialog-content"]', { state: "detached", timeout: 2000 });
      }
    } finally {
      await context.close();
    }
  });

  it("opens a wrapped hint on keyboard focus of a disabled control's wrapper", async () => {
    const { context, page } = await open();
    try {
      await page.focus('[data-slot="hint-wrap"]');
      await page.waitForSelector('[data-slot="tooltip-content"]');
      assert.equal(await page.textContent('[data-slot="tooltip-content"]'), "Dica");
    } finally {
      await context.close();
    }
  });

  it("icon buttons: 32 px or the small 24 px, on the card colour while their menu is open; a 2 px ring at 60 % on keyboard focus", async () => {
    const { context, page, errors } = await open();
    try {
      const look = (selector) =>
        page.$eval(selector, (el) => {
          const style = getComputedStyle(el);
          const icon = el.querySelector("svg").getBoundingClientRect();
          const box = el.getBoundingClientRect();
          return {
            size: [box.width, box.height],
            icon: icon.width,
            radius: style.borderRadius,
            background: style.backgroundColor,
            shadow: style.boxShadow,
          };
        });
      const regular = await look("#icon-menu");
      assert.deepEqual(regular.size, [32, 32]);
      assert.equal(regular.icon, 18);
      assert.equal(regular.radius, "8px");
      assert.equal(regular.background, "rgba(0, 0, 0, 0)");
      const small = await look("#icon-small");
      assert.deepEqual(small.size, [24, 24]);
      assert.equal(small.icon, 16);
      assert.equal(small.radius, "6.4px");

      // open by keyboard: highlighted while the menu is open, and the ring shows on the trigger
      await page.focus("#icon-small");
      await page.keyboard.press("Shift+Tab");
      assert.equal(await page.evaluate(() => document.activeElement?.id), "icon-menu");
      const ring = (await look("#icon-menu")).shadow;
      // a 2 px spread in the ring colour (#c5f04f) at 60 %
      assert.match(ring, /0px 0px 0px 2px/);
      assert.match(ring, /rgba\(197, 240, 79, 0\.6\)|color\(srgb 0\.77\d* 0\.94\d* 0\.3\d* \/ 0\.6\)|oklab\([^)]*\/ 0\.6\)/);
      await page.keyboard.press("Enter");
      await page.getByRole("menu").waitFor();
      // (after the colour's transition)
      await pollUntil(async () => (await look("#icon-menu")).background === "rgb(27, 27, 29)", 2000);
      await page.keyboard.press("Escape");
      await page.getByRole("menu").waitFor({ state: "detached" });
      await page.mouse.move(600, 600);
      await pollUntil(async () => (await look("#icon-menu")).background === "rgba(0, 0, 0, 0)", 2000);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it("stops looping animations under reduced motion", async () => {
    const names = async (page) =>
      page.evaluate(() => ({
        ping: getComputedStyle(document.querySelector('#live [class*="animate-ping"]')).animationName,
        pulse: getComputedStyle(document.getElementById("skeleton")).animationName,
        tabs: getComputedStyle(document.querySelector('[data-slot="tabs-indicator"]')).transitionProperty,
      }));
    const moving = await open({ reducedMotion: "no-preference" });
    try {
      const n = await names(moving.page);
      assert.equal(n.ping, "ping");
      assert.equal(n.pulse, "pulse");
      assert.notEqual(n.tabs, "none");
    } finally {
      await moving.context.close();
    }
    const still = await open({ reducedMotion: "reduce" });
    try {
      const n = await names(still.page);
      assert.equal(n.ping, "none");
      assert.equal(n.pulse, "none");
      assert.equal(n.tabs, "none");
    } finally {
      await still.context.close();
    }
  });

  it("password toggle keeps the caret and hides again on submit", async () => {
    const { context, page } = await open();
    try {
      const pw = '[data-slot="password-input"] input';
      await page.click(pw);
      await page.$eval(pw, (el) => el.setSelectionRange(3, 5));
      await page.click('[data-slot="password-toggle"]');
      await page.waitForFunction((s) => document.querySelector(s).type === "text", pw);
      await page.waitForTimeout(50);
      const state = await page.$eval(pw, (el) => [document.activeElement === el, el.selectionStart, el.selectionEnd]);
      assert.deepEqual(state, [true, 3, 5]);
      assert.equal(await page.getAttribute('[data-slot="password-toggle"]', "aria-pressed"), "true");
      await page.click("#pw-submit");
      await page.waitForFunction((s) => document.querySelector(s).type === "password", pw);
    } finally {
      await context.close();
    }
  });
});
