// Small pieces the community dialogs share: list headings, status lines and the person avatar.
import type { ReactNode } from "react";
import { cn, UserAvatar, type PresenceStatus } from "../../ui";
import { personName } from "../api/model";

/** A list's heading with the number of its items. */
export function ListHeading({ title, count, children }: { title: string; count?: number; children?: ReactNode }) {
  return (
    <div data-slot="list-heading" className="mb-2 flex items-center gap-2">
      <h3 className="text-caption font-semibold tracking-wide text-muted-foreground uppercase">{title}</h3>
      {count !== undefined && (
        <span className="inline-flex h-[18px] min-w-[18px] items-center justify-center rounded-full bg-secondary px-1.5 text-micro font-semibold text-soft tabular-nums">
          {count}
        </span>
      )}
      {children && <div className="ml-auto flex items-center gap-1">{children}</div>}
    </div>
  );
}

/** A quiet line in a list: loading, empty or no match. */
export function ListNote({ children, className }: { children: ReactNode; className?: string }) {
  return (
    <p data-slot="list-note" className={cn("py-3 text-center text-meta text-muted-foreground", className)}>
      {children}
    </p>
  );
}

export interface PersonAvatarUser {
  id: string;
  username?: string | null;
  displayName?: string | null;
  avatarUrl?: string | null;
}

export interface PersonAvatarProps {
  user: PersonAvatarUser;
  size?: number;
  status?: PresenceStatus;
  dotBorder?: string;
  live?: boolean;
  className?: string;
}

/** The shared avatar fed with a user record: its id, name and picture. */
export function PersonAvatar({ user, size = 32, status, dotBorder, live, className }: PersonAvatarProps) {
  return (
    <UserAvatar
      id={user.id}
      name={personName(user)}
      url={user.avatarUrl}
      size={size}
      status={status}
      dotBorder={dotBorder}
      live={live}
      ringOffset="var(--card)"
      className={className}
    />
  );
}
