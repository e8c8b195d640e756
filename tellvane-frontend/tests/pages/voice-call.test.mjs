// Voice chat in real Chromium against the voice stand-in backend, whose voice server is a real
// aiortc peer per joined page: joining, hearing each other and a synthetic speaker, volumes,
// mute, device and processing changes, refusals and time-outs, resuming after the room socket
// drops, the native microphone through the host's audio server, the settings dialog in a call,
// and the connection events.
import assert from "node:assert/strict";
import { beforeEach, describe, it } from "node:test";
import { waitUntil } from "./sfuBridge.mjs";
import { catalogText, screenshots, sharedEnv } from "./support.mjs";
import { startVoiceCallEnv } from "./voiceCallSupport.mjs";
import { MEDIA_RECORDER } from "./voiceSupport.mjs";

const env = sharedEnv(startVoiceCallEnv);
const text = catalogText("pt-BR");
const screens = screenshots("voice-call", { settle: 0 });

const R1 = { kind: "community", roomId: "r1", roomName: "Geral", communityId: "c1" };
const USERS = { ana: "u1", bia: "u2" };
const TONE_USER = "u9";

beforeEach(async () => {
  await env.closePeople();
  env.backend.reset();
  env.audio?.clear();
  await env.audio?.setMic({ first_frame_delay_ms: 0, fail_after_ms: -1 });
  env.backend.seed({
    users: [
      { id: USERS.ana, username: "ana", displayName: "Ana", token: "tok-ana" },
      { id: USERS.bia, username: "bia", displayName: "Bia", token: "tok-bia" },
    ],
    rooms: [{ id: "r1", name: "Geral" }],
  });
});

const person = (token, options = {}) => env.person(token, { init: MEDIA_RECORDER, ...options });
const get = (page, fn, arg) => page.evaluate(fn, arg);
const state = (page) =>
  get(page, () => {
    const { status, roomId, voiceId, muted, speaking } = window.__voice.voiceStore.getState();
    return { status, roomId, voiceId, muted, speaking };
  });
const statusOf = async (page) => (await state(page)).status;
const remotes = (page) => get(page, () => window.__voice.remotes());
const place = (page) => get(page, () => window.__media.media.mediaPlaceStore.getState().place);
const logs = (page) =>
  get(page, () =>
    window.__tvCalls
      .filter((c) => c.cmd === "frontend_log" && c.args.message.startsWith("Voz"))
      .map((c) => `${c.args.level} ${c.args.message}`),
  );
const liveMicrophones = (page) => get(page, () => window.__gum.filter((g) => g.tracks[0].readyState === "live").length);
const speakingSeen = (page, voiceId, truth) =>
  get(page, ([id, t]) => window.__voice.changes.some((c) => c.speaking[id] === t), [voiceId, truth]);
const fromPage = (type, connectionId) =>
  env.backend.voice.messages().filter((m) => m.dir === "in" && m.type === type && (!connectionId || m.connectionId === connectionId));
const toPage = (type, connectionId) =>
  env.backend.voice.messages().filter((m) => m.dir === "out" && m.type === type && (!connectionId || m.connectionId === connectionId));
const connectionOf = (page) => get(page, () => window.__media.room.getPinnedRoomState()?.connectionId ?? null);
const voiceEvents = () =>
  env.backend
    .telemetry()
    .connection.map((c) => c.body)
    .filter((b) => b.kind === "voice");
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

function joinVoice(page, where = R1) {
  return get(page, (p) => void window.__voice.joinVoice(p), where);
}

async function joined(page, where = R1) {
  await joinVoice(page, where);
  await waitUntil(async () => (await statusOf(page)) === "on", 20_000, "voice on");
  return (await state(page)).voiceId;
}

/** Waits until the page plays every one of `voiceIds`. */
const hearing = (page, voiceIds, ms = 20_000) =>
  waitUntil(
    async () => {
      const playing = (await remotes(page)).filter((r) => r.playing).map((r) => r.voiceId);
      return voiceIds.every((id) => playing.includes(id));
    },
    ms,
    `playing ${voiceIds.join(", ")}`,
  );

/** Ana and Bia in the voice of r1 with a tone speaker, each hearing the other two. */
async function callOfTwo({ anaOptions = {}, biaOptions = {} } = {}) {
  const ana = await person("tok-ana", anaOptions);
  const bia = await person("tok-bia", biaOptions);
  const tone = env.backend.voice.addSpeaker("r1", { userId: TONE_USER, onMs: 1000, offMs: 1500 });
  const anaId = await joined(ana.page);
  const biaId = await joined(bia.page);
  await hearing(ana.page, [biaId, tone]);
  await hearing(bia.page, [anaId, tone]);
  return { ana, bia, anaId, biaId, tone };
}

describe("two people in a room's voice", () => {
  it("Ana and Bia join, send one munged offer each, hear each other and the synthetic speaker's bursts", async () => {
    const { ana, bia, anaId, biaId, tone } = await callOfTwo();
    for (const [page, id] of [
      [ana.page, anaId],
      [bia.page, biaId],
    ]) {
      const statuses = await get(page, () => window.__voice.changes.map((c) => c.status));
      assert.deepEqual([...new Set(statuses)], ["joining", "on"]);
      assert.equal((await state(page)).voiceId, id);
      assert.deepEqual((await place(page))?.roomId, "r1");
    }
    // A second join while on does nothing.
    await joinVoice(ana.page);
    await pause(300);
    for (const page of [ana.page, bia.page]) {
      const sent = fromPage("voice_join", await connectionOf(page));
      assert.equal(sent.length, 1);
      // Chromium writes its local description with the parameters in an order of its own.
      const fmtp = /\r\na=fmtp:111 ([^\r]*)\r\n/.exec(sent[0].sdp)?.[1] ?? "";
      assert.deepEqual(Object.fromEntries(fmtp.split(";").map((p) => p.split("="))), {
        minptime: "10",
        useinbandfec: "1",
        usedtx: "1",
        stereo: "0",
      });
      assert.doesNotMatch(sent[0].sdp, /a=candidate/);
      assert.equal(sent[0].mid, "0");
    }
    // Each hears the other: the speaking map turns on with the other's words; the server hears both.
    await waitUntil(() => speakingSeen(ana.page, biaId, true), 15_000, "Bia speaking on Ana's page");
    await waitUntil(() => speakingSeen(bia.page, anaId, true), 15_000, "Ana speaking on Bia's page");
    await waitUntil(
      () => env.backend.voice.level(anaId, 4000) > 0.02 && env.backend.voice.level(biaId, 4000) > 0.02,
      10_000,
      "server hears both",
    );
    // The tone's bursts turn its entry on and off, and the map changes only with a truth value.
    await waitUntil(
      () =>
        get(
          ana.page,
          (id) => {
            const truths = window.__voice.changes.map((c) => c.speaking[id] === true);
            const flips = truths.filter((t, i) => i > 0 && t !== truths[i - 1]).length;
            return flips >= 3;
          },
          tone,
        ),
      15_000,
      "the tone on, off and on again",
    );
    const repeated = await get(ana.page, () => {
      const keys = (a, b) => [...new Set([...Object.keys(a), ...Object.keys(b)])];
      const list = window.__voice.changes.filter((c) => c.status === "on");
      return list.filter(
        (c, i) =>
          i > 0 &&
          c.speaking !== list[i - 1].speaking &&
          keys(c.speaking, list[i - 1].speaking).every((k) => !!c.speaking[k] === !!list[i - 1].speaking[k]),
      ).length;
    });
    assert.equal(repeated, 0);
    const anaLogs = await logs(ana.page);
    for (const line of ["info Voz: entrando", "info Voz: conectado", "info Voz: conexão com o servidor de voz: connected"])
      assert.ok(anaLogs.includes(line), line);
    assert.ok(anaLogs.some((l) => /^info Voz: ouvindo mais 1 pessoa\(s\)$/.test(l)));
    assert.deepEqual(ana.errors, []);
    assert.deepEqual(bia.errors, []);
  });

  it("a person at 0 % is silent alone; 100 % removes the entry; a stored 250 plays at 1 and the poll goes on", async () => {
    const { ana, bia, anaId, biaId, tone } = await callOfTwo({
      // Bia's stored volumes hold a value outside the store's range for Ana.
      biaOptions: {
        init: MEDIA_RECORDER + `localStorage.setItem("tellvane-ui", JSON.stringify({ state: { voiceVolumes: { u1: 250, u9: "abc" } } }));`,
      },
    });
    const volumes = async (page) => Object.fromEntries((await remotes(page)).map((r) => [r.voiceId, r.volume]));
    await get(ana.page, (u) => window.__voice.setVoiceVolume(u, 0), USERS.bia);
    await waitUntil(async () => (await volumes(ana.page))[biaId] === 0, 1_000, "Bia at 0 on Ana's page");
    assert.equal((await volumes(ana.page))[tone], 1);
    await get(ana.page, (u) => window.__voice.setVoiceVolume(u, 40), USERS.bia);
    await waitUntil(async () => (await volumes(ana.page))[biaId] === 0.4, 1_000, "Bia at 40 %");
    await get(ana.page, (u) => window.__voice.setVoiceVolume(u, 100), USERS.bia);
    assert.deepEqual(await get(ana.page, () => window.__voice.uiStore.getState().voiceVolumes), {});
    await waitUntil(async () => (await volumes(ana.page))[biaId] === 1, 1_000, "Bia back at full volume");

    // Bia's page: 250 for Ana and "abc" for the tone play at 1, and the poll keeps marking who talks.
    assert.deepEqual(await volumes(bia.page), { [anaId]: 1, [tone]: 1 });
    await waitUntil(() => speakingSeen(bia.page, anaId, true), 15_000, "Ana speaking on Bia's page");
    await waitUntil(() => speakingSeen(bia.page, tone, true), 15_000, "the tone speaking on Bia's page");
    assert.deepEqual(bia.errors, []);
  });

  it("Bia mutes: voice_mute goes out, her own entry stays false while her recording plays, and the server hears silence", async () => {
    const { ana, bia, biaId } = await callOfTwo();
    await waitUntil(() => env.backend.voice.level(biaId, 3500) > 0.02, 10_000, "the server hears Bia");
    await get(bia.page, () => window.__voice.setVoiceMuted(true));
    const mutedAt = Date.now();
    assert.equal((await state(bia.page)).muted, true);
    assert.deepEqual(
      fromPage("voice_mute").map((m) => m.muted),
      [true],
    );
    await waitUntil(
      () => get(ana.page, (id) => window.__media.room.getPinnedRoomState().voice.find((v) => v.voiceId === id)?.muted, biaId),
      5_000,
      "Ana's room state shows Bia muted",
    );
    await pause(3500); // more than one word of the recording
    const meAfterMute = await get(
      bia.page,
      (at) => window.__voice.changes.filter((c) => c.at > at + 50).map((c) => c.speaking.me),
      mutedAt,
    );
    assert.ok(
      meAfterMute.every((me) => me === false),
      `me stayed false: ${meAfterMute}`,
    );
    assert.equal((await state(bia.page)).speaking.me, false);
    assert.ok(env.backend.voice.level(biaId, 3000) < 0.005, `server level while muted ${env.backend.voice.level(biaId, 3000)}`);
    assert.ok((await get(bia.page, () => window.__voice.currentVoiceSession().input.level())) >= 0);
    assert.ok((await logs(bia.page)).includes("info Voz: microfone mudo"));

    await get(bia.page, () => window.__voice.setVoiceMuted(false));
    await waitUntil(() => env.backend.voice.level(biaId, 1000) > 0.02, 10_000, "the server hears Bia again");
    assert.deepEqual(
      fromPage("voice_mute").map((m) => m.muted),
      [true, false],
    );
  });

  it("a new output moves every voice and the monitor without reopening the microphone; a noise or echo change swaps the track without renegotiating", async () => {
    const { bia, biaId } = await callOfTwo();
    const outputs = await get(bia.page, async () =>
      (await navigator.mediaDevices.enumerateDevices())
        .filter((d) => d.kind === "audiooutput" && d.deviceId !== "default")
        .map((d) => d.deviceId),
    );
    assert.ok(outputs.length >= 1, "the fake devices list an output");
    const before = await get(bia.page, () => {
      const s = window.__voice.currentVoiceSession();
      s.input.__mark = "first";
      return { microphones: window.__gum.length, contexts: window.__contexts.length, track: s.sender.track.id };
    });
    await get(bia.page, () => window.__voice.setMicMonitor(true));
    await get(bia.page, (id) => window.__voice.setVoiceInput({ outputId: id }), outputs[0]);
    await waitUntil(async () => (await remotes(bia.page)).every((r) => r.sinkId === outputs[0]), 3_000, "remotes on the new output");
    await waitUntil(
      () => get(bia.page, (id) => window.__contexts.some((c) => c.sinkId === id), outputs[0]),
      3_000,
      "the monitor on the new output",
    );
    assert.deepEqual(
      await get(bia.page, () => ({
        microphones: window.__gum.length,
        contexts: window.__contexts.length,
        same: window.__voice.currentVoiceSession().input.__mark === "first",
      })),
      { microphones: before.microphones, contexts: before.contexts, same: true },
    );
    await get(bia.page, () => window.__voice.setMicMonitor(false));

    const serverBefore = env.backend.voice.messages().length;
    await get(bia.page, () => window.__voice.setVoiceInput({ noise: "off" }));
    await waitUntil(
      async () => (await logs(bia.page)).includes("info Voz: microfone trocado (ruído off, eco browser)"),
      5_000,
      "swap logged",
    );
    const after = await get(bia.page, () => {
      const s = window.__voice.currentVoiceSession();
      return {
        track: s.sender.track.id,
        same: s.input.__mark === "first",
        live: window.__gum.filter((g) => g.tracks[0].readyState === "live").length,
      };
    });
    assert.notEqual(after.track, before.track);
    assert.equal(after.same, false);
    assert.equal(after.live, 1, "the old microphone is closed");
    assert.equal(await get(bia.page, () => window.__gum.at(-1).constraints.audio.noiseSuppression), false);
    await get(bia.page, () => window.__voice.setVoiceInput({ echo: "off" }));
    await waitUntil(
      async () => (await logs(bia.page)).includes("info Voz: microfone trocado (ruído off, eco off)"),
      5_000,
      "second swap logged",
    );
    await pause(1000);
    const since = env.backend.voice
      .messages()
      .slice(serverBefore)
      .map((m) => m.type);
    assert.ok(!since.includes("voice_join") && !since.includes("voice_renegotiate") && !since.includes("voice_answer"), since.join(","));
    assert.equal((await state(bia.page)).status, "on");
    await waitUntil(() => env.backend.voice.level(biaId, 1000) > 0.02, 10_000, "the server hears the new track");
  });

  it("a track the server never named plays under its mid as the voice id, at full volume", async () => {
    env.backend.voice.withoutTracks(true);
    const ana = await person("tok-ana", {
      init: MEDIA_RECORDER + `localStorage.setItem("tellvane-ui", JSON.stringify({ state: { voiceVolumes: { u9: 0 } } }));`,
    });
    env.backend.voice.addSpeaker("r1", { userId: TONE_USER });
    await joined(ana.page);
    await waitUntil(async () => (await remotes(ana.page)).length === 1, 10_000, "one remote");
    const [remote] = await remotes(ana.page);
    assert.equal(remote.voiceId, remote.mid);
    assert.equal(remote.volume, 1);
    assert.ok((await logs(ana.page)).includes("info Voz: ouvindo mais 0 pessoa(s)"));
  });
});

describe("the peer connection's settings", () => {
  const cases = [
    { name: "no ICE servers in the join answer give an empty list", mode: "absent", expected: [] },
    {
      name: "the join answer's ICE servers are used as given",
      mode: [{ urls: ["stun:127.0.0.1:3478"] }],
      expected: [{ urls: ["stun:127.0.0.1:3478"] }],
    },
  ];
  for (const { name, mode, expected } of cases) {
    it(name, async () => {
      env.backend.setIceServers(mode);
      const ana = await person("tok-ana");
      await joined(ana.page);
      const config = await get(ana.page, () => {
        const { iceServers, bundlePolicy } = window.__voice.currentVoiceSession().pc.getConfiguration();
        return { iceServers: iceServers.map(({ urls }) => ({ urls: [urls].flat() })), bundlePolicy };
      });
      assert.deepEqual(config, { iceServers: expected, bundlePolicy: "max-bundle" });
      const transceivers = await get(ana.page, () =>
        window.__voice
          .currentVoiceSession()
          .pc.getTransceivers()
          .map((t) => [t.mid, t.direction]),
      );
      assert.deepEqual(transceivers[0], ["0", "sendonly"]);
    });
  }
});

describe("refusals, time-outs and the server ending voice", () => {
  it("voice_unavailable while joining shows the toast and ends the join", async () => {
    env.backend.voice.refuseJoins("voice_unavailable");
    const ana = await person("tok-ana");
    await joinVoice(ana.page);
    await waitUntil(async () => (await statusOf(ana.page)) === "off" && fromPage("voice_join").length === 1, 10_000, "refused");
    assert.equal(await get(ana.page, () => window.__media.appStore.getState().toast?.text), text("errors.codes.voice_unavailable"));
    assert.equal(await place(ana.page), null);
    const lines = await logs(ana.page);
    assert.ok(lines.includes("warn Voz: a sala recusou a entrada: voice_unavailable"));
    assert.ok(lines.includes("info Voz: saiu: recusada pela sala"));
    await waitUntil(async () => (await liveMicrophones(ana.page)) === 0, 2_000, "microphone closed");
  });

  it("no voice_ready within 15 s ends the join; the late one is ignored", async () => {
    env.backend.voice.holdReady(17_500);
    const ana = await person("tok-ana");
    await joinVoice(ana.page);
    await waitUntil(() => fromPage("voice_join").length === 1, 10_000, "voice_join");
    const sentAt = Date.now();
    await waitUntil(async () => (await statusOf(ana.page)) === "off", 20_000, "off");
    const waited = Date.now() - sentAt;
    assert.ok(waited >= 14_000 && waited < 18_000, `ended after ${waited} ms`);
    assert.ok((await logs(ana.page)).includes("info Voz: saiu: a sala não respondeu"));
    assert.equal(fromPage("voice_leave").length, 1);
    await waitUntil(() => toPage("voice_ready").length === 1, 5_000, "the late voice_ready");
    await pause(500);
    assert.deepEqual(await state(ana.page), { status: "off", roomId: null, voiceId: null, muted: false, speaking: {} });
    assert.equal(await get(ana.page, () => window.__voice.currentVoiceSession()), null);
    assert.deepEqual(ana.errors, []);
  });

  it("the server ending Ana turns her voice off; ending another member removes only that audio", async () => {
    const { ana, bia, anaId, biaId, tone } = await callOfTwo();
    env.backend.voice.end(tone);
    await waitUntil(
      async () => (await remotes(ana.page)).length === 1 && (await remotes(bia.page)).length === 1,
      5_000,
      "the tone removed",
    );
    assert.deepEqual(
      (await remotes(ana.page)).map((r) => r.voiceId),
      [biaId],
    );
    env.backend.voice.end(anaId);
    await waitUntil(async () => (await statusOf(ana.page)) === "off", 5_000, "Ana off");
    assert.ok((await logs(ana.page)).includes("info Voz: saiu: encerrada pela sala"));
    assert.equal(await place(ana.page), null);
    await waitUntil(async () => (await remotes(bia.page)).length === 0, 5_000, "Ana's audio gone on Bia's page");
    assert.equal((await state(bia.page)).status, "on");
  });
});

describe("the room socket dropping during a call", () => {
  const cases = [
    { name: "voice_resumed in time keeps the connection", resume: "answer", rejoin: false },
    {
      name: "no voice_resumed within 5 s joins again in the same place",
      resume: "ignore",
      rejoin: true,
      reason: "a sala não respondeu à retomada",
    },
    { name: "voice_resume_failed joins again in the same place", resume: "fail", rejoin: true, reason: "a sala não tinha mais a voz" },
  ];
  for (const { name, resume, rejoin, reason } of cases) {
    it(name, async () => {
      env.backend.voice.onResume(resume);
      const ana = await person("tok-ana");
      const anaId = await joined(ana.page);
      await get(ana.page, () => (window.__voice.currentVoiceSession().pc.__mark = "first"));
      const first = await connectionOf(ana.page);
      env.backend.cut(first);
      await waitUntil(
        async () => {
          const now = await connectionOf(ana.page);
          return now && now !== first;
        },
        10_000,
        "reconnected",
      );
      const second = await connectionOf(ana.page);
      await waitUntil(() => fromPage("voice_resume", second).length === 1, 5_000, "voice_resume");
      assert.equal(fromPage("voice_resume", second)[0].voiceId, anaId);
      if (!rejoin) {
        await waitUntil(() => toPage("voice_resumed", second).length === 1, 5_000, "voice_resumed");
        await pause(5_500);
        assert.equal(await get(ana.page, () => window.__voice.currentVoiceSession()?.pc.__mark), "first");
        assert.equal((await state(ana.page)).voiceId, anaId);
        assert.ok((await logs(ana.page)).includes("info Voz: retomada depois da queda da sala, sem interromper o áudio"));
        assert.equal(fromPage("voice_join").length, 1);
        await waitUntil(() => env.backend.voice.level(anaId, 1000) > 0.02, 10_000, "the server still hears Ana");
      } else {
        await waitUntil(() => fromPage("voice_join", second).length === 1, 8_000, "a fresh voice_join");
        await waitUntil(async () => (await statusOf(ana.page)) === "on", 10_000, "on again");
        assert.notEqual((await state(ana.page)).voiceId, anaId);
        assert.equal(await get(ana.page, () => window.__voice.currentVoiceSession()?.pc.__mark), undefined);
        assert.ok((await logs(ana.page)).includes(`info Voz: entrando de novo: ${reason}`));
        assert.equal(fromPage("voice_leave").length, 0);
        // The place was never released in between.
        const places = await get(ana.page, () => window.__media.media.mediaPlaceStore.getState().place?.roomId);
        assert.equal(places, "r1");
      }
    });
  }

  it("voice turned off on the server ends voice at the reconnection", async () => {
    const ana = await person("tok-ana");
    await joined(ana.page);
    env.backend.voice.setEnabled("r1", false);
    env.backend.cut(await connectionOf(ana.page));
    await waitUntil(async () => (await statusOf(ana.page)) === "off", 10_000, "off");
    assert.ok((await logs(ana.page)).includes("info Voz: saiu: voz desligada no servidor"));
    assert.equal(fromPage("voice_resume").length, 0);
  });
});

describe("the native microphone", () => {
  const NATIVE = { micId: "", outputId: "", noise: "native", echo: "native" };
  const withNative =
    MEDIA_RECORDER + `localStorage.setItem("tellvane-ui", JSON.stringify({ state: { voiceInput: ${JSON.stringify(NATIVE)} } }));`;
  const micConnections = () => env.audio.seen("connection", (e) => e.kind === "mic");
  const micClosed = () => env.audio.seen("closed", (e) => e.kind === "mic");

  it("leaving while the microphone opens sends voice_leave and no voice_join, and closes the microphone once open", async (t) => {
    if (!env.audio) return t.skip("tv_audio_tone_server is not built");
    await env.audio.setMic({ first_frame_delay_ms: 1500 });
    const ana = await person("tok-ana", { init: withNative });
    await joinVoice(ana.page);
    await waitUntil(() => micConnections().length === 1, 10_000, "the /mic connection");
    assert.equal(await statusOf(ana.page), "joining");
    await get(ana.page, () => window.__voice.leaveVoice("botão Sair da voz"));
    assert.equal(await statusOf(ana.page), "off");
    assert.equal(fromPage("voice_leave").length, 1);
    await waitUntil(() => micClosed().length === 1, 10_000, "the microphone closed after its first frame");
    await pause(500);
    assert.equal(fromPage("voice_join").length, 0);
    assert.equal(await place(ana.page), null);
  });

  it("leave then join while the microphone opens gives one session and one voice_join", async (t) => {
    if (!env.audio) return t.skip("tv_audio_tone_server is not built");
    await env.audio.setMic({ first_frame_delay_ms: 1500 });
    const ana = await person("tok-ana", { init: withNative });
    await joinVoice(ana.page);
    await waitUntil(() => micConnections().length === 1, 10_000, "the first /mic connection");
    await get(ana.page, () => window.__voice.leaveVoice("botão Sair da voz"));
    await joinVoice(ana.page);
    const anaId = await waitUntil(async () => (await statusOf(ana.page)) === "on" && (await state(ana.page)).voiceId, 20_000, "on");
    // The first join's microphone lost /mic to the second, fell back to the browser's after its
    // wait for a first frame, and was closed as a superseded join's.
    await pause(6_000);
    assert.equal(fromPage("voice_join").length, 1);
    assert.equal(await liveMicrophones(ana.page), 0);
    assert.equal(env.audio.live("mic"), 1);
    assert.equal(await get(ana.page, () => window.__voice.currentVoiceSession().input.info().echo), "native");
    await waitUntil(() => env.backend.voice.level(anaId, 1000) > 0.02, 10_000, "the server hears the native tone");
    assert.deepEqual(ana.errors, []);
  });

  it("a native microphone failing mid-call is replaced by the browser's, still in voice", async (t) => {
    if (!env.audio) return t.skip("tv_audio_tone_server is not built");
    await env.audio.setMic({ fail_after_ms: 2500, fail_message: "dispositivo removido" });
    const ana = await person("tok-ana", { init: withNative });
    const anaId = await joined(ana.page);
    await waitUntil(
      async () => (await logs(ana.page)).includes("info Voz: microfone trocado (ruído browser, eco browser)"),
      10_000,
      "swapped",
    );
    assert.ok((await logs(ana.page)).some((l) => l.startsWith("warn Voz: o microfone parou:")));
    assert.equal(await statusOf(ana.page), "on");
    assert.deepEqual(await get(ana.page, () => window.__media.media.mediaPlaceStore.getState().place?.roomId), "r1");
    // The stored choice is kept.
    assert.equal(await get(ana.page, () => window.__voice.uiStore.getState().voiceInput.noise), "native");
    const since = Date.now();
    await waitUntil(
      () => env.backend.voice.levels(anaId).some((l) => l.at > since + 500 && l.rms > 0.02),
      10_000,
      "the server hears the browser's microphone",
    );
  });

  it("the dialog opened while joining with a native choice opens no microphone of its own, and the call still sends", async (t) => {
    if (!env.audio) return t.skip("tv_audio_tone_server is not built");
    env.backend.voice.holdReady(2500);
    const ana = await person("tok-ana", { init: withNative });
    await joinVoice(ana.page);
    await get(ana.page, () => window.__voice.openSettings());
    await ana.page.waitForSelector('[data-slot="voice-settings"]');
    const anaId = await waitUntil(async () => (await statusOf(ana.page)) === "on" && (await state(ana.page)).voiceId, 20_000, "on");
    await pause(1000);
    assert.equal(micConnections().length, 1, "one /mic connection");
    assert.equal(env.audio.seen("replaced").length, 0);
    assert.equal(
      await liveMicrophones(ana.page),
      0,
      JSON.stringify(await logs(ana.page)) + JSON.stringify(await get(ana.page, () => window.__voice.changes.map((c) => c.status))),
    );
    await waitUntil(() => env.backend.voice.level(anaId, 1000) > 0.02, 10_000, "the server hears the call");
    await waitUntil(
      () => ana.page.$$eval('[data-slot="voice-details"] [data-detail="nativeDevices"]', (els) => els.length === 1),
      5_000,
      "the readout shows the call's native figures",
    );
  });
});

describe("the settings dialog during a call", () => {
  it("opens no second microphone, shows the call's chain, and closing it turns the call's monitor off", async () => {
    const ana = await person("tok-ana", { viewport: { width: 1100, height: 900 } });
    await joined(ana.page);
    const before = await get(ana.page, () => window.__gum.length);
    await get(ana.page, () => window.__voice.openSettings());
    await ana.page.waitForSelector('[data-slot="voice-settings"]');
    await waitUntil(
      () => ana.page.$$eval('[data-slot="voice-details"] [data-detail="inUse"]', (els) => els.length === 1),
      5_000,
      "details",
    );
    assert.match(await ana.page.textContent('[data-detail="inUse"] dd'), /·/);
    await pause(800);
    assert.equal(await get(ana.page, () => window.__gum.length), before);
    const meter = async () => Number(await ana.page.getAttribute('[data-slot="voice-level"]', "aria-valuenow"));
    await waitUntil(async () => (await meter()) > -60, 8_000, "the meter follows the call's microphone");
    if (screens.dir) {
      await screens.shot(ana.page, "dialog-wide");
      await ana.page.setViewportSize({ width: 420, height: 800 });
      await screens.shot(ana.page, "dialog-narrow");
    }
    await ana.page.check('[data-field="monitor"]');
    await waitUntil(() => get(ana.page, () => window.__voice.micMonitor.on), 2_000, "monitor on");
    await ana.page.keyboard.press("Escape");
    await waitUntil(() => get(ana.page, () => !window.__voice.micMonitor.on), 2_000, "monitor off on close");
    assert.equal(await statusOf(ana.page), "on");
  });
});

describe("connection events", () => {
  it("each session reports connected with connectMs and ended with lossPct; room names a community place and is absent for a guest", async () => {
    const ana = await person("tok-ana");
    await joined(ana.page);
    await pause(1000);
    await get(ana.page, () => window.__voice.leaveVoice("botão Sair da voz"));
    await waitUntil(() => voiceEvents().length === 2, 5_000, "two events");
    await joined(ana.page, { kind: "guest", roomId: "r1", roomName: "Geral" });
    await pause(1000);
    // The page going away ends voice too.
    await get(ana.page, () => window.dispatchEvent(new Event("pagehide")));
    await waitUntil(() => voiceEvents().length === 4, 5_000, "four events");
    const [connected, ended, guestConnected, guestEnded] = voiceEvents();
    assert.equal(connected.outcome, "connected");
    assert.ok(Number.isInteger(connected.connectMs) && connected.connectMs >= 0 && connected.connectMs < 15_000);
    assert.equal(connected.room, "community");
    assert.equal(connected.local, "host");
    assert.equal(ended.outcome, "ended");
    assert.equal(ended.room, "community");
    assert.equal(typeof ended.lossPct, "number");
    assert.equal(guestConnected.outcome, "connected");
    assert.equal(guestEnded.outcome, "ended");
    assert.equal("room" in guestConnected, false);
    assert.equal("room" in guestEnded, false);
    const lines = await logs(ana.page);
    assert.ok(lines.includes("info Voz: saiu: janela fechada"));
    assert.ok(
      lines.some((l) => /^info Voz: ouvindo 0 pessoa\(s\), perda 0% \(0 de 0 pacotes\), jitter \? ms, ida e volta \d+ ms$/.test(l)),
      lines.join("\n"),
    );
    assert.equal(fromPage("voice_leave").length, 2);
  });
});
