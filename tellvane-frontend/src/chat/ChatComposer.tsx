// The message box under the chat: a growing field with mention and emoji completion, the emoji
// picker and the send button; in its place a notice while the room is read-only or I am muted.
import { BanIcon, EyeIcon, SendHorizontalIcon } from "lucide-react";
import { useCallback, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { EmojiButton, emojiTextFont } from "../emoji";
import { sendChatMessage, useRoomConnection } from "../room";
import type { UserRef } from "../social/api/model";
import { Button, cn, focusRing, Hint } from "../ui";
import { useEmojiSuggestions } from "./emojiSuggestions";
import { codePointLength, MESSAGE_MAX, messageTime } from "./format";
import { useMentionSuggestions } from "./mentions";
import { useChatMutedUntil } from "./useChatMutedUntil";

export const FIELD_MIN_PX = 40;
export const FIELD_MAX_PX = 160;
export const COUNTER_FROM = 400;

export interface ChatComposerProps {
  /** Sends instead of the room socket; a rejected promise puts the text back when the box is still empty. */
  onSend?: (text: string) => void | Promise<unknown>;
  people?: readonly UserRef[];
  readOnlyText?: string;
}

function Notice({ slot, icon, children }: { slot: string; icon: ReactNode; children: ReactNode }) {
  return (
    <div
      data-slot={slot}
      className="flex min-h-10 items-center gap-2.5 rounded-xl border border-dashed bg-muted/60 px-3 py-2 text-meta text-muted-foreground [&_svg]:size-4 [&_svg]:shrink-0"
    >
      {icon}
      <span className="min-w-0">{children}</span>
    </div>
  );
}

export function ChatComposer({ onSend, people, readOnlyText }: ChatComposerProps) {
  const { t } = useTranslation();
  const status = useRoomConnection((s) => s.status);
  const readOnly = useRoomConnection((s) => s.readOnly);
  const mutedUntil = useChatMutedUntil();
  const field = useRef<HTMLTextAreaElement>(null);
  const selection = useRef<{ start: number; end: number } | null>(null);
  const [text, setText] = useState("");
  const [caret, setCaret] = useState(0);
  const shown = useRef(text);
  useLayoutEffect(() => {
    shown.current = text;
  }, [text]);

  const ready = status === "open" || !!onSend;
  const length = codePointLength(text);
  const tooLong = length > MESSAGE_MAX;
  const trimmed = text.trim();
  const canSend = ready && trimmed !== "" && !tooLong;

  const noteSelection = (el: HTMLTextAreaElement) => {
    selection.current = { start: el.selectionStart, end: el.selectionEnd };
    setCaret(el.selectionStart);
  };

  const replace = useCallback((start: number, end: number, insert: string) => {
    const at = start + insert.length;
    setText((current) => current.slice(0, start) + insert + current.slice(end));
    setCaret(at);
    selection.current = { start: at, end: at };
    requestAnimationFrame(() => {
      const el = field.current;
      if (!el) return;
      el.focus();
      el.setSelectionRange(at, at);
    });
  }, []);

  const mentions = useMentionSuggestions(text, caret, replace, people);
  const emoji = useEmojiSuggestions(text, caret, replace);

  // One row that grows with the text up to FIELD_MAX_PX, then scrolls.
  useLayoutEffect(() => {
    const el = field.current;
    if (!el) return;
    el.style.height = "auto";
    const height = Math.min(FIELD_MAX_PX, Math.max(FIELD_MIN_PX, el.scrollHeight + (el.offsetHeight - el.clientHeight)));
    el.style.height = `${height}px`;
    el.style.overflowY = el.scrollHeight > el.clientHeight ? "auto" : "hidden";
  }, [text, ready]);

  const send = () => {
    if (!canSend) return;
    const typed = text;
    setText("");
    setCaret(0);
    selection.current = { start: 0, end: 0 };
    if (!onSend) return sendChatMessage(trimmed);
    const outcome = onSend(trimmed);
    if (outcome && typeof (outcome as Promise<unknown>).then === "function") {
      (outcome as Promise<unknown>).catch(() => {
        // The send failed: what was typed comes back unless something new was typed meanwhile.
        if (shown.current !== "") return;
        setText(typed);
        setCaret(typed.length);
        selection.current = { start: typed.length, end: typed.length };
      });
    }
  };

  if (!onSend && mutedUntil !== null) {
    return (
      <Notice slot="chat-muted" icon={<BanIcon />}>
        {t("chat.mutedUntil", { time: messageTime(mutedUntil) })}
      </Notice>
    );
  }
  if (!onSend && readOnly) {
    return (
      <Notice slot="chat-read-only" icon={<EyeIcon />}>
        {readOnlyText ?? t("chat.readOnly")}
      </Notice>
    );
  }

  const fieldAttributes = Object.keys(mentions.fieldAttributes).length ? mentions.fieldAttributes : emoji.fieldAttributes;
  const sendLabel = ready ? t("common.send") : t("chat.waiting");
  return (
    <div data-slot="chat-composer" className="relative">
      {/* The lists float over the messages, so nothing moves while they show. */}
      {(mentions.list || emoji.list) && (
        <div className="absolute inset-x-0 bottom-full z-20">
          {mentions.list}
          {emoji.list}
        </div>
      )}
      <div className="relative">
        <textarea
          ref={field}
          data-slot="chat-input"
          rows={1}
          value={text}
          aria-label={t("chat.placeholder")}
          placeholder={ready ? t("chat.placeholder") : t("chat.waiting")}
          {...fieldAttributes}
          onChange={(event) => {
            setText(event.target.value);
            noteSelection(event.target);
          }}
          onSelect={(event) => noteSelection(event.currentTarget)}
          onKeyDown={(event) => {
            if (mentions.onKeyDown(event) || emoji.onKeyDown(event)) return;
            if (event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing) {
              event.preventDefault();
              send();
            }
          }}
          className={cn(
            "block w-full resize-none rounded-xl border border-input bg-background py-[9px] pr-[76px] pl-3 text-body leading-[20px]",
            "placeholder:truncate placeholder:text-muted-foreground",
            focusRing,
            "focus-visible:border-ring/60",
          )}
          style={{ minHeight: FIELD_MIN_PX, maxHeight: FIELD_MAX_PX, fontFamily: emojiTextFont }}
        />
        <div className="absolute right-1 bottom-1 flex items-center gap-0.5">
          <EmojiButton
            label={t("chat.emoji.open")}
            finalFocus={field}
            onPick={(picked) => {
              const range = selection.current;
              if (range) replace(range.start, range.end, picked);
              else replace(text.length, text.length, picked);
            }}
          />
          <Hint label={sendLabel} wrap={!canSend}>
            <Button
              size="icon-sm"
              data-slot="chat-send"
              aria-label={t("common.send")}
              disabled={!canSend}
              onClick={send}
              className="rounded-lg"
            >
              <SendHorizontalIcon />
            </Button>
          </Hint>
        </div>
      </div>
      <div className="mt-1 flex h-4 items-center justify-between gap-3 px-1 text-micro text-muted-foreground">
        <span data-slot="chat-enter-hint" className={cn("truncate", text === "" && "invisible")}>
          {t("chat.enterHint")}
        </span>
        {length > COUNTER_FROM && (
          <span
            data-slot="chat-counter"
            data-over={tooLong ? "" : undefined}
            className={cn("shrink-0 tabular-nums", tooLong && "font-semibold text-warning")}
          >
            {length}/{MESSAGE_MAX}
          </span>
        )}
      </div>
    </div>
  );
}
