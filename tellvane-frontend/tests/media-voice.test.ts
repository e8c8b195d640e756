// The microphone chain's rules: allowed pairs, normalisation, the voice gate on render blocks,
// native frame decoding, the level meter and the shown per-person volume.
import { describe, expect, it } from "vitest";
import { ECHO_CHOICES, NOISE_CHOICES, normalizeVoiceInput, voiceComboAllowed } from "@/media/voice/choices";
import { micAudioDataInit } from "@/media/voice/nativeMic";
import { levelDecibels, meterFill } from "@/media/voice/VoiceSettingsDialog";
import { shownVolume } from "@/media/voice/VoiceVolumeControl";
import gateSource from "@/media/voice/voiceGate.worklet.js?raw";

describe("voiceComboAllowed", () => {
  // Rows: noise in list order; columns: browser, native, windows, off.
  const withNative: Record<string, string> = {
    browser: "y--y",
    rnnoise: "yyyy",
    gtcrn: "yyyy",
    deepfilternet: "yyyy",
    native: "-yyy",
    off: "yyyy",
  };
  const withoutNative: Record<string, string> = {
    browser: "y--y",
    rnnoise: "y--y",
    gtcrn: "y--y",
    deepfilternet: "y--y",
    native: "----",
    off: "y--y",
  };
  for (const [native, table] of [
    [true, withNative],
    [false, withoutNative],
  ] as const) {
    it(`gives the pair table ${native ? "with" : "without"} native audio`, () => {
      const got: Record<string, string> = {};
      for (const noise of NOISE_CHOICES) {
        got[noise] = ECHO_CHOICES.map((echo) => (voiceComboAllowed(noise, echo, native) ? "y" : "-")).join("");
      }
      expect(got).toEqual(table);
    });
  }
});

describe("normalizeVoiceInput", () => {
  const cases: Array<[string, unknown, boolean, string]> = [
    ["defaults", {}, true, "browser/browser"],
    ["browser noise with native echo runs without the browser's suppression", { noise: "browser", echo: "native" }, true, "off/native"],
    ["browser noise with windows echo", { noise: "browser", echo: "windows" }, true, "off/windows"],
    ["native noise with browser echo takes the native echo", { noise: "native", echo: "browser" }, true, "native/native"],
    ["rnnoise on the native path", { noise: "rnnoise", echo: "native" }, true, "rnnoise/native"],
    ["values outside the lists", { noise: "loud", echo: "Native" }, true, "browser/browser"],
    ["values of other types", { noise: 3, echo: null }, true, "browser/browser"],
    ["a stored value that is not an object", "abc", true, "browser/browser"],
    ["no native audio: native noise", { noise: "native", echo: "native" }, false, "browser/browser"],
    ["no native audio: windows echo", { noise: "rnnoise", echo: "windows" }, false, "rnnoise/browser"],
    ["no native audio: gtcrn without echo cancellation", { noise: "gtcrn", echo: "off" }, false, "gtcrn/off"],
  ];
  for (const [name, input, native, expected] of cases) {
    it(name, () => {
      const { noise, echo } = normalizeVoiceInput(input, native);
      expect(`${noise}/${echo}`).toBe(expected);
    });
  }

  it("never rewrites the stored choice", () => {
    const stored = { micId: "x", outputId: "", noise: "native", echo: "browser" };
    normalizeVoiceInput(stored, true);
    expect(stored).toEqual({ micId: "x", outputId: "", noise: "native", echo: "browser" });
  });
});

// The gate's processor source run in a stand-in of the audio worklet scope.
interface GateProcessor {
  process(inputs: Float32Array[][], outputs: Float32Array[][]): boolean;
  port: { posted: unknown[]; onmessage: ((event: { data: unknown }) => void) | null };
}

function makeGate(options: Record<string, unknown>, sampleRate = 48_000): GateProcessor {
  let registered: (new (options: unknown) => GateProcessor) | null = null;
  class AudioWorkletProcessor {
    port = {
      posted: [] as unknown[],
      onmessage: null,
      postMessage(message: unknown) {
        this.posted.push(message);
      },
    };
  }
  const register = (name: string, processor: new (options: unknown) => GateProcessor) => {
    expect(name).toBe("voice-gate");
    registered = processor;
  };
  new Function("AudioWorkletProcessor", "registerProcessor", "sampleRate", gateSource)(AudioWorkletProcessor, register, sampleRate);
  if (!registered) throw new Error("voice-gate was not registered");
  return new (registered as new (options: unknown) => GateProcessor)({ processorOptions: options });
}

const BLOCK = 128;
const QUIET = 0.001; // below the level, so an open gate shows in the output
const block = (amplitude: number) => new Float32Array(BLOCK).fill(amplitude);

/** Runs one block; returns whether the output carried the input. */
function run(gate: GateProcessor, amplitude: number): boolean {
  const output = new Float32Array(BLOCK).fill(0.5); // stale content must not leak
  expect(gate.process([[block(amplitude)]], [[output]])).toBe(true);
  if (output.every((v) => v === 0)) return false;
  expect(Array.from(output)).toEqual(Array.from(block(amplitude)));
  return true;
}

describe("VoiceGate", () => {
  const options = { level: 0.012, holdMs: 400, muted: false };

  it("opens above the level, not below it", () => {
    const gate = makeGate(options);
    expect(run(gate, 0.0119)).toBe(false);
    expect(gate.port.posted).toEqual([]);
    expect(run(gate, 0.0121)).toBe(true);
    expect(gate.port.posted).toEqual([{ open: true }]);
  });

  it("holds 19,200 samples from the last loud block, then closes", () => {
    const gate = makeGate(options);
    run(gate, 0.2);
    let passed = BLOCK;
    while (run(gate, QUIET)) passed += BLOCK;
    expect(passed).toBe(19_200); // the loud block and 149 quiet ones
    expect(gate.port.posted).toEqual([{ open: true }, { open: false }]);
    expect(run(gate, QUIET)).toBe(false);
    expect(gate.port.posted).toHaveLength(2);
  });

  it("scales the hold with the sample rate", () => {
    const gate = makeGate({ ...options, holdMs: 10 }, 12_800); // 128 samples
    run(gate, 0.2);
    expect(run(gate, QUIET)).toBe(false);
  });

  it("closes at once on mute and reopens on unmute within the hold", () => {
    const gate = makeGate(options);
    run(gate, 0.2);
    gate.port.onmessage?.({ data: { muted: true } });
    expect(run(gate, 0.2)).toBe(false); // loud while muted: silent, the hold is renewed
    for (let i = 0; i < 100; i++) expect(run(gate, QUIET)).toBe(false);
    gate.port.onmessage?.({ data: { muted: false } });
    expect(run(gate, QUIET)).toBe(true); // 100 blocks < 150: still within the hold
    expect(gate.port.posted).toEqual([{ open: true }, { open: false }, { open: true }]);
  });

  it("starts muted when asked, and ignores messages without muted", () => {
    const gate = makeGate({ ...options, muted: true });
    expect(run(gate, 0.5)).toBe(false);
    gate.port.onmessage?.({ data: "hello" });
    gate.port.onmessage?.({ data: null });
    expect(run(gate, 0.5)).toBe(false);
    gate.port.onmessage?.({ data: { muted: false } });
    expect(run(gate, QUIET)).toBe(true);
  });

  it("stays alive and produces nothing without an input or output channel", () => {
    const gate = makeGate(options);
    const output = new Float32Array(BLOCK);
    expect(gate.process([[]], [[output]])).toBe(true);
    expect(gate.process([], [[output]])).toBe(true);
    expect(gate.process([[block(0.5)]], [[]])).toBe(true);
    expect(gate.port.posted).toEqual([]);
  });
});

function frameBytes(fields: { kind?: number; channels?: number; rate?: number; index?: bigint; samples?: number[] }): ArrayBuffer {
  const samples = fields.samples ?? [];
  const buffer = new ArrayBuffer(16 + samples.length * 2);
  const view = new DataView(buffer);
  view.setUint8(0, fields.kind ?? 1);
  view.setUint8(1, fields.channels ?? 1);
  view.setUint32(4, fields.rate ?? 48_000, true);
  view.setBigUint64(8, fields.index ?? 0n, true);
  samples.forEach((s, i) => view.setInt16(16 + i * 2, s, true));
  return buffer;
}

describe("native microphone frames", () => {
  it("become mono s16 audio timed by the frame index", () => {
    const init = micAudioDataInit(frameBytes({ index: 48_000n, samples: [1, -2, 32767, -32768] }));
    expect(init).not.toBeNull();
    const { data, ...rest } = init!;
    expect(rest).toEqual({ format: "s16", sampleRate: 48_000, numberOfChannels: 1, numberOfFrames: 4, timestamp: 1_000_000 });
    expect(Array.from(data as Int16Array)).toEqual([1, -2, 32767, -32768]);
  });

  const timestamps: Array<[bigint, number, number]> = [
    [0n, 48_000, 0],
    [480n, 48_000, 10_000],
    [1n, 48_000, 21], // 20.83 µs
    [1n, 44_100, 23], // 22.68 µs
    [48_000n * 3600n, 48_000, 3_600_000_000],
  ];
  for (const [index, rate, micros] of timestamps) {
    it(`give frame ${index} at ${rate} Hz the timestamp ${micros} µs`, () => {
      expect(micAudioDataInit(frameBytes({ index, rate, samples: [0, 0] }))?.timestamp).toBe(micros);
    });
  }

  it("count frames by channels", () => {
    expect(micAudioDataInit(frameBytes({ channels: 2, samples: [1, 2, 3, 4, 5, 6] }))?.numberOfFrames).toBe(3);
  });

  const ignored: Array<[string, ArrayBuffer]> = [
    ["exactly 16 bytes", frameBytes({})],
    ["shorter than a header", new ArrayBuffer(8)],
    ["another kind", frameBytes({ kind: 2, samples: [1, 2] })],
    ["no channels", frameBytes({ channels: 0, samples: [1, 2] })],
    ["a rate of 0", frameBytes({ rate: 0, samples: [1, 2] })],
    ["less than one frame", frameBytes({ channels: 2, samples: [1] })],
  ];
  for (const [name, buffer] of ignored) {
    it(`ignore ${name}`, () => expect(micAudioDataInit(buffer)).toBeNull());
  }
});

describe("level meter", () => {
  const cases: Array<[number, number, number]> = [
    [0, -60, 0],
    [1, 0, 100],
    [0.001, -60, 0],
    [0.0001, -80, 0],
    [0.1, -20, 66.67],
    [2, 6.02, 100],
  ];
  for (const [level, db, fill] of cases) {
    it(`shows a level of ${level} as ${db} dB and a ${fill} % bar`, () => {
      expect(levelDecibels(level)).toBeCloseTo(db, 2);
      expect(meterFill(levelDecibels(level))).toBeCloseTo(fill, 2);
    });
  }
});

describe("shownVolume", () => {
  const cases: Array<[unknown, number]> = [
    [undefined, 100],
    [0, 0],
    [35, 35],
    [37.6, 38],
    [250, 100],
    [-5, 0],
    ["abc", 100],
    ["50", 100],
    [Number.NaN, 100],
    [Number.POSITIVE_INFINITY, 100],
    [null, 100],
  ];
  for (const [entry, shown] of cases) {
    it(`shows a stored ${String(entry)} as ${shown} %`, () => expect(shownVolume(entry)).toBe(shown));
  }
});
