// The room's stage and its chat: the video grid or the placeholder, and the chat floating over
// the stage's bottom-right corner or pinned at its right, with their sizes kept in the layout
// store when a drag ends.
import { ChevronDownIcon, ChevronUpIcon, MessageSquareIcon, PinIcon, PinOffIcon } from "lucide-react";
import { useEffect, useRef, useState, type CSSProperties, type KeyboardEvent, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { ChatPanel } from "../../chat";
import { layoutBounds, setUiValue, uiStore, type UiLayout } from "../../lib/settings";
import { roomStore, watchBroadcast, type MediaPlace } from "../../media";
import { StagePlaceholder, VideoGrid, ViewerEventsOverlay } from "../../media/grid";
import { useRoomConnection } from "../../room";
import { cn, focusRing, Hint, iconButtonClass, ResizeHandle, useElementSize } from "../../ui";
import { CountBadge } from "../shell/pieces";
import { useMediaHere, useRoomStatus } from "./RoomHeader";
import { chatSpace, CHAT_MARGIN_X, CHAT_MARGIN_Y, floatingChatSize, placeholderFits, roomUnreadCount } from "./rules";

type SizeField = Extract<keyof UiLayout, "chatWidth" | "chatHeight" | "pinnedChatWidth">;

/** A stored size, the value being dragged while a drag lasts; the store is written on commit only. */
function useDraggedSize(field: SizeField) {
  const stored = uiStore((s) => s[field]);
  const [dragged, setDragged] = useState<number | null>(null);
  const bounds = layoutBounds[field];
  return {
    value: dragged ?? stored,
    dragging: dragged !== null,
    handle: {
      value: dragged ?? stored,
      min: bounds.min,
      max: bounds.max,
      initial: bounds.initial,
      onChange: setDragged,
      onCommit: (value: number) => {
        setUiValue(field, value);
        setDragged(null);
      },
    },
  };
}

/**
 * Whether the chat is open: with video the stored `chatOpenWithVideo`; without, a flag of this
 * page that starts open and opens again whenever the video goes away.
 */
export function useChatOpen(hasVideo: boolean): [boolean, (open: boolean) => void] {
  const withVideo = uiStore((s) => s.chatOpenWithVideo);
  const [withoutVideo, setWithoutVideo] = useState(true);
  const [hadVideo, setHadVideo] = useState(hasVideo);
  if (hadVideo !== hasVideo) {
    setHadVideo(hasVideo);
    if (hadVideo && !hasVideo) setWithoutVideo(true);
  }
  return hasVideo ? [withVideo, (open) => setUiValue("chatOpenWithVideo", open)] : [withoutVideo, setWithoutVideo];
}

/** Messages of this room after the last read mark that are not one's own; 0 for another room. */
export function useRoomUnread(roomId: string): number {
  return useRoomConnection((s) => roomUnreadCount(s, roomId));
}

function PinToggle() {
  const { t } = useTranslation();
  const pinned = uiStore((s) => s.chatPinned);
  const label = t(pinned ? "chat.unpin" : "chat.pin");
  return (
    <Hint label={label} side="bottom">
      <button
        type="button"
        aria-label={label}
        aria-pressed={pinned}
        data-action="pin-chat"
        onClick={() => setUiValue("chatPinned", !pinned)}
        className={cn(iconButtonClass(), "size-7 [&_svg]:size-4")}
      >
        {pinned ? <PinOffIcon /> : <PinIcon />}
      </button>
    </Hint>
  );
}

interface ChatSlotProps {
  roomId: string;
  active: boolean;
  readOnlyText?: string;
}

/** The room's chat panel. */
function RoomChat({ roomId, active, readOnlyText }: ChatSlotProps) {
  return (
    <div data-slot="room-chat" data-room={roomId} data-active={active ? "" : undefined} className="size-full">
      <ChatPanel roomId={roomId} active={active} readOnlyText={readOnlyText} />
    </div>
  );
}

function PinnedChat(props: ChatSlotProps) {
  const { t } = useTranslation();
  const width = useDraggedSize("pinnedChatWidth");
  return (
    <aside
      data-slot="pinned-chat"
      className={cn(
        "relative flex min-w-0 shrink-0 flex-col border-l bg-card",
        !width.dragging && "transition-[width] duration-200 motion-reduce:transition-none",
      )}
      style={{ width: width.value, maxWidth: "60%" }}
    >
      <header className="flex h-11 shrink-0 items-center gap-2 border-b pr-2 pl-3">
        <MessageSquareIcon aria-hidden="true" className="size-4 text-muted-foreground" />
        <h2 className="flex-1 text-body font-semibold">{t("chat.title")}</h2>
        <PinToggle />
      </header>
      <div className="min-h-0 flex-1">
        <RoomChat {...props} />
      </div>
      <ResizeHandle edge="left" label={t("chat.resize")} {...width.handle} />
    </aside>
  );
}

interface FloatingChatProps extends ChatSlotProps {
  open: boolean;
  setOpen: (open: boolean) => void;
  hasVideo: boolean;
  stage: { width: number; height: number };
  width: ReturnType<typeof useDraggedSize>;
}

function FloatingChat({ roomId, readOnlyText, open, setOpen, hasVideo, stage, width }: FloatingChatProps) {
  const { t } = useTranslation();
  const height = useDraggedSize("chatHeight");
  const unread = useRoomUnread(roomId);
  const header = useRef<HTMLButtonElement>(null);
  const size = floatingChatSize({
    open,
    hasVideo,
    chatWidth: width.value,
    chatHeight: height.value,
    stageWidth: stage.width,
    stageHeight: stage.height,
  });
  // No size transition before the stage is first measured, nor while a handle is dragged.
  const [measured, setMeasured] = useState(false);
  useEffect(() => {
    if (measured || stage.width === 0) return;
    const frame = requestAnimationFrame(() => setMeasured(true));
    return () => cancelAnimationFrame(frame);
  }, [measured, stage.width]);
  const animate = measured && !width.dragging && !height.dragging;
  const onKeyDown = (e: KeyboardEvent<HTMLElement>) => {
    // Only keys inside the chat itself: a dialog or menu it opened lies elsewhere in the page.
    if (e.key !== "Escape" || !open || !e.currentTarget.contains(e.target as Node)) return;
    e.preventDefault();
    e.stopPropagation();
    setOpen(false);
    header.current?.focus();
  };
  const toggleLabel = t(open ? "chat.collapse" : "chat.expand");
  return (
    <section
      data-slot="floating-chat"
      data-open={open ? "" : undefined}
      aria-label={t("chat.title")}
      onKeyDown={onKeyDown}
      className={cn(
        "absolute z-30 flex flex-col overflow-visible rounded-xl border bg-card shadow-lg",
        animate && "transition-[width,height] duration-200 ease-out motion-reduce:transition-none",
      )}
      style={{ right: CHAT_MARGIN_X / 2, bottom: CHAT_MARGIN_Y / 2, width: size.width, height: size.height }}
    >
      <div className="flex h-11 shrink-0 items-center gap-1 pr-1.5">
        <button
          ref={header}
          type="button"
          aria-label={toggleLabel}
          aria-expanded={open}
          data-action="toggle-chat"
          onClick={() => setOpen(!open)}
          className={cn("flex h-full min-w-0 flex-1 items-center gap-2 rounded-xl pr-2 pl-3 text-left hover:bg-secondary/40", focusRing)}
        >
          <MessageSquareIcon aria-hidden="true" className="size-4 shrink-0 text-muted-foreground" />
          <span className="min-w-0 flex-1 truncate text-body font-semibold">{t("chat.title")}</span>
          {!open && unread > 0 && <CountBadge count={unread} title={t("rooms.newMessages")} />}
          {open ? (
            <ChevronDownIcon aria-hidden="true" className="size-4 shrink-0 text-muted-foreground" />
          ) : (
            <ChevronUpIcon aria-hidden="true" className="size-4 shrink-0 text-muted-foreground" />
          )}
        </button>
        {open && <PinToggle />}
      </div>
      <div inert={!open} aria-hidden={!open || undefined} className={cn("min-h-0 flex-1 border-t", !open && "hidden")}>
        <RoomChat roomId={roomId} active={open} readOnlyText={readOnlyText} />
      </div>
      {open && <ResizeHandle edge="left" label={t("chat.resize")} {...width.handle} />}
      {open && hasVideo && <ResizeHandle edge="top" label={t("chat.resize")} {...height.handle} />}
    </section>
  );
}

export interface RoomStageProps {
  place: MediaPlace;
  readOnlyText?: string;
}

/** The stage width beside the floating chat that the viewers' notices need. */
const NOTICE_ROOM_PX = 240;

/** The stage and chat of one room; the caller gives it the room id as key, so every room starts afresh. */
export function RoomStage({ place, readOnlyText }: RoomStageProps) {
  const { t } = useTranslation();
  const roomId = place.roomId;
  const { here, broadcasting, broadcastingIn } = useMediaHere(roomId);
  const { readOnly } = useRoomStatus(roomId);
  const watchingAny = roomStore((s) => s.watching.length > 0);
  const liveAnywhere = roomStore((s) => s.broadcasting);
  const watcherCount = roomStore((s) => s.watcherCount);
  const viewers = roomStore((s) => s.viewers);
  const mine = useRoomConnection((s) => s.roomId === roomId);
  const broadcasts = useRoomConnection((s) => s.broadcasts);
  const connectionId = useRoomConnection((s) => s.connectionId);
  const pinned = uiStore((s) => s.chatPinned);
  const hasVideo = here && watchingAny;
  const [open, setOpen] = useChatOpen(hasVideo);
  const chatWidth = useDraggedSize("chatWidth");
  const [stageEl, setStageEl] = useState<HTMLDivElement | null>(null);
  const stage = useElementSize(stageEl);
  const space = chatSpace(pinned, open, chatWidth.value);
  // Viewers' notices rise beside the floating chat while there is room for them, else over it.
  const noticesBeside = stage.width - space >= NOTICE_ROOM_PX;

  let content: ReactNode = null;
  if (hasVideo) content = <VideoGrid />;
  else if (placeholderFits(stage.width, space)) {
    const live = (mine ? broadcasts : [])
      .filter((b) => b.connectionId !== connectionId)
      .map((b) => ({ key: b.peerId, name: b.name, watch: () => watchBroadcast(b, place) }));
    content = (
      <StagePlaceholder
        broadcasting={here && liveAnywhere}
        watcherCount={watcherCount}
        viewers={viewers}
        live={live}
        blockedReason={broadcastingIn ? t("rooms.broadcastingIn", { room: broadcastingIn }) : undefined}
        hint={!readOnly}
        style={{ paddingRight: space } as CSSProperties}
      />
    );
  }

  return (
    <div data-slot="room-body" className="flex min-h-0 flex-1">
      <div
        ref={setStageEl}
        data-slot="room-stage"
        data-chat-space={space}
        className={cn("relative min-h-0 min-w-0 flex-1", hasVideo ? "overflow-hidden" : "overflow-y-auto")}
      >
        <div className={cn("size-full", hasVideo && "p-3")}>{content}</div>
        {broadcasting && <ViewerEventsOverlay scope="mine" right={noticesBeside ? space : 0} overChat={!noticesBeside} />}
        {!pinned && (
          <FloatingChat
            roomId={roomId}
            readOnlyText={readOnlyText}
            open={open}
            setOpen={setOpen}
            hasVideo={hasVideo}
            stage={stage}
            width={chatWidth}
            active={open}
          />
        )}
      </div>
      {pinned && <PinnedChat roomId={roomId} active readOnlyText={readOnlyText} />}
    </div>
  );
}
