// The community room page in real Chromium against the broadcast stand-in, two or three people
// signed in, broadcasting and watching through the host's real SFU bridge and `tellvane-sfu`
// (sfuBridge.mjs): unknown and lost rooms, the member list, moderation, the stage and chat
// layout, read-only rooms.
// TV_SCREENSHOT_DIR=<folder> keeps screenshots of each state at 1280×720 and 560×720.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, beforeEach, describe, it } from "node:test";
import { catalogText } from "./support.mjs";
import { BRIDGE, openPerson as openPersonAt, sidecars, startMediaEnv, waitUntil } from "./sfuBridge.mjs";

const text = catalogText("pt-BR");
const SHOTS = process.env.TV_SCREENSHOT_DIR;
const WIDE = { width: 1280, height: 720 };
const NARROW = { width: 560, height: 720 };
const noSidecar = BRIDGE ? false : "no tellvane-sfu build";

const USERS = [
  { id: "u1", username: "ana", displayName: "Ana Souza", token: "tok-ana" },
  { id: "u2", username: "bia", displayName: "Bia", token: "tok-bia" },
  { id: "u3", username: "caio", displayName: "Caio", token: "tok-caio" },
  { id: "u4", username: "duda", displayName: "Duda", token: "tok-duda" },
];
const [ANA, BIA, CAIO, DUDA] = USERS.map((u) => u.token);

let env;
const opened = [];

before(async () => {
  env = await startMediaEnv("tv-room-page-");
});
after(() => env?.close());
beforeEach(async () => {
  for (const person of opened.splice(0)) await person.context.close().catch(() => {});
  sidecars.stopAll();
  env.backend.reset();
  env.backend.seed({
    users: USERS,
    communities: [
      {
        id: "c1",
        name: "Cinema",
        visibility: "public",
        members: [
          { userId: "u1", role: "owner" },
          { userId: "u2", role: "member" },
          { userId: "u3", role: "moderator" },
          { userId: "u4", role: "admin" },
        ],
        rooms: [
          { id: "geral", name: "Geral" },
          { id: "filmes", name: "Filmes" },
          { id: "staff", name: "Staff", visibility: "restricted", allowed: ["u2"] },
        ],
      },
    ],
  });
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function shots(page, name, size = WIDE) {
  if (!SHOTS) return;
  for (const [label, viewport] of [
    ["1280", WIDE],
    ["560", NARROW],
  ]) {
    await page.setViewportSize(viewport);
    await sleep(400);
    await page.screenshot({ path: join(SHOTS, `room-page-${name}-${label}.png`) });
  }
  await page.setViewportSize(size);
}

/** A signed-in person at `path` (a room page waits for its connection); `sidecar` for a broadcaster. */
async function openPerson(token, path, options = {}) {
  const person = await openPersonAt(env.browser, env.server.url, token, { room: null, viewport: WIDE, ...options });
  opened.push(person);
  if (path) await goTo(person, path);
  return person;
}

async function goTo(person, path) {
  await person.page.goto(`${env.server.url}${path}`);
  await person.page.waitForFunction(() => !!window.__media);
  const room = /\/sala\/([^/]+)$/.exec(path)?.[1];
  if (room) await roomOpen(person, room);
}

const roomOpen = (person, room) =>
  waitUntil(
    () =>
      person.page.evaluate((r) => {
        const s = window.__media.room.useRoomConnection.getState();
        return s.roomId === r && s.status === "open";
      }, room),
    10_000,
    `room ${room} open`,
  );

const connection = (page) => page.evaluate(() => window.__media.room.useRoomConnection.getState());
const stageSpace = (page) => page.locator('[data-slot="room-stage"]').getAttribute("data-chat-space").then(Number);
const placeholder = (page) => page.locator('[data-slot="room-stage"] [data-slot="stage-placeholder"]');
const floating = (page) => page.locator('[data-slot="floating-chat"]');
const uiLayout = (page) => page.evaluate(() => JSON.parse(localStorage.getItem("tellvane-ui") ?? "{}").state ?? {});

describe("stage and chat layout", () => {
  it("the placeholder needs 280 px beside the open floating chat; pinned the chat takes no stage space", async () => {
    const ana = await openPerson(ANA, "/comunidade/c1/sala/geral");
    const { page } = ana;
    await placeholder(page).waitFor();
    assert.equal(await floating(page).getAttribute("data-open"), "");
    assert.equal(await stageSpace(page), 380 + 32);
    const box = await floating(page).boundingBox();
    const stage = await page.locator('[data-slot="room-stage"]').boundingBox();
    assert.equal(Math.round(box.width), 380);
    assert.equal(Math.round(box.height), Math.round(stage.height) - 16);
    assert.equal(Math.round(stage.x + stage.width - (box.x + box.width)), 16);
    await shots(page, "no-video-open");

    // 960 wide leaves 704 - 412 = 292 ≥ 280 beside the chat; 940 wide 684 - 412 = 272 < 280.
    await page.setViewportSize({ width: 960, height: 720 });
    await waitUntil(async () => (await placeholder(page).count()) === 1);
    await page.setViewportSize({ width: 940, height: 720 });
    await waitUntil(async () => (await placeholder(page).count()) === 0, 3_000, "placeholder hidden");

    // Collapsed: 288 × 44, no chat space, the placeholder back.
    await page.click('[data-action="toggle-chat"]');
    await waitUntil(async () => (await stageSpace(page)) === 0);
    await placeholder(page).waitFor();
    await waitUntil(async () => Math.round((await floating(page).boundingBox()).width) === 288);
    assert.equal(Math.round((await floating(page).boundingBox()).height), 44);
    assert.equal(await floating(page).locator('[data-action="toggle-chat"]').getAttribute("aria-label"), text("chat.expand"));
    // the panel stays mounted, inert
    assert.equal(await floating(page).locator('[data-slot="room-chat"]').count(), 1);
    assert.equal(await floating(page).locator("[inert]").count(), 1);
    await shots(page, "no-video-collapsed");

    // Pinned: no chat space at all, the placeholder shown at 940.
    await page.click('[data-action="toggle-chat"]');
    await page.click('[data-slot="floating-chat"] [data-action="pin-chat"]');
    await page.locator('[data-slot="pinned-chat"]').waitFor();
    assert.equal(await stageSpace(page), 0);
    await placeholder(page).waitFor();
    assert.equal((await uiLayout(page)).chatPinned, true);
    await shots(page, "pinned", { width: 940, height: 720 });
  });

  it("drags the pinned chat to 500 px, kept in tellvane-ui once the drag ends and after a reload", async () => {
    const ana = await openPerson(ANA, "/comunidade/c1/sala/geral");
    const { page } = ana;
    await page.click('[data-slot="floating-chat"] [data-action="pin-chat"]');
    const handle = page.locator('[data-slot="pinned-chat"] [data-slot="resize-handle"]');
    const at = await handle.boundingBox();
    const x = at.x + at.width / 2;
    const y = at.y + at.height / 2;
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x - 70, y, { steps: 5 });
    // while dragging the stored width stays
    assert.equal((await uiLayout(page)).pinnedChatWidth, 360);
    await page.mouse.move(x - 140, y, { steps: 5 });
    await page.mouse.up();
    await waitUntil(async () => (await uiLayout(page)).pinnedChatWidth === 500, 2_000, "pinnedChatWidth 500");
    await page.reload();
    await roomOpen(ana, "geral");
    assert.equal(Math.round((await page.locator('[data-slot="pinned-chat"]').boundingBox()).width), 500);
  });

  it("Escape inside the open chat collapses it and focuses its header; another room starts open again", async () => {
    const ana = await openPerson(ANA, "/comunidade/c1/sala/geral");
    const { page } = ana;
    await floating(page).locator('[data-action="toggle-chat"]').focus();
    await page.keyboard.press("Escape");
    await waitUntil(async () => (await floating(page).getAttribute("data-open")) === null, 2_000, "collapsed");
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("data-action")), "toggle-chat");
    // Escape with the chat collapsed does nothing more
    await page.keyboard.press("Escape");
    assert.equal(await floating(page).getAttribute("data-open"), null);
    await page.click('[data-slot="sidebar"] [data-room="filmes"]');
    await roomOpen(ana, "filmes");
    await waitUntil(async () => (await floating(page).getAttribute("data-open")) === "", 2_000, "open in the next room");
  });
});
