// A friend's status line: live where they broadcast (the first place only), else online with
// the presence, else offline.
import { Link } from "@tanstack/react-router";
import { useTranslation } from "react-i18next";
import type { FriendStatus } from "../../inbox/inbox";
import { Trans } from "../../i18n/Trans";
import { LiveDot } from "../../ui";

const linkClass = "font-semibold underline-offset-2 hover:underline";

interface LiveRoom {
  kind?: unknown;
  id?: unknown;
  name?: unknown;
  community?: { id?: unknown; name?: unknown } | null;
}

const text = (value: unknown): string => (typeof value === "string" ? value : "");

/** The room of the first place a friend broadcasts in, when it is one this line can name. */
function firstRoom(status: FriendStatus): LiveRoom | null {
  const entry = status.broadcasting?.[0];
  const room = entry && typeof entry === "object" ? (entry as { room?: unknown }).room : null;
  return room && typeof room === "object" && typeof (room as LiveRoom).id === "string" ? (room as LiveRoom) : null;
}

function LiveText({ status }: { status: FriendStatus }) {
  const { t } = useTranslation();
  const room = firstRoom(status);
  const roomId = text(room?.id);
  let line;
  if (room?.kind === "community" && typeof room.community?.id === "string") {
    line = (
      <Trans
        i18nKey="friends.broadcastingInCommunity"
        values={{ room: text(room.name), community: text(room.community.name) }}
        components={{
          link: <Link to="/comunidade/$id/sala/$roomId" params={{ id: room.community.id, roomId }} className={linkClass} />,
        }}
      />
    );
  } else if (room?.kind === "direct") {
    line = (
      <Trans
        i18nKey="friends.broadcastingInDirect"
        components={{ link: <Link to="/conversa/$userId" params={{ userId: status.userId }} className={linkClass} /> }}
      />
    );
  } else if (room?.kind === "group") {
    const link = <Link to="/grupo/$id" params={{ id: roomId }} className={linkClass} />;
    line = text(room.name) ? (
      <Trans i18nKey="friends.broadcastingInNamedGroup" values={{ name: text(room.name) }} components={{ link }} />
    ) : (
      <Trans i18nKey="friends.broadcastingInGroup" components={{ link }} />
    );
  } else line = t("friends.broadcasting");
  return (
    <span data-slot="friend-status" data-status="live" className="inline-flex max-w-full items-center gap-1.5 text-live">
      <LiveDot className="shrink-0" />
      <span className="truncate">{line}</span>
    </span>
  );
}

export function FriendStatusText({ status }: { status: FriendStatus | null | undefined }) {
  const { t } = useTranslation();
  if (!status)
    return (
      <span data-slot="friend-status" data-status="offline">
        {t("friends.offline")}
      </span>
    );
  if (Array.isArray(status.broadcasting) && status.broadcasting.length > 0) return <LiveText status={status} />;
  if (status.online) {
    const presence = status.presence === "away" || status.presence === "busy" ? status.presence : null;
    return (
      <span data-slot="friend-status" data-status={presence ?? "online"}>
        {t(presence ? `friends.${presence}` : "friends.online")}
      </span>
    );
  }
  return (
    <span data-slot="friend-status" data-status="offline">
      {t("friends.offline")}
    </span>
  );
}
