// The moderation menu for one community member, with the confirmation that transfer, removal
// and banning need.
import { useQueryClient } from "@tanstack/react-query";
import {
  ArrowRightLeftIcon,
  BanIcon,
  DoorClosedIcon,
  DoorOpenIcon,
  MessageCircleOffIcon,
  MessageCircleIcon,
  ShieldEllipsisIcon,
  UserCogIcon,
  UserMinusIcon,
} from "lucide-react";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { Trans } from "../../i18n/Trans";
import { errorText } from "../../lib/api";
import { showToast } from "../../lib/appStore";
import { writeLog } from "../../lib/log";
import {
  Button,
  Dialog,
  DialogFooter,
  dialogHintClass,
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuSeparator,
  DropdownMenuSub,
  DropdownMenuSubContent,
  DropdownMenuSubTrigger,
  DropdownMenuTrigger,
  FormError,
  FormField,
  Hint,
  NativeSelect,
  NativeSelectOption,
  Textarea,
} from "../../ui";
import { personName, removeMember, setCanCreateRooms, transferCommunity } from "../api";
import { BAN_REASON_MAX, banDays, banMember, muteMinutes, refreshModeration, setChatMute, setMemberRole, type BanDays } from "./api";
import { givableRoles, moderationEntries, type ModerationCommunity, type ModerationMember } from "./rules";

type ConfirmKind = "transfer" | "remove" | "ban";

const confirmTexts: Record<ConfirmKind, { title: string; text: string }> = {
  ban: { title: "moderation.ban", text: "moderation.banConfirm" },
  transfer: { title: "members.transfer", text: "moderation.transferConfirm" },
  remove: { title: "common.remove", text: "members.removeConfirm" },
};

export interface MemberModerationPanelProps {
  community: ModerationCommunity;
  member: ModerationMember;
  className?: string;
}

export function MemberModerationPanel({ community, member, className }: MemberModerationPanelProps) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const [busy, setBusy] = useState(false);
  const [confirm, setConfirm] = useState<ConfirmKind | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [reason, setReason] = useState("");
  const [days, setDays] = useState<BanDays>(null);

  const entries = moderationEntries(community, member);
  // A confirmation stays until it closes, even when its own action took the entries away.
  if (entries.length === 0 && confirm === null) return null;

  const communityId = community.id;
  const userId = member.user.id;
  const name = personName(member.user);
  const label = t("moderation.memberActions", { name });

  /** Runs one action; its failure shows inside the confirmation when one is open, else as a toast. */
  const run = async (work: () => Promise<unknown>, failedLog: string, inDialog: boolean) => {
    setBusy(true);
    setError(null);
    try {
      await work();
      if (inDialog) setConfirm(null);
    } catch (failure) {
      writeLog("warn", failedLog, failure);
      if (inDialog) setError(errorText(failure));
      else showToast(errorText(failure), "error");
    } finally {
      setBusy(false);
    }
  };

  const open = (kind: ConfirmKind) => {
    setError(null);
    setReason("");
    setDays(null);
    setConfirm(kind);
  };

  const confirmed = () => {
    if (confirm === "ban") void run(() => banMember(qc, communityId, userId, reason, days), "Falha ao banir:", true);
    else if (confirm === "transfer") void run(() => transferCommunity(qc, communityId, userId), "Falha ao transferir a comunidade:", true);
    else if (confirm === "remove") void run(() => removeMember(qc, communityId, userId), "Falha ao remover o membro:", true);
  };

  const has = (entry: (typeof entries)[number]) => entries.includes(entry);
  const shown = confirm ?? "ban";

  return (
    <>
      {entries.length > 0 && (
        <DropdownMenu>
          <Hint label={label}>
            <DropdownMenuTrigger
              render={<Button variant="ghost" size="icon-sm" aria-label={label} disabled={busy} className={className} />}
              data-slot="member-moderation"
            >
              <ShieldEllipsisIcon />
            </DropdownMenuTrigger>
          </Hint>
          <DropdownMenuContent align="end" className="w-auto min-w-52">
            {has("changeRole") && (
              <DropdownMenuSub>
                <DropdownMenuSubTrigger data-entry="changeRole">
                  <UserCogIcon />
                  {t("moderation.changeRole")}
                </DropdownMenuSubTrigger>
                <DropdownMenuSubContent>
                  {givableRoles(community, member).map((role) => (
                    <DropdownMenuItem
                      key={role}
                      data-role={role}
                      onClick={() => void run(() => setMemberRole(qc, communityId, userId, role), "Falha ao mudar o cargo:", false)}
                    >
                      {t(`members.role.${role}`)}
                    </DropdownMenuItem>
                  ))}
                </DropdownMenuSubContent>
              </DropdownMenuSub>
            )}
            {has("rooms") && (
              <DropdownMenuItem
                data-entry="rooms"
                onClick={() =>
                  void run(
                    async () => {
                      await setCanCreateRooms(qc, communityId, userId, !member.canCreateRooms);
                      await refreshModeration(qc, communityId, userId);
                    },
                    "Falha ao mudar a permissão de criar salas:",
                    false,
                  )
                }
              >
                {member.canCreateRooms ? <DoorClosedIcon /> : <DoorOpenIcon />}
                {t(member.canCreateRooms ? "moderation.disallowRooms" : "members.canCreateRooms")}
              </DropdownMenuItem>
            )}
            {has("mute") && (
              <DropdownMenuSub>
                <DropdownMenuSubTrigger data-entry="mute">
                  <MessageCircleOffIcon />
                  {t("moderation.mute")}
                </DropdownMenuSubTrigger>
                <DropdownMenuSubContent>
                  {muteMinutes.map((minutes) => (
                    <DropdownMenuItem
                      key={minutes}
                      data-minutes={minutes}
                      onClick={() => void run(() => setChatMute(qc, communityId, userId, minutes), "Falha ao silenciar no chat:", false)}
                    >
                      {t(`moderation.durations.${minutes}`)}
                    </DropdownMenuItem>
                  ))}
                </DropdownMenuSubContent>
              </DropdownMenuSub>
            )}
            {has("unmute") && (
              <DropdownMenuItem
                data-entry="unmute"
                onClick={() => void run(() => setChatMute(qc, communityId, userId, null), "Falha ao retirar o silêncio:", false)}
              >
                <MessageCircleIcon />
                {t("moderation.unmute")}
              </DropdownMenuItem>
            )}
            {has("transfer") && (
              <DropdownMenuItem data-entry="transfer" onClick={() => open("transfer")}>
                <ArrowRightLeftIcon />
                {t("members.transfer")}
              </DropdownMenuItem>
            )}
            {(has("remove") || has("ban")) && entries.some((e) => e !== "remove" && e !== "ban") && <DropdownMenuSeparator />}
            {has("remove") && (
              <DropdownMenuItem data-entry="remove" variant="destructive" onClick={() => open("remove")}>
                <UserMinusIcon />
                {t("common.remove")}
              </DropdownMenuItem>
            )}
            {has("ban") && (
              <DropdownMenuItem data-entry="ban" variant="destructive" onClick={() => open("ban")}>
                <BanIcon />
                {t("moderation.ban")}
              </DropdownMenuItem>
            )}
          </DropdownMenuContent>
        </DropdownMenu>
      )}

      <Dialog open={confirm !== null} onOpenChange={(next) => !next && !busy && setConfirm(null)} title={t(confirmTexts[shown].title)}>
        <p className={dialogHintClass} data-slot="moderation-confirm-text">
          <Trans i18nKey={confirmTexts[shown].text} values={{ name }} components={{ b: <b className="font-semibold text-foreground" /> }} />
        </p>
        {shown === "ban" && (
          <>
            <FormField
              label={t("moderation.reason")}
              aside={<span className="text-caption text-muted-foreground">{`${reason.length}/${BAN_REASON_MAX}`}</span>}
            >
              <Textarea
                value={reason}
                maxLength={BAN_REASON_MAX}
                disabled={busy}
                onChange={(e) => setReason(e.target.value)}
                data-field="reason"
              />
            </FormField>
            <FormField label={t("moderation.duration")}>
              <NativeSelect
                value={days === null ? "permanent" : String(days)}
                disabled={busy}
                onChange={(e) => setDays(e.target.value === "permanent" ? null : (Number(e.target.value) as BanDays))}
                data-field="duration"
              >
                {banDays.map((d) => (
                  <NativeSelectOption key={String(d)} value={d === null ? "permanent" : String(d)}>
                    {d === null ? t("moderation.permanent") : t("invites.days", { count: d })}
                  </NativeSelectOption>
                ))}
              </NativeSelect>
            </FormField>
          </>
        )}
        <FormError text={error ?? undefined} className={error ? undefined : "min-h-0"} />
        <DialogFooter>
          <Button variant="secondary" disabled={busy} onClick={() => setConfirm(null)}>
            {t("common.cancel")}
          </Button>
          <Button variant="destructive" disabled={busy} onClick={confirmed} data-action="confirm">
            {busy ? t("common.wait") : t("moderation.confirm")}
          </Button>
        </DialogFooter>
      </Dialog>
    </>
  );
}
