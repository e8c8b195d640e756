// The broadcasts the user watches in the media place, one tile each, in the spotlight or the grid
// layout. Tiles stay in one wrapping box keyed by watch id, so a change of layout or focus moves
// them and never makes a new video element.
import { LayoutGridIcon, LayoutPanelTopIcon, MonitorPlayIcon } from "lucide-react";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { setUiValue, uiStore } from "@/lib/settings";
import { cn, EmptyState, focusRing, Hint, useElementSize } from "@/ui";
import { roomStore } from "../roomMedia/store";
import { planGrid, tileRole, tileSize, type VideoLayout } from "./layout";
import { inTileTransition } from "./tileActions";
import { VideoTile } from "./VideoTile";

const LAYOUTS: ReadonlyArray<{ value: VideoLayout; label: string; Icon: typeof LayoutGridIcon }> = [
  { value: "spotlight", label: "watch.spotlight", Icon: LayoutPanelTopIcon },
  { value: "grid", label: "watch.grid", Icon: LayoutGridIcon },
];

export function LayoutSwitch({ layout }: { layout: VideoLayout }) {
  const { t } = useTranslation();
  return (
    <div
      role="radiogroup"
      aria-label={t("watch.layout")}
      data-slot="layout-switch"
      className="inline-flex shrink-0 gap-0.5 self-start rounded-lg bg-secondary p-0.5"
    >
      {LAYOUTS.map(({ value, label, Icon }) => (
        <Hint key={value} label={t(label)} side="bottom">
          <button
            type="button"
            role="radio"
            aria-checked={layout === value}
            aria-label={t(label)}
            data-layout={value}
            onClick={() => inTileTransition(() => setUiValue("videoLayout", value))}
            className={cn(
              "inline-flex size-7 items-center justify-center rounded-md text-muted-foreground transition-colors hover:text-foreground [&_svg]:size-4",
              layout === value && "bg-card text-primary shadow-sm",
              focusRing,
            )}
          >
            <Icon />
          </button>
        </Hint>
      ))}
    </div>
  );
}

export function VideoGrid() {
  const { t } = useTranslation();
  const watching = roomStore((s) => s.watching);
  const focusedId = roomStore((s) => s.focusedId);
  const layout = uiStore((s) => s.videoLayout);
  const [box, setBox] = useState<HTMLDivElement | null>(null);
  const { width } = useElementSize(box);

  if (watching.length === 0) {
    return (
      <div className="flex h-full items-center justify-center p-6">
        <EmptyState icon={<MonitorPlayIcon />} title={t("watch.noneSelected")} text={t("watch.noneSelectedHint")} />
      </div>
    );
  }
  const plan = planGrid(watching.length, layout, width);
  const focused = watching.findIndex((w) => w.id === focusedId);
  const mainIndex = focused >= 0 ? focused : 0;
  return (
    <div data-slot="video-grid" data-layout={plan.kind} className="flex size-full min-h-0 flex-col gap-2">
      {watching.length >= 2 && <LayoutSwitch layout={layout} />}
      <div
        ref={setBox}
        data-slot="video-tiles"
        className="flex min-h-0 flex-1 flex-wrap content-start justify-center gap-2 overflow-x-hidden overflow-y-auto"
      >
        {watching.map((tile, index) => {
          const role = tileRole(plan, index, mainIndex);
          const size = tileSize(plan, role);
          return <VideoTile key={tile.id} tile={tile} role={role} style={{ ...size, order: role === "main" ? -1 : 0 }} />;
        })}
      </div>
    </div>
  );
}
