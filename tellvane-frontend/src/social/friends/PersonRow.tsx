// One person in the friends lists: avatar (with a status dot when given), name and @username,
// a detail line and the row's actions; right-click opens the person's menu.
import type { ReactNode } from "react";
import type { FriendStatus } from "../../inbox/inbox";
import { Skeleton } from "../../ui";
import { personName, type UserRef } from "../api/model";
import { PersonAvatar } from "../community/pieces";
import { PersonContextMenu, type PersonDialogs, type PersonRecord } from "../person";
import { displayStatus } from "../presence";

/** A listed user as the person actions take it. */
export const personRecord = (user: UserRef): PersonRecord => ({
  id: user.id,
  username: user.username ?? null,
  displayName: user.displayName ?? null,
  avatarUrl: user.avatarUrl ?? null,
});

export interface PersonRowProps {
  user: UserRef;
  status?: FriendStatus | null;
  detail?: ReactNode;
  actions?: ReactNode;
  dialogs?: PersonDialogs;
}

export function PersonRow({ user, status, detail, actions, dialogs }: PersonRowProps) {
  const name = personName(user);
  return (
    <PersonContextMenu userId={user.id} name={name} avatarUrl={user.avatarUrl} dialogs={dialogs}>
      <li
        data-person={user.id}
        className="flex flex-wrap items-center gap-x-3 gap-y-2 rounded-xl px-3 py-2.5 transition-colors hover:bg-card"
      >
        <PersonAvatar
          user={user}
          size={36}
          status={status === undefined ? undefined : displayStatus(status)}
          dotBorder="var(--background)"
        />
        <div className="min-w-0 flex-1 basis-40">
          <div className="flex min-w-0 items-baseline gap-1.5">
            <span data-slot="person-name" className="max-w-full shrink-0 truncate text-body font-semibold">
              {name}
            </span>
            {user.username && <span className="min-w-0 truncate text-meta text-subtle">@{user.username}</span>}
          </div>
          {detail && (
            <div data-slot="person-detail" className="truncate text-meta text-muted-foreground">
              {detail}
            </div>
          )}
        </div>
        {actions && <div className="ml-auto flex shrink-0 items-center gap-1.5">{actions}</div>}
      </li>
    </PersonContextMenu>
  );
}

/** Three placeholder rows of a loading list. */
export function PersonRowPlaceholders() {
  return (
    <ul aria-busy="true" data-slot="rows-placeholder" className="flex flex-col gap-1">
      {[0, 1, 2].map((i) => (
        <li key={i} className="flex items-center gap-3 px-3 py-2.5">
          <Skeleton className="size-9 rounded-full bg-secondary" />
          <div className="flex flex-1 flex-col gap-2">
            <Skeleton className="h-3.5 bg-secondary" style={{ width: `${40 - i * 8}%` }} />
            <Skeleton className="h-3 bg-secondary" style={{ width: `${28 - i * 6}%` }} />
          </div>
        </li>
      ))}
    </ul>
  );
}

/** A list's label: the title, a dash and the count. */
export function ListLabel({ title, count }: { title: string; count: number }) {
  return (
    <h2 data-slot="list-label" className="mb-1 px-3 text-caption font-semibold tracking-wide text-muted-foreground uppercase">
      {title} — {count}
    </h2>
  );
}
