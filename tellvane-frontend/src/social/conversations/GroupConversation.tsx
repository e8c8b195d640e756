// A group's page: the room page of the group, or why there is none to show.
import { useQueryClient } from "@tanstack/react-query";
import { useTranslation } from "react-i18next";
import { useMe } from "../../lib/api";
import { groupTitle, socialQueryKeys, type Group } from "../api/model";
import { useGroups } from "../api/queries";
import { RoomPage, RoomUnavailable } from "../room/RoomPage";
import { GroupAvatarPair } from "../shell/pieces";
import { GroupMenu } from "./GroupMenu";
import { useShownWhileLost } from "../room/useShownWhileLost";

export function GroupConversation({ id }: { id: string }) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const me = useMe().data;
  const groups = useGroups();
  // a group one was taken out of keeps its lost view once the refreshed list no longer holds it
  const group = useShownWhileLost<Group>(groups.data?.find((g) => g.id === id));
  const toFriends = [{ to: "/amigos", label: t("conversation.goToFriends") }];

  if (!group) {
    if (groups.isPending) return null;
    return groups.isError ? (
      <RoomUnavailable title={t("groups.openFailed")} text={t("conversation.tryLater")} links={toFriends} />
    ) : (
      <RoomUnavailable title={t("groups.notFound")} text={t("groups.notFoundHint")} links={toFriends} />
    );
  }
  const title = groupTitle(group, me?.id);
  return (
    <RoomPage
      place={{ kind: "group", roomId: group.id, groupId: group.id, roomName: title }}
      logRoom={`grupo ${title}`}
      title={
        <>
          <GroupAvatarPair people={group.people} myId={me?.id} ring="ring-background" />
          <span className="min-w-0 truncate">{title}</span>
          <span className="shrink-0 text-meta font-normal text-muted-foreground">{t("groups.people", { count: group.people.length })}</span>
          <GroupMenu group={group} />
        </>
      }
      members={group.people}
      onLost={() => void qc.invalidateQueries({ queryKey: socialQueryKeys.groups })}
      lost={() => <RoomUnavailable title={t("groups.leftTitle")} text={t("groups.leftText")} links={toFriends} />}
    />
  );
}
