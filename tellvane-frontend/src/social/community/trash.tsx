// The trash lists: deleted rooms of a community and the user's deleted communities, each with
// restore within 30 days.
import { useQueryClient } from "@tanstack/react-query";
import { useNavigate } from "@tanstack/react-router";
import { HashIcon, LockIcon } from "lucide-react";
import { useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { errorText } from "../../lib/api";
import { writeLog } from "../../lib/log";
import { Button, cn, DialogFooter, dialogHintClass, FormError } from "../../ui";
import { restoreCommunity, restoreRoom } from "../api/changes";
import { trashDaysLeft } from "../api/model";
import { useDeletedCommunities, useDeletedRooms } from "../api/queries";
import { ListNote } from "./pieces";

export interface TrashItem {
  id: string;
  name: string;
  deletedAt?: string | null;
  visibility?: string;
}

export interface TrashListProps<T extends TrashItem> {
  items: T[] | undefined;
  loading: boolean;
  failed: boolean;
  emptyText: string;
  hint?: string;
  icon?: (item: T) => ReactNode;
  restore: (item: T) => Promise<void>;
  close: () => void;
}

export function TrashList<T extends TrashItem>({ items, loading, failed, emptyText, hint, icon, restore, close }: TrashListProps<T>) {
  const { t } = useTranslation();
  const [restoring, setRestoring] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  const run = async (item: T) => {
    setRestoring(item.id);
    setError(null);
    try {
      await restore(item);
    } catch (failure) {
      writeLog("warn", "Falha ao restaurar:", failure);
      setError(errorText(failure));
    } finally {
      setRestoring(null);
    }
  };

  const list = items ?? [];
  return (
    <div data-slot="trash-list">
      {failed && <p className="mb-3 text-meta text-warning">{t("trash.loadFailed")}</p>}
      {hint && <p className={dialogHintClass}>{hint}</p>}
      {loading && !failed && <ListNote>{t("common.loading")}</ListNote>}
      {!loading && !failed && list.length === 0 && <ListNote>{emptyText}</ListNote>}
      {list.length > 0 && (
        <ul className="flex flex-col gap-2">
          {list.map((item) => {
            const days = item.deletedAt ? trashDaysLeft(item.deletedAt) : null;
            return (
              <li
                key={item.id}
                data-trash-item={item.id}
                className="flex items-center gap-3 rounded-lg border bg-background/40 px-3 py-2.5"
              >
                {icon && (
                  <span className="flex size-8 shrink-0 items-center justify-center rounded-md bg-secondary text-muted-foreground [&_svg]:size-4">
                    {icon(item)}
                  </span>
                )}
                <div className="min-w-0 flex-1">
                  <div className="truncate text-body font-medium">{item.name}</div>
                  {days !== null && (
                    <div
                      data-slot="days-left"
                      data-last={days === 1 ? "" : undefined}
                      className={cn("text-caption", days === 1 ? "text-warning" : "text-muted-foreground")}
                    >
                      {t("trash.daysLeft", { count: days })}
                    </div>
                  )}
                </div>
                <Button size="sm" variant="secondary" data-action="restore" disabled={restoring !== null} onClick={() => void run(item)}>
                  {restoring === item.id ? t("trash.restoring") : t("trash.restore")}
                </Button>
              </li>
            );
          })}
        </ul>
      )}
      <FormError className={error ? "mt-3" : "min-h-0"} text={error ?? undefined} />
      <DialogFooter>
        <Button variant="secondary" onClick={close}>
          {t("common.close")}
        </Button>
      </DialogFooter>
    </div>
  );
}

/** The community's deleted rooms; restoring keeps the dialog open. */
export function RoomTrash({ communityId, close }: { communityId: string; close: () => void }) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const rooms = useDeletedRooms(communityId);
  return (
    <TrashList
      items={rooms.data as TrashItem[] | undefined}
      loading={rooms.isPending}
      failed={rooms.isError}
      emptyText={t("trash.noRooms")}
      hint={t("trash.roomsHint")}
      icon={(room) => (room.visibility === "restricted" ? <LockIcon /> : <HashIcon />)}
      restore={(room) => restoreRoom(qc, communityId, room.id)}
      close={close}
    />
  );
}

/** The user's deleted communities; restoring closes the dialog and opens the community. */
export function CommunityTrash({ close }: { close: () => void }) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const navigate = useNavigate();
  const communities = useDeletedCommunities();
  return (
    <TrashList
      items={communities.data as TrashItem[] | undefined}
      loading={communities.isPending}
      failed={communities.isError}
      emptyText={t("trash.noCommunities")}
      restore={async (community) => {
        const restored = await restoreCommunity(qc, community.id);
        close();
        void navigate({ to: "/comunidade/$id", params: { id: restored.id } });
      }}
      close={close}
    />
  );
}
