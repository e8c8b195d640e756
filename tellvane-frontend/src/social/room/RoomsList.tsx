// The community's rooms in the sidebar: markers (live, muted, mentions, unread), who is inside,
// the member-list slot under the room on screen, the per-room menu, and the create and settings
// dialogs.
import { Link } from "@tanstack/react-router";
import { BellOffIcon, HashIcon, LockIcon, PlusIcon, SettingsIcon } from "lucide-react";
import { useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { inbox } from "../../inbox/inbox";
import { navItemClass, useSectionCollapsed } from "../../lib/settings";
import { useNotificationPrefs } from "../../notifications/prefs";
import { useRoomConnection } from "../../room";
import {
  cn,
  ContextMenu,
  ContextMenuContent,
  ContextMenuLabel,
  ContextMenuTrigger,
  Dialog,
  DropdownMenuItem,
  Hint,
  iconButtonClass,
  LiveDot,
} from "../../ui";
import type { Community, Room } from "../api/model";
import { RoomMuteSubmenu } from "../menus/mute";
import { CountBadge, SectionAction, SidebarSection, SidebarSkeleton, UnreadDot } from "../shell/pieces";
import { useMemberListSlotRef } from "../shell/stores";
import { CreateRoomForm } from "./CreateRoomForm";
import { RoomPeoplePreview } from "./RoomPeoplePreview";
import { RoomSettings } from "./RoomSettings";
import { roomMarkers, type RoomMarkers } from "./rules";

export interface RoomsListProps {
  community: Pick<Community, "id" | "name" | "canCreateRooms">;
  rooms: readonly Room[] | undefined;
  loading: boolean;
  currentRoomId?: string;
}

export const roomsSectionId = (communityId: string) => `rooms:${communityId}`;

function useMarkers(communityId: string, rooms: readonly Room[], currentRoomId: string | undefined): Map<string, RoomMarkers> {
  const prefs = useNotificationPrefs().data;
  const dots = inbox((s) => s.dots);
  const mentions = inbox((s) => s.mentions);
  const presence = inbox((s) => s.presence);
  const viewedRoom = useRoomConnection((s) => s.roomId);
  const viewedBroadcasts = useRoomConnection((s) => s.broadcasts);
  return new Map(
    rooms.map((room) => [
      room.id,
      roomMarkers({
        roomId: room.id,
        communityId,
        current: room.id === currentRoomId,
        prefs,
        dots,
        mentions,
        presence,
        viewed: { roomId: viewedRoom, broadcasts: viewedBroadcasts },
      }),
    ]),
  );
}

function RoomEntry({
  communityId,
  room,
  current,
  markers,
  openSettings,
}: {
  communityId: string;
  room: Room;
  current: boolean;
  markers: RoomMarkers;
  openSettings: () => void;
}) {
  const { t } = useTranslation();
  const slotRef = useMemberListSlotRef();
  const restricted = room.visibility === "restricted";
  const Icon = restricted ? LockIcon : HashIcon;
  const settingsLabel = t("rooms.settings");
  const link = (
    <Link
      to="/comunidade/$id/sala/$roomId"
      params={{ id: communityId, roomId: room.id }}
      data-nav=""
      data-room={room.id}
      data-unread={markers.bold ? "" : undefined}
      aria-current={current ? "page" : undefined}
      className={cn(navItemClass(current, markers.bold), room.canManage && "group-hover/room:pr-9 group-focus-within/room:pr-9")}
    >
      <Icon />
      <span data-slot="room-name" className="min-w-0 flex-1 truncate">
        {room.name}
      </span>
      <span
        data-slot="room-markers"
        className={cn("flex shrink-0 items-center gap-1.5", room.canManage && "group-hover/room:hidden group-focus-within/room:hidden")}
      >
        {markers.live && (
          <span data-marker="live" className="inline-flex">
            <LiveDot />
            <span className="sr-only">{t("broadcast.liveShort")}</span>
          </span>
        )}
        {markers.muted && (
          <span
            data-marker="muted"
            role="img"
            aria-label={t("notifications.mutedRoom")}
            title={t("notifications.mutedRoom")}
            className="text-subtle"
          >
            <BellOffIcon />
          </span>
        )}
        {markers.mentions > 0 ? (
          <CountBadge count={markers.mentions} title={t("rooms.mentions", { count: markers.mentions })} />
        ) : markers.unread ? (
          <UnreadDot title={t("rooms.newMessages")} />
        ) : null}
      </span>
    </Link>
  );
  return (
    <li>
      <div className="group/room relative">
        <ContextMenu>
          <ContextMenuTrigger render={<div />}>
            {restricted ? (
              <Hint label={`${room.name} · ${t("rooms.restricted")}`} side="right">
                {link}
              </Hint>
            ) : (
              link
            )}
          </ContextMenuTrigger>
          <ContextMenuContent data-slot="room-menu">
            <ContextMenuLabel className="max-w-60 font-semibold text-soft">{room.name}</ContextMenuLabel>
            <RoomMuteSubmenu roomId={room.id} target="room" />
            {room.canManage && (
              <DropdownMenuItem data-action="room-settings" onClick={openSettings}>
                <SettingsIcon />
                {settingsLabel}
              </DropdownMenuItem>
            )}
          </ContextMenuContent>
        </ContextMenu>
        {room.canManage && (
          <Hint label={settingsLabel}>
            <button
              type="button"
              aria-label={settingsLabel}
              data-action="room-settings"
              onClick={openSettings}
              className={cn(
                iconButtonClass(true),
                "absolute top-1 right-1 opacity-0 group-hover/room:opacity-100 focus-visible:opacity-100 group-focus-within/room:opacity-100 [&_svg]:size-3.5",
              )}
            >
              <SettingsIcon />
            </button>
          </Hint>
        )}
      </div>
      {current ? (
        <div ref={slotRef} data-slot="member-list-slot" />
      ) : (
        markers.people.length > 0 && <RoomPeoplePreview roomName={room.name} people={markers.people} />
      )}
    </li>
  );
}

export function RoomsList({ community, rooms, loading, currentRoomId }: RoomsListProps) {
  const { t } = useTranslation();
  const sectionId = roomsSectionId(community.id);
  const collapsed = useSectionCollapsed(sectionId);
  const list = rooms ?? [];
  const markers = useMarkers(community.id, list, currentRoomId);
  const [creating, setCreating] = useState(false);
  const [settingsOf, setSettingsOf] = useState<Room | null>(null);
  const nameRef = useRef<HTMLInputElement | null>(null);
  // The dialog's room from the list (a rename shows at once), else the entry clicked.
  const settingsRoom = settingsOf ? (list.find((r) => r.id === settingsOf.id) ?? settingsOf) : null;
  const anyUnread = [...markers.values()].some((m) => m.bold);
  const shown = collapsed ? list.filter((r) => r.id === currentRoomId) : list;
  const closeSettings = () => setSettingsOf(null);

  return (
    <section data-section="rooms">
      <SidebarSection
        id={sectionId}
        title={t("rooms.title")}
        count={rooms ? list.length : undefined}
        unread={anyUnread}
        action={
          community.canCreateRooms ? <SectionAction title={t("rooms.new")} icon={PlusIcon} onClick={() => setCreating(true)} /> : undefined
        }
      />
      {loading && !collapsed && <SidebarSkeleton />}
      <ul className="flex flex-col gap-0.5">
        {shown.map((room) => (
          <RoomEntry
            key={room.id}
            communityId={community.id}
            room={room}
            current={room.id === currentRoomId}
            markers={markers.get(room.id)!}
            openSettings={() => setSettingsOf(room)}
          />
        ))}
      </ul>
      <Dialog open={creating} onOpenChange={setCreating} title={t("rooms.new")} initialFocus={nameRef}>
        {creating && <CreateRoomForm communityId={community.id} close={() => setCreating(false)} nameRef={nameRef} />}
      </Dialog>
      <Dialog open={settingsRoom !== null} onOpenChange={(open) => !open && closeSettings()} title={t("rooms.settings")} size="md">
        {settingsRoom && (
          <RoomSettings
            key={settingsRoom.id}
            communityId={community.id}
            room={settingsRoom}
            current={settingsRoom.id === currentRoomId}
            close={closeSettings}
          />
        )}
      </Dialog>
    </section>
  );
}
