// The media place as the docks and the mini player see it: only while it is not the room on
// screen, and a link back to its room.
import { Link } from "@tanstack/react-router";
import type { ReactNode } from "react";
import { useRoomConnection } from "@/room";
import { mediaPlaceStore, type MediaPlace } from "../place/place";

/** The media place when there is one and it is not the room on screen. */
export function useOtherMediaPlace(): MediaPlace | null {
  const place = mediaPlaceStore((s) => s.place);
  const viewed = useRoomConnection((s) => s.roomId);
  return place && place.roomId !== viewed ? place : null;
}

/** Where a place's room is, for the kinds that have a page of their own; null for guest and code rooms. */
export function placeRoute(place: MediaPlace): { to: string; params: Record<string, string> } | null {
  switch (place.kind) {
    case "guest":
    case "code":
      return null;
    case "group":
      return { to: "/grupo/$id", params: { id: place.groupId ?? "" } };
    case "direct":
      return { to: "/conversa/$userId", params: { userId: place.userId ?? "" } };
    default:
      return { to: "/comunidade/$id/sala/$roomId", params: { id: place.communityId ?? "", roomId: place.roomId } };
  }
}

export interface PlaceLinkProps {
  place: MediaPlace;
  className?: string;
  title?: string;
  label?: string;
  children?: ReactNode;
}

export function PlaceLink({ place, className, title, label, children }: PlaceLinkProps) {
  const route = placeRoute(place);
  if (!route) {
    return (
      <span data-slot="place-link" className={className}>
        {children}
      </span>
    );
  }
  return (
    <Link data-slot="place-link" to={route.to} params={route.params} className={className} title={title} aria-label={label}>
      {children}
    </Link>
  );
}
