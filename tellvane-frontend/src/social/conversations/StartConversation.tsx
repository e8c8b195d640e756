// The first page of a conversation with a friend that has no room yet: the room is made by the
// first message or by sharing the screen, once, and the page then turns into the room page.
import { useQueryClient } from "@tanstack/react-query";
import { useRouter } from "@tanstack/react-router";
import { MonitorUpIcon } from "lucide-react";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { ChatComposer } from "../../chat";
import { errorText } from "../../lib/api";
import { writeLog } from "../../lib/log";
import { startBroadcast, type MediaPlace } from "../../media";
import { useShareScreenCheck } from "../../media/room";
import { openRoom, sendChatMessage } from "../../room";
import { Button, FormError, Hint } from "../../ui";
import { openDirectRoom } from "../api/changes";
import { personName, type UserRef } from "../api/model";
import { PersonAvatar } from "../community/pieces";
import { PersonTitle } from "./PersonTitle";
import { createRoomMaker } from "./roomMaker";

/** The media place of a conversation's room. */
export const directPlace = (roomId: string, user: UserRef, roomName: string): MediaPlace => ({
  kind: "direct",
  roomId,
  userId: user.id,
  roomName,
});

export function StartConversation({ user }: { user: UserRef }) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const name = personName(user);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const share = useShareScreenCheck();
  const router = useRouter();
  // Whether the user is still on this conversation once its room exists: after leaving it, the
  // new room is not opened and nothing sent meanwhile goes to the room viewed instead.
  const [page] = useState(() => router.state.location.pathname);
  const stillHere = () => router.state.location.pathname === page;
  const [maker] = useState(() =>
    createRoomMaker(async () => {
      setBusy(true);
      setError(null);
      try {
        const roomId = await openDirectRoom(qc, user.id);
        writeLog("info", "Conversa começada com", user.username ?? user.id);
        if (stillHere()) openRoom(roomId);
        return roomId;
      } catch (failure) {
        writeLog("warn", "Falha ao começar a conversa:", failure);
        setError(`${t("conversation.startFailed")} ${errorText(failure)}`);
        setBusy(false);
        throw failure;
      }
    }),
  );

  // A message waits for the room; when it cannot be made the promise fails and the composer keeps the text.
  const send = (text: string) =>
    maker.make().then((roomId) => {
      if (!stillHere()) throw new Error(`left the conversation before room ${roomId} opened`);
      openRoom(roomId);
      sendChatMessage(text);
    });

  const shareScreen = () =>
    share.check(() => {
      if (maker.running()) return;
      maker.make().then(
        (roomId) => {
          if (stillHere()) void startBroadcast(directPlace(roomId, user, t("conversation.with", { name })));
        },
        () => {},
      );
    });

  return (
    <div data-slot="start-conversation" className="flex h-full min-h-0 flex-col">
      {/* The room page's header, before the room exists: the share button's label shows from 28 rem
          of the header's width, and below that it keeps its icon and its hint. */}
      <header className="@container/room-header flex min-h-14 shrink-0 items-center gap-3 border-b px-4 py-2">
        <div data-slot="room-title" className="flex min-w-0 items-center text-title font-semibold">
          <PersonTitle user={user} />
        </div>
        <Hint label={t("broadcast.shareScreen")} side="bottom">
          <Button size="sm" className="room-header-button ml-auto" disabled={busy} onClick={shareScreen} data-action="share-screen">
            <MonitorUpIcon />
            <span className="room-header-label" data-tier="28">
              {t("broadcast.shareScreen")}
            </span>
          </Button>
        </Hint>
      </header>
      <div className="flex min-h-0 flex-1 flex-col items-center justify-center gap-2 overflow-y-auto px-6 py-8 text-center">
        <PersonAvatar user={user} size={72} />
        <h1 className="mt-2 text-heading font-semibold">{name}</h1>
        <p className="max-w-sm text-body text-muted-foreground">{t("conversation.start", { name })}</p>
        <FormError data-slot="start-error" text={error ?? undefined} className="max-w-md" />
      </div>
      <div className="shrink-0 px-4 pb-4">
        <div className="mx-auto w-full max-w-3xl">
          <ChatComposer onSend={send} people={[user]} />
        </div>
      </div>
      {share.dialog}
    </div>
  );
}
