// Who is in a room that is not on screen: up to three overlapping avatars (live people first) and
// "+N" or their first names; hovering or pressing opens the whole list.
import { useTranslation } from "react-i18next";
import type { PresentUser } from "../../inbox/inbox";
import { useMe } from "../../lib/api";
import { cn, focusRing, Popover, PopoverContent, PopoverTitle, PopoverTrigger, UserAvatar } from "../../ui";
import { RoleBadge } from "../person";
import { liveFirst } from "./rules";

export const PREVIEW_HOVER_MS = 300;
const SHOWN = 3;

const firstName = (name: string): string => name.trim().split(/\s+/)[0] ?? "";

export function RoomPeoplePreview({ roomName, people }: { roomName: string; people: readonly PresentUser[] }) {
  const { t } = useTranslation();
  const myId = useMe().data?.id ?? null;
  const ordered = liveFirst(people);
  const live = ordered.filter((p) => p.live === true).length;
  const summary = t("rooms.peopleIn", { count: ordered.length, room: roomName });
  const label = live > 0 ? `${summary}, ${t("rooms.liveCount", { count: live })}` : summary;
  const shown = ordered.slice(0, SHOWN);
  const rest = ordered.length - shown.length;
  return (
    <Popover>
      <PopoverTrigger
        openOnHover
        delay={PREVIEW_HOVER_MS}
        aria-label={label}
        data-slot="room-people-preview"
        className={cn("flex h-7 w-full min-w-0 items-center gap-2 rounded-md pr-2 pl-7 text-left hover:bg-card", focusRing)}
      >
        <span aria-hidden="true" className="flex shrink-0 -space-x-1">
          {shown.map((p) => (
            <UserAvatar
              key={p.userId}
              id={p.userId}
              name={p.name}
              url={p.avatarUrl}
              size={20}
              live={p.live === true}
              className="rounded-full ring-2 ring-sidebar"
            />
          ))}
        </span>
        <span aria-hidden="true" className="min-w-0 truncate text-caption text-muted-foreground">
          {rest > 0 ? `+${rest}` : shown.map((p) => firstName(p.name)).join(", ")}
        </span>
      </PopoverTrigger>
      <PopoverContent side="right" align="start" sideOffset={10} data-slot="room-people-popover" className="w-64">
        <PopoverTitle>{summary}</PopoverTitle>
        <ul className="flex flex-col gap-1">
          {ordered.map((p) => (
            <li key={p.userId} className="flex h-8 items-center gap-2 text-body">
              <UserAvatar id={p.userId} name={p.name} url={p.avatarUrl} size={22} live={p.live === true} ringOffset="var(--popover)" />
              <span data-slot="person-name" className="min-w-0 truncate">
                {p.name}
                {p.userId === myId && <span className="text-muted-foreground"> {t("members.you")}</span>}
              </span>
              {p.guest === true && <RoleBadge role="guest" className="ml-auto" />}
            </li>
          ))}
        </ul>
      </PopoverContent>
    </Popover>
  );
}
