// An icon button that opens the emoji picker in a popover; the picker's code loads on the first
// opening, with a placeholder of its size until then.
import { SmilePlusIcon } from "lucide-react";
import { lazy, Suspense, useState, type ReactNode, type RefObject } from "react";
import { cn, Hint, iconButtonClass, Popover, PopoverContent, PopoverTrigger, Skeleton } from "../ui";
import { pickerSize, recordRecentEmoji } from "./recent";

const EmojiPicker = lazy(async () => ({ default: (await import("./EmojiPicker")).EmojiPicker }));

export interface EmojiButtonProps {
  label: string;
  disabled?: boolean;
  side?: "top" | "bottom" | "left" | "right";
  align?: "start" | "center" | "end";
  finalFocus?: RefObject<HTMLElement | null>;
  onOpenChange?: (open: boolean) => void;
  onPick: (emoji: string) => void;
  className?: string;
  icon?: ReactNode;
}

function PickerPlaceholder() {
  return (
    <div data-slot="emoji-picker-placeholder" aria-busy="true" className="flex flex-col gap-2 p-3" style={pickerSize}>
      <Skeleton className="h-8 w-full" />
      <Skeleton className="mt-1 h-3 w-24" />
      {[0, 1, 2, 3, 4, 5].map((row) => (
        <Skeleton key={row} className="h-7 w-full" />
      ))}
    </div>
  );
}

export function EmojiButton({
  label,
  disabled,
  side = "top",
  align = "end",
  finalFocus,
  onOpenChange,
  onPick,
  className,
  icon,
}: EmojiButtonProps) {
  const [open, setOpen] = useState(false);
  const change = (next: boolean) => {
    setOpen(next);
    onOpenChange?.(next);
  };
  return (
    <Popover open={open} onOpenChange={change}>
      <Hint label={label}>
        <PopoverTrigger data-slot="emoji-button" aria-label={label} disabled={disabled} className={cn(iconButtonClass(), className)}>
          {icon ?? <SmilePlusIcon />}
        </PopoverTrigger>
      </Hint>
      <PopoverContent
        data-slot="emoji-popover"
        side={side}
        align={align}
        finalFocus={finalFocus}
        className="overflow-hidden p-0"
        onKeyDown={(event) => {
          // Escape belongs to the picker: it closes it and goes no further (not to a floating chat).
          if (event.key !== "Escape") return;
          event.preventDefault();
          event.stopPropagation();
          change(false);
        }}
      >
        <Suspense fallback={<PickerPlaceholder />}>
          <EmojiPicker
            onPick={(emoji) => {
              recordRecentEmoji(emoji);
              onPick(emoji);
              change(false);
            }}
          />
        </Suspense>
      </PopoverContent>
    </Popover>
  );
}
