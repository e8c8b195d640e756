// The user bar at the bottom of the sidebar: the user menu (profile card, presence, profile
// editing, shortcuts, release channel, logout), the language menu and the notifications menu.
import { useQueryClient } from "@tanstack/react-query";
import { useRouterState } from "@tanstack/react-router";
import { AtSignIcon, CheckIcon, ImageIcon, KeyboardIcon, LogOutIcon, PencilIcon } from "lucide-react";
import { Suspense, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { LogoutDialog, MyAccountDialog, ProfileBanner } from "../../app/accountLoader";
import { LanguageMenu } from "../../components/LanguageMenu";
import { VersionText } from "../../components/VersionBadge";
import { channelSwitchAllowed, releaseChannel } from "../../lib/channel";
import { errorText, userDisplayName, type Me } from "../../lib/api";
import { showToast } from "../../lib/appStore";
import { writeLog } from "../../lib/log";
import { hoursFromNow, muteDurationLabel, muteDurations, muteUntilText } from "../../notifications/prefs";
import {
  cn,
  Dialog,
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuSeparator,
  DropdownMenuShortcut,
  DropdownMenuSub,
  DropdownMenuSubContent,
  DropdownMenuSubTrigger,
  DropdownMenuTrigger,
  focusRing,
  PresenceDot,
  UserAvatar,
} from "../../ui";
import { presenceDot, setPresence, usePresence, type Presence } from "../presence";
import { ChannelMenu } from "./ChannelMenu";
import { NotificationsMenu } from "./NotificationsMenu";

const COPIED_MS = 1_500;

/** The status line: "Ocupado até 14:30" for busy, else the presence's name. */
export function presenceLine(t: (key: string) => string, presence: Presence, until?: string | null): string {
  if (presence === "busy") return `${t("presence.busy")} ${muteUntilText(until ?? null, true)}`;
  return t(`presence.${presence}`);
}

function Check({ on }: { on: boolean }) {
  return <span className="flex w-4 justify-center text-primary">{on && <CheckIcon />}</span>;
}

export function UserBar({ user, onShortcuts }: { user: Me; onShortcuts: () => void }) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const { presence, until } = usePresence(user);
  const line = presenceLine(t, presence, until);
  const name = userDisplayName(user);
  const id = user.id ?? "";
  const avatarUrl = typeof user.avatarUrl === "string" ? user.avatarUrl : null;
  const path = useRouterState({ select: (s) => s.location.pathname });
  // The profile editor belongs to the page it was opened on: any navigation closes it.
  const [editorPath, setEditorPath] = useState<string | null>(null);
  const editorOpen = editorPath !== null && editorPath === path;
  const [logoutOpen, setLogoutOpen] = useState(false);
  const [copied, setCopied] = useState(false);
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => clearTimeout(copiedTimer.current ?? undefined), []);

  const openEditor = () => setEditorPath(path);

  const copyUsername = async () => {
    try {
      await navigator.clipboard.writeText(`@${user.username}`);
    } catch {
      showToast(t("profile.copyFailed"), "error");
      return;
    }
    setCopied(true);
    clearTimeout(copiedTimer.current ?? undefined);
    copiedTimer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };

  const choose = async (value: Presence, hours: number | null = null) => {
    try {
      await setPresence(qc, user, value, hours);
    } catch (error) {
      writeLog("warn", "Falha ao trocar o status:", error);
      showToast(errorText(error), "error");
      return;
    }
    writeLog("info", "Status trocado:", value);
    if (value === "busy") showToast(t("presence.busyToast", { until: muteUntilText(hoursFromNow(hours), true) }), "info");
  };

  const hasBannerField = "bannerUrl" in user;
  const bannerUrl = typeof user.bannerUrl === "string" ? user.bannerUrl : null;

  return (
    <div data-slot="user-bar" className="flex h-14 shrink-0 items-center gap-1 border-t px-2">
      <DropdownMenu>
        <DropdownMenuTrigger
          aria-label={t("profile.open")}
          className={cn(
            "flex min-w-0 flex-1 items-center gap-2.5 rounded-lg px-1.5 py-1 text-left hover:bg-card data-[popup-open]:bg-card",
            focusRing,
          )}
        >
          <UserAvatar id={id} name={name} url={avatarUrl} size={30} status={presenceDot[presence]} dotBorder="var(--sidebar)" />
          <span className="flex min-w-0 flex-col">
            <span className="truncate text-meta font-semibold text-foreground">{name}</span>
            <span data-slot="status-line" className="truncate text-caption text-muted-foreground">
              {line}
            </span>
          </span>
        </DropdownMenuTrigger>
        <DropdownMenuContent side="top" align="start" sideOffset={6} className="w-72 p-0">
          <div className="relative aspect-[3/1] w-full overflow-hidden rounded-t-lg bg-secondary">
            <Suspense fallback={null}>
              <ProfileBanner id={id} url={bannerUrl} className="size-full" />
            </Suspense>
            {hasBannerField && (
              <DropdownMenuItem
                onClick={openEditor}
                className="absolute top-2 right-2 bg-black/55 px-2 py-1 text-caption text-white data-[highlighted]:bg-black/75 data-[highlighted]:text-white"
              >
                <ImageIcon className="size-3.5" />
                {t(bannerUrl ? "profile.changeCover" : "profile.addCover")}
              </DropdownMenuItem>
            )}
          </div>
          <div className="px-3 pb-2">
            <UserAvatar
              id={id}
              name={name}
              url={avatarUrl}
              size={72}
              status={presenceDot[presence]}
              dotBorder="var(--popover)"
              className="-mt-9 rounded-full ring-4 ring-popover"
            />
            <div className="mt-1.5 truncate text-title font-semibold">{name}</div>
          </div>
          <div className="p-1 pt-0">
            {user.username && (
              <DropdownMenuItem
                closeOnClick={false}
                aria-label={t("profile.copyUsername")}
                data-action="copy-username"
                onClick={() => void copyUsername()}
              >
                {copied ? <CheckIcon className="text-success" /> : <AtSignIcon />}
                <span className="truncate">{copied ? t("profile.copied") : `@${user.username}`}</span>
              </DropdownMenuItem>
            )}
            <DropdownMenuSub>
              <DropdownMenuSubTrigger aria-label={`${t("profile.changeStatus")}: ${line}`} data-menu="status">
                <PresenceDot status={presenceDot[presence]} size={10} border="var(--popover)" />
                {t("profile.changeStatus")}
              </DropdownMenuSubTrigger>
              <DropdownMenuSubContent className="w-72">
                {(["available", "away"] as const).map((value) => (
                  <DropdownMenuItem key={value} data-presence={value} onClick={() => void choose(value)}>
                    <Check on={presence === value} />
                    <PresenceDot status={presenceDot[value]} size={10} border="var(--popover)" />
                    {t(`presence.${value}`)}
                  </DropdownMenuItem>
                ))}
                <DropdownMenuSub>
                  <DropdownMenuSubTrigger data-presence="busy" className="items-start">
                    <Check on={presence === "busy"} />
                    <PresenceDot status="busy" size={10} border="var(--popover)" className="mt-1" />
                    <span className="flex flex-col">
                      {t("presence.busy")}
                      <span className="text-caption text-muted-foreground">{t("presence.busyHint")}</span>
                    </span>
                  </DropdownMenuSubTrigger>
                  <DropdownMenuSubContent className="min-w-44">
                    {muteDurations.map((hours) => (
                      <DropdownMenuItem key={String(hours)} data-hours={hours ?? "off"} onClick={() => void choose("busy", hours)}>
                        {muteDurationLabel(hours, true)}
                      </DropdownMenuItem>
                    ))}
                  </DropdownMenuSubContent>
                </DropdownMenuSub>
                <DropdownMenuItem data-presence="invisible" className="items-start" onClick={() => void choose("invisible")}>
                  <Check on={presence === "invisible"} />
                  <PresenceDot status="invisible" size={10} border="var(--popover)" className="mt-1" />
                  <span className="flex flex-col">
                    {t("presence.invisible")}
                    <span className="text-caption text-muted-foreground">{t("presence.invisibleHint")}</span>
                  </span>
                </DropdownMenuItem>
              </DropdownMenuSubContent>
            </DropdownMenuSub>
            <DropdownMenuItem data-action="edit-profile" onClick={openEditor}>
              <PencilIcon />
              {t("profile.edit")}
            </DropdownMenuItem>
            <DropdownMenuItem data-action="shortcuts" onClick={onShortcuts}>
              <KeyboardIcon />
              {t("shortcuts.title")}
              <DropdownMenuShortcut>?</DropdownMenuShortcut>
            </DropdownMenuItem>
            {channelSwitchAllowed(user.canSwitchChannel) && <ChannelMenu current={releaseChannel()} />}
            <DropdownMenuSeparator />
            <DropdownMenuItem variant="destructive" data-action="logout" onClick={() => setLogoutOpen(true)}>
              <LogOutIcon />
              {t("account.logout")}
            </DropdownMenuItem>
          </div>
          <div className="border-t px-3 py-1.5">
            <VersionText />
          </div>
        </DropdownMenuContent>
      </DropdownMenu>
      <LanguageMenu icon />
      <NotificationsMenu />
      <Dialog open={editorOpen} onOpenChange={(open) => !open && setEditorPath(null)} title={t("profile.edit")} size="md">
        <Suspense fallback={null}>{editorOpen && <MyAccountDialog user={user} close={() => setEditorPath(null)} />}</Suspense>
      </Dialog>
      <Suspense fallback={null}>
        <LogoutDialog open={logoutOpen} onOpenChange={setLogoutOpen} />
      </Suspense>
    </div>
  );
}
