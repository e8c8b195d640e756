// A community's room: the room page for a room of the loaded list, "Sala não encontrada" for
// one it lacks, and the views of a room that was lost, each with the way back to the community.
import { useQueryClient } from "@tanstack/react-query";
import { HashIcon, LockIcon } from "lucide-react";
import { useTranslation } from "react-i18next";
import { socialQueryKeys, type Room } from "../api/model";
import { RoomPage, RoomUnavailable, type LostStatus } from "./RoomPage";
import { useShownWhileLost } from "./useShownWhileLost";

export interface CommunityRoomPageProps {
  communityId: string;
  communityName?: string;
  /** the room from the community's room list */
  room?: Room;
  /** the room list has loaded or failed */
  loaded: boolean;
}

export function CommunityRoomPage({ communityId, communityName, room, loaded }: CommunityRoomPageProps) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  // A room that was lost stays on its lost view even once the refetched list no longer holds it.
  const current = useShownWhileLost(room);
  const back = [{ to: "/comunidade/$id", params: { id: communityId }, label: t("rooms.backToCommunity") }];

  if (!current) return loaded ? <RoomUnavailable text={t("rooms.goneNoAccess")} links={back} /> : null;

  const restricted = current.visibility === "restricted";
  const Icon = restricted ? LockIcon : HashIcon;
  const title = (
    <>
      <Icon aria-hidden="true" className="size-4 shrink-0 text-muted-foreground" />
      <span className="min-w-0 truncate">{current.name}</span>
      {restricted && (
        <span className="shrink-0 rounded-full bg-secondary px-2 py-0.5 text-micro font-semibold text-soft">{t("rooms.restricted")}</span>
      )}
    </>
  );
  const onLost = () => {
    void qc.invalidateQueries({ queryKey: socialQueryKeys.community(communityId) });
    void qc.invalidateQueries({ queryKey: socialQueryKeys.communities, exact: true });
  };
  const lost = (status: LostStatus) =>
    status === "revoked" ? (
      <RoomUnavailable title={t("rooms.revokedTitle")} text={t("rooms.revokedText")} links={back} />
    ) : (
      <RoomUnavailable text={t("rooms.goneDeleted")} links={back} />
    );
  return (
    <RoomPage
      place={{ kind: "community", roomId: current.id, communityId, roomName: current.name }}
      logRoom={`${communityName ?? "comunidade"} / ${current.name}`}
      title={title}
      onLost={onLost}
      lost={lost}
    />
  );
}
