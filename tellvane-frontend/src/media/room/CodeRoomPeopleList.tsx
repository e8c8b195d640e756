// The people in the code room: the user's own row, the host's crown, who is live and whose
// broadcast the user watches. A live person's row starts and stops watching.
import { CrownIcon, EyeIcon, TvIcon } from "lucide-react";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { useRoomConnection, type BroadcastInfo, type RoomUser } from "@/room";
import {
  cn,
  ContextMenu,
  ContextMenuContent,
  ContextMenuLabel,
  ContextMenuTrigger,
  DropdownMenuItem,
  focusRing,
  Hint,
  LiveDot,
  UserAvatar,
} from "@/ui";
import { STOPPED_BY_USER } from "../grid/VideoTile";
import { watchBroadcast, watchingPeerIdFor, type MediaPlace } from "../place/place";
import { roomStore } from "../roomMedia/store";
import { stopWatching } from "../watch/watch";

/** The list to show: the room's while it is open, else the last one shown while open. */
function useKeptUsers(): RoomUser[] {
  const status = useRoomConnection((s) => s.status);
  const users = useRoomConnection((s) => s.users);
  const [kept, setKept] = useState(users);
  if (status === "open" && users !== kept) setKept(users);
  return status === "open" ? users : kept;
}

interface PersonRowProps {
  user: RoomUser;
  own: boolean;
  broadcasts: BroadcastInfo[];
  place: MediaPlace;
}

function PersonRow({ user, own, broadcasts, place }: PersonRowProps) {
  const { t } = useTranslation();
  const watchedId = broadcasts.map((b) => watchingPeerIdFor(b)).find((id) => id !== null) ?? null;
  const live = broadcasts.length > 0;
  const watched = watchedId !== null;
  const content = (
    <>
      <UserAvatar id={user.userId} name={user.name} url={user.avatarUrl ?? null} size={24} />
      <span className="min-w-0 flex-1 truncate">
        {user.name}
        {own && <span className="text-muted-foreground"> {t("members.you")}</span>}
      </span>
      {user.owner && (
        <span role="img" aria-label={t("room.host")} className="text-warning">
          <CrownIcon className="size-3.5" />
        </span>
      )}
      {watched && <EyeIcon data-slot="watching-mark" className="size-3.5 shrink-0 text-primary" aria-hidden="true" />}
      {live && (
        <span data-slot="live-mark" className="flex shrink-0 items-center gap-1.5 text-caption font-semibold text-live">
          <LiveDot />
          {t("broadcast.liveShort")}
        </span>
      )}
    </>
  );
  const rowClass =
    "flex h-9 w-full items-center gap-2 rounded-md px-2 text-left text-body animate-in fade-in slide-in-from-left-1 duration-200 motion-reduce:animate-none";
  if (own || !live) {
    return (
      <li data-person={user.userId} className={cn(rowClass, "text-soft")}>
        {content}
      </li>
    );
  }
  const action = watched ? t("watch.stop") : t("watch.watch");
  const toggle = () => {
    if (watchedId !== null) stopWatching(watchedId, STOPPED_BY_USER);
    else watchBroadcast(broadcasts[0], place);
  };
  return (
    <li data-person={user.userId} className="animate-in fade-in slide-in-from-left-1 duration-200 motion-reduce:animate-none">
      <ContextMenu>
        <Hint label={action} side="right">
          <ContextMenuTrigger
            render={<button type="button" />}
            aria-pressed={watched}
            onClick={toggle}
            className={cn(rowClass, "animate-none text-foreground hover:bg-card", watched && "bg-secondary hover:bg-secondary", focusRing)}
          >
            {content}
          </ContextMenuTrigger>
        </Hint>
        <ContextMenuContent>
          <ContextMenuLabel>{user.name}</ContextMenuLabel>
          <DropdownMenuItem onClick={toggle}>
            <TvIcon />
            {action}
          </DropdownMenuItem>
        </ContextMenuContent>
      </ContextMenu>
    </li>
  );
}

export function CodeRoomPeopleList({ place }: { place: MediaPlace }) {
  const users = useKeptUsers();
  const ownId = useRoomConnection((s) => s.userId);
  const broadcasts = useRoomConnection((s) => s.broadcasts);
  // Drawn again when the watch list changes: the eye follows the watches.
  roomStore((s) => s.watching);
  return (
    <ul data-slot="code-room-people" className="flex flex-col gap-0.5">
      {users.map((user) => (
        <PersonRow
          key={user.userId}
          user={user}
          own={user.userId === ownId}
          broadcasts={broadcasts.filter((b) => b.userId === user.userId)}
          place={place}
        />
      ))}
    </ul>
  );
}
