// The live mark of the user's own broadcast: how many watch and who, or that it is reconnecting.
import { RefreshCwIcon } from "lucide-react";
import { useTranslation } from "react-i18next";
import { LiveDot } from "@/ui";
import { ViewerAvatars } from "../grid/ViewerAvatars";
import { roomStore } from "../roomMedia/store";

export function LiveIndicator() {
  const { t } = useTranslation();
  const broadcasting = roomStore((s) => s.broadcasting);
  const reconnecting = roomStore((s) => s.producerReconnecting);
  const watcherCount = roomStore((s) => s.watcherCount);
  const viewers = roomStore((s) => s.viewers);
  if (!broadcasting) return null;
  return (
    <span data-slot="live-indicator" className="flex shrink-0 items-center gap-2 text-meta font-semibold whitespace-nowrap text-live">
      {reconnecting ? (
        <>
          <RefreshCwIcon className="size-3.5 animate-spin motion-reduce:animate-none" aria-hidden="true" />
          {t("broadcast.reconnecting")}
        </>
      ) : (
        <>
          <LiveDot />
          <span data-slot="live-count">{t("broadcast.live", { count: watcherCount })}</span>
          <ViewerAvatars viewers={viewers} />
        </>
      )}
    </span>
  );
}
