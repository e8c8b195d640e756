// The live mark of the user's own broadcast: how many watch and who, or that it is reconnecting.
import { RefreshCwIcon } from "lucide-react";
import { useTranslation } from "react-i18next";
import { LiveDot } from "@/ui";
import { ViewerAvatars } from "../grid/ViewerAvatars";
import { roomStore } from "../roomMedia/store";

/** `foldable`: in the room page's header, where the words fold to the count and the avatars go (headerFit.ts). */
export function LiveIndicator({ foldable = false }: { foldable?: boolean }) {
  const { t } = useTranslation();
  const broadcasting = roomStore((s) => s.broadcasting);
  const reconnecting = roomStore((s) => s.producerReconnecting);
  const watcherCount = roomStore((s) => s.watcherCount);
  const viewers = roomStore((s) => s.viewers);
  if (!broadcasting) return null;
  return (
    <span
      data-slot="live-indicator"
      className="flex shrink-0 items-center gap-2 @max-[28rem]/room-header:gap-1.5 text-meta font-semibold whitespace-nowrap text-live"
    >
      {reconnecting ? (
        <>
          <RefreshCwIcon className="size-3.5 animate-spin motion-reduce:animate-none" aria-hidden="true" />
          {t("broadcast.reconnecting")}
        </>
      ) : (
        <>
          <LiveDot />
          {foldable ? (
            <>
              <span data-slot="live-count" className="room-header-label" data-fold="3">
                {t("broadcast.live", { count: watcherCount })}
              </span>
              <span aria-hidden="true" className="room-header-short tabular-nums">
                {watcherCount}
              </span>
              <span className="room-header-extra inline-flex" data-fold="4">
                <ViewerAvatars viewers={viewers} />
              </span>
            </>
          ) : (
            <>
              <span data-slot="live-count">{t("broadcast.live", { count: watcherCount })}</span>
              <ViewerAvatars viewers={viewers} />
            </>
          )}
        </>
      )}
    </span>
  );
}
