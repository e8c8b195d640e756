// The people one has blocked, each with its own unblock button.
import { useQueryClient } from "@tanstack/react-query";
import { ShieldOffIcon } from "lucide-react";
import { useTranslation } from "react-i18next";
import { writeLog } from "../../lib/log";
import { Button, EmptyState, LoadError } from "../../ui";
import { unblockUser } from "../api/changes";
import type { UserRef } from "../api/model";
import { useBlocks } from "../api/queries";
import type { PersonDialogs } from "../person";
import { ListLabel, PersonRow, PersonRowPlaceholders } from "./PersonRow";
import { useRowActions } from "./rowActions";

export function BlockedList({ dialogs }: { dialogs: PersonDialogs }) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const blocks = useBlocks();
  const { running, error, start } = useRowActions();

  const unblock = (user: UserRef) =>
    start(
      user.id,
      async () => {
        await unblockUser(qc, user.id);
        writeLog("info", "Desbloqueou", user.username ?? user.id);
      },
      "Falha ao desbloquear:",
    );

  const blocked = blocks.data ?? [];
  return (
    <section data-section="blocked">
      {blocks.isError && (
        <LoadError className="px-3" text={t("friends.blockedFailed")} retrying={blocks.isFetching} onRetry={() => void blocks.refetch()} />
      )}
      {error && (
        <p role="alert" data-slot="blocked-error" className="mb-2 px-3 text-meta text-warning">
          {error}
        </p>
      )}
      {blocks.isPending && <PersonRowPlaceholders />}
      {blocks.isSuccess && blocked.length === 0 && (
        <EmptyState icon={<ShieldOffIcon />} text={t("friends.noBlocked")} className="mt-12" data-slot="blocked-empty" />
      )}
      {blocked.length > 0 && (
        <>
          <ListLabel title={t("friends.tabs.blocked")} count={blocked.length} />
          <ul className="flex flex-col">
            {blocked.map((entry) => (
              <PersonRow
                key={entry.user.id}
                user={entry.user}
                dialogs={dialogs}
                actions={
                  <Button
                    size="sm"
                    variant="secondary"
                    disabled={running.has(entry.user.id)}
                    onClick={() => unblock(entry.user)}
                    data-action="unblock"
                  >
                    {t("friends.unblock")}
                  </Button>
                }
              />
            ))}
          </ul>
        </>
      )}
    </section>
  );
}
