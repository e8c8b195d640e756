// A one-to-one conversation: the room page of the pair's room, the first page while there is no
// room yet, or why there is none to show.
import { useTranslation } from "react-i18next";
import { useDirectRooms, useFriends } from "../api/queries";
import { personName, type DirectRoom } from "../api/model";
import { RoomPage, RoomUnavailable } from "../room/RoomPage";
import { PersonTitle } from "./PersonTitle";
import { directPlace, StartConversation } from "./StartConversation";
import { useShownWhileLost } from "../room/useShownWhileLost";

export function DirectConversation({ userId }: { userId: string }) {
  const { t } = useTranslation();
  const friends = useFriends();
  const direct = useDirectRooms();
  const friend = friends.data?.find((f) => f.user?.id === userId);
  const listed = direct.data?.find((r) => r.user?.id === userId);
  const roomId = listed?.id ?? friend?.roomId;
  const person = friend?.user ?? listed?.user;
  const loading = friends.isPending || direct.isPending;
  // a room that was lost keeps its lost view even once the lists no longer hold it
  const shown = useShownWhileLost<Pick<DirectRoom, "id" | "user">>(!loading && roomId && person ? { id: roomId, user: person } : undefined);
  const toFriends = [{ to: "/amigos", label: t("conversation.goToFriends") }];

  if (!shown && loading) return null;
  if (shown) {
    const name = personName(shown.user);
    return (
      <RoomPage
        place={directPlace(shown.id, shown.user, t("conversation.with", { name }))}
        logRoom={`conversa com ${name}`}
        title={<PersonTitle user={shown.user} />}
        readOnlyText={t("conversation.readOnly")}
        onLost={() => {}}
        lost={() => <RoomUnavailable title={t("conversation.unavailable")} text={t("rooms.goneDeleted")} links={toFriends} />}
      />
    );
  }
  if (friend) return <StartConversation user={friend.user} />;
  const failed = friends.isError || direct.isError;
  return (
    <RoomUnavailable
      title={t(failed ? "conversation.openFailed" : "conversation.notFound")}
      text={t(failed ? "conversation.tryLater" : "conversation.notFoundHint")}
      links={toFriends}
    />
  );
}
