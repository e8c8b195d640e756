// The real app with the media layer (the media harness) and voice chat on window, with the voice
// settings dialog mountable on demand, for the voice call page tests.
import "../harness/harness.css";
import "../media-harness/main";
import { useState } from "react";
import { createRoot } from "react-dom/client";
import { setVoiceInput, setVoiceVolume, uiStore } from "../../../src/lib/settings";
import { TooltipProvider } from "../../../src/ui";
import * as voice from "../../../src/media/voice";
import { currentVoiceSession } from "../../../src/media/voice/session";

// Every change of the voice store, in order.
const changes: Array<{ at: number; status: string; voiceId: string | null; muted: boolean; speaking: Record<string, boolean> }> = [];
voice.voiceStore.subscribe((s) =>
  changes.push({ at: Date.now(), status: s.status, voiceId: s.voiceId, muted: s.muted, speaking: s.speaking }),
);

let setOpen: (open: boolean) => void = () => {};
function Settings() {
  const [open, set] = useState(false);
  setOpen = set;
  return <voice.VoiceSettingsDialog open={open} onOpenChange={set} />;
}
const host = document.createElement("div");
document.body.append(host);
createRoot(host).render(
  <TooltipProvider>
    <Settings />
  </TooltipProvider>,
);

(window as unknown as Record<string, unknown>).__voice = {
  ...voice,
  currentVoiceSession,
  uiStore,
  setVoiceInput,
  setVoiceVolume,
  changes,
  openSettings: (open = true) => setOpen(open),
  /** The session's remote speakers: voice id, volume, sink and whether it plays. */
  remotes: () =>
    [...(currentVoiceSession()?.remotes ?? new Map()).entries()].map(([mid, r]) => ({
      mid,
      voiceId: r.voiceId,
      volume: r.audio.volume,
      sinkId: (r.audio as HTMLAudioElement & { sinkId?: string }).sinkId ?? null,
      playing: !r.audio.paused && r.audio.srcObject !== null,
    })),
};
