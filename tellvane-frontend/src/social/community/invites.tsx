// Invitation links of a community: choose uses and validity, create and copy, list, copy again
// and revoke; and the overview's button that opens them in a dialog.
import { useQueryClient } from "@tanstack/react-query";
import { CheckIcon, CopyIcon, LinkIcon, UserPlusIcon } from "lucide-react";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { formatDate, shortDateFormat } from "../../i18n";
import { errorText } from "../../lib/api";
import { writeLog } from "../../lib/log";
import { Button, cn, Dialog, DialogFooter, dialogHintClass, FormError, NativeSelect, NativeSelectOption } from "../../ui";
import { createInvite, revokeInvite } from "../api/changes";
import { inviteLink, type Community, type CommunityInvite } from "../api/model";
import { useInvites } from "../api/queries";
import { copyText, useCopiedMark } from "./copy";
import { ListHeading, ListNote } from "./pieces";

export const inviteUseChoices = [null, 1, 5, 10, 25, 100] as const;
export const inviteDayChoices = [null, 1, 7, 30] as const;
const DAY_MS = 86_400_000;

type Translate = (key: string, values?: Record<string, unknown>) => string;

/** The usage line of an invite, and whether it expires within a day. */
export function inviteUsage(t: Translate, invite: Pick<CommunityInvite, "usesCount" | "maxUses" | "expiresAt">, now = Date.now()) {
  const uses =
    invite.maxUses === null || invite.maxUses === undefined
      ? t("invites.usedUnlimited", { count: invite.usesCount ?? 0 })
      : t("invites.usedOf", { count: invite.maxUses, used: invite.usesCount ?? 0 });
  const validity = invite.expiresAt
    ? t("invites.validUntil", { date: formatDate(invite.expiresAt, shortDateFormat) })
    : t("invites.neverExpires");
  const soon = !!invite.expiresAt && Date.parse(invite.expiresAt) - now < DAY_MS;
  return { text: `${uses} · ${validity}`, soon };
}

const choiceValue = (value: number | null) => (value === null ? "" : String(value));
const fromChoice = (value: string) => (value === "" ? null : Number(value));

export interface CommunityInvitesPanelProps {
  communityId: string;
  close: () => void;
}

export function CommunityInvitesPanel({ communityId, close }: CommunityInvitesPanelProps) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const invites = useInvites(communityId);
  const [uses, setUses] = useState<number | null>(inviteUseChoices[0]);
  const [days, setDays] = useState<number | null>(inviteDayChoices[0]);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const { copied, mark } = useCopiedMark<string>();

  const copy = async (invite: CommunityInvite) => {
    try {
      await copyText(inviteLink(invite.code));
      mark(invite.id);
    } catch {
      setError(t("invites.copyFailed"));
    }
  };

  const run = async (work: () => Promise<void>, failedLog: string) => {
    setBusy(true);
    setError(null);
    try {
      await work();
    } catch (failure) {
      writeLog("warn", failedLog, failure);
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  };

  const create = () =>
    run(async () => {
      const invite = await createInvite(qc, communityId, { maxUses: uses, expiresInDays: days });
      await copy(invite);
    }, "Falha ao criar o convite:");

  const revoke = (invite: CommunityInvite) => run(() => revokeInvite(qc, communityId, invite.id), "Falha ao revogar o convite:");

  const list = invites.data ?? [];
  return (
    <div data-slot="community-invites">
      <p className={dialogHintClass}>{t("invites.hint")}</p>
      <div className="flex flex-wrap items-end gap-3">
        <label className="flex min-w-32 flex-1 flex-col gap-1.5">
          <span className="text-meta text-soft">{t("invites.uses")}</span>
          <NativeSelect
            data-field="uses"
            wrapperClassName="w-full"
            value={choiceValue(uses)}
            onChange={(e) => setUses(fromChoice(e.target.value))}
          >
            {inviteUseChoices.map((n) => (
              <NativeSelectOption key={choiceValue(n)} value={choiceValue(n)}>
                {n === null ? t("invites.noLimit") : t("invites.usesCount", { count: n })}
              </NativeSelectOption>
            ))}
          </NativeSelect>
        </label>
        <label className="flex min-w-32 flex-1 flex-col gap-1.5">
          <span className="text-meta text-soft">{t("invites.validity")}</span>
          <NativeSelect
            data-field="validity"
            wrapperClassName="w-full"
            value={choiceValue(days)}
            onChange={(e) => setDays(fromChoice(e.target.value))}
          >
            {inviteDayChoices.map((n) => (
              <NativeSelectOption key={choiceValue(n)} value={choiceValue(n)}>
                {n === null ? t("invites.noExpiry") : t("invites.days", { count: n })}
              </NativeSelectOption>
            ))}
          </NativeSelect>
        </label>
        <Button data-action="create-invite" disabled={busy} onClick={() => void create()}>
          <LinkIcon />
          {t("invites.create")}
        </Button>
      </div>

      <div className="mt-5">
        {invites.isError ? (
          <p data-slot="invites-load-failed" className="text-meta text-warning">
            {t("invites.loadFailed")}
          </p>
        ) : invites.isSuccess && list.length === 0 ? (
          <ListNote>{t("invites.none")}</ListNote>
        ) : invites.isSuccess ? (
          <>
            <ListHeading title={t("invites.active")} count={list.length} />
            <ul data-slot="invite-list" className="flex flex-col gap-2">
              {list.map((invite) => (
                <InviteRow
                  key={invite.id}
                  invite={invite}
                  copied={copied === invite.id}
                  busy={busy}
                  onCopy={() => void copy(invite)}
                  onRevoke={() => void revoke(invite)}
                />
              ))}
            </ul>
          </>
        ) : (
          <ListNote>{t("common.loading")}</ListNote>
        )}
      </div>

      <FormError className={cn("mt-3", !error && "min-h-0")} text={error ?? undefined} />
      <DialogFooter>
        <Button variant="secondary" onClick={close}>
          {t("common.close")}
        </Button>
      </DialogFooter>
    </div>
  );
}

interface InviteRowProps {
  invite: CommunityInvite;
  copied: boolean;
  busy: boolean;
  onCopy: () => void;
  onRevoke: () => void;
}

function InviteRow({ invite, copied, busy, onCopy, onRevoke }: InviteRowProps) {
  const { t } = useTranslation();
  const usage = inviteUsage(t, invite);
  return (
    <li data-invite={invite.id} className="rounded-lg border bg-background/40 px-3 py-2.5">
      {/* Text, never a link: an anchor would open the web address inside the app's own view. */}
      <div data-slot="invite-link" className="font-mono text-meta break-all text-foreground select-all">
        {inviteLink(invite.code)}
      </div>
      <div className="mt-1.5 flex items-center gap-2">
        <span
          data-slot="invite-usage"
          data-soon={usage.soon ? "" : undefined}
          className={cn("min-w-0 flex-1 text-caption", usage.soon ? "text-warning" : "text-muted-foreground")}
        >
          {usage.text}
        </span>
        <Button size="xs" variant="secondary" data-action="copy-invite" onClick={onCopy} className="min-w-[5.5rem]">
          {copied ? <CheckIcon className="text-success" /> : <CopyIcon />}
          {copied ? t("common.copied") : t("common.copy")}
        </Button>
        <Button size="xs" variant="ghost" data-action="revoke-invite" disabled={busy} onClick={onRevoke} className="text-destructive">
          {t("invites.revoke")}
        </Button>
      </div>
    </li>
  );
}

/** The overview's invite button, for those who manage invites; its dialog holds the links panel. */
export function CommunityInviteButton({ community }: { community: Pick<Community, "id" | "permissions"> }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  if (!community.permissions.manageInvites) return null;
  return (
    <>
      <Button size="sm" variant="secondary" data-action="invite" onClick={() => setOpen(true)}>
        <UserPlusIcon />
        {t("community.invite")}
      </Button>
      <Dialog open={open} onOpenChange={setOpen} title={t("invites.title")} size="md">
        <CommunityInvitesPanel communityId={community.id} close={() => setOpen(false)} />
      </Dialog>
    </>
  );
}
