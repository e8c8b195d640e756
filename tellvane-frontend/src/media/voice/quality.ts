// The arithmetic of a call's quality: loss over the inbound audio streams, jitter and round trip
// means, the periodic log line and the summary at the end; and whether the speaking map changed.

export interface StreamCounts {
  lost: number;
  received: number;
}

export interface VoiceQuality {
  /** Latest cumulative counts of each inbound audio stream, by mid. */
  byMid: Map<string, StreamCounts>;
  jitterSum: number;
  jitterSamples: number;
  rttSum: number;
  rttSamples: number;
  /** Seconds; null until sampled. */
  lastJitter: number | null;
  lastRtt: number | null;
}

export const newVoiceQuality = (): VoiceQuality => ({
  byMid: new Map(),
  jitterSum: 0,
  jitterSamples: 0,
  rttSum: 0,
  rttSamples: 0,
  lastJitter: null,
  lastRtt: null,
});

export function qualityTotals(quality: VoiceQuality): StreamCounts {
  let lost = 0;
  let received = 0;
  for (const counts of quality.byMid.values()) {
    lost += counts.lost;
    received += counts.received;
  }
  return { lost, received };
}

/** Lost share in percent, two decimals; 0 without packets. */
export function lossPercent(lost: number, received: number): number {
  const total = lost + received;
  return total === 0 ? 0 : Math.round((lost / total) * 100 * 100) / 100;
}

const millis = (seconds: number | null): string => (seconds === null ? "?" : String(Math.round(seconds * 1000)));

/** The periodic quality log line over the packets since `logged`. */
export function qualityLogLine(quality: VoiceQuality, logged: StreamCounts, remotes: number): string {
  const totals = qualityTotals(quality);
  const lost = totals.lost - logged.lost;
  const received = totals.received - logged.received;
  return (
    `Voz: ouvindo ${remotes} pessoa(s), perda ${lossPercent(lost, received)}% (${lost} de ${lost + received} pacotes), ` +
    `jitter ${millis(quality.lastJitter)} ms, ida e volta ${millis(quality.lastRtt)} ms`
  );
}

/** The call's figures for the `ended` connection event. */
export function qualitySummary(quality: VoiceQuality): { lossPct: number; jitterMs?: number; rttMs?: number } {
  const totals = qualityTotals(quality);
  const summary: { lossPct: number; jitterMs?: number; rttMs?: number } = { lossPct: lossPercent(totals.lost, totals.received) };
  if (quality.jitterSamples > 0) summary.jitterMs = Math.round((quality.jitterSum / quality.jitterSamples) * 1000);
  if (quality.rttSamples > 0) summary.rttMs = Math.round((quality.rttSum / quality.rttSamples) * 1000);
  return summary;
}

/** Whether some key of either map differs in truth value (a missing key counts as false). */
export function speakingChanged(old: Record<string, boolean>, next: Record<string, boolean>): boolean {
  for (const key of new Set([...Object.keys(old), ...Object.keys(next)])) {
    if (Boolean(old[key]) !== Boolean(next[key])) return true;
  }
  return false;
}
