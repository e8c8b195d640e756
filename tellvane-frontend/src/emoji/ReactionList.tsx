// The reaction chips under a message: emoji and count, mine highlighted, the names in the
// tooltip; a removed chip stays 150 ms as a leaving chip while the list animates.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useRoomConnection, type ChatMessage, type ReactionGroup } from "../room";
import { cn, focusRing, Hint } from "../ui";
import { EmojiButton } from "./EmojiButton";
import { reactorNames, toggleMyReaction } from "./reactions";
import { emojiFontStack } from "./recent";

export const LEAVING_MS = 150;
const NO_GROUPS: readonly ReactionGroup[] = [];

export interface ReactionListProps {
  message: ChatMessage;
  myId: string | null;
  readOnly?: boolean;
  animate?: boolean;
}

interface Leaving {
  group: ReactionGroup;
  index: number;
}

/** The names behind a chip, read from the room while its tooltip shows. */
function ReactorNames({ userIds, myId }: { userIds: readonly string[]; myId: string | null }) {
  const messages = useRoomConnection((s) => s.messages);
  const users = useRoomConnection((s) => s.users);
  return <>{reactorNames(userIds, myId, { messages, users })}</>;
}

/** The chips to draw: the groups in order, with the leaving ones at their former place (clamped to the end). */
export function chipsWithLeaving(groups: readonly ReactionGroup[], leaving: readonly Leaving[]) {
  const chips: Array<{ group: ReactionGroup; leaving: boolean }> = groups.map((group) => ({ group, leaving: false }));
  for (const l of [...leaving].sort((a, b) => a.index - b.index)) {
    if (groups.some((g) => g.emoji === l.group.emoji)) continue;
    chips.splice(Math.min(l.index, chips.length), 0, { group: l.group, leaving: true });
  }
  return chips;
}

export function ReactionList({ message, myId, readOnly = false, animate = true }: ReactionListProps) {
  const { t } = useTranslation();
  const groups = message.reactions ?? NO_GROUPS;
  const previous = useRef<readonly ReactionGroup[]>(groups);
  const [leaving, setLeaving] = useState<Leaving[]>([]);

  useEffect(() => {
    const before = previous.current;
    previous.current = groups;
    if (!animate) {
      setLeaving((l) => (l.length ? [] : l));
      return;
    }
    const gone = before.map((group, index) => ({ group, index })).filter(({ group }) => !groups.some((g) => g.emoji === group.emoji));
    setLeaving((l) => {
      const kept = l.filter((x) => !groups.some((g) => g.emoji === x.group.emoji) && !gone.some((g) => g.group.emoji === x.group.emoji));
      return gone.length || kept.length !== l.length ? [...kept, ...gone] : l;
    });
    if (gone.length === 0) return;
    const timer = setTimeout(() => setLeaving((l) => l.filter((x) => !gone.some((g) => g.group.emoji === x.group.emoji))), LEAVING_MS);
    return () => clearTimeout(timer);
  }, [groups, animate]);

  const chips = chipsWithLeaving(groups, animate ? leaving : []);
  const me = readOnly ? null : myId;
  if (chips.length === 0) return null;
  return (
    <div data-slot="reaction-list" className="mt-1 flex flex-wrap items-center gap-1">
      {chips.map(({ group, leaving: isLeaving }) => {
        const count = group.userIds.length;
        const mine = !!myId && group.userIds.includes(myId);
        const look = cn(
          "inline-flex h-6 items-center gap-1 rounded-full border px-2 text-caption font-semibold tabular-nums",
          mine ? "border-primary/45 bg-primary/12 text-primary" : "border-transparent bg-secondary/70 text-soft",
          focusRing,
        );
        const content = (
          <>
            <span className="text-[14px] leading-none" style={{ fontFamily: emojiFontStack }}>
              {group.emoji}
            </span>
            <span>{count}</span>
          </>
        );
        if (isLeaving) {
          return (
            <span
              key={`leaving-${group.emoji}`}
              data-slot="reaction-chip"
              data-leaving=""
              aria-hidden="true"
              className={cn(look, "pointer-events-none animate-out fade-out zoom-out-75 fill-mode-forwards duration-150")}
            >
              {content}
            </span>
          );
        }
        const names = <ReactorNames userIds={group.userIds} myId={myId} />;
        if (!me) {
          return (
            <Hint key={group.emoji} label={names}>
              <span
                tabIndex={0}
                data-slot="reaction-chip"
                data-emoji={group.emoji}
                data-mine={mine ? "" : undefined}
                aria-label={`${group.emoji}, ${count}`}
                className={look}
              >
                {content}
              </span>
            </Hint>
          );
        }
        return (
          <Hint key={group.emoji} label={names}>
            <button
              type="button"
              data-slot="reaction-chip"
              data-emoji={group.emoji}
              data-mine={mine ? "" : undefined}
              aria-pressed={mine}
              aria-label={`${t(mine ? "chat.reactions.remove" : "chat.reactions.add")} ${group.emoji}, ${count}`}
              onClick={() => toggleMyReaction(message, group.emoji, me)}
              className={cn(look, "transition-colors motion-reduce:transition-none", mine ? "hover:bg-primary/20" : "hover:border-border")}
            >
              {content}
            </button>
          </Hint>
        );
      })}
      {me && (
        <EmojiButton
          label={t("chat.reactions.add")}
          side="top"
          align="start"
          className="size-6 rounded-full [&_svg]:size-3.5"
          onPick={(emoji) => toggleMyReaction(message, emoji, me)}
        />
      )}
    </div>
  );
}
