// Start and stop of the user's broadcast in a place, and the switch of source while live.
import { ArrowLeftRightIcon, MonitorUpIcon } from "lucide-react";
import { useTranslation } from "react-i18next";
import { Button, Hint } from "@/ui";
import { stopBroadcastByButton, switchPresentation } from "../broadcast/broadcast";
import { startBroadcast, type MediaPlace } from "../place/place";
import { roomStore } from "../roomMedia/store";
import { useMediaQuery } from "../grid/useMediaQuery";
import { useShareScreenCheck } from "./useShareScreenCheck";

const WIDE_QUERY = "(min-width: 1280px)";

export function BroadcastControls({ place }: { place: MediaPlace }) {
  const { t } = useTranslation();
  const broadcasting = roomStore((s) => s.broadcasting);
  const busy = roomStore((s) => s.captureBusy);
  const wide = useMediaQuery(WIDE_QUERY);
  const switchLabel = t("broadcast.switchSource");
  const label = t(broadcasting ? "broadcast.stop" : "broadcast.start");
  return (
    <>
      {broadcasting && (
        <Hint label={switchLabel} side="bottom">
          <Button
            variant="secondary"
            size={wide ? "sm" : "icon-sm"}
            aria-label={switchLabel}
            disabled={busy}
            onClick={() => void switchPresentation()}
            data-action="switch-source"
          >
            <ArrowLeftRightIcon />
            {wide && switchLabel}
          </Button>
        </Hint>
      )}
      <BroadcastToggle place={place} broadcasting={broadcasting} label={label} />
    </>
  );
}

export interface BroadcastToggleProps {
  place: MediaPlace;
  /** Whether the user broadcasts in this place: the button stops it. */
  broadcasting: boolean;
  label: string;
  /** Why a broadcast cannot start now, shown as the hint of the disabled button. */
  blocked?: string | null;
  /** In the room page's header: the label's width tier and folding order (headerFit.ts). */
  fold?: { tier: "28" | "32"; order: number };
}

/** The start or stop button of the user's broadcast in a place, with the screen-share check before a start. */
export function BroadcastToggle({ place, broadcasting, label, blocked = null, fold }: BroadcastToggleProps) {
  const busy = roomStore((s) => s.captureBusy);
  const { check, dialog } = useShareScreenCheck();
  return (
    <>
      {/* In a narrow header (a container) only the icon stays, named for screen readers and by its hint. */}
      <Hint label={blocked ?? label} side="bottom" wrap={!!blocked || busy}>
        <Button
          variant={broadcasting ? "destructive" : "default"}
          size="sm"
          disabled={!!blocked || busy}
          onClick={broadcasting ? stopBroadcastByButton : () => check(() => startBroadcast(place))}
          data-action={broadcasting ? "stop-broadcast" : "start-broadcast"}
          className={fold ? "room-header-button" : "@max-2xl:w-8 @max-2xl:px-0"}
        >
          <MonitorUpIcon />
          {fold ? (
            <span className="room-header-label" data-tier={fold.tier} data-fold={fold.order}>
              {label}
            </span>
          ) : (
            <span className="@max-2xl:sr-only">{label}</span>
          )}
        </Button>
      </Hint>
      {dialog}
    </>
  );
}
