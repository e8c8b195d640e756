// The code-room screen in real Chromium against the broadcast stand-in: people enter through the
// landing's code-room box, broadcast and watch through the host's real SFU bridge and
// `tellvane-sfu` (sfuBridge.mjs), each broadcaster with its own page and sidecar.
// TV_SCREENSHOT_DIR=<folder> keeps screenshots of each state at 1280×800 and 560×800.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { BRIDGE, mediaRig, openPerson as openPersonAt, waitUntil } from "./sfuBridge.mjs";
import { catalogText, screenshots, sleep } from "./support.mjs";

const text = catalogText("pt-BR");
const WIDE = { width: 1280, height: 800 };
const NARROW = { width: 560, height: 800 };
const noSidecar = BRIDGE ? false : "no tellvane-sfu build";

const { env, opened } = mediaRig("tv-room-screen-");
const screens = screenshots("room", {
  sizes: [
    ["1280", WIDE],
    ["560", NARROW],
  ],
  leaveAt: WIDE,
  // Tiles moving in a view transition settle first, then tooltips and fades.
  settle: async (page) => {
    await page
      .waitForFunction(
        () => !document.getAnimations().some((a) => String(a.effect?.pseudoElement ?? "").startsWith("::view-transition")),
        null,
        { timeout: 5_000 },
      )
      .catch(() => {});
    await sleep(300);
  },
});
const { shot, shots } = screens;

/** A signed-out person on the landing page; `sidecar` for a broadcaster. */
async function openPerson(options = {}) {
  const person = await openPersonAt(env.browser, env.server.url, null, { room: null, viewport: WIDE, ...options });
  opened.push(person);
  return person;
}

/** Enters a code room through the landing's box: a new one, or `code`. Resolves with the code. */
async function enter(person, name, code = null) {
  const { page } = person;
  await page.fill("input[name=display-name]", name);
  if (code) {
    await page.fill("input[name=room-code]", code);
    await page.click("[data-action=join-code-room]");
  } else {
    await page.click("[data-action=create-code-room]");
  }
  await page.waitForSelector("[data-slot=room-screen]", { timeout: 15_000 });
  return page.textContent("[data-slot=room-code]");
}

const logs = (page) =>
  page.evaluate(() => window.__tvCalls.filter((c) => c.cmd === "frontend_log").map((c) => `${c.args.level} ${c.args.message}`));

/** The rows of the people list as the user reads them. */
const peopleRows = (page) =>
  page.$$eval("[data-slot=code-room-people] > li", (rows) =>
    rows.map((row) => ({
      text: row.querySelector(".truncate")?.textContent ?? "",
      host: !!row.querySelector('[aria-label="host"]'),
      live: !!row.querySelector("[data-slot=live-mark]"),
      watching: !!row.querySelector("[data-slot=watching-mark]"),
      button: !!row.querySelector("button"),
    })),
  );

const mainVideo = (page) =>
  page.evaluate(() => {
    const video = document.querySelector("[data-slot=video-tile][data-role=main] video");
    return video ? { width: video.videoWidth, muted: video.muted, volume: video.volume, time: video.currentTime } : null;
  });

/** Waits until the main tile's video (or the video of `name`'s tile) shows pictures. */
async function playing(page, name = null) {
  await waitUntil(
    () =>
      page.evaluate((who) => {
        const tiles = [...document.querySelectorAll("[data-slot=video-tile]")];
        const tile = who
          ? tiles.find((t) => t.querySelector("[data-slot=tile-label] .truncate")?.textContent === who)
          : tiles.find((t) => t.dataset.role === "main");
        return (tile?.querySelector("video")?.videoWidth ?? 0) > 0;
      }, name),
    20_000,
    `${name ?? "the main tile"} playing`,
  );
}

describe("a code room of two", { skip: noSidecar }, () => {
  it("people, going live, watching, the keys, copy, a cut socket and leaving", async () => {
    const ana = await openPerson({ sidecar: true });
    await ana.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: env.server.url });
    const code = await enter(ana, "Ana");
    assert.match(code, /^[A-Z0-9]{6}$/);
    const bia = await openPerson();
    await enter(bia, "Bia", code);
    await waitUntil(async () => (await peopleRows(ana.page)).length === 2, 5_000, "Bia in Ana's list");

    // Both lists: Ana's crown, the own row marked, nobody live yet, no row a button.
    assert.deepEqual(await peopleRows(bia.page), [
      { text: "Ana", host: true, live: false, watching: false, button: false },
      { text: "Bia (você)", host: false, live: false, watching: false, button: false },
    ]);
    assert.deepEqual(await peopleRows(ana.page), [
      { text: "Ana (você)", host: true, live: false, watching: false, button: false },
      { text: "Bia", host: false, live: false, watching: false, button: false },
    ]);
    await shots(bia.page, "empty-stage");

    // Ana goes live: her row reads "Ao vivo" for Bia and becomes a button; her own stays text.
    await ana.page.evaluate(() =>
      localStorage.setItem("tellvane-settings", JSON.stringify({ resolution: { width: 1280, height: 720, fps: 30 } })),
    );
    await ana.page.click("[data-action=start-broadcast]");
    await waitUntil(async () => (await peopleRows(bia.page))[0]?.live, 15_000, "Ana live for Bia");
    assert.deepEqual((await peopleRows(bia.page))[0], { text: "Ana", host: true, live: true, watching: false, button: true });
    assert.deepEqual((await peopleRows(ana.page))[0], { text: "Ana (você)", host: true, live: true, watching: false, button: false });
    await shots(bia.page, "live-list");

    // Bia clicks the row: a main tile plays and the eye marks the row.
    await bia.page.click("[data-slot=code-room-people] li button");
    await playing(bia.page);
    assert.equal((await peopleRows(bia.page))[0].watching, true);

    // Ana's header counts her viewer and shows Bia's avatar; the notice floats over her stage for ~5.6 s.
    await waitUntil(
      () => ana.page.evaluate(() => document.querySelector("[data-slot=live-count]")?.textContent === "Ao vivo · 1 assistindo"),
      10_000,
      "live count",
    );
    const seenAt = Date.now();
    assert.equal(await ana.page.textContent("[data-slot=live-indicator] [data-slot=user-avatar-initial]"), "B");
    await ana.page.waitForSelector("[data-slot=room-stage] [data-slot=viewer-event][data-kind=join] [data-slot=viewer-event-text]", {
      timeout: 5_000,
    });
    assert.match(await ana.page.textContent("[data-slot=room-stage] [data-slot=viewer-event-text]"), /^Biaentrou na transmissão$/);
    await shot(ana.page, "live-viewer-joined-1280");
    await ana.page.waitForSelector("[data-slot=room-stage] [data-slot=viewer-event]", { state: "detached", timeout: 10_000 });
    const shownFor = Date.now() - seenAt;
    assert.ok(shownFor > 4_000 && shownFor < 7_500, `the notice left after ${shownFor} ms`);
    await shots(bia.page, "tiles-1");

    // M and F act on Bia's main tile; not with Ctrl, not inside the open settings dialog.
    await bia.page.keyboard.press("m");
    assert.equal((await mainVideo(bia.page)).muted, true);
    await waitUntil(() => bia.page.evaluate(() => window.__media.roomStore.getState().watching[0].muted), 2_000, "muted in the store");
    await bia.page.keyboard.press("Control+m");
    assert.equal((await mainVideo(bia.page)).muted, true);
    await bia.page.keyboard.press("m");
    assert.equal((await mainVideo(bia.page)).muted, false);
    await bia.page.click("[data-action=settings]");
    await bia.page.waitForSelector("[data-slot=broadcast-settings]");
    await bia.page.keyboard.press("m");
    await bia.page.keyboard.press("f");
    assert.equal((await mainVideo(bia.page)).muted, false);
    assert.equal(await bia.page.evaluate(() => document.fullscreenElement), null);
    await bia.page.keyboard.press("Escape");
    await bia.page.waitForSelector("[data-slot=broadcast-settings]", { state: "detached" });
    await bia.page.keyboard.press("f");
    await waitUntil(
      () => bia.page.evaluate(() => document.fullscreenElement?.matches("[data-slot=video-tile][data-role=main]") ?? false),
      3_000,
      "the main tile in fullscreen",
    );
    await bia.page.keyboard.press("f");
    await waitUntil(() => bia.page.evaluate(() => document.fullscreenElement === null), 3_000, "fullscreen left");
    await bia.page.keyboard.press("Control+f");
    assert.equal(await bia.page.evaluate(() => document.fullscreenElement), null);

    // "?" lists the four shortcuts.
    await bia.page.keyboard.press("?");
    await bia.page.waitForSelector("[data-slot=shortcut-rows]");
    assert.deepEqual(
      await bia.page.$$eval("[data-slot=shortcut-rows] li", (rows) =>
        rows.map((r) => [r.querySelector("kbd").textContent, r.firstChild.textContent]),
      ),
      [
        ["S", "Mostrar ou esconder a lista de pessoas"],
        ["F", "Tela cheia no vídeo em destaque"],
        ["M", "Silenciar o vídeo em destaque"],
        ["?", "Mostrar estes atalhos"],
      ],
    );
    await shots(bia.page, "shortcuts-dialog");
    await bia.page.keyboard.press("Escape");
    await bia.page.waitForSelector("[data-slot=shortcut-rows]", { state: "detached" });

    // Copiar: the code on the clipboard and "Copiado!" for 1.5 s.
    await ana.page.click("[data-action=copy-code]");
    await ana.page.waitForSelector("[data-action=copy-code][data-copied]");
    const copiedAt = Date.now();
    assert.equal(await ana.page.textContent("[data-action=copy-code]"), "Copiado!");
    assert.equal(await ana.page.evaluate(() => navigator.clipboard.readText()), code);
    await ana.page.waitForSelector("[data-action=copy-code]:not([data-copied])", { timeout: 3_000 });
    const copiedFor = Date.now() - copiedAt;
    assert.ok(copiedFor > 1_200 && copiedFor < 2_500, `Copiado! for ${copiedFor} ms`);
    assert.equal(await ana.page.textContent("[data-action=copy-code]"), "Copiar");

    // A cut socket whose rejoins are refused: the countdown and "Tentar agora", the names kept.
    const biaConnection = await bia.page.evaluate(() => window.__media.room.useRoomConnection.getState().connectionId);
    env.backend.fail("POST", `/code-rooms/${code}/join`, { status: 503, body: { error: "unavailable" } });
    env.backend.cut(biaConnection);
    await bia.page.waitForSelector("[data-action=retry-room]", { timeout: 10_000 });
    assert.match(await bia.page.textContent("[data-slot=room-status-text]"), /^Sem conexão com a sala\. Nova tentativa em \d+ s$/);
    assert.deepEqual(
      (await peopleRows(bia.page)).map((r) => r.text),
      ["Ana", "Bia (você)"],
    );
    await shots(bia.page, "reconnecting");
    // "Tentar agora" is pressed with 2 s or more on the clock, before the next attempt of its own
    // (taking the pictures above can outlast a countdown).
    await waitUntil(
      async () =>
        /em ([2-9]|\d{2,}) s$/.test(
          await bia.page.evaluate(() => document.querySelector("[data-slot=room-status-text]")?.textContent ?? ""),
        ),
      15_000,
      "a countdown of 2 s or more",
    );
    env.backend.clearRules();
    await bia.page.click("[data-action=retry-room]");
    await waitUntil(
      () => bia.page.evaluate(() => window.__media.room.useRoomConnection.getState().status === "open"),
      10_000,
      "back in the room",
    );
    assert.equal(await bia.page.textContent("[data-slot=room-status-banner]"), "");

    // S hides the list (not with Ctrl), and it stays hidden after a reload.
    await bia.page.keyboard.press("Control+s");
    assert.ok(await bia.page.$("[data-slot=room-people]"));
    await bia.page.keyboard.press("s");
    assert.equal(await bia.page.$("[data-slot=room-people]"), null);
    assert.equal(await bia.page.evaluate(() => localStorage.getItem("tellvane-sidebar-hidden")), "1");
    await bia.page.reload();
    await bia.page.waitForFunction(() => !!window.__media);
    // Reloaded, Bia is out of the room and lands on the box with the code filled in.
    await waitUntil(
      async () => new URL(bia.page.url()).pathname === "/" && (await bia.page.inputValue("input[name=room-code]").catch(() => "")) === code,
      10_000,
      "the landing with the code",
    );
    await bia.page.click("[data-action=join-code-room]");
    await bia.page.waitForSelector("[data-slot=room-screen]");
    assert.equal(await bia.page.$("[data-slot=room-people]"), null);
    await bia.page.click("[data-action=toggle-list]");
    assert.ok(await bia.page.$("[data-slot=room-people]"));
    assert.equal(await bia.page.evaluate(() => localStorage.getItem("tellvane-sidebar-hidden")), "");

    // Sair: back where Ana came from, her broadcast stopped.
    await ana.page.click("[data-action=leave]");
    await waitUntil(() => new URL(ana.page.url()).pathname === "/", 5_000, "Ana back on /");
    await ana.page.waitForSelector("[data-slot=code-room-entry]");
    assert.ok((await logs(ana.page)).includes(`info Saindo da sala ${code}: botão Sair`));
    await waitUntil(async () => (await peopleRows(bia.page)).length === 1, 5_000, "Ana gone from Bia's list");
    assert.deepEqual([...ana.errors, ...bia.errors].map(String), []);
  });
});

describe("the video grid with many broadcasters", { skip: noSidecar }, () => {
  const NAMES = ["Ana", "Bia", "Caio", "Duda", "Edu", "Fê", "Gil", "Hana", "Ivo"];

  /** Each tile's name, role and box, in the order they lie on screen. */
  const tiles = (page) =>
    page
      .$$eval("[data-slot=video-tile]", (list) =>
        list.map((el) => {
          const r = el.getBoundingClientRect();
          const label = el.querySelector("[data-slot=tile-label] .truncate")?.textContent;
          return {
            name: label,
            role: el.dataset.role,
            x: Math.round(r.x),
            y: Math.round(r.y),
            w: Math.round(r.width),
            h: Math.round(r.height),
          };
        }),
      )
      .then((list) => list.sort((a, b) => a.y - b.y || a.x - b.x));

  /** Watches the broadcast of the person named `name` through the people list. */
  async function watch(page, name) {
    const before = (await tiles(page)).length;
    const exactly = new RegExp(`^${name}$`);
    await page.locator("[data-slot=code-room-people] li button", { has: page.locator(".truncate", { hasText: exactly }) }).click();
    await waitUntil(async () => (await tiles(page)).length === before + 1, 10_000, `${name}'s tile`);
    await playing(page, name);
  }

  /** The tile of `name`'s broadcast. */
  const tileOf = (page, name) =>
    page.locator("[data-slot=video-tile]", { has: page.locator("[data-slot=tile-label] .truncate", { hasText: new RegExp(`^${name}$`) }) });

  const layout = (page, value) => page.click(`[data-slot=layout-switch] [data-layout=${value}]`);

  async function layoutShots(page, n) {
    for (const value of ["spotlight", "grid"]) {
      await layout(page, value);
      await shots(page, `tiles-${n}-${value}`);
    }
  }

  it("1, 2, 5 and 9 tiles: grid cells, a cell into the spotlight, stopping the main tile, volume 0 and back, nine in a narrow window", async () => {
    const first = await openPerson({ sidecar: true });
    const code = await enter(first, NAMES[0]);
    const broadcasters = [first];
    // Four at a time: each page loads the app and enters the room.
    for (let i = 1; i < NAMES.length; i += 4) {
      const batch = NAMES.slice(i, i + 4).map(async (name) => {
        const person = await openPerson({ sidecar: true });
        await enter(person, name, code);
        return person;
      });
      broadcasters.push(...(await Promise.all(batch)));
    }
    for (const person of broadcasters) {
      await person.page.evaluate(() =>
        localStorage.setItem("tellvane-settings", JSON.stringify({ resolution: { width: 1280, height: 720, fps: 30 } })),
      );
      await person.page.click("[data-action=start-broadcast]");
    }
    const zoe = await openPerson();
    await enter(zoe, "Zoe", code);
    const { page } = zoe;
    await waitUntil(async () => (await peopleRows(page)).filter((r) => r.live).length === NAMES.length, 20_000, "all live for Zoe");

    await watch(page, "Ana");
    // One tile is the main tile in either layout, and there is no switch to show.
    assert.equal(await page.$("[data-slot=layout-switch]"), null);
    await shots(page, "tiles-1-either");
    await watch(page, "Bia");
    await layoutShots(page, 2);
    if (screens.dir) {
      // The main tile's controls and a thumb's, as the pointer shows them.
      await layout(page, "spotlight");
      await tileOf(page, "Bia").hover();
      await shot(page, "tile-controls-main-1280");
      await tileOf(page, "Ana").hover();
      await shot(page, "tile-controls-thumb-1280");
    }
    for (const name of ["Caio", "Duda", "Edu"]) await watch(page, name);

    // Five in the grid layout: three columns, two rows.
    await layout(page, "grid");
    const cells = await tiles(page);
    assert.deepEqual(
      cells.map((t) => t.role),
      ["cell", "cell", "cell", "cell", "cell"],
    );
    assert.equal(new Set(cells.map((t) => t.y)).size, 2);
    assert.equal(new Set(cells.slice(0, 3).map((t) => t.x)).size, 3);
    await layoutShots(page, 5);

    // Clicking a cell stores the spotlight layout with that watch as main.
    await layout(page, "grid");
    await tileOf(page, "Duda").locator("video").click();
    await waitUntil(async () => (await tiles(page)).find((t) => t.name === "Duda")?.role === "main", 3_000, "Duda main");
    assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem("tellvane-ui")).state.videoLayout), "spotlight");
    assert.deepEqual(
      (await tiles(page)).map((t) => [t.name, t.role]),
      [
        ["Duda", "main"],
        ["Ana", "thumb"],
        ["Bia", "thumb"],
        ["Caio", "thumb"],
        ["Edu", "thumb"],
      ],
    );

    // Stopping the focused watch makes the first remaining one main.
    const duda = tileOf(page, "Duda");
    await duda.hover();
    await duda.locator("[data-control=stop]").click();
    await waitUntil(async () => (await tiles(page)).length === 4, 3_000, "Duda's tile gone");
    assert.deepEqual((await tiles(page)).find((t) => t.role === "main")?.name, "Ana");

    // The volume slider to 0 shows the crossed speaker and "Ativar som", which brings the sound back.
    const main = "[data-slot=video-tile][data-role=main]";
    await page.hover(main);
    await page.focus(`${main} [data-slot=tile-controls] [data-slot=slider-thumb] input`);
    await page.keyboard.press("Home");
    await waitUntil(async () => (await mainVideo(page)).volume === 0, 2_000, "volume 0");
    assert.equal((await mainVideo(page)).muted, false);
    await page.waitForSelector(`${main} [data-control=mute][aria-pressed=true]`, { timeout: 2_000 });
    await page.click(`${main} video`, { button: "right" });
    const item = await page.waitForSelector("[data-slot=context-menu-content] [data-item=mute]");
    assert.equal(await item.textContent(), "Ativar somM");
    await item.click();
    await waitUntil(async () => (await mainVideo(page)).volume === 1, 2_000, "volume back");
    assert.equal((await mainVideo(page)).muted, false);
    await page.waitForSelector(`${main} [data-control=mute][aria-pressed=false]`, { timeout: 2_000 });

    // Nine: the main tile keeps a visible share of a narrow window.
    for (const name of ["Duda", "Fê", "Gil", "Hana", "Ivo"]) await watch(page, name);
    await layoutShots(page, 9);
    await layout(page, "spotlight");
    await page.setViewportSize(NARROW);
    await waitUntil(async () => (await tiles(page)).filter((t) => t.role === "thumb" && t.w === 192).length === 8, 3_000, "thumbs");
    const box = await page.$eval("[data-slot=video-tiles]", (el) => el.getBoundingClientRect().toJSON());
    const big = (await tiles(page)).find((t) => t.role === "main");
    assert.equal(big.name, "Ivo");
    assert.ok(big.h >= box.height / 2 - 2, `main ${big.h} px of a ${box.height} px box`);
    assert.ok(big.y >= box.y - 1 && big.y + big.h <= NARROW.height, "the main tile lies in the window");
    // The strip scrolls within the box.
    assert.ok(await page.$eval("[data-slot=video-tiles]", (el) => el.scrollHeight > el.clientHeight + 100));
    await shot(page, "tiles-9-spotlight-560-main");
    assert.deepEqual([...zoe.errors, ...broadcasters.flatMap((b) => b.errors)].map(String), []);
  });
});

describe("broadcast settings", () => {
  const settings = (page) => page.evaluate(() => localStorage.getItem("tellvane-settings"));
  const changedLines = async (page) => (await logs(page)).filter((l) => l.includes("Configurações de transmissão alteradas:"));
  const optionTexts = (page, name) => page.$$eval(`select[name=${name}] option`, (list) => list.map((o) => o.textContent));

  async function openSettings(page) {
    await page.click("[data-action=settings]");
    await page.waitForSelector("[data-slot=broadcast-settings]");
  }
  async function closeSettings(page, action) {
    await page.click(`[data-slot=broadcast-settings] [data-action=${action}]`);
    await page.waitForSelector("[data-slot=broadcast-settings]", { state: "detached" });
  }

  it("choices from the host's list, Fechar keeps nothing, an unchanged save logs nothing, a failing list keeps the fixed choices", async () => {
    const ana = await openPerson({ responses: { list_audio_sessions: ["chrome.exe", "DISCORD.EXE", "Spotify.exe"] } });
    await ana.page.evaluate(() => localStorage.setItem("tellvane-settings", JSON.stringify({ excludeAudioApp: "Spotify.exe" })));
    await enter(ana, "Ana");
    const { page } = ana;
    const listCalls = () => page.evaluate(() => window.__tvCalls.filter((c) => c.cmd === "list_audio_sessions").length);

    await openSettings(page);
    await waitUntil(async () => (await optionTexts(page, "excludeAudioApp")).length === 4, 3_000, "the host's list");
    assert.deepEqual(await optionTexts(page, "excludeAudioApp"), ["Discord", "Nenhum", "Spotify", "chrome"]);
    assert.equal(await page.inputValue("select[name=excludeAudioApp]"), "Spotify.exe");
    assert.deepEqual(await optionTexts(page, "bitrate"), ["2 Mbps (rede fraca)", "4 Mbps (padrão)", "8 Mbps", "12 Mbps (rede boa)"]);
    assert.deepEqual(await optionTexts(page, "resolution"), ["720p · 30fps (leve)", "1080p · 30fps (padrão)", "1080p · 60fps (alta)"]);
    assert.deepEqual(
      [await page.inputValue("select[name=bitrate]"), await page.inputValue("select[name=resolution]")],
      ["4000000", "1920x1080x30"],
    );
    assert.equal(await page.$$eval("[data-slot=settings-hints] li", (l) => l.length), 4);
    assert.equal(await listCalls(), 1);
    await shots(page, "settings-dialog");

    // A change closed with Fechar is dropped; reopening shows the saved values.
    await page.selectOption("select[name=bitrate]", "12000000");
    await page.selectOption("select[name=excludeAudioApp]", "chrome.exe");
    await closeSettings(page, "close");
    assert.equal(await settings(page), JSON.stringify({ excludeAudioApp: "Spotify.exe" }));
    await openSettings(page);
    assert.equal(await page.inputValue("select[name=bitrate]"), "4000000");
    assert.equal(await listCalls(), 2, "asked again on each opening");
    // Saved unchanged: no change line.
    await closeSettings(page, "save");
    assert.deepEqual(await changedLines(page), []);
    assert.deepEqual(JSON.parse(await settings(page)), {
      excludeAudioApp: "Spotify.exe",
      bitrate: 4000000,
      resolution: { width: 1920, height: 1080, fps: 30 },
    });
    // Room sounds off, saved with its own line.
    await openSettings(page);
    await page.uncheck("input[name=roomSounds]");
    await closeSettings(page, "save");
    assert.ok((await logs(page)).includes("info Sons da sala desligados"));
    assert.deepEqual(await changedLines(page), []);

    // The host cannot list: Discord, none and the saved choice.
    await page.evaluate(() => (window.__tvStub.errors.list_audio_sessions = "falha ao listar as sessões"));
    await openSettings(page);
    await waitUntil(
      async () => (await logs(page)).includes("warn Não foi possível listar apps com áudio falha ao listar as sessões"),
      3_000,
      "warned",
    );
    assert.deepEqual(await optionTexts(page, "excludeAudioApp"), ["Discord", "Nenhum", "Spotify"]);
    await closeSettings(page, "close");
    assert.deepEqual(ana.errors.map(String), []);
  });

  it("without excluded audio the choice and its two hints are absent and a save leaves the stored app alone; without screen capture Iniciar only explains", async () => {
    const init = () => {
      delete window.MediaStreamTrackGenerator;
      delete MediaDevices.prototype.getDisplayMedia;
    };
    const ana = await openPerson({ init });
    await ana.page.evaluate(() => localStorage.setItem("tellvane-settings", JSON.stringify({ excludeAudioApp: "Spotify.exe" })));
    await enter(ana, "Ana");
    const { page } = ana;
    await openSettings(page);
    assert.equal(await page.$("select[name=excludeAudioApp]"), null);
    assert.deepEqual(await page.$$eval("[data-slot=settings-hints] li", (l) => l.map((li) => li.textContent)), [
      "O bitrate muda em tempo real, sem parar a transmissão.",
      "A resolução também tenta mudar em tempo real; se não der, pede pra escolher a tela de novo.",
    ]);
    await page.selectOption("select[name=resolution]", "1280x720x30");
    await closeSettings(page, "save");
    assert.deepEqual(JSON.parse(await settings(page)), {
      excludeAudioApp: "Spotify.exe",
      bitrate: 4000000,
      resolution: { width: 1280, height: 720, fps: 30 },
    });
    assert.deepEqual(await changedLines(page), [
      "info Configurações de transmissão alteradas: bitrate 4 Mbps, resolução 1920x1080@30 → bitrate 4 Mbps, resolução 1280x720@30",
    ]);
    assert.equal(await page.evaluate(() => window.__tvCalls.filter((c) => c.cmd === "list_audio_sessions").length), 0);

    await page.click("[data-action=start-broadcast]");
    await page.waitForSelector("text=Não é possível transmitir");
    assert.ok(await page.$("text=Você pode continuar assistindo quem estiver ao vivo."));
    assert.ok((await logs(page)).includes("info Aviso mostrado: este navegador não tem compartilhamento de tela (getDisplayMedia)"));
    await shots(page, "share-unavailable");
    await page.click("[data-action=got-it]");
    await page.waitForSelector("text=Não é possível transmitir", { state: "detached" });
    assert.deepEqual(await page.evaluate(() => window.__tvCalls.filter((c) => c.cmd.startsWith("sfu_")).map((c) => c.cmd)), []);
    assert.equal(await page.evaluate(() => window.__media.roomStore.getState().broadcasting), false);
    assert.deepEqual(ana.errors.map(String), []);
  });

  it("in a narrow window the header keeps one line: Iniciar transmissão and Sair keep their icons, names and hints", async () => {
    const ana = await openPerson();
    await enter(ana, "Ana");
    const { page } = ana;
    const header = page.locator("[data-slot=room-header]");
    const start = header.getByRole("button", { name: text("broadcast.start") });
    const leave = header.getByRole("button", { name: text("room.leave") });
    await page.setViewportSize(WIDE);
    assert.ok((await start.boundingBox()).width > 80);
    await page.setViewportSize(NARROW);
    await waitUntil(async () => (await start.boundingBox()).width <= 32 && (await leave.boundingBox()).width <= 32, 5_000, "icons only");
    assert.ok((await header.boundingBox()).height < 60, "one line");
    await start.hover();
    await waitUntil(
      async () =>
        (await page
          .locator("[data-slot=tooltip-content]")
          .innerText()
          .catch(() => "")) === text("broadcast.start"),
      5_000,
      "hint",
    );
    assert.deepEqual(ana.errors.map(String), []);
  });

  it("saving 12 Mbps while live logs one change and gives the producer's video sender that ceiling", { skip: noSidecar }, async () => {
    const ana = await openPerson({ sidecar: true });
    await enter(ana, "Ana");
    const { page } = ana;
    await page.click("[data-action=start-broadcast]");
    await page.waitForSelector("[data-slot=live-indicator]", { timeout: 15_000 });
    const ceiling = () =>
      page.evaluate(() => {
        const pc = window.__media.producerRelay.senderPCs()[0];
        const sender = pc?.connectionState === "connected" ? pc.getSenders().find((s) => s.track?.kind === "video") : null;
        return sender ? (sender.getParameters().encodings?.[0]?.maxBitrate ?? null) : null;
      });
    await waitUntil(async () => (await ceiling()) === 4_000_000, 15_000, "the default ceiling");
    await openSettings(page);
    await page.selectOption("select[name=bitrate]", "12000000");
    await closeSettings(page, "save");
    await waitUntil(async () => (await ceiling()) === 12_000_000, 5_000, "12 Mbps on the sender");
    assert.deepEqual(await changedLines(page), [
      "info Configurações de transmissão alteradas: bitrate 4 Mbps, resolução 1920x1080@30, não transmitir áudio: Discord.exe → bitrate 12 Mbps, resolução 1920x1080@30, não transmitir áudio: Discord.exe",
    ]);
    assert.ok((await logs(page)).includes("info Resolução/FPS aplicada ao vivo"));
    assert.deepEqual(ana.errors.map(String), []);
  });
});
