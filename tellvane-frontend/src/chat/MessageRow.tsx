// One message of the chat: avatar or time in the gutter, author and time, the body, the reaction
// chips, and on hover or focus the reaction bar and the delete button.
import { Trash2Icon } from "lucide-react";
import { memo, useEffect, useLayoutEffect, useRef, useState, type PointerEvent as ReactPointerEvent, type ReactElement } from "react";
import { useTranslation } from "react-i18next";
import { emojiTextFont, ReactionBar, ReactionList } from "../emoji";
import { deleteMessage, useRoomConnection, type ChatMessage } from "../room";
import { roleRank } from "../social/api/model";
import { PersonPopover, RoleBadge, type PersonPlace } from "../social/person";
import { Button, cn, Dialog, DialogFooter, dialogHintClass, focusRing, Hint, iconButtonClass, UserAvatar } from "../ui";
import { isEmojiOnly, renderMessageBody } from "./body";
import { messageTime } from "./format";

export const LONG_PRESS_MS = 500;

export interface MessageRowProps {
  message: ChatMessage;
  grouped: boolean;
  myId: string | null;
  myUsername: string | null;
  place: PersonPlace;
  reactions: boolean;
  canReact: boolean;
  active: boolean;
}

/** Where the hover tools sit over a message's first line: at its top right, as usual ("row"), or,
 * where they would cover the end of the author line (a narrow panel), just above the row, or just
 * under the author line when the list's top edge leaves no room above. Offsets from the row's top. */
export function toolsTop(
  box: { lineEnd: number; lineBottom: number; toolsStart: number; toolsHeight: number; roomAbove: number },
  rowTop = -16,
): number {
  if (box.lineEnd + 8 <= box.toolsStart) return rowTop;
  return box.roomAbove >= box.toolsHeight - 2 ? 2 - box.toolsHeight : box.lineBottom + 2;
}

const isDeleted = (m: ChatMessage): boolean => m.deleted !== undefined && m.deleted !== null;
const rankOf = (role: string | null | undefined): number => (role && role !== "guest" ? (roleRank[role] ?? 0) : 0);

/** Whether I may delete the message: my own, or as a chat moderator who outranks its author. */
export function canDeleteMessage(
  message: Pick<ChatMessage, "authorId" | "authorRole" | "deleted">,
  myId: string | null,
  room: { readOnly: boolean; role: string | null; moderateChat: boolean },
): boolean {
  if (isDeleted(message as ChatMessage) || room.readOnly) return false;
  if (myId !== null && message.authorId === myId) return true;
  if (!room.role || room.role === "guest" || !room.moderateChat) return false;
  return rankOf(room.role) > rankOf(message.authorRole);
}

/** The author's person card on the avatar or the name (opening to the left). */
function AuthorPopover({ message, place, trigger }: { message: ChatMessage; place: PersonPlace; trigger: ReactElement }) {
  return (
    <PersonPopover
      userId={message.authorId!}
      name={message.authorName}
      avatarUrl={message.authorAvatarUrl}
      place={place}
      side="left"
      trigger={trigger}
    />
  );
}

function DeleteMessageDialog({ seq, open, onOpenChange }: { seq: number; open: boolean; onOpenChange: (open: boolean) => void }) {
  const { t } = useTranslation();
  return (
    <Dialog open={open} onOpenChange={onOpenChange} title={t("chat.delete")}>
      <p className={dialogHintClass}>{t("chat.deleteConfirm")}</p>
      <DialogFooter>
        <Button variant="secondary" onClick={() => onOpenChange(false)}>
          {t("common.cancel")}
        </Button>
        <Button
          variant="destructive"
          data-action="confirm-delete"
          onClick={() => {
            deleteMessage(seq);
            onOpenChange(false);
          }}
        >
          {t("chat.delete")}
        </Button>
      </DialogFooter>
    </Dialog>
  );
}

function MessageRowView({ message, grouped, myId, myUsername, place, reactions, canReact, active }: MessageRowProps) {
  const { t } = useTranslation();
  const readOnly = useRoomConnection((s) => s.readOnly);
  const role = useRoomConnection((s) => s.role);
  const moderateChat = useRoomConnection((s) => s.moderateChat);
  const row = useRef<HTMLDivElement>(null);
  const authorLine = useRef<HTMLDivElement>(null);
  const tools = useRef<HTMLDivElement>(null);
  const [top, setTop] = useState<number | undefined>(undefined);
  const [hovered, setHovered] = useState(false);
  const [focused, setFocused] = useState(false);
  const [pickerOpen, setPickerOpen] = useState(false);
  const [pressed, setPressed] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const pressTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const deleted = isDeleted(message);
  const authorGone = message.authorId === null;
  const mine = myId !== null && message.authorId === myId;
  const interactive = canReact && myId !== null && !deleted;
  const deletable = canDeleteMessage(message, myId, { readOnly, role, moderateChat });
  const author = authorGone ? t("users.deleted") : message.authorName;
  const time = messageTime(message.createdAt);
  const bodyText = deleted ? t(message.deleted === "moderator" ? "chat.deletedByModerator" : "chat.deleted") : message.body;
  const plainAuthor = role === "guest" || message.guest === true || authorGone;

  const cancelPress = () => {
    if (pressTimer.current !== null) clearTimeout(pressTimer.current);
    pressTimer.current = null;
  };
  useEffect(() => cancelPress, []);
  // Once shown by a long press, a press anywhere outside the row hides the bar.
  useEffect(() => {
    if (!pressed) return;
    const outside = (event: PointerEvent) => {
      if (!row.current?.contains(event.target as Node)) setPressed(false);
    };
    document.addEventListener("pointerdown", outside, true);
    return () => document.removeEventListener("pointerdown", outside, true);
  }, [pressed]);

  const onPointerDown = (event: ReactPointerEvent) => {
    if (event.pointerType !== "touch" || !interactive) return;
    cancelPress();
    pressTimer.current = setTimeout(() => {
      pressTimer.current = null;
      setPressed(true);
    }, LONG_PRESS_MS);
  };

  const barShown = interactive && (hovered || focused || pickerOpen || pressed);
  const toolsShown = barShown || (deletable && (hovered || focused));

  // Placed before the tools are painted, from where the author line ends and the tools begin.
  useLayoutEffect(() => {
    const [el, line, box] = [row.current, authorLine.current, tools.current];
    if (!toolsShown || !el || !line || !box) return setTop(undefined);
    const rowBox = el.getBoundingClientRect();
    const lineBox = line.getBoundingClientRect();
    const ends = [...line.children].map((child) => child.getBoundingClientRect().right);
    const toolsBox = box.getBoundingClientRect();
    const scroller = el.closest('[data-slot="chat-scroll"]')?.getBoundingClientRect().top ?? -Infinity;
    setTop(
      toolsTop({
        lineEnd: Math.max(lineBox.left, ...ends),
        lineBottom: lineBox.bottom - rowBox.top,
        toolsStart: toolsBox.left,
        toolsHeight: toolsBox.height,
        roomAbove: rowBox.top - scroller,
      }),
    );
  }, [toolsShown, barShown]);

  const avatar = (
    <UserAvatar
      id={authorGone ? "deleted" : message.authorId!}
      name={author}
      url={authorGone ? null : message.authorAvatarUrl}
      size={32}
      className={authorGone ? "opacity-50" : undefined}
    />
  );
  const name = (
    <span
      data-slot="message-author"
      className={cn(
        "truncate text-meta font-semibold",
        mine ? "text-primary" : "text-foreground",
        authorGone && "font-medium text-muted-foreground italic",
      )}
    >
      {author}
    </span>
  );
  const triggerClass = cn("rounded-md", focusRing);

  return (
    <div
      ref={row}
      data-slot="message-row"
      data-seq={message.seq}
      data-mine={mine ? "" : undefined}
      data-grouped={grouped ? "" : undefined}
      data-deleted={deleted ? "" : undefined}
      tabIndex={interactive ? 0 : undefined}
      aria-label={interactive ? `${author}, ${time}: ${bodyText}` : undefined}
      onPointerEnter={(e) => e.pointerType !== "touch" && setHovered(true)}
      onPointerLeave={() => setHovered(false)}
      // Keyboard focus shows the tools; a click's focus does not keep them once the pointer leaves.
      onFocus={(e) => setFocused(e.target.matches(":focus-visible"))}
      onBlur={(e) => {
        if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setFocused(false);
      }}
      onPointerDown={onPointerDown}
      onPointerUp={cancelPress}
      onPointerCancel={cancelPress}
      onPointerMove={(e) => e.pointerType === "touch" && pressTimer.current !== null && (e.movementX || e.movementY) && cancelPress()}
      className={cn(
        "group relative flex gap-3 px-4 py-0.5 outline-none",
        "hover:bg-white/[0.025] focus-visible:bg-white/[0.035] focus-visible:ring-2 focus-visible:ring-ring/40 focus-visible:ring-inset",
        !grouped && "mt-2.5 pt-1",
        toolsShown && "bg-white/[0.025]",
      )}
    >
      <div className="flex w-8 shrink-0 justify-center">
        {grouped ? (
          <time
            dateTime={message.createdAt}
            className="invisible pt-[3px] text-nano leading-[18px] whitespace-nowrap text-muted-foreground tabular-nums group-hover:visible"
          >
            {time}
          </time>
        ) : plainAuthor ? (
          <span className="mt-0.5">{avatar}</span>
        ) : (
          <AuthorPopover
            message={message}
            place={place}
            trigger={
              <button
                type="button"
                data-slot="author-avatar"
                aria-label={author}
                className={cn("mt-0.5 self-start rounded-full", focusRing)}
              >
                {avatar}
              </button>
            }
          />
        )}
      </div>
      <div className="min-w-0 flex-1">
        {!grouped && (
          <div ref={authorLine} data-slot="author-line" className="flex min-w-0 items-center gap-2 pr-1">
            {plainAuthor ? (
              name
            ) : (
              <AuthorPopover
                message={message}
                place={place}
                trigger={
                  <button type="button" data-slot="author-name" className={cn("min-w-0 text-left hover:underline", triggerClass)}>
                    {name}
                  </button>
                }
              />
            )}
            {message.guest === true && <RoleBadge role="guest" />}
            <time dateTime={message.createdAt} className="shrink-0 text-caption text-muted-foreground tabular-nums">
              {time}
            </time>
          </div>
        )}
        {deleted ? (
          <p data-slot="message-body" className="text-body text-muted-foreground italic">
            {bodyText}
          </p>
        ) : (
          <p
            data-slot="message-body"
            data-emoji-only={isEmojiOnly(message.body) ? "" : undefined}
            className={cn(
              "leading-[1.45] break-words whitespace-pre-wrap text-foreground",
              isEmojiOnly(message.body) ? "py-0.5 text-[34px] leading-tight" : "text-body",
            )}
            style={{ fontFamily: emojiTextFont }}
          >
            {renderMessageBody(message.body, myUsername)}
          </p>
        )}
        {reactions && !deleted && <ReactionList message={message} myId={myId} readOnly={!canReact} animate={active} />}
      </div>
      {(interactive || deletable) && (
        <div
          ref={tools}
          data-slot="message-tools"
          data-shown={toolsShown ? "" : undefined}
          className={cn("absolute -top-4 right-3 z-10 flex items-center gap-1", !toolsShown && "pointer-events-none opacity-0")}
          style={top === undefined ? undefined : { top }}
        >
          {barShown && myId !== null && <ReactionBar message={message} myId={myId} onPickerOpen={setPickerOpen} />}
          {deletable && (
            <div className="rounded-lg border bg-popover p-0.5 shadow-md">
              <Hint label={t("chat.delete")}>
                <button
                  type="button"
                  data-slot="delete-message"
                  aria-label={t("chat.delete")}
                  onClick={() => setConfirming(true)}
                  className={cn(iconButtonClass(), "size-7 hover:text-destructive [&_svg]:size-4")}
                >
                  <Trash2Icon />
                </button>
              </Hint>
            </div>
          )}
        </div>
      )}
      {deletable && <DeleteMessageDialog seq={message.seq} open={confirming} onOpenChange={setConfirming} />}
    </div>
  );
}

/** One message; drawn again only when its own message or its props change. */
export const MessageRow = memo(MessageRowView);
