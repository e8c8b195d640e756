// While the user is in voice in a room that is not on screen (and not broadcasting, which the
// broadcast dock shows): a bar with the way back, mute and leave.
import { LogOutIcon, MicIcon, MicOffIcon } from "lucide-react";
import { useTranslation } from "react-i18next";
import { Button, cn, Hint } from "@/ui";
import { roomStore } from "../roomMedia/store";
import { leaveVoice, setVoiceMuted } from "../voice/session";
import { voiceStore } from "../voice/store";
import { DockBar, dockButtonClass, dockLinkClass, dockTextClass } from "./DockBar";
import { PlaceLink, useOtherMediaPlace } from "./place";

export const LEFT_VOICE_FROM_DOCK = "botão Sair da voz (aviso)";

export function VoiceDock() {
  const { t } = useTranslation();
  const place = useOtherMediaPlace();
  const broadcasting = roomStore((s) => s.broadcasting);
  const status = voiceStore((s) => s.status);
  const muted = voiceStore((s) => s.muted);
  if (!place || broadcasting || status === "off") return null;
  const back = t("dock.backToRoom");
  const muteLabel = t(muted ? "voice.unmute" : "voice.mute");
  const MuteIcon = muted ? MicOffIcon : MicIcon;
  return (
    <DockBar slot="voice-dock" tone="success">
      <MicIcon aria-hidden="true" className="size-4 shrink-0" />
      <span className={cn(dockTextClass, "shrink-[3]")}>{t("voice.dock")}</span>
      <PlaceLink place={place} className={dockLinkClass} title={back} label={`${back}: ${place.roomName}`}>
        {place.roomName}
      </PlaceLink>
      <div className="ml-auto flex shrink-0 items-center gap-1.5">
        <Hint label={muteLabel} side="bottom">
          <Button
            variant={muted ? "destructive" : "ghost"}
            size="icon-xs"
            aria-label={muteLabel}
            aria-pressed={muted}
            disabled={status !== "on"}
            data-action="voice-mute"
            className={cn(!muted && "text-background hover:bg-background/15 hover:text-background")}
            onClick={() => setVoiceMuted(!muted)}
          >
            <MuteIcon />
          </Button>
        </Hint>
        <Button size="xs" className={dockButtonClass} data-action="voice-leave" onClick={() => leaveVoice(LEFT_VOICE_FROM_DOCK)}>
          <LogOutIcon />
          <span className="max-sm:sr-only">{t("voice.leave")}</span>
        </Button>
      </div>
    </DockBar>
  );
}
