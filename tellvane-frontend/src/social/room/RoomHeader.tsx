// The room page's header controls: broadcasting, voice, the problem report, the broadcast
// settings and leaving, with what each says while it cannot be used.
import { useNavigate } from "@tanstack/react-router";
import {
  ArrowLeftRightIcon,
  AudioLinesIcon,
  BugIcon,
  DoorOpenIcon,
  HeadphonesIcon,
  MicIcon,
  MicOffIcon,
  PhoneOffIcon,
  SettingsIcon,
} from "lucide-react";
import { useState, type ComponentType, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { openReport } from "../../lib/appStore";
import { leaveMediaPlace, mediaPlaceStore, roomStore, setExcludedApp, switchPresentation, type MediaPlace } from "../../media";
import { BroadcastSettingsDialog, BroadcastToggle, LiveIndicator } from "../../media/room";
import { joinVoice, leaveVoice, setVoiceMuted, VoiceSettingsDialog, voiceStore } from "../../media/voice";
import { useRoomConnection } from "../../room";
import { Button, cn, Hint, iconButtonClass } from "../../ui";

/** Where the user's media runs, seen from a room: here, broadcasting here, or the room broadcast elsewhere. */
export function useMediaHere(roomId: string): { here: boolean; broadcasting: boolean; broadcastingIn: string | null } {
  const place = mediaPlaceStore((s) => s.place);
  const live = roomStore((s) => s.broadcasting);
  const here = place?.roomId === roomId;
  return { here, broadcasting: here && live, broadcastingIn: !here && live && place ? place.roomName : null };
}

/** The room's connection fields, only while the viewed connection is this room's. */
export function useRoomStatus(roomId: string) {
  const mine = useRoomConnection((s) => s.roomId === roomId);
  const status = useRoomConnection((s) => s.status);
  const readOnly = useRoomConnection((s) => s.readOnly);
  const voiceEnabled = useRoomConnection((s) => s.voiceEnabled);
  return mine ? { status, readOnly, voiceEnabled } : { status: "connecting" as const, readOnly: false, voiceEnabled: false };
}

export function BroadcastButtons({ place }: { place: MediaPlace }) {
  const { t } = useTranslation();
  const { here, broadcasting, broadcastingIn } = useMediaHere(place.roomId);
  const { status, readOnly } = useRoomStatus(place.roomId);
  const busy = roomStore((s) => s.captureBusy);
  const blocked = broadcastingIn
    ? t("rooms.alreadyBroadcastingIn", { room: broadcastingIn })
    : !broadcasting && status !== "open"
      ? t("chat.waiting")
      : null;
  const label = t(broadcasting ? "broadcast.stop" : "broadcast.shareScreen");
  const switchLabel = t("broadcast.switchSource");
  return (
    <>
      {here && <LiveIndicator foldable />}
      {broadcasting && (
        <Hint label={switchLabel} side="bottom">
          <Button
            variant="secondary"
            size="sm"
            disabled={busy}
            onClick={() => void switchPresentation()}
            data-action="switch-source"
            className="room-header-button"
          >
            <ArrowLeftRightIcon />
            <span className="room-header-label" data-tier="32" data-fold="1">
              {switchLabel}
            </span>
          </Button>
        </Hint>
      )}
      {!readOnly && (
        <BroadcastToggle place={place} broadcasting={broadcasting} label={label} blocked={blocked} fold={{ tier: "28", order: 6 }} />
      )}
    </>
  );
}

interface DialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
}

/** An icon button of the header that opens a settings dialog. */
function SettingsDialogButton({
  label,
  action,
  icon,
  Dialog,
}: {
  label: string;
  action: string;
  icon: ReactNode;
  Dialog: ComponentType<DialogProps>;
}) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <Hint label={label} side="bottom">
        <button type="button" aria-label={label} onClick={() => setOpen(true)} className={iconButtonClass()} data-action={action}>
          {icon}
        </button>
      </Hint>
      <Dialog open={open} onOpenChange={setOpen} />
    </>
  );
}

const BroadcastSettings = (props: DialogProps) => <BroadcastSettingsDialog {...props} onSaved={setExcludedApp} />;

function VoiceSettingsButton() {
  const { t } = useTranslation();
  return (
    <SettingsDialogButton label={t("voice.settings.open")} action="voice-settings" icon={<AudioLinesIcon />} Dialog={VoiceSettingsDialog} />
  );
}

/** Joining, muting and leaving the room's voice; nothing in a read-only room or one without voice. */
export function VoiceButtons({ place }: { place: MediaPlace }) {
  const { t } = useTranslation();
  const { broadcastingIn } = useMediaHere(place.roomId);
  const { status, readOnly, voiceEnabled } = useRoomStatus(place.roomId);
  const voiceStatus = voiceStore((s) => s.status);
  const voiceRoom = voiceStore((s) => s.roomId);
  const muted = voiceStore((s) => s.muted);
  if (readOnly || !voiceEnabled) return null;

  if (voiceStatus !== "off" && voiceRoom === place.roomId) {
    const micLabel = t(muted ? "voice.unmute" : "voice.mute");
    const leaveLabel = t(voiceStatus === "joining" ? "voice.joining" : "voice.leave");
    return (
      <div data-slot="voice-buttons" data-voice={voiceStatus} className="flex items-center gap-0.5">
        <VoiceSettingsButton />
        <Hint label={micLabel} side="bottom">
          <button
            type="button"
            aria-label={micLabel}
            aria-pressed={muted}
            disabled={voiceStatus !== "on"}
            onClick={() => setVoiceMuted(!muted)}
            className={cn(iconButtonClass(), muted && "text-destructive hover:text-destructive")}
            data-action="toggle-mic"
          >
            {muted ? <MicOffIcon /> : <MicIcon />}
          </button>
        </Hint>
        <Hint label={leaveLabel} side="bottom">
          <Button
            variant="destructive"
            size="sm"
            aria-label={leaveLabel}
            onClick={() => leaveVoice("botão Sair da voz")}
            data-action="leave-voice"
            className="ml-1 w-8 px-0 @max-[28rem]/room-header:ml-0"
          >
            <PhoneOffIcon />
          </Button>
        </Hint>
      </div>
    );
  }

  const blocked = broadcastingIn
    ? t("rooms.alreadyBroadcastingIn", { room: broadcastingIn })
    : status !== "open"
      ? t("chat.waiting")
      : null;
  const joinLabel = t("voice.join");
  return (
    <div data-slot="voice-buttons" data-voice="off" className="flex items-center gap-0.5">
      <VoiceSettingsButton />
      <Hint label={blocked ?? joinLabel} side="bottom" wrap={!!blocked}>
        <Button
          variant="secondary"
          size="sm"
          disabled={!!blocked}
          onClick={() => void joinVoice(place)}
          data-action="join-voice"
          className="room-header-button ml-1 @max-[28rem]/room-header:ml-0"
        >
          <HeadphonesIcon />
          <span className="room-header-label" data-tier="32" data-fold="2">
            {joinLabel}
          </span>
        </Button>
      </Hint>
    </div>
  );
}

export function ReportButton() {
  const { t } = useTranslation();
  const label = t("report.button");
  return (
    <Hint label={label} side="bottom">
      <button type="button" aria-label={label} onClick={openReport} className={iconButtonClass()} data-action="report">
        <BugIcon />
      </button>
    </Hint>
  );
}

export function BroadcastSettingsButton() {
  const { t } = useTranslation();
  return (
    <SettingsDialogButton label={t("settings.title")} action="broadcast-settings" icon={<SettingsIcon />} Dialog={BroadcastSettings} />
  );
}

export function LeaveRoomButton({ place }: { place: MediaPlace }) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const { here } = useMediaHere(place.roomId);
  const leave = () => {
    if (here) leaveMediaPlace("botão Sair da sala");
    if (place.kind === "community" && place.communityId) void navigate({ to: "/comunidade/$id", params: { id: place.communityId } });
    else void navigate({ to: "/" });
  };
  return (
    <Hint label={t("rooms.leave")} side="bottom">
      <Button variant="outline" size="sm" onClick={leave} data-action="leave-room" className="room-header-button">
        <DoorOpenIcon />
        <span className="room-header-label" data-tier="28" data-fold="5">
          {t("room.leave")}
        </span>
      </Button>
    </Hint>
  );
}
