// The screen of one persistent room (community, conversation or group): the room connection while
// it is shown, the header with the room's controls, the stage with the chat, and the member list
// drawn into the sidebar's slot. A lost room (access revoked, room gone) shows the caller's view.
import { Link } from "@tanstack/react-router";
import { useEffect, useLayoutEffect, useRef, type ReactNode, type RefObject } from "react";
import { useTranslation } from "react-i18next";
import { getLogRoom, setLogRoom } from "../../lib/log";
import type { MediaPlace } from "../../media";
import { RoomStatusBanner } from "../../media/room";
import { closeRoom, openRoom, type RoomStatus } from "../../room";
import { buttonVariants } from "../../ui";
import type { UserRef } from "../api/model";
import { RoomMuteMenu, type MuteTargetKind } from "../menus/mute";
import { RoomMemberList } from "./RoomMemberList";
import { BroadcastButtons, BroadcastSettingsButton, LeaveRoomButton, ReportButton, useRoomStatus, VoiceButtons } from "./RoomHeader";
import { RoomStage } from "./RoomStage";
import { useHeaderFit } from "./headerFit";

export type LostStatus = Extract<RoomStatus, "revoked" | "gone">;

export interface RoomPageProps {
  place: MediaPlace;
  /** the room label of the log context */
  logRoom: string;
  title: ReactNode;
  /** called once when the room is lost */
  onLost: () => void;
  /** the whole page while the room is lost */
  lost: (status: LostStatus) => ReactNode;
  readOnlyText?: string;
  members?: readonly UserRef[];
}

export interface RoomLink {
  to: string;
  params?: Record<string, string>;
  label: string;
}

/** A centred block: heading (default "Sala não encontrada"), text and links. */
export function RoomUnavailable({ title, text, links = [] }: { title?: ReactNode; text?: ReactNode; links?: readonly RoomLink[] }) {
  const { t } = useTranslation();
  return (
    <div data-slot="room-unavailable" className="flex min-h-full flex-col items-center justify-center gap-2 px-6 py-16 text-center">
      <h1 className="text-heading font-semibold">{title ?? t("rooms.notFound")}</h1>
      {text && <p className="max-w-sm text-body text-muted-foreground">{text}</p>}
      {links.length > 0 && (
        <div className="mt-4 flex flex-wrap justify-center gap-2">
          {links.map((link) => (
            <Link key={link.to} to={link.to} params={link.params} className={buttonVariants({ variant: "secondary" })}>
              {link.label}
            </Link>
          ))}
        </div>
      )}
    </div>
  );
}

/** Gives each cut-off part of the title its full text as a hint, kept up as the header resizes. */
function useCutTextHints(ref: RefObject<HTMLElement | null>) {
  useLayoutEffect(() => {
    const box = ref.current;
    if (!box) return;
    const mark = () => {
      for (const part of box.querySelectorAll<HTMLElement>(".truncate")) {
        if (part.scrollWidth > part.clientWidth) part.title = part.textContent ?? "";
        else part.removeAttribute("title");
      }
    };
    mark();
    const observer = new ResizeObserver(mark);
    observer.observe(box);
    return () => observer.disconnect();
  });
}

const muteTarget = (place: MediaPlace): MuteTargetKind => (place.kind === "direct" || place.kind === "group" ? place.kind : "room");

export function RoomPage({ place, logRoom, title, onLost, lost, readOnlyText, members }: RoomPageProps) {
  const roomId = place.roomId;
  const { status } = useRoomStatus(roomId);
  const lostStatus: LostStatus | null = status === "revoked" || status === "gone" ? status : null;

  useEffect(() => {
    openRoom(roomId);
    return () => closeRoom();
  }, [roomId]);

  useEffect(() => {
    setLogRoom(logRoom);
    return () => {
      if (getLogRoom() === logRoom) setLogRoom("");
    };
  }, [logRoom]);

  // Once per room, with the newest callback given.
  const latestOnLost = useRef(onLost);
  useEffect(() => {
    latestOnLost.current = onLost;
  });
  const lostFor = useRef<string | null>(null);
  const titleBox = useRef<HTMLDivElement>(null);
  useCutTextHints(titleBox);
  const header = useRef<HTMLElement>(null);
  useHeaderFit(header);
  useEffect(() => {
    if (lostStatus === null || lostFor.current === roomId) return;
    lostFor.current = roomId;
    latestOnLost.current();
  }, [lostStatus, roomId]);

  if (lostStatus !== null) return <>{lost(lostStatus)}</>;

  return (
    <div data-slot="room-page" data-room={roomId} className="flex h-full min-h-0 flex-col">
      <header
        ref={header}
        data-slot="room-header"
        className="@container/room-header flex min-h-14 shrink-0 flex-wrap items-center gap-x-3 gap-y-2 border-b px-4 py-2"
      >
        {/* Grows from 10rem up to its own width: a long title is cut before the buttons wrap, which they
            do only once even 10rem of title would not fit beside them. */}
        <div className="flex max-w-max min-w-[min(10rem,100%)] flex-1 items-center gap-1.5">
          <div ref={titleBox} data-slot="room-title" className="flex min-w-0 items-center gap-2 text-title font-semibold">
            {title}
          </div>
          <RoomMuteMenu
            roomId={roomId}
            communityId={place.kind === "community" ? place.communityId : undefined}
            target={muteTarget(place)}
          />
        </div>
        <RoomStatusBanner />
        <div className="ml-auto flex flex-wrap items-center justify-end gap-2 @max-[28rem]/room-header:gap-1">
          <BroadcastButtons place={place} />
          {place.kind !== "guest" && <VoiceButtons place={place} />}
          <div className="flex items-center gap-0.5">
            <ReportButton />
            <BroadcastSettingsButton />
          </div>
          <LeaveRoomButton place={place} />
        </div>
      </header>
      <RoomStage key={`stage:${roomId}`} place={place} readOnlyText={readOnlyText} />
      <RoomMemberList key={`members:${roomId}`} place={place} members={members} />
    </div>
  );
}
