// A present person's moderation menu in a community room: end each of their broadcasts, or
// remove a guest, each after a confirmation.
import { EllipsisIcon, MonitorOffIcon, UserXIcon } from "lucide-react";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { showToast } from "../../lib/appStore";
import { writeLog } from "../../lib/log";
import { endBroadcast, removeGuest, useRoomConnection, type BroadcastInfo, type RoomUser } from "../../room";
import {
  Button,
  cn,
  Dialog,
  DialogFooter,
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuTrigger,
  Hint,
  iconButtonClass,
} from "../../ui";
import { canEndBroadcasts, canRemoveGuest } from "./rules";

type Pending = { kind: "end"; broadcast: BroadcastInfo; title: string } | { kind: "remove"; title: string };

export interface MemberModerationMenuProps {
  person: RoomUser;
  /** all of the person's broadcasts in the room */
  broadcasts: readonly BroadcastInfo[];
  className?: string;
}

export function MemberModerationMenu({ person, broadcasts, className }: MemberModerationMenuProps) {
  const { t } = useTranslation();
  const moderateChat = useRoomConnection((s) => s.moderateChat);
  const role = useRoomConnection((s) => s.role);
  const userId = useRoomConnection((s) => s.userId);
  const [pending, setPending] = useState<Pending | null>(null);
  const [revoke, setRevoke] = useState(false);
  const me = { moderateChat, role, userId };
  const endable = canEndBroadcasts(me, person) ? broadcasts : [];
  const removable = canRemoveGuest(me, person);
  if (!removable && endable.length === 0) return null;

  const open = (next: Pending) => {
    setRevoke(false);
    setPending(next);
  };
  const confirm = () => {
    if (!pending) return;
    let sent = true;
    if (pending.kind === "end") {
      sent = endBroadcast(pending.broadcast.peerId);
      writeLog(
        "info",
        sent ? "Pedido para encerrar a transmissão enviado:" : "Sem conexão para encerrar a transmissão:",
        pending.broadcast.peerId,
      );
    } else if (person.connectionId) {
      sent = removeGuest(person.connectionId, revoke);
      writeLog("info", sent ? "Pedido para remover o convidado enviado:" : "Sem conexão para remover o convidado:", person.connectionId);
    }
    setPending(null);
    if (!sent) showToast(t("chat.errors.not_connected"), "error");
  };
  const label = t("common.more");
  const endTitle = (i: number) => (endable.length > 1 ? `${t("moderation.endBroadcast")} ${i + 1}` : t("moderation.endBroadcast"));

  return (
    <>
      <DropdownMenu>
        <Hint label={label}>
          <DropdownMenuTrigger
            aria-label={label}
            data-action="member-moderation"
            className={cn(iconButtonClass(true), "[&_svg]:size-3.5", className)}
          >
            <EllipsisIcon />
          </DropdownMenuTrigger>
        </Hint>
        <DropdownMenuContent align="end" className="w-56">
          {endable.map((broadcast, i) => (
            <DropdownMenuItem
              key={broadcast.peerId}
              variant="destructive"
              data-action="end-broadcast"
              onClick={() => open({ kind: "end", broadcast, title: endTitle(i) })}
            >
              <MonitorOffIcon />
              {endTitle(i)}
            </DropdownMenuItem>
          ))}
          {removable && (
            <DropdownMenuItem
              variant="destructive"
              data-action="remove-guest"
              onClick={() => open({ kind: "remove", title: t("guest.remove") })}
            >
              <UserXIcon />
              {t("guest.remove")}
            </DropdownMenuItem>
          )}
        </DropdownMenuContent>
      </DropdownMenu>
      <Dialog open={pending !== null} onOpenChange={(next) => !next && setPending(null)} title={pending?.title}>
        <div data-slot="moderation-confirm">
          <p className="text-body text-soft">
            {pending?.kind === "remove"
              ? t("guest.removeConfirm", { name: person.name })
              : t("moderation.endBroadcastConfirm", { name: person.name })}
          </p>
          {pending?.kind === "remove" && (
            <label className="mt-4 flex cursor-pointer items-start gap-2.5 text-meta text-soft">
              <input
                type="checkbox"
                name="revoke-code"
                checked={revoke}
                onChange={(e) => setRevoke(e.target.checked)}
                className="mt-0.5 size-4 shrink-0 accent-primary"
              />
              <span>{t("guest.revokeAlso")}</span>
            </label>
          )}
          <DialogFooter>
            <Button variant="secondary" onClick={() => setPending(null)}>
              {t("common.cancel")}
            </Button>
            <Button variant="destructive" onClick={confirm} data-action="confirm-moderation">
              {t("moderation.confirm")}
            </Button>
          </DialogFooter>
        </div>
      </Dialog>
    </>
  );
}
