// The guest watch page in real Chromium against the broadcast stand-in: signed out (and once
// signed in), a guest code joins a community room where Ana broadcasts through the host's real
// SFU bridge and `tellvane-sfu`; the entry rules, the kept resume token, the end of access.
// TV_SCREENSHOT_DIR=<folder> keeps screenshots of each face at 1280×800 and 420×800 (the room
// also at 900×900).
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { FAKE_TURNSTILE } from "./appSupport.mjs";
import { BRIDGE, mediaRig, openPerson as openPersonAt, waitUntil } from "./sfuBridge.mjs";
import { catalogText, screenshots, sleep } from "./support.mjs";

const WIDE = { width: 1280, height: 800 };
const NARROW = { width: 420, height: 800 };
const SQUARE = { width: 900, height: 900 };
const noSidecar = BRIDGE ? false : "no tellvane-sfu build";
const text = catalogText("pt-BR");
const R1 = { kind: "community", roomId: "r1", roomName: "Geral", communityId: "c1" };

const { env, opened } = mediaRig("tv-guest-", {
  seed: () => ({
    users: [
      { id: "u1", username: "ana", displayName: "Ana", token: "tok-ana" },
      { id: "u2", username: "bia", displayName: "Bia", token: "tok-bia" },
    ],
    communities: [
      {
        id: "c1",
        name: "Cinema",
        members: [
          { userId: "u1", role: "owner" },
          { userId: "u2", role: "member" },
        ],
        rooms: [{ id: "r1", name: "Geral" }],
      },
    ],
    guestCodes: { ABCD2345: { roomId: "r1", hostId: "u1" } },
  }),
});
const { shot } = screenshots("guest");

/** A member's page of the media harness, in r1. */
async function member(token, options = {}) {
  const person = await openPersonAt(env.browser, env.server.url, token, { room: "r1", viewport: WIDE, ...options });
  opened.push(person);
  return person;
}

/**
 * A guest's page at /convidado/<code>: signed out unless `token`; the human-check script is the
 * fake widget unless `turnstile` is "down".
 */
async function guest(code, { token = null, turnstile = "ok", init } = {}) {
  const person = await openPersonAt(env.browser, env.server.url, token, { room: null, viewport: WIDE, init });
  opened.push(person);
  await person.context.route(/^https:\/\/challenges\.cloudflare\.com\//, (route) =>
    turnstile === "down" ? route.abort() : route.fulfill({ contentType: "text/javascript", body: FAKE_TURNSTILE }),
  );
  await person.page.goto(`${env.server.url}/convidado/${code}`);
  await person.page.waitForSelector("[data-page=guest][data-face=entry]");
  return person;
}

const joins = () => env.backend.requests().filter((r) => r.method === "POST" && r.path === "/guest/join");
const face = (page) => page.getAttribute("[data-page=guest]", "data-face");
const joinButton = (page) => page.locator("[data-action=join]");
const errorLine = (page) => page.textContent("[data-slot=form-error]");

async function live(token = "tok-ana") {
  const person = await member(token, { sidecar: true });
  await person.page.evaluate(() =>
    localStorage.setItem("tellvane-settings", JSON.stringify({ resolution: { width: 1280, height: 720, fps: 30 } })),
  );
  const before = env.backend.broadcasts().length;
  await person.page.evaluate((place) => window.__media.media.startBroadcast(place), R1);
  await waitUntil(() => env.backend.broadcasts().length > before, 15_000, `${token} live`);
  return person;
}
const anaLive = () => live("tok-ana");

/** Joins from the entry form with `name` and waits for the guest's room. */
async function joinAs(page, name) {
  await page.fill("input[name=name]", name);
  await joinButton(page).click();
  await page.waitForSelector("[data-page=guest][data-face=room]", { timeout: 10_000 });
}

const tileWidth = (page) => page.evaluate(() => document.querySelector("[data-slot=video-tile] video")?.videoWidth ?? 0);

describe("the guest page", { skip: noSidecar }, () => {
  it("enters signed out with a name and the human check, watches Ana, sees the people, and leaves", async () => {
    const ana = await anaLive();
    const { page, errors } = await guest("abcd2345");
    assert.equal(await page.textContent("[data-slot=guest-code]"), "ABCD2345");
    await shot(page, "entry-1280");
    await shot(page, "entry-420", NARROW);

    // A blank name: the button stays disabled and Enter does nothing.
    await page.fill("input[name=name]", "   ");
    assert.equal(await joinButton(page).isDisabled(), true);
    await page.press("input[name=name]", "Enter");
    await sleep(300);
    assert.equal(joins().length, 0);
    // 25 typed characters stop at 20.
    await page.fill("input[name=name]", "");
    await page.type("input[name=name]", "Visitante de Domingo 12345");
    assert.equal(await page.inputValue("input[name=name]"), "Visitante de Domingo");
    await page.fill("input[name=name]", "Visita");
    await page.press("input[name=name]", "Enter");
    await page.waitForSelector("[data-page=guest][data-face=room]", { timeout: 10_000 });
    const [posted] = joins();
    assert.deepEqual(Object.keys(posted.body), ["code", "name", "turnstileToken"]);
    assert.deepEqual({ ...posted.body, turnstileToken: "…" }, { code: "ABCD2345", name: "Visita", turnstileToken: "…" });
    assert.match(posted.body.turnstileToken, /^ts-w1-\d+$/);
    assert.ok(await page.evaluate(() => sessionStorage.getItem("tellvane-guest:ABCD2345")?.startsWith("res-")));

    // The room: its heading, the guest badge, Ana's broadcast to pick.
    assert.equal(await page.textContent("[data-slot=guest-header] h1"), "Cinema · Geral");
    assert.equal(await page.getAttribute("[data-slot=guest-header] [data-slot=role-badge]", "aria-label"), text("members.role.guest"));
    await page.waitForSelector("[data-slot=stage-placeholder][data-face=live]");
    assert.match(await page.textContent("[data-slot=guest-broadcasts]"), /Ana/);
    assert.equal(await page.evaluate(() => document.querySelector("[data-slot=floating-version-badge]")), null);
    await shot(page, "room-0-1280");
    await shot(page, "room-0-900", SQUARE);
    await shot(page, "room-0-420", NARROW);

    // Watching from the bar plays Ana's video; the bar button stops it.
    await page.click("[data-slot=guest-broadcasts] button");
    await waitUntil(async () => (await tileWidth(page)) > 0, 20_000, "Ana's video playing");
    assert.equal(await page.getAttribute("[data-slot=guest-broadcasts] button", "aria-pressed"), "true");
    await page.click("[data-slot=guest-broadcasts] button");
    await page.waitForSelector("[data-slot=video-tile]", { state: "detached" });
    assert.equal(await page.getAttribute("[data-slot=guest-broadcasts] button", "aria-pressed"), "false");
    await waitUntil(() => page.evaluate(() => window.__media.media.mediaPlaceStore.getState().place === null), 5_000, "place released");

    // The people section opens to Ana and the guest, each with a badge.
    const summary = page.locator("[data-slot=guest-people] summary");
    assert.equal(await summary.textContent(), `${text("guest.people")} (2)`);
    assert.equal(await page.locator("[data-slot=guest-people] li").first().isVisible(), false, "closed at first");
    await summary.click();
    const people = await page.$$eval("[data-slot=guest-people] li", (rows) =>
      rows.map((row) => [
        row.querySelector(".truncate")?.textContent,
        row.querySelector("[data-slot=role-badge]")?.getAttribute("data-role"),
      ]),
    );
    assert.deepEqual(people, [
      ["Ana", "owner"],
      ["Visita", "guest"],
    ]);

    // A chat line of the guest reaches Ana.
    await page.fill("[data-slot=chat-input]", "oi, sou convidada");
    await page.press("[data-slot=chat-input]", "Enter");
    await waitUntil(
      () => ana.page.evaluate(() => window.__media.room.useRoomConnection.getState().messages.some((m) => m.body === "oi, sou convidada")),
      5_000,
      "the guest's line at Ana",
    );
    await page.waitForSelector("[data-slot=message-row] >> text=oi, sou convidada");
    await shot(page, "room-chat-1280");

    // Leaving stops every watch the guest opened, and frees the room.
    await page.click("[data-slot=guest-broadcasts] button");
    await waitUntil(async () => (await tileWidth(page)) > 0, 20_000, "watching again");
    await page.click("[data-action=leave]");
    await waitUntil(() => new URL(page.url()).pathname === "/", 5_000, "home");
    const held = () =>
      page.evaluate(() => ({
        watching: window.__media.roomStore.getState().watching.length,
        watches: window.__media.watches.size,
        place: window.__media.media.mediaPlaceStore.getState().place,
        room: window.__media.room.useRoomConnection.getState().roomId,
      }));
    // The guest's view goes once the home page is drawn, a moment after the address changes.
    await waitUntil(async () => (await held()).room === null, 5_000, "room closed").catch(() => {});
    assert.deepEqual(await held(), { watching: 0, watches: 0, place: null, room: null });
    assert.deepEqual([...errors, ...ana.errors], []);
  });

  it("watches two broadcasts side by side from the bar, and leaving ends both", async () => {
    const ana = await anaLive();
    const bia = await live("tok-bia");
    const { page, errors } = await guest("ABCD2345");
    await joinAs(page, "Visita");
    const toggles = page.locator("[data-slot=guest-broadcasts] button");
    await waitUntil(async () => (await toggles.count()) === 2, 10_000, "two broadcasts in the bar");
    await toggles.nth(0).click();
    await toggles.nth(1).click();
    await waitUntil(
      () =>
        page.evaluate(() => {
          const videos = [...document.querySelectorAll("[data-slot=video-tile] video")];
          return videos.length === 2 && videos.every((v) => v.videoWidth > 0);
        }),
      20_000,
      "both videos playing",
    );
    assert.deepEqual(await toggles.evaluateAll((buttons) => buttons.map((b) => b.getAttribute("aria-pressed"))), ["true", "true"]);
    await shot(page, "room-2-1280");
    await shot(page, "room-2-900", SQUARE);
    await shot(page, "room-2-420", NARROW);
    // The stage keeps its least height under the header, and the panel its place beside or below.
    const stage = await page.locator("[data-slot=guest-stage]").boundingBox();
    assert.ok(stage.height >= 192, `stage ${stage.height} px high`);
    await page.setViewportSize(SQUARE);
    const [stageBox, panelBox] = await Promise.all([
      page.locator("[data-slot=guest-stage]").boundingBox(),
      page.locator("[data-slot=guest-panel]").boundingBox(),
    ]);
    assert.ok(panelBox.y >= stageBox.y + stageBox.height - 1, "the panel below the stage under 1024 px");
    assert.equal(Math.round(panelBox.height), Math.round(900 * 0.45));
    await page.setViewportSize(WIDE);
    const wide = await page.locator("[data-slot=guest-panel]").boundingBox();
    assert.deepEqual([Math.round(wide.width), Math.round(wide.x + wide.width)], [384, 1280]);

    await page.click("[data-action=leave]");
    await waitUntil(
      () => page.evaluate(() => window.__media.watches.size === 0 && window.__media.roomStore.getState().watching.length === 0),
      5_000,
      "both watches ended",
    );
    assert.deepEqual([...errors, ...ana.errors, ...bia.errors], []);
  });

  it("a reload rejoins with the kept resume token; a stale token is dropped and the next attempt takes the human check", async () => {
    const { page, errors } = await guest("ABCD2345");
    await joinAs(page, "Visita");
    const first = joins()[0].body;
    // The typed name is not kept: it is typed again after each reload.
    await page.reload();
    await page.waitForSelector("[data-page=guest][data-face=entry]");
    await page.fill("input[name=name]", "Visita");
    await joinButton(page).click();
    await page.waitForSelector("[data-page=guest][data-face=room]");
    const again = joins()[1].body;
    assert.deepEqual(Object.keys(again), ["code", "name", "resumeToken"]);
    assert.equal(again.resumeToken, await page.evaluate(() => sessionStorage.getItem("tellvane-guest:ABCD2345")));
    assert.ok(first.turnstileToken && !again.turnstileToken);
    // The guest's own user keeps its name across the rejoin.
    await page.click("[data-slot=guest-people] summary");
    await waitUntil(async () => (await page.textContent("[data-slot=guest-people] li"))?.includes("Visita"), 5_000, "own row");

    await page.evaluate(() => sessionStorage.setItem("tellvane-guest:ABCD2345", "res-stale"));
    await page.reload();
    await page.waitForSelector("[data-page=guest][data-face=entry]");
    await page.fill("input[name=name]", "Visita");
    await joinButton(page).click();
    await waitUntil(async () => (await errorLine(page)) === text("errors.codes.unauthenticated"), 5_000, "the refusal's text");
    assert.equal(await page.evaluate(() => sessionStorage.getItem("tellvane-guest:ABCD2345")), null);
    assert.equal(joins()[2].body.resumeToken, "res-stale");
    await joinButton(page).click();
    await page.waitForSelector("[data-page=guest][data-face=room]");
    const fresh = joins()[3].body;
    assert.deepEqual(Object.keys(fresh), ["code", "name", "turnstileToken"]);
    assert.match(fresh.turnstileToken, /^ts-w2-/, "a new widget after the refusal");
    assert.deepEqual(errors, []);
  });

  it("a code outside the guest-code rule shows the invitation text and sends nothing", async () => {
    const bad = ["ABCD0345", "ABCD1345", "ABCDI345", "ABCDO345", "ABCD234", "ABCD23456", encodeURIComponent("AB/CD?EF")];
    const { page, errors } = await guest(bad[0]);
    for (const code of bad) {
      await page.goto(`${env.server.url}/convidado/${code}`);
      await page.waitForSelector("[data-page=guest][data-face=entry]");
      await page.fill("input[name=name]", "Visita");
      await joinButton(page).click();
      await waitUntil(async () => (await errorLine(page)) === text("errors.codes.guest_code_invalid"), 3_000, code);
      assert.equal(await face(page), "entry", code);
      await page.press("input[name=name]", "Enter");
      assert.equal(await page.evaluate(() => window.__turnstileRenders ?? 0), 1, `${code}: no new widget`);
      assert.deepEqual(errors, [], code);
    }
    assert.equal(await page.textContent("[data-slot=guest-code]"), "AB/CD?EF");
    await sleep(200);
    assert.equal(joins().length, 0);
  });

  it("without the human-check script the join goes without a token and the refusal is shown", async () => {
    env.backend.requireChallenge(true);
    const { page, errors } = await guest("ABCD2345", { turnstile: "down" });
    await page.fill("input[name=name]", "Visita");
    await joinButton(page).click();
    await waitUntil(async () => (await errorLine(page)) === text("errors.codes.challenge_failed"), 5_000, "challenge_failed");
    assert.deepEqual(joins()[0].body, { code: "ABCD2345", name: "Visita" });
    assert.equal(await joinButton(page).isDisabled(), false);
    assert.equal(await joinButton(page).textContent(), text("guest.join"));
    await shot(page, "entry-error-1280");
    assert.deepEqual(errors, []);
  });

  it("the end of the code shows the end-of-access face, goes home 3.5 s later, and forgets the resume token", async () => {
    const { page, errors } = await guest("ABCD2345");
    await joinAs(page, "Visita");
    await waitUntil(() => page.evaluate(() => window.__media.room.useRoomConnection.getState().status === "open"), 5_000, "open");
    env.backend.endGuestCode("ABCD2345");
    await page.waitForSelector("[data-page=guest][data-face=ended]", { timeout: 5_000 });
    const endedAt = Date.now();
    assert.equal(await page.textContent("[data-face=ended] h1"), text("guest.ended"));
    assert.match(await page.textContent("[data-face=ended]"), new RegExp(text("guest.endedHint")));
    assert.equal(await page.evaluate(() => sessionStorage.getItem("tellvane-guest:ABCD2345")), null);
    await shot(page, "ended-1280");
    await shot(page, "ended-420", NARROW);
    await waitUntil(() => new URL(page.url()).pathname === "/", 6_000, "home by itself");
    const after = Date.now() - endedAt;
    assert.ok(after >= 3_000 && after < 5_000, `home after ${after} ms`);
    // The entry was replaced: going back does not return to the guest page.
    const entries = await page.evaluate(() => history.length);
    await page.goBack();
    assert.doesNotMatch(new URL(page.url()).pathname, /^\/convidado\//, `back from / among ${entries} entries`);

    // A rejoin refused with 403 on reconnect ends the same way; the home button leaves at once.
    env.backend.reset();
    env.backend.seed({ rooms: [{ id: "r1", name: "Geral" }], guestCodes: { ABCD2345: { roomId: "r1" } } });
    const second = await guest("ABCD2345");
    await joinAs(second.page, "Visita");
    await waitUntil(() => second.page.evaluate(() => window.__media.room.useRoomConnection.getState().status === "open"), 5_000, "open");
    env.backend.fail("POST", "/guest/join", { status: 403, body: { error: "forbidden" } });
    env.backend.drop({ room: "r1" });
    await second.page.waitForSelector("[data-page=guest][data-face=ended]", { timeout: 10_000 });
    const shownAt = Date.now();
    await second.page.click("[data-action=home]");
    await waitUntil(() => new URL(second.page.url()).pathname === "/", 2_000, "home at once");
    assert.ok(Date.now() - shownAt < 1_500);
    assert.deepEqual([...errors, ...second.errors], []);
  });

  it("signed in, the field holds the account's name whatever the stored name is", async () => {
    const init = () => localStorage.setItem("tellvane-name", "Outro Nome");
    const { page, errors } = await guest("ABCD2345", { token: "tok-bia", init });
    await waitUntil(async () => (await page.inputValue("input[name=name]")) === "Bia", 5_000, "the account's name");
    assert.equal(await page.locator("input[name=name]").isDisabled(), true);
    await joinButton(page).click();
    await page.waitForSelector("[data-page=guest][data-face=room]");
    assert.equal(joins()[0].body.name, "Bia");
    assert.equal(await page.evaluate(() => localStorage.getItem("tellvane-name")), "Outro Nome");
    assert.deepEqual(errors, []);
  });
});
