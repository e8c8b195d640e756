// The toolbar over a hovered message: the reactions offered first and the emoji picker.
import { useTranslation } from "react-i18next";
import type { ChatMessage } from "../room";
import { cn, focusRing } from "../ui";
import { EmojiButton } from "./EmojiButton";
import { toggleMyReaction } from "./reactions";
import { emojiFontStack, reactionChoices, recentEmojiStore } from "./recent";

export interface ReactionBarProps {
  message: ChatMessage;
  myId: string;
  onPickerOpen?: (open: boolean) => void;
  className?: string;
}

export function ReactionBar({ message, myId, onPickerOpen, className }: ReactionBarProps) {
  const { t } = useTranslation();
  const recent = recentEmojiStore((s) => s.recent);
  const label = t("chat.reactions.add");
  return (
    <div
      role="toolbar"
      aria-label={label}
      data-slot="reaction-bar"
      className={cn("flex items-center gap-0.5 rounded-lg border bg-popover p-0.5 shadow-md", className)}
    >
      {reactionChoices(recent).map((emoji) => (
        <button
          key={emoji}
          type="button"
          data-emoji={emoji}
          aria-label={`${label} ${emoji}`}
          onClick={() => toggleMyReaction(message, emoji, myId)}
          className={cn(
            "flex size-7 items-center justify-center rounded-md text-[17px] leading-none transition-transform hover:scale-110 hover:bg-secondary motion-reduce:transition-none",
            focusRing,
          )}
          style={{ fontFamily: emojiFontStack }}
        >
          {emoji}
        </button>
      ))}
      <span aria-hidden="true" className="mx-0.5 h-4 w-px bg-border" />
      <EmojiButton
        label={label}
        side="bottom"
        className="size-7 [&_svg]:size-4"
        onOpenChange={onPickerOpen}
        onPick={(emoji) => toggleMyReaction(message, emoji, myId)}
      />
    </div>
  );
}
