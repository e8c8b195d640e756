// One screen through the real sidecar to two viewer pages: the broadcaster's page publishes
// over loopback to `tellvane-sfu` through the host's real bridge (the test program
// `tv_sfu_bridge_relay`; when it is not built, a stand-in here writes the bridge's control lines),
// viewers negotiate through the broadcast stand-in backend's room sockets.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { BRIDGE, framesRising, startMediaEnv, openPerson as openPersonAt, waitUntil, watchStats } from "./sfuBridge.mjs";

let backend;
let server;
let browser;
let env;

before(async () => {
  if (!BRIDGE) return;
  env = await startMediaEnv("tv-media-");
  ({ backend, server, browser } = env);
});
after(() => env?.close());

// A fresh stand-in with one room and the first `count` of Ana, Bia and Caio (tokens tok-<name>).
function seedRoom(count) {
  const people = [
    { id: "u1", username: "ana", displayName: "Ana", token: "tok-ana" },
    { id: "u2", username: "bia", displayName: "Bia", token: "tok-bia" },
    { id: "u3", username: "caio", displayName: "Caio", token: "tok-caio" },
  ];
  backend.reset();
  backend.seed({ users: people.slice(0, count), rooms: [{ id: "r1", name: "Geral" }] });
}

const PLACE = { kind: "community", roomId: "r1", roomName: "Geral", communityId: "c1" };
const openPerson = (token, options) => openPersonAt(browser, server.url, token, options);

// Watches the room's one broadcast: the media place pins the room.
const watchBroadcast = (page) =>
  page.evaluate((place) => {
    const [b] = window.__media.room.useRoomConnection.getState().broadcasts;
    window.__media.media.watchBroadcast(b, place);
  }, PLACE);
const startBroadcast = (page) => page.evaluate((place) => window.__media.media.startBroadcast(place), PLACE);
const broadcastListed = (page) =>
  waitUntil(() => page.evaluate(() => window.__media.room.useRoomConnection.getState().broadcasts.length === 1), 5_000, "broadcast listed");

/** Ana live (`start` starts her broadcast) and Bia watching it, with frames rising. */
async function anaLiveBiaWatching(start = startBroadcast) {
  const ana = await openPerson("tok-ana", { sidecar: true });
  const bia = await openPerson("tok-bia");
  await start(ana.page);
  await broadcastListed(bia.page);
  await watchBroadcast(bia.page);
  await framesRising(bia.page, 15_000);
  return { ana, bia };
}

describe("broadcast through the real sidecar", { skip: BRIDGE ? false : "no tellvane-sfu build found" }, () => {
  it("publishes, reaches two viewers, survives a sidecar restart and a dropped room socket, and ends with bye", async (t) => {
    t.diagnostic(`sidecar commands through ${BRIDGE}`);
    seedRoom(3);
    const ana = await openPerson("tok-ana", { sidecar: true });
    const bia = await openPerson("tok-bia");
    const caio = await openPerson("tok-caio");

    // The producer is with the sidecar before the room hears of the broadcast.
    await startBroadcast(ana.page);
    const startLine = ana.sidecar.written.find((w) => w.line.type === "startProducer");
    const announced = await waitUntil(() => backend.events().find((e) => e.kind === "broadcast_start"), 5_000, "announcement");
    assert.ok(startLine && startLine.at > 0 && startLine.at <= announced.at);
    await broadcastListed(bia.page);

    await watchBroadcast(bia.page);
    const seen = await framesRising(bia.page, 15_000);
    assert.match(seen.codec, /H264/i);
    // The tile's element plays one stream with the picture and the sound.
    await bia.page.evaluate(() => {
      const video = document.createElement("video");
      video.id = "tile";
      document.body.append(video);
      window.__media.attachVideoElement([...window.__media.watches.keys()][0], video);
    });
    await waitUntil(
      () =>
        bia.page.evaluate(() => {
          const v = document.getElementById("tile");
          return v.videoWidth > 0 && !v.paused && v.srcObject?.getVideoTracks().length === 1 && v.srcObject?.getAudioTracks().length === 1;
        }),
      10_000,
      "tile playing",
    );
    await waitUntil(async () => (await watchStats(bia.page)).audioBytes > 0, 10_000, "Opus arriving");
    const bitrate = await ana.page.evaluate(() => {
      const pc = window.__media.producerRelay.pc;
      const sender = pc.getSenders().find((s) => s.track?.kind === "video");
      return sender.getParameters().encodings[0].maxBitrate;
    });
    assert.equal(bitrate, 4_000_000);

    // A late viewer decodes within about 3 s.
    const lateAt = Date.now();
    await watchBroadcast(caio.page);
    await waitUntil(async () => ((await watchStats(caio.page))?.frames ?? 0) > 0, 10_000, "late viewer frames");
    const lateMs = Date.now() - lateAt;
    t.diagnostic(`first viewer: ${JSON.stringify(seen)}; late viewer decoded after ${lateMs} ms`);
    assert.ok(lateMs < 6_000, `late viewer took ${lateMs} ms`);

    // The sidecar dies: the producer re-offers, viewers get restart and frames resume.
    const offersBefore = ana.sidecar.written.filter((w) => w.line.type === "startProducer").length;
    const restartsBefore = backend.events().filter((e) => e.kind === "signal" && e.msgType === "restart").length;
    await ana.sidecar.restart();
    await waitUntil(() => ana.sidecar.written.filter((w) => w.line.type === "startProducer").length > offersBefore, 5_000, "re-offer");
    await waitUntil(
      () => backend.events().filter((e) => e.kind === "signal" && e.msgType === "restart").length >= restartsBefore + 2,
      5_000,
      "restart to both",
    );
    const restartAt = Date.now();
    await framesRising(bia.page, 15_000);
    await framesRising(caio.page, 15_000);
    t.diagnostic(`frames again ${Date.now() - restartAt} ms after the sidecar restart`);
    if (ana.sidecar.refused?.length) t.diagnostic(`commands the bridge refused: ${JSON.stringify(ana.sidecar.refused)}`);

    // Bia's room socket drops: one rebind from her new connection, frames keep flowing.
    const biaOld = await bia.page.evaluate(() => window.__media.room.getPinnedRoomState().connectionId);
    backend.cut(biaOld);
    const biaNew = await waitUntil(
      async () => {
        const id = await bia.page.evaluate(() => window.__media.room.getPinnedRoomState()?.connectionId);
        const open = await bia.page.evaluate(() => window.__media.room.getPinnedRoomState()?.status === "open");
        return open && id && id !== biaOld ? id : null;
      },
      15_000,
      "Bia back in the room",
    );
    await waitUntil(
      () => backend.events().some((e) => e.kind === "signal" && e.msgType === "rebind" && e.from === biaNew),
      5_000,
      "rebind",
    );
    await new Promise((r) => setTimeout(r, 1_000));
    assert.equal(backend.events().filter((e) => e.kind === "signal" && e.msgType === "rebind" && e.from === biaNew).length, 1);
    await framesRising(bia.page, 10_000);

    // Stopping says bye and the viewers' watches end.
    await ana.page.evaluate(() => window.__media.stopBroadcastByButton());
    await waitUntil(() => backend.events().filter((e) => e.kind === "signal" && e.msgType === "bye").length >= 2, 5_000, "bye");
    for (const viewer of [bia, caio]) {
      await waitUntil(() => viewer.page.evaluate(() => window.__media.roomStore.getState().watching.length === 0), 5_000, "watch ended");
    }
    assert.deepEqual([...ana.errors, ...bia.errors, ...caio.errors], []);
    for (const person of [ana, bia, caio]) await person.context.close();
  });
  it("a viewer still connects when the answers reach it 1.5 s late, after the sidecar's candidates", async () => {
    seedRoom(2);
    backend.signalRule({ type: "answer", delayMs: 1_500 });
    const { ana, bia } = await anaLiveBiaWatching();
    await ana.page.evaluate(() => window.__media.stopBroadcastByButton());
    await waitUntil(() => bia.page.evaluate(() => window.__media.roomStore.getState().watching.length === 0), 5_000, "watch ended");
    await ana.context.close();
    await bia.context.close();
  });
  it("a broadcast begun without sound carries the sound of a later source", async () => {
    seedRoom(2);
    // The first capture comes without sound.
    const { ana, bia } = await anaLiveBiaWatching((page) =>
      page.evaluate((place) => {
        const deps = window.__media.broadcastDeps;
        const real = deps.getDisplayMedia;
        deps.getDisplayMedia = (c) => {
          deps.getDisplayMedia = real;
          return real({ ...c, audio: false });
        };
        return window.__media.media.startBroadcast(place);
      }, PLACE),
    );
    await new Promise((r) => setTimeout(r, 500));
    assert.equal((await watchStats(bia.page)).audioBytes, 0);
    await ana.page.evaluate(() => window.__media.switchPresentation());
    await waitUntil(async () => (await watchStats(bia.page)).audioBytes > 0, 10_000, "sound after the switch");
    await framesRising(bia.page, 10_000);
    await ana.page.evaluate(() => window.__media.stopBroadcastByButton());
    await ana.context.close();
    await bia.context.close();
  });
  it("two offers close together from one viewer end with the newest one connected and no refused start", async () => {
    seedRoom(2);
    const { ana, bia } = await anaLiveBiaWatching();
    const errorsBefore = await ana.page.evaluate(() => window.__tvCalls.length);
    // A slow host: the second offer arrives while the first one's viewer peer is being stopped.
    ana.sidecar.stopDelayMs = 300;
    await bia.page.evaluate(async () => {
      const [w] = [...window.__media.watches.values()];
      w.channel.deliver({ type: "restart" });
      const first = w.pc;
      while (first.signalingState !== "have-local-offer") await new Promise((r) => setTimeout(r, 1));
      await new Promise((r) => setTimeout(r, 20));
      w.channel.deliver({ type: "restart" });
    });
    await framesRising(bia.page, 15_000);
    await new Promise((r) => setTimeout(r, 1_000));
    const lines = ana.sidecar.written.map((x) => x.line.type).filter((t) => t.endsWith("Consumer"));
    assert.deepEqual(lines, ["stopConsumer", "startConsumer", "stopConsumer", "stopConsumer", "startConsumer"]);
    const logs = await ana.page.evaluate(
      (from) =>
        window.__tvCalls
          .slice(from)
          .filter((c) => c.cmd === "frontend_log")
          .map((c) => JSON.stringify(c.args)),
      errorsBefore,
    );
    assert.deepEqual(
      logs.filter((l) => /Relay SFU:|falha ao iniciar espectador/.test(l)),
      [],
    );
    await ana.page.evaluate(() => window.__media.stopBroadcastByButton());
    await ana.context.close();
    await bia.context.close();
  });
});
