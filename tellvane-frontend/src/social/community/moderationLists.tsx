// The bans list and the moderation log of a community: paged lists with one frame (error
// line with a retry, loading, empty text, load more).
import { useQueryClient } from "@tanstack/react-query";
import {
  BanIcon,
  DoorOpenIcon,
  MessageCircleIcon,
  MessageCircleOffIcon,
  MonitorOffIcon,
  ScrollTextIcon,
  SettingsIcon,
  ShieldCheckIcon,
  TicketIcon,
  TicketXIcon,
  Trash2Icon,
  UserCogIcon,
  UserMinusIcon,
  UserXIcon,
  type LucideIcon,
} from "lucide-react";
import { useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { formatDate, i18n } from "../../i18n";
import { errorText } from "../../lib/api";
import { writeLog } from "../../lib/log";
import { Button } from "../../ui";
import { personName } from "../api/model";
import { unbanMember, useBans, useModerationLog, type BanEntry, type ModerationLogEntry } from "../moderation";
import { ListNote } from "./pieces";

/** Day, month and year, hour and minute, as the current language writes them. */
export const dateTimeFormat: Intl.DateTimeFormatOptions = {
  day: "2-digit",
  month: "2-digit",
  year: "numeric",
  hour: "2-digit",
  minute: "2-digit",
};

const actionIcons: Record<string, LucideIcon> = {
  role_changed: UserCogIcon,
  member_removed: UserMinusIcon,
  banned: BanIcon,
  unbanned: ShieldCheckIcon,
  chat_muted: MessageCircleOffIcon,
  chat_unmuted: MessageCircleIcon,
  message_deleted: Trash2Icon,
  broadcast_ended: MonitorOffIcon,
  guest_invite_created: TicketIcon,
  guest_invite_revoked: TicketXIcon,
  guest_removed: UserXIcon,
  settings_changed: SettingsIcon,
  room_permission_changed: DoorOpenIcon,
};

/** The label and icon of a logged action; one the catalog does not know keeps its raw name. */
export function moderationAction(action: string): { label: string; icon: LucideIcon; known: boolean } {
  const key = `moderation.actions.${action}`;
  const known = /^[a-z0-9_]+$/.test(action) && i18n.exists(key);
  return { label: known ? i18n.t(key) : action, icon: (known && actionIcons[action]) || ScrollTextIcon, known };
}

interface PagedFrameProps {
  query: {
    isPending: boolean;
    isError: boolean;
    isFetching: boolean;
    error: unknown;
    hasNextPage: boolean;
    isFetchingNextPage: boolean;
    refetch: () => unknown;
    fetchNextPage: () => unknown;
  };
  empty: boolean;
  emptyText: string;
  /** an action's failure, shown over the load error */
  actionError?: string | null;
  children: ReactNode;
}

function PagedFrame({ query, empty, emptyText, actionError, children }: PagedFrameProps) {
  const { t } = useTranslation();
  const shownError = actionError ?? (query.isError ? errorText(query.error) : null);
  return (
    <div data-slot="paged-list">
      {shownError && (
        <div className="mb-2 flex items-center gap-3">
          <p role="alert" data-slot="list-error" className="flex-1 text-meta text-warning">
            {shownError}
          </p>
          {query.isError && (
            <Button size="sm" variant="secondary" disabled={query.isFetching} onClick={() => void query.refetch()}>
              {t("common.tryAgain")}
            </Button>
          )}
        </div>
      )}
      {query.isPending && !query.isError && <ListNote>{t("common.loading")}</ListNote>}
      {!query.isPending && !query.isError && empty && <ListNote>{emptyText}</ListNote>}
      {children}
      {query.hasNextPage && (
        <div className="mt-3 flex justify-center">
          <Button
            size="sm"
            variant="secondary"
            data-action="load-more"
            disabled={query.isFetchingNextPage}
            onClick={() => void query.fetchNextPage()}
          >
            {t("common.loadMore")}
          </Button>
        </div>
      )}
    </div>
  );
}

export function BansList({ communityId }: { communityId: string }) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const query = useBans(communityId);
  const [unbanning, setUnbanning] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const bans: BanEntry[] = query.data?.pages.flatMap((page) => page.bans) ?? [];

  const unban = async (userId: string) => {
    setUnbanning(userId);
    setError(null);
    try {
      await unbanMember(qc, communityId, userId);
    } catch (failure) {
      writeLog("warn", "Falha ao remover o banimento:", failure);
      setError(errorText(failure));
    } finally {
      setUnbanning(null);
    }
  };

  return (
    <PagedFrame query={query} empty={bans.length === 0} emptyText={t("moderation.noBans")} actionError={error}>
      {bans.length > 0 && (
        <ul
          data-slot="ban-list"
          className="flex max-h-[max(8rem,min(calc(100vh-22rem),460px))] flex-col gap-2 overflow-y-auto overscroll-contain"
        >
          {bans.map((ban) => (
            <li key={ban.user.id} data-ban={ban.user.id} className="rounded-lg border bg-background/40 px-3 py-2.5">
              <div className="flex items-center gap-3">
                <span className="min-w-0 flex-1 truncate text-body font-semibold">{personName(ban.user)}</span>
                <Button
                  size="xs"
                  variant="secondary"
                  data-action="unban"
                  disabled={unbanning !== null}
                  onClick={() => void unban(ban.user.id)}
                >
                  {t("moderation.unban")}
                </Button>
              </div>
              <p data-slot="ban-line" className="mt-0.5 text-caption text-muted-foreground">
                {t("moderation.by", { name: personName(ban.bannedBy) })} ·{" "}
                {ban.expiresAt ? formatDate(ban.expiresAt, dateTimeFormat) : t("moderation.permanent")}
              </p>
              {ban.reason && (
                <p data-slot="ban-reason" className="mt-1 text-meta break-words text-soft">
                  {ban.reason}
                </p>
              )}
            </li>
          ))}
        </ul>
      )}
    </PagedFrame>
  );
}

export function ModerationLogList({ communityId }: { communityId: string }) {
  const { t } = useTranslation();
  const query = useModerationLog(communityId);
  const entries: ModerationLogEntry[] = query.data?.pages.flatMap((page) => page.entries) ?? [];
  return (
    <PagedFrame query={query} empty={entries.length === 0} emptyText={t("moderation.noEntries")}>
      {entries.length > 0 && (
        <ul
          data-slot="log-list"
          className="flex max-h-[max(8rem,min(calc(100vh-16rem),520px))] flex-col overflow-y-auto overscroll-contain pr-1"
        >
          {entries.map((entry) => {
            const { label, icon: Icon } = moderationAction(entry.action);
            const reason = typeof entry.details?.reason === "string" ? entry.details.reason : null;
            return (
              <li key={entry.id} data-entry={entry.id} data-action={entry.action} className="flex gap-3 border-b py-2.5 last:border-b-0">
                <span className="mt-0.5 flex size-7 shrink-0 items-center justify-center rounded-md bg-secondary text-muted-foreground [&_svg]:size-4">
                  <Icon aria-hidden="true" />
                </span>
                <div className="min-w-0 flex-1">
                  <div className="flex items-baseline gap-3">
                    <span data-slot="log-action" className="min-w-0 flex-1 truncate text-body font-medium">
                      {label}
                    </span>
                    <time dateTime={entry.createdAt} className="shrink-0 text-caption text-muted-foreground tabular-nums">
                      {formatDate(entry.createdAt, dateTimeFormat)}
                    </time>
                  </div>
                  <p data-slot="log-line" className="truncate text-caption text-muted-foreground">
                    {entry.target ? `${personName(entry.target)} · ` : ""}
                    {t("moderation.by", { name: personName(entry.actor) })}
                  </p>
                  {reason && <p className="mt-1 text-meta break-words text-soft">{reason}</p>}
                </div>
              </li>
            );
          })}
        </ul>
      )}
    </PagedFrame>
  );
}
