// Broadcast settings: bit rate, resolution and frame rate, the application whose sound stays out
// of the broadcast, room sounds and the language. The form lives only while the dialog is open,
// so each opening starts from the saved values.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { LanguageSelect } from "@/components/LanguageMenu";
import { writeLog } from "@/lib/log";
import { desktopPlatform } from "@/lib/platform";
import {
  BITRATE_OPTIONS,
  DEFAULT_BITRATE,
  DEFAULT_EXCLUDED_APP,
  DEFAULT_RESOLUTION,
  RESOLUTION_OPTIONS,
  describeBroadcastSettings,
  excludedAudioApp,
  parseResolutionKey,
  readBroadcastSettings,
  resolutionKey,
  writeBroadcastSettings,
} from "@/lib/settings";
import { roomSoundsStore, setRoomSounds } from "@/notifications/prefs";
import { Button, Dialog, DialogField, DialogFooter, NativeSelect, NativeSelectOption } from "@/ui";
import { errorText } from "./errorText";

/** Shown as is in every language. */
const BITRATE_TEXT: Record<number, string> = {
  2_000_000: "settings.bitrateWeak",
  4_000_000: "settings.bitrateDefault",
  12_000_000: "settings.bitrateGood",
};
const RESOLUTION_TEXT: Record<string, string> = {
  "1280x720x30": "settings.res720",
  "1920x1080x30": "settings.res1080",
  "1920x1080x60": "settings.res1080p60",
};

/** An application's name as the choice shows it: without a trailing ".exe" in any case. */
export const appLabel = (name: string) => name.replace(/\.exe$/i, "");

/**
 * The applications offered: "Discord.exe", none (""), then the saved one and the host's list,
 * each once without regard to case or a ".exe" ending (the host follows "Discord.exe" as the
 * program "discord" too), leaving out Discord and the empty name.
 */
export function excludedAppChoices(saved: string, sessions: readonly string[]): string[] {
  const seen = new Set([appLabel(DEFAULT_EXCLUDED_APP).toLowerCase(), ""]);
  const further: string[] = [];
  for (const name of [saved, ...sessions]) {
    const folded = appLabel(name).toLowerCase();
    if (seen.has(folded)) continue;
    seen.add(folded);
    further.push(name);
  }
  return [DEFAULT_EXCLUDED_APP, "", ...further];
}

export interface BroadcastSettingsDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  /** Receives the excluded application as it was before saving. */
  onSaved?: (previousApp: string) => unknown;
}

export function BroadcastSettingsDialog({ open, onOpenChange, onSaved }: BroadcastSettingsDialogProps) {
  const { t } = useTranslation();
  // Each opening mounts a new form, also one during the closing animation.
  const openings = useRef(0);
  const wasOpen = useRef(false);
  if (open && !wasOpen.current) openings.current += 1;
  wasOpen.current = open;
  return (
    <Dialog open={open} onOpenChange={onOpenChange} title={t("settings.title")} size="md">
      {open && <BroadcastSettingsForm key={openings.current} close={() => onOpenChange(false)} onSaved={onSaved} />}
    </Dialog>
  );
}

export interface BroadcastSettingsFormProps {
  close: () => void;
  onSaved?: (previousApp: string) => unknown;
}

export function BroadcastSettingsForm({ close, onSaved }: BroadcastSettingsFormProps) {
  const { t } = useTranslation();
  const canExclude = desktopPlatform.canExcludeAudio;
  const [saved] = useState(() => readBroadcastSettings());
  const [bitrate, setBitrate] = useState(() => (typeof saved.bitrate === "number" ? saved.bitrate : DEFAULT_BITRATE));
  const [resolution, setResolution] = useState(() => resolutionKey(saved.resolution ?? DEFAULT_RESOLUTION));
  const [savedApp] = useState(() => excludedAudioApp(canExclude));
  const [app, setApp] = useState(savedApp);
  const [sessions, setSessions] = useState<string[]>([]);
  const [sounds, setSounds] = useState(() => roomSoundsStore.getState().on);
  const [saving, setSaving] = useState(false);
  const asked = useRef(false);

  // The host's list of applications with sound, once per opening.
  useEffect(() => {
    if (!canExclude || asked.current) return;
    asked.current = true;
    let live = true;
    desktopPlatform.listAudioSessions().then(
      (names) => {
        if (live && Array.isArray(names)) setSessions(names.filter((n): n is string => typeof n === "string"));
      },
      (error: unknown) => writeLog("warn", "Não foi possível listar apps com áudio", errorText(error)),
    );
    return () => {
      live = false;
    };
  }, [canExclude]);

  const save = async () => {
    if (saving) return;
    const before = describeBroadcastSettings();
    const previousApp = excludedAudioApp();
    try {
      writeBroadcastSettings({ bitrate, resolution: parseResolutionKey(resolution), ...(canExclude ? { excludeAudioApp: app } : {}) });
    } catch (error) {
      // Nothing was kept: the dialog stays open with the choices.
      writeLog("warn", "Não foi possível salvar as configurações de transmissão:", errorText(error));
      return;
    }
    const after = describeBroadcastSettings();
    if (after !== before) writeLog("info", "Configurações de transmissão alteradas:", before, "→", after);
    if (sounds !== roomSoundsStore.getState().on) {
      setRoomSounds(sounds);
      writeLog("info", sounds ? "Sons da sala ligados" : "Sons da sala desligados");
    }
    setSaving(true);
    try {
      await onSaved?.(previousApp);
    } catch (error) {
      writeLog("warn", "Configurações salvas, mas a transmissão não as aplicou:", errorText(error));
    }
    close();
  };

  const apps = excludedAppChoices(savedApp, sessions);
  return (
    <form
      data-slot="broadcast-settings"
      onSubmit={(e) => {
        e.preventDefault();
        void save();
      }}
    >
      <LanguageSelect />
      <DialogField label={t("settings.bitrate")}>
        <NativeSelect wrapperClassName="w-full" name="bitrate" value={String(bitrate)} onChange={(e) => setBitrate(Number(e.target.value))}>
          {BITRATE_OPTIONS.map((value) => (
            <NativeSelectOption key={value} value={String(value)}>
              {BITRATE_TEXT[value] ? t(BITRATE_TEXT[value]) : `${value / 1_000_000} Mbps`}
            </NativeSelectOption>
          ))}
        </NativeSelect>
      </DialogField>
      <DialogField label={t("settings.resolution")}>
        <NativeSelect wrapperClassName="w-full" name="resolution" value={resolution} onChange={(e) => setResolution(e.target.value)}>
          {RESOLUTION_OPTIONS.map((r) => {
            const key = resolutionKey(r);
            return (
              <NativeSelectOption key={key} value={key}>
                {t(RESOLUTION_TEXT[key])}
              </NativeSelectOption>
            );
          })}
        </NativeSelect>
      </DialogField>
      {canExclude && (
        <DialogField label={t("settings.excludeAudio")}>
          <NativeSelect wrapperClassName="w-full" name="excludeAudioApp" value={app} onChange={(e) => setApp(e.target.value)}>
            {apps.map((name) => (
              <NativeSelectOption key={name} value={name}>
                {name === "" ? t("settings.excludeNone") : appLabel(name)}
              </NativeSelectOption>
            ))}
          </NativeSelect>
        </DialogField>
      )}
      <label className="mb-4 flex cursor-pointer items-start gap-2 text-body">
        <input
          type="checkbox"
          name="roomSounds"
          className="mt-0.5 size-4 shrink-0 cursor-pointer accent-primary"
          checked={sounds}
          onChange={(e) => setSounds(e.target.checked)}
        />
        {t("settings.roomSounds")}
      </label>
      <ul data-slot="settings-hints" className="mb-1 flex list-disc flex-col gap-1 pl-5 text-meta text-muted-foreground">
        <li>{t("settings.hintBitrate")}</li>
        <li>{t("settings.hintResolution")}</li>
        {canExclude && <li>{t("settings.hintExcludeLive")}</li>}
        {canExclude && <li>{t("settings.hintExcludeOwn")}</li>}
      </ul>
      <DialogFooter>
        <Button type="button" variant="secondary" onClick={close} data-action="close">
          {t("common.close")}
        </Button>
        <Button type="submit" disabled={saving} data-action="save">
          {t("common.save")}
        </Button>
      </DialogFooter>
    </form>
  );
}
