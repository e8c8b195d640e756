import { describe, expect, it } from "vitest";
import { CUES, cueFile } from "../tools/wav.mjs";

function parseWav(buf: Buffer) {
  expect(buf.toString("ascii", 0, 4)).toBe("RIFF");
  expect(buf.readUInt32LE(4)).toBe(buf.length - 8);
  expect(buf.toString("ascii", 8, 12)).toBe("WAVE");
  const chunks: { id: string; size: number; at: number }[] = [];
  for (let at = 12; at < buf.length;) {
    const id = buf.toString("ascii", at, at + 4);
    const size = buf.readUInt32LE(at + 4);
    chunks.push({ id, size, at: at + 8 });
    at += 8 + size + (size % 2);
  }
  const fmt = chunks[0];
  return {
    chunks: chunks.map((c) => `${c.id}:${c.size}`),
    format: buf.readUInt16LE(fmt.at),
    channels: buf.readUInt16LE(fmt.at + 2),
    rate: buf.readUInt32LE(fmt.at + 4),
    byteRate: buf.readUInt32LE(fmt.at + 8),
    blockAlign: buf.readUInt16LE(fmt.at + 12),
    bits: buf.readUInt16LE(fmt.at + 14),
    data: buf.subarray(chunks[1].at, chunks[1].at + chunks[1].size),
  };
}

const expected: Record<string, number> = {
  "viewer-joined": 153284,
  "viewer-left": 139460,
  "stream-started": 168988,
  "stream-ended": 149928,
};

describe("sound cues", () => {
  it.each(Object.keys(CUES))("%s", (name) => {
    const buf = cueFile(name);
    const wav = parseWav(buf);
    expect(wav.chunks).toEqual(["fmt :16", `data:${expected[name]}`]);
    expect([wav.format, wav.channels, wav.rate, wav.byteRate, wav.blockAlign, wav.bits]).toEqual([1, 2, 44100, 176400, 4, 16]);
    expect(wav.data.length / 4).toBe(CUES[name].frames);
    let peak = 0;
    let differs = false;
    let lastAudible = 0;
    for (let i = 0; i < wav.data.length; i += 4) {
      const l = wav.data.readInt16LE(i);
      const r = wav.data.readInt16LE(i + 2);
      peak = Math.max(peak, Math.abs(l), Math.abs(r));
      if (l !== r) differs = true;
      if (Math.abs(l) > 33 || Math.abs(r) > 33) lastAudible = i / 4; // above -60 dBFS
    }
    expect(peak).toBe(6538);
    expect(differs).toBe(true);
    expect(lastAudible / 44100).toBeLessThan(CUES[name].audibleUntil + 0.02);
    expect(lastAudible / 44100).toBeGreaterThan(CUES[name].audibleUntil - 0.15);
  });

  it("is deterministic", () => {
    expect(cueFile("viewer-left").equals(cueFile("viewer-left"))).toBe(true);
  });
});
