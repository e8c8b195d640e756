// The media docks and the mini player in the signed-in shell, in real Chromium against the
// broadcast stand-in with the host's real SFU bridge and `tellvane-sfu`, and the voice stand-in
// (a real aiortc peer per page) in front of it: the media place is r1
// (Geral), and the room page of r2 (Filmes) is on screen.
// TV_SCREENSHOT_DIR=<folder> keeps screenshots of each state at 1280×800 and 420×800.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { startVoiceBackend } from "../../../e2e/backend/voice.mjs";
import { BRIDGE, mediaRig, openPerson as openPersonAt, waitUntil } from "./sfuBridge.mjs";
import { screenshots, sleep } from "./support.mjs";

const WIDE = { width: 1280, height: 800 };
const NARROW = { width: 420, height: 800 };
const noSidecar = BRIDGE ? false : "no tellvane-sfu build";
const R1 = { kind: "community", roomId: "r1", roomName: "Geral", communityId: "c1" };

const { env, opened } = mediaRig("tv-docks-", {
  startBackend: startVoiceBackend,
  seed: () => ({
    users: [
      { id: "u1", username: "ana", displayName: "Ana", token: "tok-ana" },
      { id: "u2", username: "bia", displayName: "Bia", token: "tok-bia" },
      { id: "u3", username: "caio", displayName: "Caio", token: "tok-caio" },
    ],
    communities: [
      {
        id: "c1",
        name: "Cinema",
        members: [
          { userId: "u1", role: "owner" },
          { userId: "u2", role: "member" },
          { userId: "u3", role: "member" },
        ],
        rooms: [
          { id: "r1", name: "Geral" },
          { id: "r2", name: "Filmes" },
        ],
      },
    ],
  }),
});
const { shot } = screenshots("docks");

const roomAddress = (roomId) => `/comunidade/c1/sala/${roomId}`;

/** Waits until the room page of `roomId` is on screen with its connection open. */
async function onRoomPage(page, roomId) {
  await page.waitForSelector(`[data-slot=room-page][data-room=${roomId}]`);
  await waitUntil(
    () =>
      page.evaluate((r) => {
        const s = window.__media.room.useRoomConnection.getState();
        return s.roomId === r && s.status === "open";
      }, roomId),
    10_000,
    `room ${roomId} open`,
  );
}

/** Goes to another room through the sidebar's rooms list. */
async function goToRoom(page, roomId) {
  await page.click(`[data-slot=app-shell] aside a[href="${roomAddress(roomId)}"]`);
  await onRoomPage(page, roomId);
}

/** A member's page of the media harness on the room page of r1. */
async function member(token, options = {}) {
  const person = await openPersonAt(env.browser, env.server.url, token, { room: null, viewport: WIDE, ...options });
  opened.push(person);
  await person.page.goto(`${env.server.url}${roomAddress("r1")}`);
  await person.page.waitForFunction(() => !!window.__media);
  await onRoomPage(person.page, "r1");
  return person;
}

async function broadcaster(token) {
  const person = await member(token, { sidecar: true });
  await person.page.evaluate(() =>
    localStorage.setItem("tellvane-settings", JSON.stringify({ resolution: { width: 1280, height: 720, fps: 30 } })),
  );
  const before = env.backend.broadcasts().length;
  await person.page.evaluate((place) => window.__media.media.startBroadcast(place), R1);
  await waitUntil(() => env.backend.broadcasts().length > before, 15_000, `${token} live`);
  return person;
}

/** Watches every broadcast of r1 from the room on screen. */
async function watchAll(page, count) {
  await waitUntil(
    () => page.evaluate((n) => window.__media.room.useRoomConnection.getState().broadcasts.length >= n, count),
    10_000,
    "broadcasts listed",
  );
  await page.evaluate((place) => {
    for (const b of window.__media.room.useRoomConnection.getState().broadcasts) window.__media.media.watchBroadcast(b, place);
  }, R1);
  await waitUntil(() => page.evaluate((n) => window.__media.roomStore.getState().watching.length === n, count), 5_000, "watching");
}

/** Waits until the animations of the player or the dock (fade, zoom, slide, glide) have ended. */
const settled = (page) =>
  page
    .waitForFunction(
      () =>
        [...document.querySelectorAll("[data-slot=mini-player], [data-slot=broadcast-dock]")].every((el) =>
          el.getAnimations().every((a) => a.playState !== "running"),
        ),
      null,
      { timeout: 5_000 },
    )
    .catch(() => {});
const count = (page, selector) => page.locator(selector).count();
const playing = (page, selector) =>
  page.evaluate((s) => {
    const v = document.querySelector(s);
    return !!v && v.srcObject !== null && v.videoWidth > 0;
  }, selector);

describe("the media docks", { skip: noSidecar }, () => {
  it("broadcasting in r1 while r2 is on screen: the broadcast dock, its way back, and its stop", async () => {
    const ana = await broadcaster("tok-ana");
    const { page, errors } = ana;
    // On the broadcast's own room no dock shows.
    await sleep(300);
    assert.equal(await count(page, "[data-slot=broadcast-dock]"), 0);

    await goToRoom(page, "r2");
    const dock = page.locator("[data-slot=broadcast-dock]");
    await dock.waitFor();
    assert.equal((await dock.innerText()).replace(/\s+/g, " ").trim(), "Você está transmitindo em Geral · 0 assistindo Parar");
    // The broadcast lives on in r1 while r2 is on screen.
    assert.equal(env.backend.broadcasts().length, 1);
    await shot(page, "broadcast-1280");
    await shot(page, "broadcast-420", NARROW);

    // The dock sits above the page content, beside the sidebar.
    await settled(page);
    const [dockBox, sidebarBox] = await Promise.all([
      dock.boundingBox(),
      page.locator("[data-slot=app-shell] > aside").first().boundingBox(),
    ]);
    if (sidebarBox) assert.ok(dockBox.x >= sidebarBox.x + sidebarBox.width - 1, "not under the sidebar");
    assert.equal(Math.round(dockBox.height), 40);

    // Its link leads back to the broadcast's room, where the dock goes.
    const link = dock.locator("[data-slot=place-link]");
    assert.equal(await link.getAttribute("title"), "Voltar para a sala");
    await link.click();
    await onRoomPage(page, "r1");
    await dock.waitFor({ state: "detached" });
    assert.equal(env.backend.broadcasts().length, 1);

    // A viewer counts in the dock, with its avatar.
    const bia = await member("tok-bia");
    await watchAll(bia.page, 1);
    await goToRoom(page, "r2");
    await waitUntil(
      async () => (await dock.locator("[data-slot=dock-watching]").innerText()).includes("1 assistindo"),
      20_000,
      "one watching",
    );
    assert.equal(await dock.locator("[data-slot=viewer-avatars] > *").count(), 1);
    // in the live colour, the avatars kept on a narrow window too
    assert.equal(await dock.evaluate((el) => getComputedStyle(el).backgroundColor), "rgb(255, 79, 94)");
    await shot(page, "broadcast-watched-1280");
    await page.setViewportSize({ width: 800, height: 800 });
    assert.ok(await dock.locator("[data-slot=viewer-avatars]").isVisible(), "avatars at 800 px");
    await shot(page, "broadcast-watched-800");
    await page.setViewportSize(WIDE);
    await dock.locator("[data-action=stop-broadcast]").click();
    await waitUntil(() => env.backend.broadcasts().length === 0, 5_000, "broadcast ended");
    await dock.waitFor({ state: "detached" });
    assert.equal(await page.evaluate(() => window.__media.roomStore.getState().broadcasting), false);
    await waitUntil(() => bia.page.evaluate(() => window.__media.roomStore.getState().watching.length === 0), 5_000, "Bia's watch ended");
    assert.deepEqual([...errors, ...bia.errors], []);
  });
});

describe("the voice dock", { skip: noSidecar }, () => {
  const voice = (page) => page.evaluate(() => ({ ...window.__media.media.voiceStore.getState(), speaking: undefined }));
  const join = (page) => page.evaluate((place) => void window.__media.media.joinVoice(place), R1);

  it("in voice in r1 with r2 on screen: mute only once joined, leave ends voice; broadcasting too shows only the broadcast dock", async () => {
    const caio = await member("tok-caio", { sidecar: true });
    const { page } = caio;
    const dock = page.locator("[data-slot=voice-dock]");
    const mute = dock.locator("[data-action=voice-mute]");

    // A join the voice server has not answered yet: the dock shows, its mute disabled.
    env.backend.voice.holdReady(Infinity);
    await join(page);
    await waitUntil(async () => (await voice(page)).status === "joining", 5_000, "joining");
    await sleep(300);
    assert.equal(await count(page, "[data-slot=voice-dock]"), 0, "not on the voice's own room");
    await goToRoom(page, "r2");
    await dock.waitFor();
    assert.equal((await dock.innerText()).replace(/\s+/g, " ").trim(), "Na voz em Geral Sair da voz");
    assert.equal(await mute.isDisabled(), true);
    await shot(page, "voice-joining-1280");
    await dock.locator("[data-action=voice-leave]").click();
    await dock.waitFor({ state: "detached" });
    assert.equal((await voice(page)).status, "off");

    // Joined: mute works from the dock and the room hears it.
    env.backend.voice.holdReady(null);
    await goToRoom(page, "r1");
    await join(page);
    await waitUntil(async () => (await voice(page)).status === "on", 15_000, "in voice");
    await goToRoom(page, "r2");
    await dock.waitFor();
    assert.equal(await mute.isDisabled(), false);
    assert.equal(await mute.getAttribute("aria-label"), "Desligar microfone");
    await mute.click();
    await waitUntil(async () => (await voice(page)).muted, 2_000, "muted");
    assert.deepEqual([await mute.getAttribute("aria-label"), await mute.getAttribute("aria-pressed")], ["Ligar microfone", "true"]);
    await waitUntil(() => env.backend.voice.members("r1").some((m) => m.userId === "u3" && m.muted), 5_000, "muted at the server");
    assert.equal(await dock.evaluate((el) => getComputedStyle(el).backgroundColor), "rgb(87, 217, 163)");
    await shot(page, "voice-muted-1280");
    await shot(page, "voice-muted-800", { width: 800, height: 800 });
    await shot(page, "voice-muted-420", NARROW);

    // Broadcasting as well: the broadcast dock alone.
    await goToRoom(page, "r1");
    await page.evaluate((place) => window.__media.media.startBroadcast(place), R1);
    await waitUntil(() => env.backend.broadcasts().length > 0, 15_000, "broadcasting");
    await goToRoom(page, "r2");
    await page.locator("[data-slot=broadcast-dock]").waitFor();
    assert.equal(await count(page, "[data-slot=voice-dock]"), 0);
    assert.equal((await voice(page)).status, "on");
    await shot(page, "voice-and-broadcast-1280");
    assert.deepEqual(caio.errors, []);
  });
});

describe("the mini player", { skip: noSidecar }, () => {
  it("two watches of r1 play in the corner beside the sidebar; drags pick corners; the room takes its tile back; stop ends both", async () => {
    const ana = await broadcaster("tok-ana");
    const bia = await broadcaster("tok-bia");
    const caio = await member("tok-caio");
    const { page } = caio;
    await watchAll(page, 2);
    // In the watches' own room no player shows.
    await sleep(300);
    assert.equal(await count(page, "[data-slot=mini-player]"), 0);

    await goToRoom(page, "r2");
    const player = page.locator("[data-slot=mini-player]");
    await player.waitFor();
    assert.equal(await player.getAttribute("data-corner"), "bottom-left");
    await waitUntil(() => playing(page, "[data-slot=mini-player-video]"), 20_000, "the mini player plays");
    const shown = await page.evaluate(() => {
      const s = window.__media.roomStore.getState();
      return (s.watching.find((w) => w.id === s.focusedId) ?? s.watching[0]).name;
    });
    assert.equal(await page.textContent("[data-slot=mini-player-title]"), `${shown} +1`);

    // Bottom-left: 1rem above the bottom and 1rem right of the sidebar; 320 px wide at first.
    const sidebar = await page.evaluate(() =>
      Number.parseFloat(getComputedStyle(document.querySelector("[data-slot=app-shell]")).getPropertyValue("--sidebar-w")),
    );
    await settled(page);
    const box = await player.boundingBox();
    assert.deepEqual([Math.round(box.x), Math.round(box.y + box.height), Math.round(box.width)], [sidebar + 16, 800 - 16, 320]);
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.waitForFunction(() => getComputedStyle(document.querySelector("[data-slot=mini-player-bar]")).opacity === "1");
    await shot(page, "mini-bottom-left-1280");
    await shot(page, "mini-bottom-left-420", NARROW);

    /** Presses in the middle of the player, moves by (dx, dy) in steps and releases. */
    const drag = async (dx, dy) => {
      await settled(page);
      const b = await player.boundingBox();
      const x = b.x + b.width / 2;
      const y = b.y + b.height * 0.7;
      await page.mouse.move(x, y);
      await page.mouse.down();
      await page.mouse.move(x + dx / 2, y + dy / 2, { steps: 4 });
      await page.mouse.move(x + dx, y + dy, { steps: 4 });
      await page.mouse.up();
    };
    const stored = () => page.evaluate(() => JSON.parse(localStorage.getItem("tellvane-ui") ?? "{}").state?.miniPlayerCorner ?? null);

    // A 5 px move is a tap: the player stays.
    await drag(5, 0);
    assert.equal(await player.getAttribute("data-corner"), "bottom-left");
    assert.equal(await stored(), null);
    // A release in the lower right quarter beside the sidebar stores bottom-right.
    const from = await player.boundingBox();
    await drag(1280 - 100 - (from.x + from.width / 2), 0);
    await waitUntil(async () => (await player.getAttribute("data-corner")) === "bottom-right", 2_000, "bottom-right");
    assert.equal(await stored(), "bottom-right");
    await settled(page);
    const right = await player.boundingBox();
    assert.deepEqual([Math.round(right.x + right.width), Math.round(right.y + right.height)], [1280 - 16, 800 - 16]);
    await shot(page, "mini-bottom-right-1280");
    await drag(0, -500);
    await waitUntil(async () => (await player.getAttribute("data-corner")) === "top-right", 2_000, "top-right");
    await settled(page);
    const topRight = await player.boundingBox();
    assert.equal(Math.round(topRight.y), 72, "4.5rem from the top");
    await shot(page, "mini-top-right-1280");
    await drag(-700, 0);
    await waitUntil(async () => (await player.getAttribute("data-corner")) === "top-left", 2_000, "top-left");
    await shot(page, "mini-top-left-1280");
    await shot(page, "mini-top-left-420", NARROW);
    await drag(700, 500);
    await waitUntil(async () => (await player.getAttribute("data-corner")) === "bottom-right", 2_000, "back to bottom-right");

    // The back link leads to the room; its page's own tiles take the videos, and the player's
    // unmount, which runs after the tiles attached their elements, leaves them playing.
    const back = player.locator("[data-slot=place-link]");
    await player.hover();
    await back.click();
    await onRoomPage(page, "r1");
    await player.waitFor({ state: "detached" });
    const tiles = "[data-slot=room-page] [data-slot=video-tile] video";
    await waitUntil(() => page.evaluate((s) => [...document.querySelectorAll(s)].length === 2, tiles), 10_000, "two tiles");
    await waitUntil(
      () => page.evaluate((s) => [...document.querySelectorAll(s)].every((v) => v.srcObject !== null && v.videoWidth > 0), tiles),
      10_000,
      "the room's tiles play",
    );
    await shot(page, "back-in-room-1280");
    // After Ana's sidecar restarts, her tile plays the new stream: its element shows the watch's
    // current stream and the frames decoded for it keep rising.
    const anaTile = () =>
      page.evaluate(async () => {
        const w = [...window.__media.watches.values()].find((x) => x.name === "Ana");
        const v = document.querySelector(`[data-slot=room-page] [data-slot=video-tile][data-watch="${w?.id}"] video`);
        let frames = 0;
        (await w?.pc?.getStats())?.forEach((r) => {
          if (r.type === "inbound-rtp" && r.kind === "video") frames = r.framesDecoded ?? 0;
        });
        // Each peer connection gets a number, so a rebuilt one shows.
        if (w?.pc) w.pc.__n ??= window.__pcs = (window.__pcs ?? 0) + 1;
        return { pc: w?.pc?.__n ?? 0, shown: !!v && !!w?.stream && v.srcObject === w.stream, width: v?.videoWidth ?? 0, frames };
      });
    const first = await anaTile();
    assert.ok(first.shown && first.width > 0, "Ana's tile plays");
    await ana.sidecar.restart();
    const base = await anaTile();
    await waitUntil(
      async () => {
        const now = await anaTile();
        const fresh = now.pc === base.pc ? now.frames - base.frames : now.frames;
        return now.shown && now.width > 0 && fresh > 10;
      },
      20_000,
      "Ana's tile plays the new stream after the restart",
    );
    await shot(page, "after-restart-1280");

    // Away again: the stop button ends both watches.
    await goToRoom(page, "r2");
    await player.waitFor();
    assert.equal(await player.getAttribute("data-corner"), "bottom-right");
    await player.hover();
    await page.click("[data-slot=mini-player] [data-control=stop]");
    await player.waitFor({ state: "detached" });
    assert.equal(await page.evaluate(() => window.__media.roomStore.getState().watching.length), 0);
    assert.equal(await page.evaluate(() => window.__media.watches.size), 0);

    // The corner is kept across a reload.
    await page.goto(`${env.server.url}${roomAddress("r1")}`);
    await page.waitForFunction(() => !!window.__media);
    await onRoomPage(page, "r1");
    await watchAll(page, 2);
    await goToRoom(page, "r2");
    await player.waitFor();
    assert.equal(await player.getAttribute("data-corner"), "bottom-right");
    assert.deepEqual([...ana.errors, ...bia.errors, ...caio.errors], []);
  });
});

describe("the mini player's controls", { skip: noSidecar }, () => {
  it("a resize ends at the window's limit, mute flips the video, the menu leads back, and a tap on a touch screen shows the bar for 3 s", async () => {
    const ana = await broadcaster("tok-ana");
    const caio = await member("tok-caio", { viewport: { width: 800, height: 600 } });
    const { page } = caio;
    await watchAll(page, 1);
    await goToRoom(page, "r2");
    const player = page.locator("[data-slot=mini-player]");
    await player.waitFor();
    await waitUntil(() => playing(page, "[data-slot=mini-player-video]"), 20_000, "the mini player plays");
    await settled(page);

    // The handle on the right edge (a left corner): dragged far past the limit, the player stops
    // at min(800 − 256 − 32, (600 − 88) × 16/9) = 512 and stores that.
    const handle = player.locator("[data-slot=resize-handle]");
    assert.equal(await handle.getAttribute("data-edge"), "right");
    const h = await handle.boundingBox();
    await page.mouse.move(h.x + h.width / 2, h.y + h.height / 2);
    await page.mouse.down();
    await page.mouse.move(h.x + 200, h.y + h.height / 2, { steps: 4 });
    await page.mouse.move(h.x + 700, h.y + h.height / 2, { steps: 4 });
    await page.mouse.up();
    const storedWidth = () => page.evaluate(() => JSON.parse(localStorage.getItem("tellvane-ui") ?? "{}").state?.miniPlayerWidth ?? null);
    await waitUntil(async () => (await storedWidth()) === 512, 2_000, "width stored");
    assert.equal(await player.evaluate((el) => el.style.width), "512px");
    await shot(page, "mini-resized-800");
    assert.equal(await player.getAttribute("data-corner"), "bottom-left", "a resize is no drag");

    // Mute flips the video element and the watch's own state.
    await player.hover();
    const mute = player.locator("[data-control=mute]");
    assert.equal(await mute.getAttribute("aria-label"), "Mudo");
    await mute.click();
    await waitUntil(() => page.evaluate(() => window.__media.roomStore.getState().watching[0].muted), 2_000, "muted");
    assert.equal(await page.evaluate(() => document.querySelector("[data-slot=mini-player-video]").muted), true);
    assert.deepEqual([await mute.getAttribute("aria-label"), await mute.getAttribute("aria-pressed")], ["Ativar som", "true"]);

    // The context menu's back item goes to the place's room, where the player gives way (a press
    // in the menu, which React hands up through the portal, starts no drag).
    await player.locator("[data-slot=mini-player-video]").click({ button: "right", force: true });
    await page.click("[role=menuitem][data-item=back]");
    await onRoomPage(page, "r1");
    await player.waitFor({ state: "detached" });
    assert.equal(await page.evaluate(() => window.__media.roomStore.getState().watching.length), 1, "the watch goes on");

    // On a screen without hover the bar is hidden until a tap, and hides again 3 s later.
    const cdp = await caio.context.newCDPSession(page);
    await cdp.send("Emulation.setTouchEmulationEnabled", { enabled: true, maxTouchPoints: 1 });
    assert.equal(await page.evaluate(() => matchMedia("(hover: none)").matches), true);
    await goToRoom(page, "r2");
    await player.waitFor();
    await settled(page);
    const bar = player.locator("[data-slot=mini-player-bar]");
    assert.equal(await bar.getAttribute("data-shown"), null);
    const p = await player.boundingBox();
    await page.mouse.click(p.x + p.width / 2, p.y + p.height * 0.7);
    await waitUntil(async () => (await bar.getAttribute("data-shown")) === "", 1_000, "the bar after a tap");
    const tappedAt = Date.now();
    await waitUntil(async () => (await bar.getAttribute("data-shown")) === null, 5_000, "the bar hidden again");
    const shownMs = Date.now() - tappedAt;
    assert.ok(shownMs >= 2_700, `the bar hid after ${shownMs} ms`);
    assert.deepEqual([...ana.errors, ...caio.errors], []);
  });
});
