// The voice settings dialog: devices, noise and echo choices, monitor, the live level and what
// the chain really runs. Outside a call it opens its own test microphone with the same chain.
import { createContext, useContext, useEffect, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { writeLog } from "@/lib/log";
import { setVoiceInput, uiStore } from "@/lib/settings";
import { Button, Dialog, DialogField, DialogFooter, NativeSelect, NativeSelectOption, cn, dialogHintClass } from "@/ui";
import { openMicInput, type MicChainInfo, type MicInput } from "./chain";
import { ECHO_CHOICES, NOISE_CHOICES, normalizeVoiceInput, usesNativePath, voiceComboAllowed, voiceDevices } from "./choices";
import { nativeMic } from "./nativeMic";
import { suppressorAvailable } from "./suppressors";
import { currentMicInfo, currentMicLevel, setMicMonitor, voiceStore } from "./store";

export const READOUT_MS = 100;
export const METER_FLOOR_DB = -60;

/** Level in decibels: 20·log10 of the linear level, −60 for silence. */
export const levelDecibels = (level: number): number => (level > 0 ? 20 * Math.log10(level) : METER_FLOOR_DB);

/** Bar fill in percent for a level in decibels, 0..100. */
export const meterFill = (db: number): number => Math.min(100, Math.max(0, ((db - METER_FLOOR_DB) / -METER_FLOOR_DB) * 100));

const canChooseOutput = (): boolean => typeof HTMLMediaElement !== "undefined" && "setSinkId" in HTMLMediaElement.prototype;
const noiseOptions = () => NOISE_CHOICES.filter((n) => nativeMic.available || n !== "native");
const echoOptions = () => ECHO_CHOICES.filter((e) => nativeMic.available || (e !== "native" && e !== "windows"));
const choiceText = (value: unknown, fallback: string) => (typeof value === "string" ? value : fallback);

// False while the dialog closes: its last content stays on screen but gives up the microphone.
const ContentActive = createContext(false);

export interface VoiceSettingsDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
}

export function VoiceSettingsDialog({ open, onOpenChange }: VoiceSettingsDialogProps) {
  const { t } = useTranslation();
  // Each opening starts afresh, also one during the closing animation.
  const openings = useRef(0);
  const wasOpen = useRef(false);
  if (open && !wasOpen.current) openings.current += 1;
  wasOpen.current = open;
  return (
    <ContentActive.Provider value={open}>
      <Dialog open={open} onOpenChange={onOpenChange} title={t("voice.settings.title")} size="md">
        {open && <VoiceSettingsContent key={openings.current} onClose={() => onOpenChange(false)} />}
      </Dialog>
    </ContentActive.Provider>
  );
}

interface Readout {
  info: MicChainInfo | null;
  level: number;
}

// Listed on opening, on each device change, and when the test microphone or the call changes.
function useAudioDevices(active: boolean, testMic: MicInput | null, status: string): MediaDeviceInfo[] {
  const [devices, setDevices] = useState<MediaDeviceInfo[]>([]);
  const sequence = useRef(0);
  const list = useRef(() => {});
  list.current = () => {
    const mine = ++sequence.current;
    Promise.resolve()
      .then(() => navigator.mediaDevices.enumerateDevices())
      .then(
        (found) => {
          if (mine === sequence.current) setDevices(found);
        },
        (error: unknown) => writeLog("warn", "Voz: não deu para listar os dispositivos de áudio:", error),
      );
  };
  useEffect(() => {
    if (!active) return;
    const media = typeof navigator !== "undefined" ? navigator.mediaDevices : undefined;
    const onChange = () => list.current();
    media?.addEventListener?.("devicechange", onChange);
    return () => media?.removeEventListener?.("devicechange", onChange);
  }, [active]);
  useEffect(() => {
    if (active) list.current();
  }, [active, testMic, status]);
  return devices;
}

function useReadout(active: boolean, inCall: boolean, testMic: MicInput | null): Readout {
  const [readout, setReadout] = useState<Readout>({ info: null, level: 0 });
  useEffect(() => {
    if (!active) return;
    let frame = 0;
    let last = Number.NEGATIVE_INFINITY;
    const tick = (now: number) => {
      frame = requestAnimationFrame(tick);
      if (now - last < READOUT_MS) return;
      last = now;
      if (inCall) setReadout({ info: currentMicInfo(), level: currentMicLevel() ?? 0 });
      else setReadout({ info: testMic?.info() ?? null, level: testMic?.level() ?? 0 });
    };
    frame = requestAnimationFrame(tick);
    return () => cancelAnimationFrame(frame);
  }, [active, inCall, testMic]);
  return readout;
}

function VoiceSettingsContent({ onClose }: { onClose: () => void }) {
  const { t } = useTranslation();
  const active = useContext(ContentActive);
  const stored = uiStore((s) => s.voiceInput);
  const { micId, outputId } = voiceDevices(stored);
  const noise = choiceText(stored?.noise, "browser");
  const echo = choiceText(stored?.echo, "browser");
  const status = voiceStore((s) => s.status);
  // In a call the readout follows the call's microphone; so it does while a call with a native
  // choice is joining, since a test chain would take the host's one microphone from the call.
  const followsCall = status === "on" || (status === "joining" && usesNativePath(normalizeVoiceInput(stored)));
  const [monitor, setMonitor] = useState(false);
  const [testMic, setTestMic] = useState<MicInput | null>(null);
  const devices = useAudioDevices(active, testMic, status);
  const readout = useReadout(active, followsCall, testMic);

  // The test microphone: reopened on each change of microphone, noise or echo; none while the
  // readout follows the call.
  useEffect(() => {
    if (!active || followsCall) return;
    let current = true;
    let opened: MicInput | null = null;
    openMicInput(uiStore.getState().voiceInput, false, {
      onFailure: (text) => writeLog("warn", "Voz: o microfone de teste parou:", text),
    }).then(
      (mic) => {
        if (!current) {
          mic.close();
          return;
        }
        opened = mic;
        setTestMic(mic);
      },
      (error: unknown) => {
        if (current) writeLog("warn", "Voz: microfone de teste indisponível:", error);
      },
    );
    return () => {
      current = false;
      opened?.close();
      setTestMic(null);
    };
  }, [active, followsCall, micId, noise, echo]);

  useEffect(() => {
    testMic?.setMonitor(active && monitor, outputId);
  }, [testMic, active, monitor, outputId]);

  const lastMonitor = useRef(monitor);
  useEffect(() => {
    if (lastMonitor.current === monitor) return;
    lastMonitor.current = monitor;
    setMicMonitor(monitor);
  }, [monitor]);
  useEffect(() => {
    if (active) return () => setMicMonitor(false);
  }, [active]);

  const changeNoise = (value: string) => {
    writeLog("info", "Voz: configuração do ruído trocada para", value);
    setVoiceInput({ noise: value });
  };
  const changeEcho = (value: string) => {
    writeLog("info", "Voz: configuração do eco trocada para", value);
    setVoiceInput({ echo: value });
  };

  // The system default first; the browser's own `default` entry is that same device.
  const deviceOptions = (kind: MediaDeviceKind) => [
    <NativeSelectOption key="" value="">
      {t("voice.settings.systemDefault")}
    </NativeSelectOption>,
    ...devices
      .filter((d) => d.kind === kind && d.deviceId !== "default" && d.deviceId !== "")
      .map((d) => (
        <NativeSelectOption key={d.deviceId} value={d.deviceId}>
          {d.label || t("voice.settings.unnamed")}
        </NativeSelectOption>
      )),
  ];

  const db = levelDecibels(readout.level);
  const deepFilterNet = suppressorAvailable("deepfilternet");
  return (
    <div data-slot="voice-settings">
      <p className={dialogHintClass}>{t("voice.settings.intro")}</p>
      <SelectField label={t("voice.settings.mic")} field="mic" value={micId} onChange={(micId) => setVoiceInput({ micId })}>
        {deviceOptions("audioinput")}
      </SelectField>
      {canChooseOutput() && (
        <SelectField
          label={t("voice.settings.output")}
          field="output"
          value={outputId}
          onChange={(outputId) => setVoiceInput({ outputId })}
        >
          {deviceOptions("audiooutput")}
        </SelectField>
      )}
      <SelectField label={t("voice.settings.noiseLabel")} field="noise" value={noise} onChange={changeNoise}>
        {noiseOptions().map((n) => {
          // A suppressor this build does not carry stays listed, marked so, and cannot be chosen.
          const carried = suppressorAvailable(n);
          return (
            <NativeSelectOption
              key={n}
              value={n}
              disabled={!carried || !voiceComboAllowed(n, echo)}
              data-unavailable={!carried || undefined}
            >
              {carried ? t(`voice.settings.noise.${n}`) : t("voice.settings.unavailable", { name: t(`voice.settings.noise.${n}`) })}
            </NativeSelectOption>
          );
        })}
      </SelectField>
      <SelectField label={t("voice.settings.echoLabel")} field="echo" value={echo} onChange={changeEcho}>
        {echoOptions().map((e) => (
          <NativeSelectOption key={e} value={e} disabled={!voiceComboAllowed(noise, e)}>
            {t(`voice.settings.echo.${e}`)}
          </NativeSelectOption>
        ))}
      </SelectField>
      <ul data-slot="voice-hints" className="mb-4 list-disc space-y-1 pl-4 text-meta text-muted-foreground">
        <li>{t("voice.settings.hintCombination")}</li>
        {deepFilterNet ? (
          <li>{t("voice.settings.hintDownload")}</li>
        ) : (
          <>
            <li>{t("voice.settings.hintDownloadLight")}</li>
            <li data-hint="missing">{t("voice.settings.hintMissing")}</li>
          </>
        )}
        {nativeMic.available && <li data-hint="native">{t("voice.settings.hintNative")}</li>}
      </ul>
      <label className="mb-4 flex w-fit cursor-pointer items-center gap-2 text-body">
        <input
          type="checkbox"
          data-field="monitor"
          className="size-4 cursor-pointer accent-primary"
          checked={monitor}
          onChange={(e) => setMonitor(e.target.checked)}
        />
        {t("voice.settings.monitor")}
      </label>
      <div className="mb-4">
        <div id="voice-level-label" className="mb-1.5 text-meta text-soft">
          {t("voice.settings.level")}
        </div>
        <div
          role="meter"
          data-slot="voice-level"
          aria-labelledby="voice-level-label"
          aria-valuemin={METER_FLOOR_DB}
          aria-valuemax={0}
          aria-valuenow={Math.round(db)}
          className="h-2 w-full overflow-hidden rounded-full bg-muted"
        >
          <div
            data-slot="voice-level-bar"
            className="h-full rounded-full bg-success transition-[width] duration-100 ease-linear motion-reduce:transition-none"
            style={{ width: `${meterFill(db)}%` }}
          />
        </div>
      </div>
      <ChainDetails info={readout.info} />
      <DialogFooter>
        <Button variant="secondary" onClick={onClose}>
          {t("common.close")}
        </Button>
      </DialogFooter>
    </div>
  );
}

interface SelectFieldProps {
  label: string;
  field: string;
  value: string;
  onChange: (value: string) => void;
  children: ReactNode;
}

function SelectField({ label, field, value, onChange, children }: SelectFieldProps) {
  return (
    <DialogField label={label}>
      <NativeSelect
        data-field={field}
        wrapperClassName="w-full"
        className="w-full"
        value={value}
        onChange={(e) => onChange(e.target.value)}
      >
        {children}
      </NativeSelect>
    </DialogField>
  );
}

const wholePercent = (fraction: number) => `${Math.round(fraction * 100)}%`;
const twoDecimals = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value.toFixed(2) : "?");

function ChainDetails({ info }: { info: MicChainInfo | null }) {
  const { t } = useTranslation();
  if (!info) {
    return (
      <p data-slot="voice-details" className="rounded-lg border bg-background/40 px-3 py-2.5 text-meta text-muted-foreground">
        {t("voice.settings.opening")}
      </p>
    );
  }
  const rows: Array<{ key: string; label: string; value: ReactNode; warn?: boolean }> = [
    {
      key: "inUse",
      label: t("voice.settings.inUse"),
      value: `${t(`voice.settings.noise.${info.noise}`)} · ${t(`voice.settings.echo.${info.echo}`)}`,
    },
  ];
  if (info.fellBack !== null) {
    // A suppressor missing from this build is said in plain words, not as the chain's raw text.
    const value = info.missing ? t("voice.settings.missingFallback") : info.fellBack;
    rows.push({ key: "fellBack", label: t("voice.settings.fellBack"), value, warn: true });
  }
  rows.push({
    key: "latency",
    label: t("voice.settings.latency"),
    value: t("voice.settings.ms", { value: Math.round(info.addedLatencyMs) }),
  });
  if (info.load || info.overloaded) {
    const load = info.load
      ? t("voice.settings.loadValue", { median: wholePercent(info.load.median), p95: wholePercent(info.load.p95) })
      : "";
    const value = [load, info.overloaded ? t("voice.settings.overloaded") : ""].filter(Boolean).join(" ");
    rows.push({ key: "load", label: t("voice.settings.load"), value, warn: info.overloaded });
  }
  const native = info.native;
  if (native) {
    const devices = typeof native.output === "string" && native.output ? `${native.mic} · ${native.output}` : String(native.mic ?? "");
    rows.push({ key: "nativeDevices", label: t("voice.settings.nativeDevices"), value: devices });
    rows.push({
      key: "nativeFrame",
      label: t("voice.settings.nativeFrame"),
      value: t("voice.settings.nativeFrameValue", {
        avg: twoDecimals(native.frameMs),
        max: twoDecimals(native.maxFrameMs),
        late: native.late,
      }),
    });
    if (typeof native.echoDelayMs === "number") {
      rows.push({
        key: "echoDelay",
        label: t("voice.settings.echoDelay"),
        value: t("voice.settings.ms", { value: Math.round(native.echoDelayMs) }),
      });
    }
    if (typeof native.windowsReference === "boolean") {
      rows.push({
        key: "windowsReference",
        label: t("voice.settings.windowsReference"),
        value: t(native.windowsReference ? "voice.settings.yes" : "voice.settings.no"),
      });
    }
  }
  return (
    <dl
      data-slot="voice-details"
      className="grid grid-cols-[max-content_minmax(0,1fr)] gap-x-4 gap-y-1.5 rounded-lg border bg-background/40 px-3 py-2.5 text-meta"
    >
      {rows.map((row) => (
        <div key={row.key} data-detail={row.key} className="contents">
          <dt className="text-muted-foreground">{row.label}</dt>
          <dd className={cn("min-w-0 break-words text-pretty text-foreground", row.warn && "text-warning")}>{row.value}</dd>
        </div>
      ))}
    </dl>
  );
}
