// While the user broadcasts in a room that is not on screen: a bar with the way back, the
// viewers and the stop button.
import { SquareIcon } from "lucide-react";
import { useTranslation } from "react-i18next";
import { Button, cn, LiveDot } from "@/ui";
import { stopBroadcastByButton } from "../broadcast/broadcast";
import { ViewerAvatars } from "../grid/ViewerAvatars";
import { roomStore } from "../roomMedia/store";
import { DockBar, dockButtonClass, dockLinkClass, dockTextClass } from "./DockBar";
import { PlaceLink, useOtherMediaPlace } from "./place";

export function BroadcastDock() {
  const { t } = useTranslation();
  const place = useOtherMediaPlace();
  const broadcasting = roomStore((s) => s.broadcasting);
  const watcherCount = roomStore((s) => s.watcherCount);
  const viewers = roomStore((s) => s.viewers);
  if (!place || !broadcasting) return null;
  const back = t("dock.backToRoom");
  return (
    <DockBar slot="broadcast-dock" tone="live">
      <LiveDot onLive className="shrink-0" />
      <span className={cn(dockTextClass, "shrink-[3]")}>{t("dock.broadcastingIn")}</span>
      <PlaceLink place={place} className={dockLinkClass} title={back} label={`${back}: ${place.roomName}`}>
        {place.roomName}
      </PlaceLink>
      <span data-slot="dock-watching" className={dockTextClass}>
        · {t("dock.watching", { count: watcherCount })}
      </span>
      <ViewerAvatars viewers={viewers} size={18} ring="ring-live" className="shrink-0" />
      <Button size="xs" className={cn("ml-auto shrink-0", dockButtonClass)} onClick={stopBroadcastByButton} data-action="stop-broadcast">
        <SquareIcon className="fill-current" />
        {t("dock.stop")}
      </Button>
    </DockBar>
  );
}
