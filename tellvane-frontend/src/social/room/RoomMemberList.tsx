// The people of the room on screen, drawn into the slot under the room's sidebar entry: who is
// present (live, in voice, talking), watch toggles for their broadcasts, their person cards, the
// moderation menu in community rooms, and the members who are away.
import { EyeIcon, HeadphonesIcon, MicOffIcon } from "lucide-react";
import { useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { useTranslation } from "react-i18next";
import { roomStore, stopWatching, watchBroadcast, watchingPeerIdFor, type MediaPlace } from "../../media";
import { STOPPED_BY_USER } from "../../media/grid/VideoTile";
import { VoiceVolumeControl, voiceStore } from "../../media/voice";
import { useRoomConnection, type BroadcastInfo, type RoomUser } from "../../room";
import { cn, focusRing, Hint, UserAvatar } from "../../ui";
import { personName, type UserRef } from "../api/model";
import { PersonPopover, RoleBadge, type PersonPlace } from "../person";
import { memberListSlot } from "../shell/stores";
import { MemberModerationMenu } from "./MemberModerationMenu";
import { useMediaHere } from "./RoomHeader";
import { memberRows, memberSuffix, type MemberRow } from "./rules";

const ROW = "flex h-8 w-full min-w-0 items-center gap-2 rounded-md px-2 text-left text-meta";

/** The present people to draw: the room's, or while it is not open and empty the last non-empty list, marked stale. */
function usePresentPeople(roomId: string): { users: RoomUser[]; stale: boolean } {
  const mine = useRoomConnection((s) => s.roomId === roomId);
  const status = useRoomConnection((s) => s.status);
  const users = useRoomConnection((s) => s.users);
  const current = mine ? users : [];
  const [kept, setKept] = useState<RoomUser[]>([]);
  if (current.length > 0 && current !== kept) setKept(current);
  if (mine && status !== "open" && current.length === 0 && kept.length > 0) return { users: kept, stale: true };
  return { users: current, stale: false };
}

/** Stops one's watch of the broadcast, or starts one. */
function toggleWatch(watchId: string | null, broadcast: BroadcastInfo, place: MediaPlace): void {
  if (watchId !== null) stopWatching(watchId, STOPPED_BY_USER);
  else watchBroadcast(broadcast, place);
}

interface WatchToggleRowProps {
  label: string;
  watchId: string | null;
  broadcast: BroadcastInfo;
  place: MediaPlace;
  /** "Você está transmitindo em …" while broadcasting elsewhere */
  elsewhere: string | null;
  className?: string;
  children: ReactNode;
}

/** A row that starts or stops watching one broadcast. */
export function WatchToggleRow({ label, watchId, broadcast, place, elsewhere, className, children }: WatchToggleRowProps) {
  const { t } = useTranslation();
  const watching = watchId !== null;
  const blocked = !watching && elsewhere !== null;
  const tooltip = watching ? t("watch.stop") : (elsewhere ?? t("watch.watch"));
  const toggle = () => {
    if (!blocked) toggleWatch(watchId, broadcast, place);
  };
  return (
    <Hint label={tooltip} side="right">
      <button
        type="button"
        aria-label={label}
        aria-pressed={watching}
        aria-disabled={blocked || undefined}
        data-slot="watch-toggle"
        data-peer={broadcast.peerId}
        onClick={toggle}
        className={cn(
          ROW,
          "hover:bg-card",
          watching && "bg-secondary hover:bg-secondary",
          blocked && "cursor-not-allowed opacity-60",
          focusRing,
          className,
        )}
      >
        {children}
      </button>
    </Hint>
  );
}

interface PersonRowProps {
  row: MemberRow;
  place: MediaPlace;
  elsewhere: string | null;
  inVoiceHere: boolean;
  community: boolean;
}

function PersonRowContent({ row, watched }: { row: MemberRow; watched: boolean }) {
  const { t } = useTranslation();
  const { user } = row;
  return (
    <>
      <UserAvatar
        id={user.userId}
        name={user.name}
        url={user.avatarUrl ?? null}
        size={22}
        live={row.broadcasts.length > 0}
        speaking={row.speaking}
      />
      <span data-slot="member-name" className="min-w-0 flex-1 truncate text-soft">
        {user.name}
        {row.self && <span className="text-muted-foreground"> {t("members.you")}</span>}
        <span className="sr-only">{memberSuffix(row, t)}</span>
      </span>
      {row.inVoice &&
        (row.muted ? (
          <MicOffIcon data-slot="voice-mark" data-voice="muted" aria-hidden="true" className="size-3.5 shrink-0 text-muted-foreground" />
        ) : (
          <HeadphonesIcon
            data-slot="voice-mark"
            data-voice={row.speaking ? "speaking" : "on"}
            aria-hidden="true"
            className={cn("size-3.5 shrink-0", row.speaking ? "text-success" : "text-muted-foreground")}
          />
        ))}
      {user.guest === true && <RoleBadge role="guest" />}
      {watched && <EyeIcon data-slot="watching-mark" aria-hidden="true" className="size-3.5 shrink-0 text-primary" />}
    </>
  );
}

function PersonRow({ row, place, elsewhere, inVoiceHere, community }: PersonRowProps) {
  const { t } = useTranslation();
  const [cardOpen, setCardOpen] = useState(false);
  const { user, single } = row;
  const personPlace: PersonPlace =
    place.kind === "community" ? { communityId: place.communityId } : place.kind === "group" ? { groupId: place.groupId } : {};
  const extra = inVoiceHere && row.inVoice && !row.self ? <VoiceVolumeControl userId={user.userId} name={user.name} /> : undefined;
  const content = <PersonRowContent row={row} watched={single?.watchId != null} />;

  let main: ReactNode;
  if (user.guest === true) {
    main = <div className={ROW}>{content}</div>;
  } else if (single) {
    const watching = single.watchId !== null;
    main = (
      <PersonPopover
        userId={user.userId}
        name={user.name}
        avatarUrl={user.avatarUrl}
        place={personPlace}
        live
        anchorOnly
        open={cardOpen}
        onOpenChange={setCardOpen}
        extra={extra}
        watch={{
          watching,
          disabledReason: !watching && elsewhere ? elsewhere : undefined,
          toggle: () => toggleWatch(single.watchId, single.broadcast, place),
        }}
        trigger={
          <WatchToggleRow
            label={t(watching ? "watch.stopPerson" : "watch.watchPerson", { name: user.name })}
            watchId={single.watchId}
            broadcast={single.broadcast}
            place={place}
            elsewhere={elsewhere}
          >
            {content}
          </WatchToggleRow>
        }
      />
    );
  } else {
    main = (
      <PersonPopover
        userId={user.userId}
        name={user.name}
        avatarUrl={user.avatarUrl}
        place={personPlace}
        live={row.broadcasts.length > 0}
        extra={extra}
        trigger={
          <button type="button" data-slot="person-row" className={cn(ROW, "hover:bg-card", focusRing)}>
            {content}
          </button>
        }
      />
    );
  }

  return (
    <li data-person={user.userId} className="group/member relative">
      <div className="flex min-w-0 items-center">
        <div className="min-w-0 flex-1">{main}</div>
        {community && (
          <MemberModerationMenu
            person={user}
            broadcasts={row.broadcasts}
            className="opacity-0 group-focus-within/member:opacity-100 group-hover/member:opacity-100 focus-visible:opacity-100 aria-expanded:opacity-100"
          />
        )}
      </div>
      {row.watchable.length > 1 && (
        <ul className="flex flex-col">
          {row.watchable.map(({ broadcast, watchId }, i) => {
            const label = `${t("broadcast.liveShort")} ${i + 1}`;
            return (
              <li key={broadcast.peerId}>
                <WatchToggleRow
                  label={label}
                  watchId={watchId}
                  broadcast={broadcast}
                  place={place}
                  elsewhere={elsewhere}
                  className="h-7 pl-9"
                >
                  <span className="size-1.5 shrink-0 rounded-full bg-live" aria-hidden="true" />
                  <span className="min-w-0 flex-1 truncate text-muted-foreground">{label}</span>
                  {watchId !== null && <EyeIcon data-slot="watching-mark" aria-hidden="true" className="size-3.5 shrink-0 text-primary" />}
                </WatchToggleRow>
              </li>
            );
          })}
        </ul>
      )}
    </li>
  );
}

function AbsentRow({ user, place }: { user: UserRef; place: MediaPlace }) {
  const { t } = useTranslation();
  const name = personName(user);
  return (
    <li data-person={user.id} data-absent="">
      <PersonPopover
        userId={user.id}
        name={name}
        avatarUrl={user.avatarUrl}
        place={place.kind === "group" ? { groupId: place.groupId } : place.kind === "community" ? { communityId: place.communityId } : {}}
        trigger={
          <button type="button" aria-label={`${name} · ${t("rooms.outOfRoom")}`} className={cn(ROW, "hover:bg-card", focusRing)}>
            <UserAvatar id={user.id} name={name} url={user.avatarUrl} size={22} className="opacity-40" />
            <span className="min-w-0 flex-1 truncate text-muted-foreground">{name}</span>
          </button>
        }
      />
    </li>
  );
}

export interface RoomMemberListProps {
  place: MediaPlace;
  /** people who belong to the room and may be away (group rooms) */
  members?: readonly UserRef[];
}

export function RoomMemberList({ place, members }: RoomMemberListProps) {
  const slot = memberListSlot((s) => s.el);
  const roomId = place.roomId;
  const { users, stale } = usePresentPeople(roomId);
  const mine = useRoomConnection((s) => s.roomId === roomId);
  const broadcasts = useRoomConnection((s) => s.broadcasts);
  const voice = useRoomConnection((s) => s.voice);
  const connectionId = useRoomConnection((s) => s.connectionId);
  const userId = useRoomConnection((s) => s.userId);
  const voiceRoom = voiceStore((s) => (s.status !== "off" ? s.roomId : null));
  const myVoiceId = voiceStore((s) => s.voiceId);
  const speaking = voiceStore((s) => s.speaking);
  const watching = roomStore((s) => s.watching);
  const { here, broadcastingIn } = useMediaHere(roomId);
  const { t } = useTranslation();
  const elsewhere = broadcastingIn ? t("rooms.broadcastingIn", { room: broadcastingIn }) : null;
  const inVoiceHere = voiceRoom === roomId;

  const rows = memberRows({
    users,
    broadcasts: mine ? broadcasts : [],
    voice: mine ? voice : [],
    connectionId,
    userId,
    myVoiceId: inVoiceHere ? myVoiceId : null,
    speaking,
    watchOf: (b) => (here && watching.length > 0 ? watchingPeerIdFor(b) : null),
  });
  const present = new Set(users.map((u) => u.userId));
  const absent = (members ?? []).filter((m) => !present.has(m.id));
  if (!slot || (rows.length === 0 && absent.length === 0)) return null;

  return createPortal(
    <div data-slot="room-member-list" aria-busy={stale || undefined} className={cn("pt-0.5 pb-1.5 pl-3", stale && "opacity-50")}>
      <ul className="flex flex-col">
        {rows.map((row) => (
          <PersonRow
            key={row.user.userId}
            row={row}
            place={place}
            elsewhere={elsewhere}
            inVoiceHere={inVoiceHere}
            community={place.kind === "community"}
          />
        ))}
        {absent.map((user) => (
          <AbsentRow key={user.id} user={user} place={place} />
        ))}
      </ul>
    </div>,
    slot,
  );
}
