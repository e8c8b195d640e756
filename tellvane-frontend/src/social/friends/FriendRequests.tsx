// Friend requests received and sent: accept, decline, block, cancel; each row busy only while
// its own request runs.
import { useQueryClient, type QueryClient } from "@tanstack/react-query";
import { InboxIcon } from "lucide-react";
import { useTranslation } from "react-i18next";
import { formatDate } from "../../i18n";
import { showToast } from "../../lib/appStore";
import { writeLog } from "../../lib/log";
import { Button, EmptyState, LoadError } from "../../ui";
import { acceptFriendRequest, declineFriendRequest } from "../api/changes";
import { personName, type FriendRequestEntry, type UserRef } from "../api/model";
import { useFriendRequests } from "../api/queries";
import type { PersonDialogs } from "../person";
import { ListLabel, personRecord, PersonRow, PersonRowPlaceholders } from "./PersonRow";
import { useRowActions } from "./rowActions";

/** Day, month, hour and minute, two digits each, no year. */
export const requestDateFormat: Intl.DateTimeFormatOptions = { day: "2-digit", month: "2-digit", hour: "2-digit", minute: "2-digit" };

type Change = (qc: QueryClient, userId: string) => Promise<void>;

const actions = {
  accept: { call: acceptFriendRequest as Change, done: "Pedido de amizade aceito:", failed: "Falha ao aceitar o pedido de amizade:" },
  decline: { call: declineFriendRequest as Change, done: "Pedido de amizade recusado:", failed: "Falha ao recusar o pedido de amizade:" },
  cancel: { call: declineFriendRequest as Change, done: "Pedido de amizade cancelado:", failed: "Falha ao cancelar o pedido de amizade:" },
} as const;

export function FriendRequests({ dialogs }: { dialogs: PersonDialogs }) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const requests = useFriendRequests();
  const { running, error, start } = useRowActions();

  const act = (kind: keyof typeof actions, user: UserRef) => {
    const action = actions[kind];
    start(
      user.id,
      async () => {
        await action.call(qc, user.id);
        writeLog("info", action.done, user.username ?? user.id);
        if (kind === "accept") showToast(t("friends.nowFriends", { name: personName(user) }));
      },
      action.failed,
    );
  };

  const incoming = requests.data?.incoming ?? [];
  const outgoing = requests.data?.outgoing ?? [];
  const date = (entry: FriendRequestEntry) => (typeof entry.sentAt === "string" ? formatDate(entry.sentAt, requestDateFormat) : "");

  return (
    <div data-section="friend-requests" className="flex flex-col gap-6">
      {requests.isError && (
        <LoadError
          className="px-3"
          text={t("friends.requestsFailed")}
          retrying={requests.isFetching}
          onRetry={() => void requests.refetch()}
        />
      )}
      {error && (
        <p role="alert" data-slot="requests-error" className="px-3 text-meta text-warning">
          {error}
        </p>
      )}
      {requests.isPending && <PersonRowPlaceholders />}
      {requests.isSuccess && incoming.length === 0 && outgoing.length === 0 && (
        <EmptyState icon={<InboxIcon />} text={t("friends.noRequests")} className="mt-12" data-slot="requests-empty" />
      )}
      {incoming.length > 0 && (
        <section data-section="received">
          <ListLabel title={t("friends.received")} count={incoming.length} />
          <ul className="flex flex-col">
            {incoming.map((entry) => {
              const busy = running.has(entry.user.id);
              return (
                <PersonRow
                  key={entry.user.id}
                  user={entry.user}
                  dialogs={dialogs}
                  detail={t("friends.receivedAt", { date: date(entry) })}
                  actions={
                    <>
                      <Button size="sm" disabled={busy} onClick={() => act("accept", entry.user)} data-action="accept">
                        {t("friends.accept")}
                      </Button>
                      <Button
                        size="sm"
                        variant="secondary"
                        disabled={busy}
                        onClick={() => act("decline", entry.user)}
                        data-action="decline"
                      >
                        {t("friends.decline")}
                      </Button>
                      <Button
                        size="xs"
                        variant="ghost"
                        disabled={busy}
                        className="text-muted-foreground hover:text-destructive"
                        onClick={() => dialogs.confirm({ kind: "block", user: personRecord(entry.user) })}
                        data-action="block"
                      >
                        {t("friends.block")}
                      </Button>
                    </>
                  }
                />
              );
            })}
          </ul>
        </section>
      )}
      {outgoing.length > 0 && (
        <section data-section="sent">
          <ListLabel title={t("friends.sent")} count={outgoing.length} />
          <ul className="flex flex-col">
            {outgoing.map((entry) => (
              <PersonRow
                key={entry.user.id}
                user={entry.user}
                dialogs={dialogs}
                detail={t("friends.sentAt", { date: date(entry) })}
                actions={
                  <Button
                    size="sm"
                    variant="secondary"
                    disabled={running.has(entry.user.id)}
                    onClick={() => act("cancel", entry.user)}
                    data-action="cancel"
                  >
                    {t("common.cancel")}
                  </Button>
                }
              />
            ))}
          </ul>
        </section>
      )}
    </div>
  );
}
