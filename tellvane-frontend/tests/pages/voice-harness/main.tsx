// The voice settings dialog, the per-person volume control and the microphone chain on window,
// for the voice page tests in real Chromium.
import "../harness/harness.css";
import { StrictMode, useState } from "react";
import { createRoot } from "react-dom/client";
import { initI18n, t } from "../../../src/i18n";
import { setVoiceInput, setVoiceVolume, uiStore } from "../../../src/lib/settings";
import { Button, TooltipProvider } from "../../../src/ui";
import {
  currentMicInfo,
  micMonitor,
  nativeMic,
  openMicInput,
  setDeepFilterNetLoader,
  setMicMonitor,
  setSessionMicSource,
  voiceStore,
  VoiceSettingsDialog,
  VoiceVolumeControl,
} from "../../../src/media/voice";

function Harness() {
  const [open, setOpen] = useState(false);
  return (
    <div className="flex flex-col items-start gap-4 p-6">
      <Button id="open-settings" variant="secondary" onClick={() => setOpen(true)}>
        {t("voice.settings.open")}
      </Button>
      <div id="volume-box" className="w-64 rounded-xl border bg-popover p-1">
        <VoiceVolumeControl userId="u-ana" name="Ana" />
      </div>
      <VoiceSettingsDialog open={open} onOpenChange={setOpen} />
    </div>
  );
}

(window as unknown as Record<string, unknown>).__voice = {
  openMicInput,
  voiceStore,
  uiStore,
  setVoiceInput,
  setVoiceVolume,
  setDeepFilterNetLoader,
  setSessionMicSource,
  setMicMonitor,
  micMonitor,
  currentMicInfo,
  nativeMic,
};

await initI18n();
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <TooltipProvider>
      <Harness />
    </TooltipProvider>
  </StrictMode>,
);
document.body.dataset.ready = "1";
