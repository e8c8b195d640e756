// The community room page in real Chromium against the broadcast stand-in, two or three people
// signed in, broadcasting and watching through the host's real SFU bridge and `tellvane-sfu`
// (sfuBridge.mjs), with the voice stand-in in front (a real aiortc peer per joined page):
// unknown and lost rooms, the member list, moderation, the stage and chat layout, the chat and
// voice controls, read-only rooms.
// TV_SCREENSHOT_DIR=<folder> keeps screenshots of each state at 1280×720 and 560×720.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { catalogText, screenshots, sleep } from "./support.mjs";
import { startVoiceBackend } from "../../../e2e/backend/voice.mjs";
import WebSocket from "../../../e2e/node_modules/ws/index.js";
import { BRIDGE, mediaRig, openPerson as openPersonAt, waitUntil } from "./sfuBridge.mjs";

const text = catalogText("pt-BR");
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

const { env, opened } = mediaRig("tv-room-page-", {
  startBackend: startVoiceBackend,
  seed: () => ({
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
  }),
});
const { shots } = screenshots("room-page", {
  sizes: [
    ["1280", WIDE],
    ["560", NARROW],
  ],
  leaveAt: WIDE,
});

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
const memberList = (page) => page.locator('[data-slot="sidebar"] [data-slot="room-member-list"]');
const memberRow = (page, userId) => memberList(page).locator(`li[data-person="${userId}"]`);
const toast = (page) => page.locator('[data-slot="toast"]').last();

/** Goes live from the person's page (a page with a sidecar), at 720p. */
async function goLive(person) {
  await person.page.evaluate(() =>
    localStorage.setItem("tellvane-settings", JSON.stringify({ resolution: { width: 1280, height: 720, fps: 30 } })),
  );
  await person.page.click('[data-action="start-broadcast"]');
  await person.page.locator('[data-action="stop-broadcast"]').waitFor({ timeout: 15_000 });
}

/** A guest in a room through a guest code, as a plain socket of the stand-in. */
async function guestIn(code, name) {
  const res = await fetch(`${env.backend.url}/guest/join`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ code, name }),
  });
  const answer = await res.json();
  const ws = new WebSocket(`${env.backend.wsUrl}/rooms/${answer.room.id}/ws`, ["tellvane.v1", answer.token]);
  const closed = new Promise((resolve) => ws.on("close", (code) => resolve(code)));
  await new Promise((resolve) => ws.on("open", resolve));
  return { ws, closed };
}

/** What the stand-in received on a user's room sockets, of one type. */
const received = (userId, type) =>
  env.backend
    .sockets()
    .filter((s) => s.kind === "room" && s.userId === userId)
    .flatMap((s) => s.received.filter((m) => m.type === type));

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
    // Both sides animate: each is read once it has settled.
    await waitUntil(async () => Math.round((await floating(page).boundingBox()).width) === 288);
    await waitUntil(async () => Math.round((await floating(page).boundingBox()).height) === 44, 3_000, "collapsed height");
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
    await floating(page).locator('[data-slot="chat-input"]').click();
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

describe("header", () => {
  it("a long room name is cut with its full text as a hint, the buttons staying on the title's line, labelled wide, icons only narrow", async () => {
    const name = "Sessão de sexta à noite: clássicos do cinema brasileiro dos anos setenta, com debate depois";
    env.backend.seed({
      communities: [{ id: "c2", name: "Clube", members: [{ userId: "u1", role: "owner" }], rooms: [{ id: "longa", name }] }],
    });
    const { page } = await openPerson(ANA, "/comunidade/c2/sala/longa");
    const header = page.locator('[data-slot="room-header"]');
    const cut = header.locator('[data-slot="room-title"] .truncate');
    await header.locator('[data-action="join-voice"]').waitFor();
    for (const [width, labelled] of [
      [1280, true],
      [760, false],
    ]) {
      await page.setViewportSize({ width, height: 640 });
      await waitUntil(async () => (await cut.getAttribute("title")) === name, 3_000, `hint at ${width}`);
      const lines = await header.evaluate((el) => {
        const title = el.querySelector('[data-slot="room-title"]').getBoundingClientRect();
        const controls = [...el.querySelectorAll("button")].map((b) => b.getBoundingClientRect());
        return { title, tops: controls.map((r) => Math.round(r.top + r.height / 2)), bottom: title.bottom, top: title.top };
      });
      assert.ok(
        lines.tops.every((middle) => middle > lines.top && middle < lines.bottom),
        `one line at ${width}: ${JSON.stringify(lines)}`,
      );
      const start = header.locator('[data-action="start-broadcast"]');
      const startWidth = Math.round((await start.boundingBox()).width);
      assert.equal(startWidth > 32, labelled, `Transmitir tela ${labelled ? "labelled" : "icon only"} at ${width}: ${startWidth} px`);
    }
    await shots(page, "long-title");
    // a name that fits carries no hint
    await goTo(opened[0], "/comunidade/c1/sala/geral");
    await page.setViewportSize(WIDE);
    await waitUntil(async () => (await cut.textContent()) === "Geral");
    assert.equal(await cut.getAttribute("title"), null);
  });
});

describe("chat and voice", () => {
  it("the room's chat: Bia's line reaches Ana; collapsed, Ana's chat counts it until opened", async () => {
    const ana = await openPerson(ANA, "/comunidade/c1/sala/geral");
    const bia = await openPerson(BIA, "/comunidade/c1/sala/geral");
    await floating(ana.page).locator('[data-slot="chat-input"]').waitFor();
    await floating(ana.page).locator('[data-action="toggle-chat"]').click();
    await waitUntil(async () => (await floating(ana.page).getAttribute("data-open")) === null, 2_000, "collapsed");
    await floating(bia.page).locator('[data-slot="chat-input"]').fill("Oi, Ana!");
    await bia.page.keyboard.press("Enter");
    const badge = floating(ana.page).locator('[data-slot="count-badge"]');
    await badge.waitFor();
    assert.equal(await badge.innerText(), "1");
    assert.equal(await badge.getAttribute("title"), text("rooms.newMessages"));
    await shots(ana.page, "chat-unread");
    await floating(ana.page).locator('[data-action="toggle-chat"]').click();
    await floating(ana.page).locator('[data-slot="message-body"]').getByText("Oi, Ana!").waitFor();
    assert.equal(await badge.count(), 0);
    // Her own line is never unread for her.
    await floating(ana.page).locator('[data-slot="chat-input"]').fill("Oi, Bia");
    await ana.page.keyboard.press("Enter");
    await floating(ana.page).locator('[data-slot="message-body"]').getByText("Oi, Bia").waitFor();
    await shots(ana.page, "chat-lines");
    await floating(ana.page).locator('[data-action="toggle-chat"]').click();
    await sleep(300);
    assert.equal(await badge.count(), 0);
  });

  it("voice from the header: join, mute and leave; the others' member list follows", async () => {
    const ana = await openPerson(ANA, "/comunidade/c1/sala/geral");
    const bia = await openPerson(BIA, "/comunidade/c1/sala/geral");
    const buttons = ana.page.locator('[data-slot="room-header"] [data-slot="voice-buttons"]');
    assert.equal(await buttons.getAttribute("data-voice"), "off");
    assert.equal(await buttons.locator('[data-action="voice-settings"]').getAttribute("aria-label"), text("voice.settings.open"));
    await buttons.locator('[data-action="join-voice"]').click();
    await waitUntil(async () => (await buttons.getAttribute("data-voice")) === "on", 15_000, "in voice");
    const mic = buttons.locator('[data-action="toggle-mic"]');
    assert.equal(await mic.getAttribute("aria-label"), text("voice.mute"));
    assert.equal(await mic.getAttribute("aria-pressed"), "false");
    assert.equal(await buttons.locator('[data-action="leave-voice"]').getAttribute("aria-label"), text("voice.leave"));
    const anaAtBia = memberRow(bia.page, "u1");
    await anaAtBia.locator('[data-slot="voice-mark"]').waitFor();
    assert.match(await anaAtBia.locator(".sr-only").first().innerText(), new RegExp(`, ${text("voice.inVoice")}`));
    await shots(ana.page, "in-voice");

    await mic.click();
    await waitUntil(async () => (await mic.getAttribute("aria-pressed")) === "true", 5_000, "muted");
    assert.equal(await mic.getAttribute("aria-label"), text("voice.unmute"));
    await anaAtBia.locator('[data-slot="voice-mark"][data-voice="muted"]').waitFor();
    assert.deepEqual(
      env.backend.voice.members("geral").map((m) => [m.userId, m.muted]),
      [["u1", true]],
    );

    // Both in voice: Bia's menu for Ana holds her volume; not for herself.
    await bia.page.locator('[data-slot="voice-buttons"] [data-action="join-voice"]').click();
    await waitUntil(async () => (await bia.page.locator('[data-slot="voice-buttons"]').getAttribute("data-voice")) === "on", 15_000);
    await anaAtBia.locator('[data-slot="person-row"]').click({ button: "right" });
    await bia.page.locator('[data-slot="person-menu"] [data-slot="voice-volume"]').waitFor();
    await bia.page.keyboard.press("Escape");

    await buttons.locator('[data-action="leave-voice"]').click();
    await waitUntil(async () => (await buttons.getAttribute("data-voice")) === "off", 5_000, "left");
    await anaAtBia.locator('[data-slot="voice-mark"]').waitFor({ state: "detached" });
    assert.deepEqual(
      env.backend.voice.members("geral").map((m) => m.userId),
      ["u2"],
    );
  });

  it("while voice joins the microphone waits and the leave button says so; leaving then ends the join", async () => {
    env.backend.voice.holdReady(Infinity);
    const ana = await openPerson(ANA, "/comunidade/c1/sala/geral");
    const buttons = ana.page.locator('[data-slot="room-header"] [data-slot="voice-buttons"]');
    await buttons.locator('[data-action="join-voice"]').click();
    await waitUntil(async () => (await buttons.getAttribute("data-voice")) === "joining", 10_000, "joining");
    assert.equal(await buttons.locator('[data-action="toggle-mic"]').isDisabled(), true);
    const leave = buttons.locator('[data-action="leave-voice"]');
    assert.equal(await leave.getAttribute("aria-label"), text("voice.joining"));
    await leave.click();
    await waitUntil(async () => (await buttons.getAttribute("data-voice")) === "off", 5_000, "off again");
    await buttons.locator('[data-action="join-voice"]').waitFor();
  });

  it(
    "no voice buttons without voice nor in a read-only room, where the live broadcast keeps Trocar apresentação",
    { skip: noSidecar },
    async () => {
      env.backend.voice.setEnabled("filmes", false);
      const ana = await openPerson(ANA, "/comunidade/c1/sala/filmes");
      await ana.page.locator('[data-action="start-broadcast"]').waitFor();
      assert.equal(await ana.page.locator('[data-slot="voice-buttons"]').count(), 0);

      const bia = await openPerson(BIA, "/comunidade/c1/sala/geral", { sidecar: true });
      await goLive(bia);
      await bia.page.locator('[data-slot="voice-buttons"]').waitFor();
      env.backend.setRoomReadOnly("geral", true);
      const header = bia.page.locator('[data-slot="room-header"]');
      await waitUntil(async () => (await header.locator('[data-slot="voice-buttons"]').count()) === 0, 5_000, "no voice buttons");
      assert.equal(await header.locator('[data-action="stop-broadcast"], [data-action="start-broadcast"]').count(), 0);
      await header.locator('[data-action="switch-source"]').waitFor();
      await header.locator('[data-slot="live-indicator"]').waitFor();
      await shots(bia.page, "read-only-live");

      // Live in one room, the voice of another is refused with the reason.
      env.backend.setRoomReadOnly("geral", false);
      await bia.page.click('[data-slot="sidebar"] [data-room="staff"]');
      await roomOpen(bia, "staff");
      const join = bia.page.locator('[data-slot="voice-buttons"] [data-action="join-voice"]');
      await join.waitFor();
      assert.equal(await join.isDisabled(), true);
      await bia.page.locator('[data-slot="voice-buttons"] [data-slot="hint-wrap"]').hover();
      await bia.page
        .locator('[data-slot="tooltip-content"]')
        .getByText(text("rooms.alreadyBroadcastingIn", { room: "Geral" }))
        .waitFor();
    },
  );
});

describe("unknown and lost rooms", () => {
  it("an unknown room shows nothing while the rooms load, then Sala não encontrada with the way back", async () => {
    env.backend.delay("GET", "/communities/c1/rooms", 1_200, { times: 1 });
    const ana = await openPerson(ANA);
    await ana.page.goto(`${env.server.url}/comunidade/c1/sala/nada`);
    await ana.page.locator('[data-slot="sidebar-skeleton"]').waitFor();
    assert.equal(await ana.page.locator('[data-slot="room-unavailable"]').count(), 0);
    assert.equal(await ana.page.locator('[data-slot="room-page"]').count(), 0);
    const view = ana.page.locator('[data-slot="room-unavailable"]');
    await view.waitFor();
    assert.equal(await view.locator("h1").innerText(), text("rooms.notFound"));
    assert.equal(await view.locator("p").innerText(), text("rooms.goneNoAccess"));
    await shots(ana.page, "not-found");
    await view.getByRole("link", { name: text("rooms.backToCommunity") }).click();
    await ana.page.waitForURL(/\/comunidade\/c1$/);
    await ana.page.locator('[data-page="community-overview"]').waitFor();
  });

  it("access revoked on the stand-in (4403): onLost once, the community refetched, the revoked view kept", async () => {
    const bia = await openPerson(BIA, "/comunidade/c1/sala/staff");
    const { page } = bia;
    assert.equal(await page.locator('[data-slot="room-title"]').innerText(), `Staff\n${text("rooms.restricted")}`);
    const before = env.backend.requests().length;
    // Bia taken off the restricted room's list: her socket closes with 4403 and the room leaves her list.
    const res = await fetch(`${env.backend.url}/communities/c1/rooms/staff/allowed/u2`, {
      method: "DELETE",
      headers: { Authorization: `Bearer ${ANA}` },
    });
    assert.equal(res.status, 200);
    const view = page.locator('[data-slot="room-unavailable"]');
    await view.locator("h1").getByText(text("rooms.revokedTitle")).waitFor();
    assert.equal(await view.locator("p").innerText(), text("rooms.revokedText"));
    assert.equal(await page.locator('[data-slot="room-header"]').count(), 0);
    const after = () =>
      env.backend
        .requests()
        .slice(before)
        .map((r) => `${r.method} ${r.path}`);
    await waitUntil(() => after().includes("GET /communities/c1/rooms"), 5_000, "the rooms refetched");
    assert.ok(after().includes("GET /communities/c1"));
    assert.ok(after().includes("GET /communities"));
    await sleep(500);
    // once: one refetch each, and the view stays although the list no longer holds the room
    assert.equal(after().filter((l) => l === "GET /communities/c1/rooms").length, 1);
    assert.equal(await page.locator('[data-slot="sidebar"] [data-room="staff"]').count(), 0);
    await view.locator("h1").getByText(text("rooms.revokedTitle")).waitFor();
    await shots(page, "revoked");
    await view.getByRole("link", { name: text("rooms.backToCommunity") }).click();
    await page.waitForURL(/\/comunidade\/c1$/);
  });
});

describe("member list", () => {
  it("follows joins and leaves; while the connection is down the last people stay, dimmed and busy", async () => {
    const ana = await openPerson(ANA, "/comunidade/c1/sala/geral");
    await memberRow(ana.page, "u1").waitFor();
    assert.equal(await memberRow(ana.page, "u1").locator('[data-slot="member-name"]').innerText(), `Ana Souza ${text("members.you")}`);
    const bia = await openPerson(BIA, "/comunidade/c1/sala/geral");
    await memberRow(ana.page, "u2").waitFor();
    await shots(ana.page, "members");
    await bia.context.close();
    await memberRow(ana.page, "u2").waitFor({ state: "detached" });
    const caio = await openPerson(CAIO, "/comunidade/c1/sala/geral");
    await memberRow(ana.page, "u3").waitFor();

    // Joins refused, then the socket dropped: reconnecting with the last people kept.
    env.backend.fail("POST", "/rooms/geral/join", { status: 503, body: { error: "unavailable" } });
    env.backend.drop({ room: "geral" });
    await waitUntil(async () => (await memberList(ana.page).getAttribute("aria-busy")) === "true", 5_000, "the stale list");
    assert.deepEqual(
      await memberList(ana.page)
        .locator("li[data-person]")
        .evaluateAll((rows) => rows.map((r) => r.dataset.person)),
      ["u1", "u3"],
    );
    assert.ok(Number(await memberList(ana.page).evaluate((el) => getComputedStyle(el).opacity)) < 1);
    await ana.page.locator('[data-slot="room-status-text"]').waitFor();
    await shots(ana.page, "members-reconnecting");
    env.backend.clearRules();
    await roomOpen(ana, "geral");
    await roomOpen(caio, "geral");
    await waitUntil(async () => (await memberList(ana.page).getAttribute("aria-busy")) === null, 5_000, "fresh again");
    assert.equal(await memberRow(ana.page, "u3").count(), 1);
  });

  it("watch toggles: one broadcast's row toggles watching; two connections live give numbered sub-rows", { skip: noSidecar }, async () => {
    const ana = await openPerson(ANA, "/comunidade/c1/sala/geral");
    const bia = await openPerson(BIA, "/comunidade/c1/sala/geral", { sidecar: true });
    await goLive(bia);
    const row = memberRow(ana.page, "u2");
    const toggle = row.locator('> div [data-slot="watch-toggle"]');
    await toggle.waitFor();
    assert.equal(await toggle.getAttribute("aria-label"), text("watch.watchPerson", { name: "Bia" }));
    assert.equal(await toggle.getAttribute("aria-pressed"), "false");
    assert.equal(await row.locator('[data-slot="user-avatar-live"]').count(), 1);
    assert.match(await row.locator(".sr-only").first().innerText(), new RegExp(`^, ${text("broadcast.liveShort")}$`));
    await toggle.click();
    await waitUntil(
      async () => (await toggle.getAttribute("aria-label")) === text("watch.stopPerson", { name: "Bia" }),
      10_000,
      "watching",
    );
    await row.locator('[data-slot="watching-mark"]').waitFor();
    await ana.page.locator('[data-slot="video-tile"]').waitFor();
    await shots(ana.page, "with-video");
    // the card opens from the row's menu, not by the click
    await toggle.click({ button: "right" });
    await ana.page.locator('[data-slot="person-menu"] [data-action="viewProfile"]').click();
    await ana.page.locator('[data-slot="person-popover"]').waitFor();
    await ana.page.keyboard.press("Escape");
    await toggle.click();
    await waitUntil(async () => (await toggle.getAttribute("aria-pressed")) === "false", 5_000, "stopped");
    assert.equal(await ana.page.locator('[data-slot="video-tile"]').count(), 0);

    // Bia live from a second computer: two sub-rows, no toggle on her main row.
    const bia2 = await openPerson(BIA, "/comunidade/c1/sala/geral", { sidecar: true });
    await goLive(bia2);
    const subRows = row.locator('ul [data-slot="watch-toggle"]');
    await waitUntil(async () => (await subRows.count()) === 2, 10_000, "two sub-rows");
    assert.deepEqual(await subRows.evaluateAll((rows) => rows.map((r) => r.getAttribute("aria-label"))), [
      `${text("broadcast.liveShort")} 1`,
      `${text("broadcast.liveShort")} 2`,
    ]);
    assert.equal(await row.locator('> div [data-slot="watch-toggle"]').count(), 0);
    await row.locator('> div [data-slot="person-row"]').waitFor();
    await subRows.nth(1).click();
    await waitUntil(async () => (await subRows.nth(1).getAttribute("aria-pressed")) === "true", 10_000, "the second watched");
    await subRows.nth(1).locator('[data-slot="watching-mark"]').waitFor();
    await shots(ana.page, "members-sub-rows");
    // in Bia's own list her row of this connection is not watchable, the other one is
    const own = memberRow(bia.page, "u2");
    await waitUntil(async () => (await own.locator('> div [data-slot="watch-toggle"]').count()) === 1, 5_000, "Bia's own row");
    assert.equal(await own.locator('ul [data-slot="watch-toggle"]').count(), 0);
  });
});

describe("moderation", () => {
  it("a moderator ends a member's broadcast, not an admin's; a member sees no menu", { skip: noSidecar }, async () => {
    const bia = await openPerson(BIA, "/comunidade/c1/sala/geral", { sidecar: true });
    const duda = await openPerson(DUDA, "/comunidade/c1/sala/geral", { sidecar: true });
    await goLive(bia);
    await goLive(duda);
    const caio = await openPerson(CAIO, "/comunidade/c1/sala/geral");
    const { page } = caio;
    await memberRow(page, "u4").locator('[data-slot="watch-toggle"]').waitFor();
    assert.equal(await memberRow(page, "u4").locator('[data-action="member-moderation"]').count(), 0);
    const menu = memberRow(page, "u2").locator('[data-action="member-moderation"]');
    await memberRow(page, "u2").hover();
    await menu.click();
    const item = page.locator('[data-slot="dropdown-menu-content"] [data-action="end-broadcast"]');
    // the menu's content mounts a frame after the click; read its entries once it is there
    await item.first().waitFor();
    assert.deepEqual(await item.allInnerTexts(), [text("moderation.endBroadcast")]);
    await shots(page, "moderation-menu");
    await item.click();
    const dialog = page.locator('[data-slot="dialog-content"]');
    assert.equal(await dialog.locator('[data-slot="dialog-title"]').innerText(), text("moderation.endBroadcast"));
    assert.equal(await dialog.locator("p").first().innerText(), text("moderation.endBroadcastConfirm", { name: "Bia" }));
    await shots(page, "end-broadcast-confirm");
    const peerId = (await connection(page)).broadcasts.find((b) => b.userId === "u2").peerId;
    await dialog.locator('[data-action="confirm-moderation"]').click();
    await dialog.waitFor({ state: "detached" });
    const asked = env.backend.events().filter((e) => e.kind === "broadcast_end");
    assert.deepEqual(
      asked.map((e) => [e.peerId, e.refusal]),
      [[peerId, null]],
    );
    // ended for everyone: Bia's page no longer broadcasts, nobody lists it
    await bia.page.locator('[data-action="start-broadcast"]').waitFor({ timeout: 10_000 });
    await waitUntil(async () => (await memberRow(page, "u2").locator('[data-slot="watch-toggle"]').count()) === 0, 5_000, "not live");
    await waitUntil(async () => !(await connection(duda.page)).broadcasts.some((b) => b.userId === "u2"), 5_000, "Duda's view");
    assert.equal(env.backend.social.moderationLog("c1").at(-1).action, "broadcast_ended");
    // a member: no menu on anyone
    await memberRow(bia.page, "u4").locator('[data-slot="watch-toggle"]').waitFor();
    assert.equal(await memberList(bia.page).locator('[data-action="member-moderation"]').count(), 0);
  });

  it("a guest's host removes the guest: the checkbox sends revokeCode and starts unticked; a dropped socket says so", async () => {
    env.backend.seed({ guestCodes: { GUESTAB1: { roomId: "geral", hostId: "u2" } } });
    const bia = await openPerson(BIA, "/comunidade/c1/sala/geral");
    const guest = await guestIn("GUESTAB1", "Visita");
    const { page } = bia;
    const guestRow = memberList(page).locator("li", { hasText: "Visita" });
    await guestRow.waitFor();
    assert.equal(await guestRow.locator('[data-slot="role-badge"]').getAttribute("aria-label"), text("members.role.guest"));
    assert.equal(await guestRow.locator('[data-slot="person-row"], [data-slot="watch-toggle"]').count(), 0); // plain text
    const openRemove = async () => {
      await guestRow.hover();
      await guestRow.locator('[data-action="member-moderation"]').click();
      await page.locator('[data-slot="dropdown-menu-content"] [data-action="remove-guest"]').click();
      return page.locator('[data-slot="dialog-content"]');
    };
    let dialog = await openRemove();
    assert.equal(await dialog.locator('[data-slot="dialog-title"]').innerText(), text("guest.remove"));
    assert.equal(await dialog.locator('input[name="revoke-code"]').isChecked(), false);
    await dialog.locator('input[name="revoke-code"]').check();
    await shots(page, "remove-guest");
    await dialog.getByRole("button", { name: text("common.cancel") }).click();
    await dialog.waitFor({ state: "detached" });
    dialog = await openRemove();
    assert.equal(await dialog.locator('input[name="revoke-code"]').isChecked(), false);
    await dialog.locator('input[name="revoke-code"]').check();
    await dialog.locator('[data-action="confirm-moderation"]').click();
    assert.equal(await guest.closed, 4403);
    const [sent] = received("u2", "guest_remove");
    assert.equal(sent.revokeCode, true);
    await guestRow.waitFor({ state: "detached" });

    // With the room's socket down, the kept rows still offer the menu; confirming says there is no connection.
    env.backend.seed({ guestCodes: { GUESTAB2: { roomId: "geral", hostId: "u2" } } });
    await guestIn("GUESTAB2", "Outra");
    const other = memberList(page).locator("li", { hasText: "Outra" });
    await other.waitFor();
    env.backend.fail("POST", "/rooms/geral/join", { status: 503, body: { error: "unavailable" } });
    await other.hover();
    await other.locator('[data-action="member-moderation"]').click();
    await page.locator('[data-slot="dropdown-menu-content"] [data-action="remove-guest"]').click();
    env.backend.drop({ room: "geral" });
    await waitUntil(async () => (await memberList(page).getAttribute("aria-busy")) === "true", 5_000, "the stale list");
    await page.locator('[data-slot="dialog-content"] [data-action="confirm-moderation"]').click();
    await toast(page).getByText(text("chat.errors.not_connected")).waitFor();
    await shots(page, "moderation-not-connected");
    assert.equal(received("u2", "guest_remove").length, 0);
  });
});
