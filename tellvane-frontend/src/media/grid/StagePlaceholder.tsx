// What the stage shows while nothing is watched: the user's own live face, the room's live
// broadcasts to pick from, or the empty room.
import { EyeIcon, MonitorUpIcon, RadioIcon } from "lucide-react";
import type { CSSProperties } from "react";
import { useTranslation } from "react-i18next";
import { Button, Hint, LiveDot } from "@/ui";
import type { ViewerEntry } from "../roomMedia/store";
import { ViewerAvatars } from "./ViewerAvatars";

export interface LiveEntry {
  key: string;
  name: string;
  watch: () => void;
}

export interface StagePlaceholderProps {
  broadcasting: boolean;
  live: readonly LiveEntry[];
  watcherCount: number;
  viewers: readonly ViewerEntry[];
  blockedReason?: string;
  hint?: boolean;
  style?: CSSProperties;
}

export function StagePlaceholder({ broadcasting, live, watcherCount, viewers, blockedReason, hint, style }: StagePlaceholderProps) {
  const { t } = useTranslation();
  const box = "flex min-h-full flex-col items-center justify-center gap-3 p-6 text-center";
  if (live.length > 0) {
    return (
      <div data-slot="stage-placeholder" data-face="live" className={box} style={style}>
        <div className="flex items-center gap-2 text-meta font-semibold text-live">
          <LiveDot />
          {t("stage.liveHere")}
        </div>
        <div className="flex max-w-xl flex-wrap justify-center gap-2">
          {live.map((entry) => (
            <Hint key={entry.key} label={blockedReason} wrap={!!blockedReason}>
              <Button variant="secondary" disabled={!!blockedReason} onClick={entry.watch} data-live-entry={entry.key}>
                <EyeIcon />
                <span className="max-w-56 truncate">
                  {t("watch.watch")} · {entry.name}
                </span>
              </Button>
            </Hint>
          ))}
        </div>
      </div>
    );
  }
  if (broadcasting) {
    return (
      <div data-slot="stage-placeholder" data-face="broadcasting" className={box} style={style}>
        <div className="flex size-14 items-center justify-center rounded-2xl bg-live/10 text-live [&_svg]:size-7">
          <RadioIcon />
        </div>
        <div className="flex items-center gap-2 font-semibold">
          <LiveDot />
          {t("stage.youAreLive")}
        </div>
        <div className="flex items-center gap-2 text-meta text-muted-foreground">
          {t("dock.watching", { count: watcherCount })}
          <ViewerAvatars viewers={viewers} size={28} max={6} />
        </div>
      </div>
    );
  }
  return (
    <div data-slot="stage-placeholder" data-face="empty" className={box} style={style}>
      <div className="flex size-14 items-center justify-center rounded-2xl bg-card text-muted-foreground [&_svg]:size-7">
        <MonitorUpIcon />
      </div>
      <div className="font-semibold">{t("stage.empty")}</div>
      {hint !== false && <p className="max-w-[24rem] text-meta text-muted-foreground">{t("stage.emptyHint")}</p>}
    </div>
  );
}
