// A conversation's header title: the friend's avatar with their status dot, name and @username.
import { inbox } from "../../inbox/inbox";
import { personName, type UserRef } from "../api/model";
import { PersonAvatar } from "../community/pieces";
import { displayStatus } from "../presence";

export function PersonTitle({ user }: { user: UserRef }) {
  const status = inbox((s) => s.friends[user.id]);
  const name = personName(user);
  return (
    <span data-slot="person-title" className="flex min-w-0 items-center gap-2">
      <PersonAvatar user={user} size={26} status={displayStatus(status, false)} dotBorder="var(--background)" />
      <span className="truncate">{name}</span>
      {user.username && <span className="truncate text-meta font-normal text-subtle">@{user.username}</span>}
    </span>
  );
}
