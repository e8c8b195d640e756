// Mounted once in the root layout: opens the inbox for a signed-in user with a complete
// profile and wires its events to the caches, the notifier, the badge and the room sounds.
import { useQueryClient, type QueryClient } from "@tanstack/react-query";
import { useRouter } from "@tanstack/react-router";
import { XIcon } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";
import { t } from "../i18n";
import { errorText, useMe } from "../lib/api";
import { showToast } from "../lib/appStore";
import { writeLog } from "../lib/log";
import { connectInbox, disconnectInbox, inbox, onInboxEvent, type FriendRequest } from "../inbox/inbox";
import { onRoleChanged, onRoomActivity } from "../room/state";
import { acceptFriendRequest, applyInboxEventToCache, declineFriendRequest, personName, socialQueryKeys } from "../social/api";
import { Button, UserAvatar } from "../ui";
import { setUnreadBadge, unreadTotal } from "./badge";
import {
  friendRequestCardsStore,
  MAX_CARDS,
  notifyInboxEvent,
  pendingRequestsTarget,
  playRoomSound,
  removeCard,
  type NotificationTarget,
  type NotifierContext,
} from "./notifier";
import { useNotificationPrefs } from "./prefs";

const CARD_EXIT_MS = 200;

function useNavigateTo(): (target: NotificationTarget) => void {
  const router = useRouter();
  return (target) => void router.navigate(target as never);
}

export function InboxConnector() {
  const qc = useQueryClient();
  const me = useMe();
  const user = me.data ?? null;
  const userId = user?.id ?? null;
  const complete = !!user?.username;

  useEffect(() => {
    const removers = [
      onRoleChanged((communityId) => void qc.invalidateQueries({ queryKey: socialQueryKeys.community(communityId) })),
      onInboxEvent((event) => applyInboxEventToCache(qc, event)),
    ];
    return () => removers.forEach((remove) => remove());
  }, [qc]);

  useEffect(() => {
    if (!complete) return;
    connectInbox();
    return () => disconnectInbox();
  }, [complete, userId]);

  if (!complete) return null;
  return (
    <>
      <Notifier qc={qc} />
      <FriendRequestCards />
      <RoomSounds qc={qc} userId={userId} />
    </>
  );
}

function Notifier({ qc }: { qc: QueryClient }) {
  const router = useRouter();
  const navigate = useNavigateTo();
  const prefs = useNotificationPrefs().data;
  const ctx = useRef<NotifierContext | null>(null);
  ctx.current = {
    queryClient: qc,
    navigate,
    location: () => ({ pathname: router.state.location.pathname, search: router.state.location.search as Record<string, unknown> }),
  };

  useEffect(() => onInboxEvent((event) => void notifyInboxEvent(event, ctx.current!)), []);

  useEffect(() => {
    const send = () => setUnreadBadge(unreadTotal(inbox.getState(), prefs));
    send();
    return inbox.subscribe(send);
  }, [prefs]);
  useEffect(() => () => setUnreadBadge(0), []);
  return null;
}

function RoomSounds({ qc, userId }: { qc: QueryClient; userId: string | null }) {
  useEffect(() => onRoomActivity((roomId, activity) => playRoomSound(roomId, activity, userId, qc)), [qc, userId]);
  return null;
}

export function FriendRequestCards() {
  const all = friendRequestCardsStore((s) => s.cards);
  const cards = useMemo(() => all.slice(0, MAX_CARDS), [all]);
  const [leaving, setLeaving] = useState<FriendRequest[]>([]);
  const shown = useRef<FriendRequest[]>([]);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());

  useEffect(() => {
    const ids = new Set(cards.map((c) => c.user?.id));
    const gone = shown.current.filter((c) => !ids.has(c.user?.id));
    shown.current = cards;
    if (gone.length === 0) return;
    setLeaving((l) => [...l, ...gone]);
    // A card that left stays on screen until its exit animation has ended.
    const timer = setTimeout(() => {
      timers.current.delete(timer);
      setLeaving((l) => l.filter((c) => !gone.includes(c)));
    }, CARD_EXIT_MS);
    timers.current.add(timer);
  }, [cards]);

  useEffect(() => {
    const pending = timers.current;
    return () => {
      pending.forEach(clearTimeout);
      friendRequestCardsStore.setState({ cards: [] });
    };
  }, []);

  return (
    <div
      role="status"
      aria-live="polite"
      data-slot="friend-request-cards"
      className="pointer-events-none fixed top-[4.5rem] right-4 z-50 flex w-80 flex-col gap-2"
    >
      {cards.map((request) => (
        <FriendRequestCard key={request.user?.id} request={request} />
      ))}
      {leaving.map((request) => (
        <FriendRequestCard key={`leaving-${request.user?.id}`} request={request} leaving />
      ))}
    </div>
  );
}

function FriendRequestCard({ request, leaving = false }: { request: FriendRequest; leaving?: boolean }) {
  const qc = useQueryClient();
  const navigate = useNavigateTo();
  const [busy, setBusy] = useState(false);
  const user = request.user ?? ({ id: "" } as FriendRequest["user"]);
  const name = personName(user);

  const act = async (accept: boolean) => {
    setBusy(true);
    try {
      if (accept) await acceptFriendRequest(qc, user.id);
      else await declineFriendRequest(qc, user.id);
      removeCard(user.id);
      if (accept) showToast(t("friends.nowFriends", { name }));
    } catch (error) {
      writeLog("warn", accept ? "Falha ao aceitar o pedido de amizade:" : "Falha ao recusar o pedido de amizade:", error);
      showToast(errorText(error), "error");
    } finally {
      setBusy(false);
    }
  };

  return (
    <div
      data-slot="friend-request-card"
      data-leaving={leaving || undefined}
      className={
        "pointer-events-auto flex items-start gap-3 rounded-lg border border-border bg-popover p-3 shadow-lg duration-200 " +
        (leaving
          ? "motion-safe:animate-out motion-safe:fade-out motion-safe:slide-out-to-right"
          : "motion-safe:animate-in motion-safe:fade-in motion-safe:slide-in-from-right")
      }
    >
      <UserAvatar id={user.id} name={name} url={user.avatarUrl ?? undefined} size={36} />
      <div className="min-w-0 flex-1">
        <button
          type="button"
          className="block max-w-full truncate text-left text-sm font-medium hover:underline"
          onClick={() => {
            removeCard(user.id);
            navigate(pendingRequestsTarget);
          }}
        >
          {t("notifier.friendRequest", { name })}
        </button>
        {user.username ? <div className="truncate text-caption text-muted-foreground">@{user.username}</div> : null}
        <div className="mt-2 flex gap-2">
          <Button size="xs" disabled={busy || leaving} onClick={() => void act(true)}>
            {t("friends.accept")}
          </Button>
          <Button size="xs" variant="secondary" disabled={busy || leaving} onClick={() => void act(false)}>
            {t("friends.decline")}
          </Button>
        </div>
      </div>
      <Button size="icon-xs" variant="ghost" aria-label={t("common.close")} onClick={() => removeCard(user.id)}>
        <XIcon />
      </Button>
    </div>
  );
}
