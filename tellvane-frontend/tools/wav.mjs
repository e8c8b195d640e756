// Deterministic RIFF WAVE writer and the four sound cues of the page.
// A file holds exactly a 16-byte `fmt ` chunk (PCM, 2 channels, 44 100 Hz, 16 bits) and `data`.

export const SAMPLE_RATE = 44100;
export const CHANNELS = 2;
export const PEAK = 6538;

/** Interleaved Int16 samples -> a complete WAV file. */
export function encodeWav(samples, channels = CHANNELS, sampleRate = SAMPLE_RATE) {
  const dataBytes = samples.length * 2;
  const buf = Buffer.alloc(44 + dataBytes);
  buf.write("RIFF", 0, "ascii");
  buf.writeUInt32LE(36 + dataBytes, 4);
  buf.write("WAVE", 8, "ascii");
  buf.write("fmt ", 12, "ascii");
  buf.writeUInt32LE(16, 16);
  buf.writeUInt16LE(1, 20);
  buf.writeUInt16LE(channels, 22);
  buf.writeUInt32LE(sampleRate, 24);
  buf.writeUInt32LE(sampleRate * channels * 2, 28);
  buf.writeUInt16LE(channels * 2, 32);
  buf.writeUInt16LE(16, 34);
  buf.write("data", 36, "ascii");
  buf.writeUInt32LE(dataBytes, 40);
  for (let i = 0; i < samples.length; i++) buf.writeInt16LE(samples[i], 44 + i * 2);
  return buf;
}

// Each cue: exact frame count and its notes (start in seconds, frequency in Hz).
export const CUES = {
  "viewer-joined": {
    frames: 38321,
    notes: [
      [0, 264],
      [0.14, 395],
    ],
    audibleUntil: 0.6,
  },
  "viewer-left": {
    frames: 34865,
    notes: [
      [0, 264],
      [0.14, 176],
    ],
    audibleUntil: 0.52,
  },
  "stream-started": {
    frames: 42247,
    notes: [
      [0, 264],
      [0.14, 264],
      [0.28, 396],
    ],
    audibleUntil: 0.64,
  },
  "stream-ended": {
    frames: 37482,
    notes: [
      [0, 264],
      [0.14, 264],
      [0.28, 176],
    ],
    audibleUntil: 0.61,
  },
};

/** Synthesises one cue: soft bell-like notes, the right channel slightly delayed and darker. */
export function synthCue(name) {
  const cue = CUES[name];
  if (!cue) throw new Error(`unknown cue ${name}`);
  const { frames, notes, audibleUntil } = cue;
  const left = new Float64Array(frames);
  const right = new Float64Array(frames);
  const lastStart = notes[notes.length - 1][0];
  const end = Math.round(audibleUntil * SAMPLE_RATE);
  notes.forEach(([start, freq], index) => {
    const last = index === notes.length - 1;
    const from = Math.round(start * SAMPLE_RATE);
    const until = last ? end : Math.round((start + 0.14 + 0.08) * SAMPLE_RATE);
    const length = Math.max(1, until - from);
    const decay = last ? (audibleUntil - lastStart) / 6.9 : 0.06;
    for (let i = 0; i < length && from + i < frames; i++) {
      const t = i / SAMPLE_RATE;
      const attack = Math.min(1, t / 0.006);
      const release = Math.min(1, (length - i) / (0.02 * SAMPLE_RATE));
      const env = attack * release * Math.exp(-t / decay);
      const phase = 2 * Math.PI * freq * t;
      const tone = Math.sin(phase) + 0.25 * Math.sin(2 * phase) + 0.08 * Math.sin(3 * phase);
      left[from + i] += env * tone;
      const j = from + i + 12; // about 0.27 ms later on the right
      if (j < frames) right[j] += env * (Math.sin(phase) + 0.15 * Math.sin(2 * phase));
    }
  });
  let max = 0;
  for (let i = 0; i < frames; i++) max = Math.max(max, Math.abs(left[i]), Math.abs(right[i]));
  const scale = PEAK / max;
  const out = new Int16Array(frames * 2);
  for (let i = 0; i < frames; i++) {
    out[2 * i] = Math.max(-PEAK, Math.min(PEAK, Math.round(left[i] * scale)));
    out[2 * i + 1] = Math.max(-PEAK, Math.min(PEAK, Math.round(right[i] * scale)));
  }
  return out;
}

export function cueFile(name) {
  return encodeWav(synthCue(name));
}
