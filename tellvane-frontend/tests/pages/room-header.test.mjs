// The room page's header in real Chromium against the stand-in, idle and live, in Portuguese and
// English, at 1280, 1000, 800 and 560 px: one row at every width down to 800 px, its labels
// following the header's own width (none below 28 rem, the tier of 32 rem only from there) and
// folding into their icons, the least needed first, only as far as one row needs; nothing cut or
// overlapping.
// TV_SCREENSHOT_DIR=<folder> keeps a picture of each.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { catalogText, screenshots, sharedEnv } from "./support.mjs";
import { openCommunityRoom, startSocialEnv } from "./social-support.mjs";

const env = sharedEnv(startSocialEnv);
const { shot } = screenshots("room-header", { settle: 300 });
const WIDTHS = [1280, 1000, 800, 560];

async function openRoom(lang) {
  const handle = await openCommunityRoom(env, { lang, roomName: "Sessão das dez" });
  // a room with voice: the fullest header
  await handle.page.evaluate(() => window.__tvTest.room.useRoomConnection.setState({ voiceEnabled: true }));
  return handle;
}

/** Puts the page's own broadcast on in this room (the stores only: no capture). */
const goLive = (page) =>
  page.evaluate(() => {
    const { mediaPlaceStore, roomStore } = window.__tvTest.media;
    mediaPlaceStore.setState({ place: { kind: "community", roomId: "geral", communityId: "c1", roomName: "Sessão das dez" } });
    roomStore.setState({
      broadcasting: true,
      watcherCount: 2,
      viewers: [
        { key: "k2", id: "u2", name: "Bia Lima" },
        { key: "k3", id: "u3", name: "Caio" },
      ],
    });
  });

/** The header's rows (distinct tops of its controls), the controls cut or overlapping, and the visible labels. */
const headerLayout = (page) =>
  page.$eval('[data-slot="room-header"]', (header) => {
    const box = header.getBoundingClientRect();
    const controls = [...header.querySelectorAll("button, a, [data-slot=live-indicator], [data-slot=room-title]")].filter(
      (el) => el.getClientRects().length > 0,
    );
    const rects = controls.map((el) => el.getBoundingClientRect());
    const rows = new Set(rects.map((r) => Math.round(r.top + r.height / 2)));
    const outside = controls.filter((el, i) => rects[i].left < box.left - 0.5 || rects[i].right > box.right + 0.5).length;
    let overlapping = 0;
    for (let i = 0; i < rects.length; i++)
      for (let j = i + 1; j < rects.length; j++) {
        const [a, b] = [rects[i], rects[j]];
        if (controls[i].contains(controls[j]) || controls[j].contains(controls[i])) continue;
        if (a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5) overlapping++;
      }
    const labels = [...header.querySelectorAll(".room-header-label")].map((l) => ({
      text: l.textContent.trim(),
      tier: Number(l.dataset.tier ?? 0),
      shown: getComputedStyle(l).position !== "absolute",
    }));
    return { width: box.width, height: box.height, rows: rows.size, outside, overlapping, labels };
  });

for (const lang of ["pt-BR", "en"]) {
  const text = catalogText(lang);
  describe(`room header (${lang})`, () => {
    it("keeps one row down to 800 px, idle and live, with labels by its own width", async () => {
      const { context, page, errors } = await openRoom(lang);
      try {
        for (const state of ["idle", "live"]) {
          if (state === "live") await goLive(page);
          for (const width of WIDTHS) {
            await page.setViewportSize({ width, height: 720 });
            // the header settles (it folds by the next frame after a change)
            let layout = await headerLayout(page);
            for (let tries = 0; width >= 800 && layout.rows > 1 && tries < 20; tries++) {
              await page.waitForTimeout(50);
              layout = await headerLayout(page);
            }
            await shot(page, `${lang}-${state}-${width}`);
            const where = `${state} at ${width} px (header ${layout.width} px): ${JSON.stringify(layout)}`;
            assert.equal(layout.outside, 0, `nothing cut: ${where}`);
            assert.equal(layout.overlapping, 0, `nothing overlaps: ${where}`);
            if (width >= 800) assert.equal(layout.rows, 1, `one row: ${where}`);
            const rem = layout.width / 16;
            for (const label of layout.labels)
              assert.ok(!label.shown || rem >= label.tier, `${label.text} hidden below ${label.tier} rem: ${where}`);
            const shown = layout.labels.filter((l) => l.shown).map((l) => l.text);
            // wide: every label of the idle header; live, the main ones
            if (width === 1280 && state === "idle")
              assert.deepEqual(shown, [text("broadcast.shareScreen"), text("voice.join"), text("room.leave")], where);
            if (width === 1280 && state === "live") assert.ok(shown.includes(text("broadcast.stop")), where);
          }
          await page.setViewportSize({ width: 1280, height: 720 });
        }
        assert.deepEqual(errors.map(String), []);
      } finally {
        await context.close();
      }
    });
  });
}
