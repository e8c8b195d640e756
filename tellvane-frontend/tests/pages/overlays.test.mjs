// What floats over the room page, in real Chromium against the stand-in, in Portuguese and
// English at 1280 and 800 px: a viewer's "joined" notice is never hidden under the floating chat,
// the reaction bar goes once the pointer leaves after a click on it, the hover time in the
// message gutter stays on one line, and an error toast leaves the message box usable.
// TV_SCREENSHOT_DIR=<folder> keeps a picture of each.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { catalogText, screenshots, sharedEnv } from "./support.mjs";
import { waitUntil } from "./appSupport.mjs";
import { openCommunityRoom, startSocialEnv } from "./social-support.mjs";

const env = sharedEnv(startSocialEnv);
const { shot } = screenshots("overlays", { settle: 300 });
const SIZES = [
  ["1280", { width: 1280, height: 720 }],
  ["800", { width: 800, height: 720 }],
];

/** Today at hh:mm, local time, as the stand-in's messages carry it. */
function today(hh, mm) {
  const d = new Date();
  d.setHours(hh, mm, 0, 0);
  return d.toISOString();
}

const HISTORY = [
  { authorId: "u2", authorName: "Bia Lima", body: "Alguém viu o filme de ontem?", createdAt: today(8, 41) },
  { authorId: "u2", authorName: "Bia Lima", body: "Começa às nove hoje.", createdAt: today(8, 42) },
];
const openRoom = (lang, { init } = {}) => openCommunityRoom(env, { lang, roomName: "Geral", chat: HISTORY, init });

/** Runs body with the room open in `lang`; the page must raise no error. */
async function withRoom(lang, options, body) {
  const handle = await openRoom(lang, options);
  try {
    await body(handle);
    assert.deepEqual(handle.errors.map(String), []);
  } finally {
    await handle.context.close();
  }
}

const rect = (locator) => locator.evaluate((el) => el.getBoundingClientRect().toJSON());
const intersects = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
const rows = (page) => page.locator('[data-slot="chat-panel"] [data-slot="message-row"]');

for (const lang of ["pt-BR", "en"]) {
  const text = catalogText(lang);
  describe(`overlays (${lang})`, () => {
    it("a viewer's joined notice rises beside the open floating chat, or over it where there is no room", () =>
      withRoom(lang, {}, async ({ page }) => {
        await page.evaluate(() => {
          const { mediaPlaceStore, roomStore, mediaEventsStore } = window.__tvTest.media;
          mediaPlaceStore.setState({ place: { kind: "community", roomId: "geral", communityId: "c1", roomName: "Geral" } });
          roomStore.setState({ broadcasting: true, watcherCount: 1, viewers: [{ key: "k2", id: "u2", name: "Bia Lima" }] });
          // three notices, one in each of the overlay's slots, kept for the test
          mediaEventsStore.setState({
            events: [1, 2, 3].map((key) => ({ key, scope: "mine", kind: "join", viewer: { key: `k${key}`, id: "u2", name: "Bia Lima" } })),
          });
        });
        for (const [label, size] of SIZES) {
          await page.setViewportSize(size);
          const chat = await rect(page.locator('[data-slot="floating-chat"]'));
          const notices = page.locator('[data-slot="viewer-event"] > div');
          await waitUntil(async () => (await notices.count()) === 3);
          for (let i = 0; i < 3; i++) {
            const notice = notices.nth(i);
            const box = await rect(notice);
            // seen: nothing drawn over the notice but the notices (hit-tested as if they took the pointer)
            const seen = await notice.evaluate((el) => {
              const layer = el.closest('[data-slot="viewer-events"]');
              layer.style.pointerEvents = "auto";
              el.style.pointerEvents = "auto";
              const r = el.getBoundingClientRect();
              const hit = document.elementFromPoint(r.left + Math.min(r.width / 2, 20), r.top + r.height / 2);
              layer.style.pointerEvents = "";
              el.style.pointerEvents = "";
              return layer.contains(hit) || hit?.outerHTML.slice(0, 200);
            });
            assert.ok(seen === true, `notice ${i} at ${label} px is not under the chat: ${JSON.stringify({ box, chat, seen })}`);
            if (label === "1280") assert.ok(!intersects(box, chat), `notice ${i} beside the chat at 1280 px`);
          }
          await shot(page, `joined-${lang}-${label}`);
        }
      }));

    it("the reaction bar goes once the pointer leaves after a click on it, and the gutter time keeps one line", () =>
      withRoom(lang, {}, async ({ page }) => {
        for (const [label, size] of SIZES) {
          await page.setViewportSize(size);
          const first = rows(page).first();
          await first.hover();
          const bar = first.locator('[data-slot="reaction-bar"]');
          await bar.waitFor();
          await bar.locator('button[data-emoji="👍"]').click();
          await first.locator('[data-slot="reaction-chip"]').first().waitFor();
          await shot(page, `reacted-${lang}-${label}`);
          // the pointer moves on: the bar goes and the message text shows again
          await page.mouse.move(size.width / 3, 40);
          await bar.waitFor({ state: "detached", timeout: 2000 });
          assert.equal(await first.locator('[data-slot="message-tools"][data-shown]').count(), 0);

          // the second message is grouped: its time shows in the gutter while hovered, on one line
          const grouped = rows(page).nth(1);
          assert.equal(await grouped.getAttribute("data-grouped"), "");
          await grouped.hover();
          const time = grouped.locator("time").first();
          await waitUntil(async () => (await time.evaluate((el) => getComputedStyle(el).visibility)) === "visible");
          const box = await rect(time);
          assert.ok(box.height <= 21, `${await time.textContent()} on one line at ${label} px: ${box.height} px high`);
          await shot(page, `gutter-time-${lang}-${label}`);
          // back to no reaction for the next size
          await page.mouse.move(size.width / 3, 40);
          await first.hover();
          await first.locator('[data-slot="reaction-bar"] button[data-emoji="👍"]').click();
          await page.mouse.move(size.width / 3, 40);
        }
      }));

    it("an error toast leaves the message box usable", () =>
      withRoom(
        lang,
        {
          init: () => {
            navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException("no microphone", "NotFoundError"));
          },
        },
        async ({ page }) => {
          await page.evaluate(() => window.__tvTest.room.useRoomConnection.setState({ voiceEnabled: true }));
          for (const [label, size] of SIZES) {
            await page.setViewportSize(size);
            await page.locator('[data-action="join-voice"]').click();
            const toast = page.locator('[data-slot="toast"]');
            await toast.getByText(text("voice.micUnavailable")).waitFor();
            const input = page.locator('[data-slot="floating-chat"] [data-slot="chat-input"]');
            const composer = await rect(page.locator('[data-slot="floating-chat"] [data-slot="chat-composer"]'));
            assert.ok(!intersects(await rect(toast), composer), `the toast clear of the composer at ${label} px`);
            await shot(page, `toast-${lang}-${label}`);
            await input.click();
            await input.fill(`oi de ${label}`);
            await input.press("Enter");
            await waitUntil(() => env.backend.chat("geral").some((m) => m.body === `oi de ${label}`), 5000);
            await toast.getByRole("button").click();
            await toast.waitFor({ state: "detached" });
          }
        },
      ));
  });
}
