// Voice chat's own arithmetic (the join offer's Opus parameters, quality figures, the speaking
// map, stored volumes) and, on fake timers with a scripted room socket and fake WebRTC objects,
// the orderings that the page tests cannot time: joins overtaking each other while a microphone
// opens, a mute during a microphone swap, an older track ending after a newer one took its mid.
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { initI18n } from "../src/i18n";
import { setVoiceInput, uiStore } from "../src/lib/settings";
import { openRoom } from "../src/room";
import { resetRoomsForTest } from "../src/room/socket";
import { installRoomMedia } from "../src/media/roomMedia/install";
import { mediaPlaceStore, resetMediaPlaceForTest, type MediaPlace } from "../src/media/place/place";
import { resetRoomMediaForTest } from "../src/media/roomMedia/store";
import type { MicChainInfo, MicInput } from "../src/media/voice/chain";
import { mungeOpusFmtp } from "../src/media/voice/opusFmtp";
import { lossPercent, newVoiceQuality, qualityLogLine, qualitySummary, speakingChanged } from "../src/media/voice/quality";
import {
  currentVoiceSession,
  joinVoice,
  leaveVoice,
  playRemote,
  reinstallVoiceForTest,
  setVoiceMuted,
  voiceDeps,
  volumeOf,
  type VoiceSession,
} from "../src/media/voice/session";
import { voiceStore } from "../src/media/voice/store";
import { FakeSocket, settle, useScriptedSockets } from "./realtime/fakeSocket";

describe("mungeOpusFmtp", () => {
  const sdp = (...lines: string[]) => lines.join("\r\n") + "\r\n";
  const cases: Array<[string, string, string]> = [
    [
      "the example: missing names are appended in order",
      sdp("m=audio 9 UDP/TLS/RTP/SAVPF 111 63", "a=rtpmap:111 opus/48000/2", "a=fmtp:111 minptime=10;useinbandfec=1"),
      sdp("m=audio 9 UDP/TLS/RTP/SAVPF 111 63", "a=rtpmap:111 opus/48000/2", "a=fmtp:111 minptime=10;useinbandfec=1;usedtx=1;stereo=0"),
    ],
    [
      "names present keep their place and take the new value; spaces go",
      sdp("a=rtpmap:96 opus/48000/2", "a=fmtp:96 stereo=1; usedtx=0 ;maxplaybackrate=48000"),
      sdp("a=rtpmap:96 opus/48000/2", "a=fmtp:96 stereo=0;usedtx=1;maxplaybackrate=48000;useinbandfec=1"),
    ],
    [
      "the first opus/48000 line counts, in any case, and only its fmtp line changes",
      sdp("a=rtpmap:100 opus/16000", "a=rtpmap:109 OPUS/48000/2", "a=fmtp:100 minptime=10", "a=fmtp:109 minptime=20", "a=fmtp:109x a=b"),
      sdp(
        "a=rtpmap:100 opus/16000",
        "a=rtpmap:109 OPUS/48000/2",
        "a=fmtp:100 minptime=10",
        "a=fmtp:109 minptime=20;usedtx=1;useinbandfec=1;stereo=0",
        "a=fmtp:109x a=b",
      ),
    ],
    ["no Opus: unchanged", sdp("a=rtpmap:0 PCMU/8000", "a=fmtp:0 x=1"), sdp("a=rtpmap:0 PCMU/8000", "a=fmtp:0 x=1")],
    [
      "no fmtp for Opus: unchanged",
      sdp("a=rtpmap:111 opus/48000/2", "a=fmtp:63 111/111"),
      sdp("a=rtpmap:111 opus/48000/2", "a=fmtp:63 111/111"),
    ],
    [
      "bare line feeds stay bare",
      "a=rtpmap:111 opus/48000/2\na=fmtp:111 minptime=10\n",
      "a=rtpmap:111 opus/48000/2\na=fmtp:111 minptime=10;usedtx=1;useinbandfec=1;stereo=0\n",
    ],
  ];
  it.each(cases)("%s", (_name, input, output) => {
    expect(mungeOpusFmtp(input)).toBe(output);
  });
  it("keeps every carriage return and changes nothing but the one line", () => {
    const input = sdp("v=0", "a=rtpmap:111 opus/48000/2", "a=fmtp:111 minptime=10;useinbandfec=1", "a=rtcp-fb:111 transport-cc");
    const lines = mungeOpusFmtp(input).split("\n");
    expect(lines.slice(0, -1).every((l) => l.endsWith("\r"))).toBe(true);
    expect(lines.filter((l, i) => l !== input.split("\n")[i])).toEqual(["a=fmtp:111 minptime=10;useinbandfec=1;usedtx=1;stereo=0\r"]);
  });
});

describe("quality arithmetic", () => {
  it.each([
    [0, 0, 0],
    [1, 3, 25],
    [1, 2, 33.33],
    [2, 1, 66.67],
    [0, 500, 0],
    [1, 99_999, 0],
    [7, 993, 0.7],
  ])("%i lost of %i received is %d %", (lost, received, percent) => {
    expect(lossPercent(lost, received)).toBe(percent);
  });

  it("logs the packets since the last line, with ? for figures never sampled", () => {
    const q = newVoiceQuality();
    expect(qualityLogLine(q, { lost: 0, received: 0 }, 0)).toBe(
      "Voz: ouvindo 0 pessoa(s), perda 0% (0 de 0 pacotes), jitter ? ms, ida e volta ? ms",
    );
    q.byMid.set("1", { lost: 10, received: 990 });
    q.byMid.set("2", { lost: 5, received: 495 });
    q.lastJitter = 0.0125;
    q.lastRtt = 0.0424;
    expect(qualityLogLine(q, { lost: 5, received: 485 }, 2)).toBe(
      "Voz: ouvindo 2 pessoa(s), perda 0.99% (10 de 1010 pacotes), jitter 13 ms, ida e volta 42 ms",
    );
  });

  it("sums up the call: loss over all streams, mean jitter and round trip only when sampled", () => {
    const q = newVoiceQuality();
    expect(qualitySummary(q)).toEqual({ lossPct: 0 });
    q.byMid.set("1", { lost: 1, received: 199 });
    q.byMid.set("2", { lost: 1, received: 99 });
    q.jitterSum = 0.006 + 0.01;
    q.jitterSamples = 2;
    expect(qualitySummary(q)).toEqual({ lossPct: 0.67, jitterMs: 8 });
    q.rttSum = 0.1;
    q.rttSamples = 4;
    expect(qualitySummary(q)).toEqual({ lossPct: 0.67, jitterMs: 8, rttMs: 25 });
  });
});

describe("speakingChanged", () => {
  it.each([
    [{}, {}, false],
    [{}, { me: false }, false],
    [{ v1: false, me: false }, { me: false }, false],
    [{ v1: true }, { v1: true, v2: false }, false],
    [{ v1: true, me: false }, { v1: false, me: false }, true],
    [{}, { me: true }, true],
    [{ v1: true }, { me: false }, true],
  ])("%j to %j: %s", (old, next, changed) => {
    expect(speakingChanged(old, next)).toBe(changed);
  });
});

describe("volumeOf", () => {
  it.each([
    [0, 0],
    [37, 0.37],
    [95, 0.95],
    [250, 1],
    [-5, 0],
    ["abc", 1],
    ["50", 1],
    [Number.NaN, 1],
    [Number.POSITIVE_INFINITY, 1],
    [null, 1],
    [undefined, 1],
  ])("a stored %s plays at %d", (entry, volume) => {
    expect(volumeOf(entry)).toBe(volume);
  });
});

// ---- fakes ----

class FakeTrack {
  kind = "audio";
  private ended: Array<() => void> = [];
  constructor(readonly id: string) {}
  addEventListener(type: string, listener: () => void) {
    if (type === "ended") this.ended.push(listener);
  }
  end() {
    for (const listener of this.ended.splice(0)) listener();
  }
}

class FakeAudio {
  volume = 1;
  paused = true;
  autoplay = false;
  srcObject: unknown = null;
  play() {
    this.paused = false;
    return Promise.resolve();
  }
  pause() {
    this.paused = true;
  }
}

const OFFER = "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n";

class FakeVoicePC {
  static all: FakeVoicePC[] = [];
  connectionState = "new";
  localDescription: { type: string; sdp: string } | null = null;
  ontrack: unknown = null;
  onconnectionstatechange: unknown = null;
  closed = false;
  transceivers: Array<{ mid: string | null; sender: { track: unknown; replaceTrack: (t: unknown) => Promise<void> } }> = [];
  constructor(readonly config: RTCConfiguration) {
    FakeVoicePC.all.push(this);
  }
  addTransceiver(track: unknown) {
    const transceiver = {
      mid: null as string | null,
      sender: {
        track,
        replaceTrack: async (t: unknown) => {
          transceiver.sender.track = t;
        },
      },
    };
    this.transceivers.push(transceiver);
    return transceiver;
  }
  async createOffer() {
    return { type: "offer", sdp: OFFER };
  }
  async setLocalDescription(description: { type: string; sdp: string }) {
    this.localDescription = description;
    this.transceivers.forEach((t, i) => (t.mid ??= String(i)));
  }
  async setRemoteDescription() {}
  async createAnswer() {
    return { type: "answer", sdp: "v=0\r\n" };
  }
  async getStats() {
    return new Map();
  }
  close() {
    this.closed = true;
  }
}

interface FakeMic extends MicInput {
  setMuted: ReturnType<typeof vi.fn>;
  close: ReturnType<typeof vi.fn>;
  name: string;
}

function fakeMic(name: string): FakeMic {
  const info: MicChainInfo = {
    noise: "browser",
    echo: "browser",
    fellBack: null,
    missing: null,
    addedLatencyMs: 0,
    load: null,
    overloaded: false,
    native: null,
  };
  return {
    name,
    track: { id: name } as unknown as MediaStreamTrack,
    info: () => info,
    level: () => 0,
    setMuted: vi.fn(),
    setMonitor: vi.fn(),
    close: vi.fn(),
  };
}

/** openMicInput calls, each answered by the test. */
const opening: Array<{ muted: boolean; resolve: (mic: MicInput) => void; reject: (e: unknown) => void }> = [];

const R1: MediaPlace = { kind: "community", roomId: "r1", roomName: "Geral", communityId: "c1" };
const sentTypes = () =>
  FakeSocket.last()
    .json()
    .map((m) => m.type);

describe("the voice session", () => {
  const original = { ...voiceDeps };
  beforeAll(async () => {
    await initI18n();
    installRoomMedia();
  });

  useScriptedSockets({
    seams: () => ({
      request: vi.fn().mockResolvedValue({ token: "tok-1", iceServers: [] }),
      random: () => 0.5,
      apiBase: () => "https://api.test",
    }),
    reset: () => {
      FakeVoicePC.all = [];
      opening.length = 0;
      reinstallVoiceForTest();
      Object.assign(voiceDeps, {
        createPeerConnection: (config: RTCConfiguration) => new FakeVoicePC(config) as unknown as RTCPeerConnection,
        openMicInput: (_input: unknown, muted: boolean) =>
          new Promise<MicInput>((resolve, reject) => opening.push({ muted, resolve, reject })),
        createAudio: () => new FakeAudio() as unknown as HTMLAudioElement,
        sendConnectionEvent: vi.fn(),
      });
    },
    cleanUp: () => {
      leaveVoice("fim do teste");
      Object.assign(voiceDeps, original);
      resetMediaPlaceForTest();
      resetRoomsForTest();
      resetRoomMediaForTest();
    },
  });

  beforeEach(async () => {
    openRoom("r1");
    await settle();
    FakeSocket.last().open();
    FakeSocket.last().deliver({ type: "welcome", connectionId: "me", users: [], voiceEnabled: true, lastSeq: 0, lastRead: 0 });
    await settle();
  });
  afterEach(() => {
    uiStore.setState({ voiceInput: { micId: "", outputId: "", noise: "browser", echo: "browser" } });
  });

  it("a leave and a new join while the first microphone opens give one session and one voice_join", async () => {
    void joinVoice(R1);
    await settle();
    leaveVoice("botão Sair da voz");
    void joinVoice(R1);
    await settle();
    expect(opening).toHaveLength(2);
    expect(voiceStore.getState().status).toBe("joining");
    const first = fakeMic("first");
    const second = fakeMic("second");
    opening[0].resolve(first);
    await settle();
    expect(first.close).toHaveBeenCalledTimes(1);
    expect(currentVoiceSession()).toBeNull();
    opening[1].resolve(second);
    await settle();
    expect(currentVoiceSession()?.input).toBe(second);
    expect(FakeVoicePC.all).toHaveLength(1);
    expect(sentTypes()).toEqual(["history", "voice_leave", "voice_join"]);
    expect(second.close).not.toHaveBeenCalled();
  });

  it("a join while joining or in voice opens no second microphone and sends no second voice_join", async () => {
    void joinVoice(R1);
    await settle();
    void joinVoice(R1);
    await settle();
    expect(opening).toHaveLength(1);
    opening[0].resolve(fakeMic("first"));
    await settle();
    FakeSocket.last().deliver({ type: "voice_ready", sdp: "v=0\r\n", voiceId: "v1" });
    await settle();
    expect(voiceStore.getState().status).toBe("on");
    void joinVoice({ ...R1, roomId: "r2", roomName: "Outra" });
    await settle();
    expect(opening).toHaveLength(1);
    expect(FakeVoicePC.all).toHaveLength(1);
    expect(voiceStore.getState().roomId).toBe("r1");
    expect(sentTypes().filter((t) => t === "voice_join")).toHaveLength(1);
  });

  it("a superseded join whose microphone fails shows nothing and leaves the newer join alone", async () => {
    void joinVoice(R1);
    await settle();
    leaveVoice("botão Sair da voz");
    void joinVoice(R1);
    await settle();
    opening[0].reject(new DOMException("refused", "NotAllowedError"));
    await settle();
    expect(voiceStore.getState().status).toBe("joining");
    expect(mediaPlaceStore.getState().place?.roomId).toBe("r1");
    opening[1].resolve(fakeMic("second"));
    await settle();
    expect(sentTypes().filter((t) => t === "voice_join")).toHaveLength(1);
  });

  it("a mute while the swapped microphone opens reaches the new microphone", async () => {
    void joinVoice(R1);
    await settle();
    const first = fakeMic("first");
    opening[0].resolve(first);
    await settle();
    FakeSocket.last().deliver({ type: "voice_ready", sdp: "v=0\r\n", voiceId: "v1" });
    await settle();
    expect(voiceStore.getState().status).toBe("on");
    setVoiceInput({ noise: "off" });
    await settle();
    expect(opening).toHaveLength(2);
    expect(opening[1].muted).toBe(false);
    setVoiceMuted(true);
    expect(first.setMuted).toHaveBeenLastCalledWith(true);
    const second = fakeMic("second");
    opening[1].resolve(second);
    await settle();
    expect(currentVoiceSession()?.input).toBe(second);
    expect(FakeVoicePC.all[0].transceivers[0].sender.track).toBe(second.track);
    expect(first.close).toHaveBeenCalledTimes(1);
    expect(second.setMuted).toHaveBeenLastCalledWith(true);
  });
});

describe("remote audio on a mid", () => {
  beforeAll(() => {
    vi.stubGlobal(
      "MediaStream",
      class {
        constructor(readonly tracks: unknown[]) {}
      },
    );
  });
  const original = voiceDeps.createAudio;
  afterEach(() => {
    voiceDeps.createAudio = original;
  });

  it("an older track ending after a newer one took its mid leaves the newer one playing", () => {
    voiceDeps.createAudio = () => new FakeAudio() as unknown as HTMLAudioElement;
    const s = { remotes: new Map(), mids: new Map([["1", "v-ana"]]) } as unknown as VoiceSession;
    const older = new FakeTrack("older");
    const newer = new FakeTrack("newer");
    playRemote(s, "1", older as unknown as MediaStreamTrack);
    const olderAudio = s.remotes.get("1")!.audio as unknown as FakeAudio;
    playRemote(s, "1", newer as unknown as MediaStreamTrack);
    const newerAudio = s.remotes.get("1")!.audio as unknown as FakeAudio;
    expect(olderAudio.paused).toBe(true);
    expect(newerAudio.paused).toBe(false);
    older.end();
    expect(s.remotes.get("1")?.audio).toBe(newerAudio);
    expect(newerAudio.paused).toBe(false);
    newer.end();
    expect(s.remotes.has("1")).toBe(false);
    expect(newerAudio.paused).toBe(true);
  });
});
