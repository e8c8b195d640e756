// Mute choices for one room or a whole community, the room header's bell menu and the submenu
// entries of the rooms list, the conversation list and the group and community menus.
import { useQueryClient } from "@tanstack/react-query";
import { BellIcon, BellOffIcon } from "lucide-react";
import { useTranslation } from "react-i18next";
import {
  findMute,
  hoursFromNow,
  muteDurationLabel,
  muteDurations,
  muteTarget,
  muteUntilText,
  unmuteTarget,
  useNotificationPrefs,
  type Mute,
} from "../../notifications/prefs";
import {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuSeparator,
  DropdownMenuSub,
  DropdownMenuSubContent,
  DropdownMenuSubTrigger,
  DropdownMenuTrigger,
  Hint,
  iconButtonClass,
} from "../../ui";
import { runWithToast } from "./runWithToast";

export type MuteTargetKind = "room" | "group" | "direct" | "community";

export interface MuteChoicesProps {
  kind: Mute["kind"];
  id: string;
  target: MuteTargetKind;
}

/** The entries of a mute menu: the live mute and "unmute", else one entry per duration. */
export function MuteChoices({ kind, id, target }: MuteChoicesProps) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const prefs = useNotificationPrefs().data;
  const mute = findMute(prefs, kind, id);
  if (mute) {
    return (
      <>
        <DropdownMenuItem disabled>
          <BellOffIcon />
          {t("notifications.mutedUntil", { until: muteUntilText(mute.until) })}
        </DropdownMenuItem>
        <DropdownMenuItem
          onClick={() =>
            void runWithToast(
              () => unmuteTarget(qc, kind, id),
              t(`notifications.unmutedToast.${target}`),
              "Falha ao reativar as notificações:",
            )
          }
        >
          <BellIcon />
          {t("notifications.unmute")}
        </DropdownMenuItem>
      </>
    );
  }
  return (
    <>
      {muteDurations.map((hours) => (
        <DropdownMenuItem
          key={String(hours)}
          data-hours={hours ?? "off"}
          onClick={() => {
            const until = hoursFromNow(hours);
            void runWithToast(
              () => muteTarget(qc, kind, id, until),
              t(`notifications.mutedToast.${target}`, { until: muteUntilText(until) }),
              "Falha ao silenciar:",
            );
          }}
        >
          {muteDurationLabel(hours)}
        </DropdownMenuItem>
      ))}
    </>
  );
}

/** The bell button of a room's header and its menu. */
export function RoomMuteMenu({ roomId, communityId, target }: { roomId: string; communityId?: string; target: MuteTargetKind }) {
  const { t } = useTranslation();
  const prefs = useNotificationPrefs().data;
  const roomMuted = !!findMute(prefs, "room", roomId);
  const communityMuted = !!communityId && !!findMute(prefs, "community", communityId);
  const label = t(roomMuted ? "notifications.roomMuted" : communityMuted ? "notifications.communityMuted" : "notifications.mute");
  return (
    <DropdownMenu>
      <Hint label={label}>
        <DropdownMenuTrigger aria-label={label} data-muted={roomMuted || communityMuted ? "" : undefined} className={iconButtonClass()}>
          {roomMuted || communityMuted ? <BellOffIcon /> : <BellIcon />}
        </DropdownMenuTrigger>
      </Hint>
      <DropdownMenuContent align="start" className="w-72">
        {communityMuted && !roomMuted && <DropdownMenuItem disabled>{t("notifications.wholeCommunityMuted")}</DropdownMenuItem>}
        <MuteChoices kind="room" id={roomId} target={target} />
        <DropdownMenuSeparator />
        <div className="px-2 py-1.5 text-caption text-muted-foreground">{t("notifications.mutedHint")}</div>
      </DropdownMenuContent>
    </DropdownMenu>
  );
}

function MuteSubmenu({ kind, id, target, mutedLabel, muteLabel }: MuteChoicesProps & { mutedLabel: string; muteLabel: string }) {
  const prefs = useNotificationPrefs().data;
  const muted = !!findMute(prefs, kind, id);
  return (
    <DropdownMenuSub>
      <DropdownMenuSubTrigger>
        {muted ? <BellOffIcon /> : <BellIcon />}
        {muted ? mutedLabel : muteLabel}
      </DropdownMenuSubTrigger>
      <DropdownMenuSubContent className="min-w-44">
        <MuteChoices kind={kind} id={id} target={target} />
      </DropdownMenuSubContent>
    </DropdownMenuSub>
  );
}

/** A submenu entry with a room's mute choices (inside any menu). */
export function RoomMuteSubmenu({ roomId, target }: { roomId: string; target: MuteTargetKind }) {
  const { t } = useTranslation();
  return (
    <MuteSubmenu kind="room" id={roomId} target={target} mutedLabel={t("notifications.mutedRoom")} muteLabel={t("notifications.mute")} />
  );
}

/** A submenu entry with a community's mute choices. */
export function CommunityMuteSubmenu({ communityId }: { communityId: string }) {
  const { t } = useTranslation();
  return (
    <MuteSubmenu
      kind="community"
      id={communityId}
      target="community"
      mutedLabel={t("notifications.communityMutedShort")}
      muteLabel={t("notifications.muteCommunity")}
    />
  );
}
