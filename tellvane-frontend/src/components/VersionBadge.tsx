import { useEffect, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { create } from "zustand";
import { channelHooks, channelSwitchAllowed, releaseChannel } from "../lib/channel";
import { getAppVersion, onAppVersion } from "../lib/log";
import { cn, NativeSelect, NativeSelectOption } from "../ui";
import { FloatingLanguageMenu } from "./LanguageMenu";

export const versionBadgeStore = create<{ hiding: number }>(() => ({ hiding: 0 }));

export function HideVersionBadge() {
  useEffect(() => {
    versionBadgeStore.setState((s) => ({ hiding: s.hiding + 1 }));
    return () => versionBadgeStore.setState((s) => ({ hiding: s.hiding - 1 }));
  }, []);
  return null;
}

/** "v" and the version; the stable channel drops a final "-build.N". */
export function versionLabel(version: string, channel: string): string {
  const shown = channel === "stable" ? version.replace(/-build\.\d+$/, "") : version;
  return `v${shown}`;
}

export function useAppVersion(): string {
  return useSyncExternalStore(onAppVersion, getAppVersion, getAppVersion);
}

export function VersionText({ className, selectable = true }: { className?: string; selectable?: boolean }) {
  const version = useAppVersion();
  return (
    <span data-slot="version-text" className={cn("font-mono text-micro text-subtle", selectable ? "select-all" : "select-none", className)}>
      {versionLabel(version, releaseChannel())}
    </span>
  );
}

export function ChannelSelect() {
  const { t } = useTranslation();
  const canSwitch = channelHooks.useCanSwitchChannel();
  if (!channelSwitchAllowed(canSwitch)) return null;
  const channel = releaseChannel();
  return (
    <NativeSelect
      size="sm"
      aria-label={t("channel.label")}
      className="text-micro"
      value={channel}
      onChange={(e) => {
        const target = e.target.value === "beta" ? "beta" : "stable";
        e.target.value = channel;
        channelHooks.requestChannelSwitch({ target });
      }}
    >
      <NativeSelectOption value="stable">{t("channel.stable")}</NativeSelectOption>
      <NativeSelectOption value="beta">{t("channel.beta")}</NativeSelectOption>
    </NativeSelect>
  );
}

export function FloatingVersionBadge() {
  const hiding = versionBadgeStore((s) => s.hiding);
  if (hiding > 0) return null;
  return (
    <div
      data-slot="floating-version-badge"
      className="pointer-events-none fixed right-[10px] bottom-[6px] z-1 flex items-center gap-2 [&>*]:pointer-events-auto"
    >
      <FloatingLanguageMenu />
      <ChannelSelect />
      <VersionText selectable={false} />
    </div>
  );
}
