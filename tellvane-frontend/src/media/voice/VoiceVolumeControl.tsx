// How loud one person's voice plays for this user: a slider in that person's menu.
import { Volume2Icon, VolumeXIcon } from "lucide-react";
import { useTranslation } from "react-i18next";
import { setVoiceVolume, uiStore } from "@/lib/settings";
import { Slider } from "@/ui";

export const VOLUME_STEP = 5;

/**
 * The percent shown for a stored entry: 100 without one. The layout store is persisted as it
 * was written, so an entry that is not a finite number shows as 100 and others are held to 0..100.
 */
export function shownVolume(entry: unknown): number {
  if (typeof entry !== "number" || !Number.isFinite(entry)) return 100;
  return Math.min(100, Math.max(0, Math.round(entry)));
}

function storedEntry(volumes: unknown, userId: string): unknown {
  if (!volumes || typeof volumes !== "object" || !Object.hasOwn(volumes, userId)) return undefined;
  return (volumes as Record<string, unknown>)[userId];
}

export interface VoiceVolumeControlProps {
  userId: string;
  name: string;
}

export function VoiceVolumeControl({ userId, name }: VoiceVolumeControlProps) {
  const { t } = useTranslation();
  const value = shownVolume(uiStore((s) => storedEntry(s.voiceVolumes, userId)));
  const Icon = value === 0 ? VolumeXIcon : Volume2Icon;
  return (
    // Keys stay with the slider inside a menu.
    <div data-slot="voice-volume" className="flex flex-col gap-1.5 px-2 py-1.5" onKeyDown={(e) => e.stopPropagation()}>
      <div className="flex items-center gap-2 text-meta">
        <Icon data-icon={value === 0 ? "muted" : "speaker"} aria-hidden="true" className="size-4 shrink-0 text-muted-foreground" />
        <span className="text-soft">{t("voice.volume")}</span>
        <span data-slot="voice-volume-value" className="ml-auto font-medium tabular-nums">
          {value}%
        </span>
      </div>
      <Slider
        value={[value]}
        min={0}
        max={100}
        step={VOLUME_STEP}
        getAriaLabel={() => t("voice.volume")}
        getAriaValueText={(_formatted, volume) => t("voice.volumeOf", { name, volume })}
        onValueChange={(next) => {
          const volume = Array.isArray(next) ? next[0] : next;
          if (typeof volume === "number") setVoiceVolume(userId, volume);
        }}
      />
    </div>
  );
}
