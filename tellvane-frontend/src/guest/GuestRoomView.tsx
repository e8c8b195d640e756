// The guest's room: the broadcasts of that one room, who is there and its chat, until the guest
// leaves or the access ends.
import { useNavigate } from "@tanstack/react-router";
import { ChevronRightIcon, DoorOpenIcon, EyeIcon, EyeOffIcon } from "lucide-react";
import { useEffect, useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import { ChatPanel } from "@/chat";
import { HideVersionBadge } from "@/components/VersionBadge";
import { leaveMediaPlace, roomStore, watchBroadcast, watchingPeerIdFor, type MediaPlace } from "@/media";
import { StagePlaceholder, VideoGrid } from "@/media/grid";
import { stopWatching } from "@/media/watch/watch";
import { closeRoom, openRoom, useRoomConnection, type BroadcastInfo, type JoinAnswer, type RoomStatus } from "@/room";
import { RoleBadge } from "@/social/person/RoleBadge";
import { Button, cn, focusRing, UserAvatar } from "@/ui";
import { GuestEnded } from "./GuestEnded";
import { forgetResumeToken } from "./join";

export const GUEST_HOME_AFTER_MS = 3500;
export const STOPPED_BY_GUEST = "fechado pelo convidado";
const ENDING: ReadonlySet<RoomStatus> = new Set(["revoked", "gone", "failed"]);

/** The guest's room connection state, read only while it is the room on screen. */
function useGuestRoom<T>(roomId: string, pick: (s: ReturnType<typeof useRoomConnection.getState>) => T, none: T): T {
  return useRoomConnection((s) => (s.roomId === roomId ? pick(s) : none));
}

const NO_BROADCASTS: BroadcastInfo[] = [];
const NO_USERS: ReturnType<typeof useRoomConnection.getState>["users"] = [];

export function GuestRoomView({ code, entry }: { code: string; entry: JoinAnswer }) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const room = entry.room!;
  const place = useMemo<MediaPlace>(() => ({ kind: "guest", roomId: room.id, roomName: room.name }), [room.id, room.name]);
  const status = useGuestRoom(room.id, (s) => s.status, "connecting" as RoomStatus);
  const [ended, setEnded] = useState(false);

  useEffect(() => {
    leaveMediaPlace("entrou como convidado");
    openRoom(room.id, { code, entry });
    return () => {
      leaveMediaPlace("saiu da transmissão como convidado");
      closeRoom();
    };
  }, [code, entry, room.id]);

  if (!ended && ENDING.has(status)) setEnded(true);

  useEffect(() => {
    if (!ended) return;
    forgetResumeToken(code);
    const timer = setTimeout(() => void navigate({ to: "/", replace: true }), GUEST_HOME_AFTER_MS);
    return () => clearTimeout(timer);
  }, [ended, code, navigate]);

  if (ended) return <GuestEnded onHome={() => void navigate({ to: "/", replace: true })} />;

  const title = [room.communityName, room.name].filter(Boolean).join(" · ");
  return (
    <div data-page="guest" data-face="room" className="flex h-screen flex-col overflow-hidden bg-background">
      <HideVersionBadge />
      <header data-slot="guest-header" className="flex min-h-14 shrink-0 flex-wrap items-center gap-x-3 gap-y-2 border-b px-4 py-2">
        <h1 className="min-w-0 flex-1 truncate text-title font-semibold" title={title}>
          {title}
        </h1>
        <RoleBadge role="guest" />
        <Button variant="secondary" size="sm" onClick={() => void navigate({ to: "/" })} data-action="leave">
          <DoorOpenIcon />
          {t("rooms.leave")}
        </Button>
      </header>
      <div data-slot="guest-body" className="flex min-h-0 flex-1 flex-col lg:flex-row">
        <GuestStage roomId={room.id} place={place} />
        <aside
          data-slot="guest-panel"
          className="flex h-[45vh] shrink-0 flex-col border-t bg-sidebar lg:h-auto lg:w-96 lg:border-t-0 lg:border-l"
        >
          <GuestPeople roomId={room.id} />
          <div data-slot="guest-chat" className="flex min-h-0 flex-1 flex-col">
            <ChatPanel roomId={room.id} />
          </div>
        </aside>
      </div>
    </div>
  );
}

function GuestStage({ roomId, place }: { roomId: string; place: MediaPlace }) {
  const { t } = useTranslation();
  const watchingAny = roomStore((s) => s.watching.length > 0);
  // Drawn again when the watch list changes: the toggles follow the watches.
  roomStore((s) => s.watching);
  const broadcasts = useGuestRoom(roomId, (s) => s.broadcasts, NO_BROADCASTS);
  const live = broadcasts.map((b) => ({ key: b.peerId, name: b.name, watch: () => watchBroadcast(b, place) }));
  return (
    <section data-slot="guest-stage" className="flex min-h-48 min-w-0 flex-1 flex-col">
      <div className={cn("relative min-h-0 flex-1 p-3", watchingAny ? "overflow-hidden" : "overflow-y-auto")}>
        {watchingAny ? <VideoGrid /> : <StagePlaceholder live={live} broadcasting={false} watcherCount={0} viewers={[]} />}
      </div>
      {broadcasts.length > 0 && (
        <div data-slot="guest-broadcasts" className="flex shrink-0 flex-wrap items-center gap-2 border-t px-3 py-2">
          {broadcasts.map((b) => {
            const watchId = watchingPeerIdFor(b);
            const watched = watchId !== null;
            return (
              <Button
                key={b.peerId}
                variant="secondary"
                size="sm"
                aria-pressed={watched}
                aria-label={t(watched ? "watch.stopPerson" : "watch.watchPerson", { name: b.name })}
                data-broadcast={b.peerId}
                className={cn(watched && "bg-primary/15 text-primary")}
                onClick={() => (watchId !== null ? stopWatching(watchId, STOPPED_BY_GUEST) : watchBroadcast(b, place))}
              >
                {watched ? <EyeOffIcon /> : <EyeIcon />}
                <span className="max-w-48 truncate">{b.name}</span>
              </Button>
            );
          })}
        </div>
      )}
    </section>
  );
}

function GuestPeople({ roomId }: { roomId: string }) {
  const { t } = useTranslation();
  const users = useGuestRoom(roomId, (s) => s.users, NO_USERS);
  return (
    <details data-slot="guest-people" className="group shrink-0 border-b">
      <summary
        className={cn(
          "flex cursor-pointer list-none items-center gap-1.5 px-4 py-2.5 text-meta font-semibold text-soft select-none hover:text-foreground [&::-webkit-details-marker]:hidden",
          focusRing,
        )}
      >
        <ChevronRightIcon className="size-4 transition-transform group-open:rotate-90 motion-reduce:transition-none" aria-hidden="true" />
        {t("guest.people")} ({users.length})
      </summary>
      <ul className="max-h-32 overflow-y-auto px-2 pb-2">
        {users.map((user) => (
          <li key={user.userId} data-person={user.userId} className="flex h-8 items-center gap-2 rounded-md px-2 text-body">
            <UserAvatar id={user.userId} name={user.name} url={user.avatarUrl ?? null} size={24} />
            <span className="min-w-0 flex-1 truncate">{user.name}</span>
            {typeof user.role === "string" && <RoleBadge role={user.role} />}
          </li>
        ))}
      </ul>
    </details>
  );
}
