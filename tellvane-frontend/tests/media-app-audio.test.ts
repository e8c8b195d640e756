// Cutting the host's audio frames into 10 ms chunks and timing them by the frame index.
import { describe, expect, it } from "vitest";
import { FrameCutter } from "../src/media/broadcast/appAudio";
import { getAudioWsInfo, readAudioFrame } from "../src/media/audioSocket";

/** One host frame: kind, channels, rate, first frame index, then `frames` sample frames counting up from `value`. */
function frame(first: number, frames: number, { channels = 2, rate = 48000, kind = 1, value = 0 } = {}): ArrayBuffer {
  const buf = new ArrayBuffer(16 + frames * channels * 2);
  const view = new DataView(buf);
  view.setUint8(0, kind);
  view.setUint8(1, channels);
  view.setUint32(4, rate, true);
  view.setBigUint64(8, BigInt(first), true);
  for (let i = 0; i < frames * channels; i++) view.setInt16(16 + i * 2, (value + i) % 32768, true);
  return buf;
}

const cut = (cutter: FrameCutter, buf: ArrayBuffer) =>
  cutter.push(buf).map((c) => ({ ts: c.timestamp, frames: c.frames, first: c.pcm[0] }));

describe("frame cutting", () => {
  it.each([
    {
      name: "20 ms at 48 kHz stereo gives two chunks and holds nothing back",
      frames: [frame(0, 960)],
      chunks: [
        { ts: 0, frames: 480, first: 0 },
        { ts: 10_000, frames: 480, first: 960 },
      ],
      tsNext: 20_000,
    },
    {
      name: "frames that follow each other exactly are cut as one stream",
      frames: [frame(0, 300), frame(300, 300, { value: 600 }), frame(600, 400, { value: 1200 })],
      chunks: [
        { ts: 0, frames: 480, first: 0 },
        { ts: 10_000, frames: 480, first: 960 },
      ],
      tsNext: 20_833,
    },
    {
      name: "a gap in the index drops the held samples and moves the time on without filling it",
      frames: [frame(0, 700), frame(48_000, 480, { value: 5 })],
      chunks: [
        { ts: 0, frames: 480, first: 0 },
        { ts: 1_000_000, frames: 480, first: 5 },
      ],
      tsNext: 1_010_000,
    },
    {
      name: "a frame of exactly 16 bytes, another kind, no channels or no rate are ignored",
      frames: [frame(0, 0), frame(0, 480, { kind: 2 }), frame(0, 480, { channels: 0 }), frame(0, 480, { rate: 0 })],
      chunks: [],
      tsNext: 0,
    },
    {
      name: "held samples of another channel count are dropped",
      frames: [frame(0, 300), frame(300, 480, { channels: 1, value: 7 })],
      chunks: [{ ts: 6_250, frames: 480, first: 7 }],
      tsNext: 16_250,
    },
    {
      name: "mono 16 kHz is cut in 160-frame chunks",
      frames: [frame(16_000, 400, { channels: 1, rate: 16_000 })],
      chunks: [
        { ts: 1_000_000, frames: 160, first: 0 },
        { ts: 1_010_000, frames: 160, first: 160 },
      ],
      tsNext: 1_025_000,
    },
  ])("$name", ({ frames, chunks, tsNext }) => {
    const cutter = new FrameCutter();
    const out = frames.flatMap((f) => cut(cutter, f));
    expect(out).toEqual(chunks);
    expect(cutter.tsNext).toBe(tsNext);
  });

  it("a new socket is timed on from the end of the last frame of the previous one", () => {
    const cutter = new FrameCutter();
    cut(cutter, frame(96_000, 700));
    expect(cutter.tsNext).toBe(2_014_583);
    cutter.restart();
    // The new connection counts from 0 again; the 220 held frames of the old one are gone.
    expect(cut(cutter, frame(0, 480))).toEqual([{ ts: 2_014_583, frames: 480, first: 0 }]);
    expect(cutter.tsNext).toBe(2_024_583);
  });
});

describe("audio socket pieces", () => {
  it("reads the index as an unsigned 64-bit number and the samples after the header", () => {
    const buf = frame(2 ** 40, 2);
    new DataView(buf).setInt16(16, -32768, true);
    new DataView(buf).setInt16(22, -1, true);
    const f = readAudioFrame(buf);
    expect(f).toMatchObject({ channels: 2, rate: 48000, firstFrame: 2 ** 40 });
    expect([...f!.samples]).toEqual([-32768, 1, 2, -1]);
  });

  it.each([
    [null, false],
    [{ port: 4321 }, false],
    [{ port: "4321", token: "t" }, false],
    [{ port: 43.5, token: "t" }, false],
    [{ port: 0, token: "t" }, false],
    [{ port: 4321, token: 5 }, false],
    [{ port: 4321, token: "t" }, true],
  ])("the host's answer %j is usable: %s", async (answer, ok) => {
    const result = getAudioWsInfo(async () => answer);
    if (ok) await expect(result).resolves.toEqual(answer);
    else await expect(result).rejects.toThrow();
  });
});
