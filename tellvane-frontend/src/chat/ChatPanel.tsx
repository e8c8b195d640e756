// The chat of the viewed room: history with backward paging, day separators, the unread marker,
// grouped rows, my pending messages, the jump to the newest messages, reading marks and the
// composer. Everything comes from the room-connection store and goes through its chat functions.
import { ArrowDownIcon, RotateCcwIcon } from "lucide-react";
import { Fragment, useEffect, useLayoutEffect, useMemo, useRef, useState, type Ref } from "react";
import { useTranslation } from "react-i18next";
import { emojiTextFont } from "../emoji";
import { inbox } from "../inbox/inbox";
import { useMe } from "../lib/api";
import { isAppFocused, onAppFocusChange } from "../notifications/prefs";
import {
  discardChatMessage,
  hasReactionData,
  loadOlderMessages,
  markRead,
  retryChatMessage,
  useRoomConnection,
  type ChatMessage,
  type PendingMessage,
} from "../room";
import type { PersonPlace } from "../social/person";
import { cn, Skeleton } from "../ui";
import { ChatComposer } from "./ChatComposer";
import { chatErrorText, dayKey, dayLabel, GROUP_WINDOW_MS } from "./format";
import { MessageRow } from "./MessageRow";
import { useChatMutedUntil } from "./useChatMutedUntil";

export const NEAR_END_PX = 48;

export interface ChatPanelProps {
  roomId: string;
  active?: boolean;
  readOnlyText?: string;
}

const NO_MESSAGES: ChatMessage[] = [];
const NO_PENDING: PendingMessage[] = [];

export function ChatSkeleton() {
  return (
    <div data-slot="chat-skeleton" aria-busy="true" className="flex flex-col gap-5 px-4 py-4">
      {["70%", "45%", "60%"].map((width) => (
        <div key={width} className="flex gap-3">
          <Skeleton className="size-8 shrink-0 rounded-full" />
          <div className="flex flex-1 flex-col gap-2 pt-1">
            <Skeleton className="h-3 w-24" />
            <Skeleton className="h-3" style={{ width }} />
          </div>
        </div>
      ))}
    </div>
  );
}

export function DaySeparator({ label }: { label: string }) {
  return (
    <div data-slot="day-separator" role="separator" aria-label={label} className="mt-4 mb-1 flex items-center gap-3 px-4">
      <span className="h-px flex-1 bg-border" />
      <span className="text-micro font-semibold text-muted-foreground">{label}</span>
      <span className="h-px flex-1 bg-border" />
    </div>
  );
}

function UnreadMarker({ markerRef }: { markerRef: Ref<HTMLDivElement> }) {
  const { t } = useTranslation();
  return (
    <div ref={markerRef} data-slot="unread-marker" className="mt-3 flex items-center gap-2 px-4">
      <span className="h-px flex-1 bg-destructive/60" />
      <span className="rounded-full bg-destructive px-1.5 text-nano leading-4 font-bold text-white uppercase">{t("chat.newMessages")}</span>
    </div>
  );
}

function PendingRow({ entry }: { entry: PendingMessage }) {
  const { t } = useTranslation();
  return (
    <div data-slot="pending-message" data-error={entry.error ?? undefined} className="flex gap-3 px-4 py-0.5">
      <div className="flex w-8 shrink-0 justify-center pt-1">
        {entry.error === null && (
          <span
            role="status"
            aria-label={t("common.sending")}
            className="size-3.5 animate-spin rounded-full border-2 border-muted-foreground/30 border-t-muted-foreground motion-reduce:animate-none"
          />
        )}
      </div>
      <div className="min-w-0 flex-1">
        <p className="text-body leading-[1.45] break-words whitespace-pre-wrap text-muted-foreground" style={{ fontFamily: emojiTextFont }}>
          {entry.body}
        </p>
        {entry.error !== null && (
          <div className="mt-0.5 flex flex-wrap items-center gap-x-1.5 text-caption">
            <span data-slot="pending-error" className="text-destructive">
              {chatErrorText(entry.error)}
            </span>
            <button
              type="button"
              data-action="retry"
              onClick={() => retryChatMessage(entry.clientId)}
              className="inline-flex items-center gap-1 rounded font-semibold text-foreground hover:underline"
            >
              <RotateCcwIcon className="size-3" />
              {t("common.tryAgain")}
            </button>
            <span aria-hidden="true" className="text-muted-foreground">
              ·
            </span>
            <button
              type="button"
              data-action="discard"
              onClick={() => discardChatMessage(entry.clientId)}
              className="rounded font-semibold text-muted-foreground hover:text-foreground hover:underline"
            >
              {t("chat.discard")}
            </button>
          </div>
        )}
      </div>
    </div>
  );
}

/** Messages after my last read mark that are not mine; with my id unknown (a guest) none is mine. */
export function countUnread(messages: readonly Pick<ChatMessage, "seq" | "authorId">[], lastRead: number, myId: string | null): number {
  return messages.filter((m) => m.seq > lastRead && !(myId !== null && m.authorId === myId)).length;
}

const distanceFromEnd = (el: HTMLElement) => el.scrollHeight - el.scrollTop - el.clientHeight;
const prefersReducedMotion = () => typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;

export function ChatPanel({ roomId, active = true, readOnlyText }: ChatPanelProps) {
  const { t } = useTranslation();
  const ours = useRoomConnection((s) => s.roomId === roomId);
  const storeMessages = useRoomConnection((s) => s.messages);
  const storePending = useRoomConnection((s) => s.pending);
  const storeLoaded = useRoomConnection((s) => s.loaded);
  const hasMore = useRoomConnection((s) => s.hasMore);
  const loadingOlder = useRoomConnection((s) => s.loadingOlder);
  const unreadAfter = useRoomConnection((s) => s.unreadAfter);
  const lastRead = useRoomConnection((s) => s.lastRead);
  const readOnly = useRoomConnection((s) => s.readOnly);
  const status = useRoomConnection((s) => s.status);
  const userId = useRoomConnection((s) => s.userId);
  const communityOf = inbox((s) => s.communityOf);
  const me = useMe().data;
  const muted = useChatMutedUntil() !== null;

  // Another room's data is never shown.
  const messages = ours ? storeMessages : NO_MESSAGES;
  const pending = ours ? storePending : NO_PENDING;
  const loaded = ours && storeLoaded;

  const myId = userId ?? me?.id ?? null;
  const myUsername = me?.username ?? null;
  const communityId = communityOf[roomId];
  const place = useMemo<PersonPlace>(() => (communityId ? { communityId } : { groupId: roomId }), [communityId, roomId]);
  const reactions = hasReactionData(messages);
  const canReact = reactions && !readOnly && !muted && status === "open";

  const scroller = useRef<HTMLDivElement>(null);
  const marker = useRef<HTMLDivElement>(null);
  const stick = useRef(true);
  const positioned = useRef<string | null>(null); // the room whose first positioning is done
  const saved = useRef<{ height: number; top: number; seq: number; offset: number | null } | null>(null);
  const [atEnd, setAtEnd] = useState(true);

  const lastSeq = messages.length > 0 ? messages[messages.length - 1].seq : 0;
  const firstUnread = unreadAfter === null ? null : (messages.find((m) => m.seq > unreadAfter)?.seq ?? null);
  const unreadCount = atEnd ? 0 : countUnread(messages, lastRead, myId);

  const readIfFollowing = () => {
    if (ours && active && stick.current && lastSeq > 0 && isAppFocused()) markRead(lastSeq);
  };
  const readLatest = useRef(readIfFollowing);
  useLayoutEffect(() => {
    readLatest.current = readIfFollowing;
  });

  // Positioning, before the browser paints.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const keep = saved.current;
    if (keep) {
      // Older history arrived: the message that was on screen stays where it was.
      if (loadingOlder) return;
      saved.current = null;
      const row = el.querySelector<HTMLElement>(`[data-seq="${keep.seq}"]`);
      el.scrollTop = row && keep.offset !== null ? row.offsetTop - keep.offset : el.scrollHeight - keep.height + keep.top;
      return;
    }
    if (positioned.current === roomId) {
      if (stick.current) el.scrollTop = el.scrollHeight;
      return;
    }
    if (!loaded) return;
    positioned.current = roomId;
    if (marker.current) marker.current.scrollIntoView({ block: "center" });
    else el.scrollTop = el.scrollHeight;
    stick.current = distanceFromEnd(el) < NEAR_END_PX;
    setAtEnd(stick.current);
  }, [messages, pending, loaded, loadingOlder, roomId]);

  // The list or its box changed size (a narrower window, a taller message box): still at the end.
  useEffect(() => {
    const el = scroller.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => {
      if (positioned.current === roomId && stick.current && !saved.current) el.scrollTop = el.scrollHeight;
    });
    observer.observe(el);
    if (el.firstElementChild) observer.observe(el.firstElementChild);
    return () => observer.disconnect();
  }, [roomId]);

  // Reading marks outside scrolling: a new last message, becoming active, the app's focus.
  useEffect(() => readLatest.current(), [lastSeq, active]);
  useEffect(() => onAppFocusChange(() => readLatest.current()), []);

  const onScroll = () => {
    const el = scroller.current;
    if (!el || !ours) return;
    const near = distanceFromEnd(el) < NEAR_END_PX;
    stick.current = near;
    setAtEnd(near);
    if (active && near && lastSeq > 0 && isAppFocused()) markRead(lastSeq);
    if (el.scrollTop < NEAR_END_PX && hasMore && !loadingOlder && messages.length > 0) {
      const first = messages[0].seq;
      const row = el.querySelector<HTMLElement>(`[data-seq="${first}"]`);
      saved.current = { height: el.scrollHeight, top: el.scrollTop, seq: first, offset: row ? row.offsetTop - el.scrollTop : null };
      loadOlderMessages();
      // Nothing went out (the socket is not open): no position to keep for a later change.
      if (!useRoomConnection.getState().loadingOlder) saved.current = null;
    }
  };

  const jumpToEnd = () => {
    const el = scroller.current;
    if (el) el.scrollTo({ top: el.scrollHeight, behavior: prefersReducedMotion() ? "auto" : "smooth" });
  };

  const rows = messages.map((message, index) => {
    const previous = index > 0 ? messages[index - 1] : null;
    const day = dayKey(message.createdAt);
    const newDay = !previous || dayKey(previous.createdAt) !== day;
    const isFirstUnread = message.seq === firstUnread;
    const grouped =
      !!previous &&
      !newDay &&
      previous.authorId === message.authorId &&
      !isFirstUnread &&
      Date.parse(message.createdAt) - Date.parse(previous.createdAt) < GROUP_WINDOW_MS;
    return (
      <Fragment key={message.seq}>
        {newDay && <DaySeparator label={dayLabel(message.createdAt)} />}
        {isFirstUnread && <UnreadMarker markerRef={marker} />}
        <MessageRow
          message={message}
          grouped={grouped}
          myId={myId}
          myUsername={myUsername}
          place={place}
          reactions={reactions}
          canReact={canReact}
          active={active}
        />
      </Fragment>
    );
  });

  return (
    <section data-slot="chat-panel" data-room={roomId} aria-label={t("chat.title")} className="flex h-full min-h-0 flex-col">
      <div className="relative min-h-0 flex-1">
        <div ref={scroller} data-slot="chat-scroll" onScroll={onScroll} className="h-full overflow-y-auto overscroll-contain">
          <div data-slot="chat-list" className="flex min-h-full flex-col justify-end pb-3">
            {!loaded ? (
              <ChatSkeleton />
            ) : (
              <>
                {!hasMore && (
                  <p data-slot="chat-start" className="px-4 pt-6 pb-2 text-center text-caption text-muted-foreground">
                    {messages.length > 0 ? t("chat.start") : readOnly || muted ? t("chat.emptyReadOnly") : t("chat.empty")}
                  </p>
                )}
                {loadingOlder && (
                  // Takes no room, so the messages on screen do not move while the page loads.
                  <div className="sticky top-0 z-10 h-0">
                    <div className="flex justify-center pt-2">
                      <span className="rounded-full border bg-popover p-1.5 shadow-md">
                        <span
                          role="status"
                          data-slot="chat-loading-older"
                          aria-label={t("common.loading")}
                          className="block size-4 animate-spin rounded-full border-2 border-muted-foreground/30 border-t-muted-foreground motion-reduce:animate-none"
                        />
                      </span>
                    </div>
                  </div>
                )}
                {rows}
                {pending.map((entry) => (
                  <PendingRow key={entry.clientId} entry={entry} />
                ))}
              </>
            )}
          </div>
        </div>
        {unreadCount > 0 && (
          <button
            type="button"
            data-slot="chat-jump"
            onClick={jumpToEnd}
            className={cn(
              "absolute bottom-3 left-1/2 flex -translate-x-1/2 items-center gap-1.5 rounded-full bg-primary px-3 py-1.5 text-caption font-semibold whitespace-nowrap text-primary-foreground shadow-lg",
              "animate-in fade-in slide-in-from-bottom-2 duration-150 hover:brightness-95 motion-reduce:animate-none",
            )}
          >
            <ArrowDownIcon className="size-3.5" />
            {t("chat.jumpNew", { count: unreadCount })}
          </button>
        )}
      </div>
      <div className="shrink-0 px-3 pb-2">
        <ChatComposer readOnlyText={readOnlyText} />
      </div>
    </section>
  );
}
