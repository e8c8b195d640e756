// The list box of a composer suggestion list (mentions or emoji shortcodes), with the key rules
// both lists share.
import type { KeyboardEvent, ReactNode } from "react";
import { cn } from "../ui";

export interface SuggestionListProps {
  id: string;
  label: string;
  slot: string;
  options: Array<{ key: string; content: ReactNode }>;
  highlighted: number;
  onHighlight: (index: number) => void;
  onChoose: (index: number) => void;
}

export const optionId = (listId: string, index: number) => `${listId}-option-${index}`;

export function SuggestionList({ id, label, slot, options, highlighted, onHighlight, onChoose }: SuggestionListProps) {
  return (
    <div
      id={id}
      role="listbox"
      aria-label={label}
      data-slot={slot}
      className="mb-1.5 max-h-72 overflow-y-auto rounded-xl border bg-popover p-1 shadow-lg animate-in fade-in slide-in-from-bottom-1 duration-100 motion-reduce:animate-none"
    >
      {options.map((option, index) => (
        <div
          key={option.key}
          id={optionId(id, index)}
          role="option"
          aria-selected={index === highlighted}
          data-highlighted={index === highlighted ? "" : undefined}
          // Pressing an entry leaves the focus in the field.
          onMouseDown={(event) => event.preventDefault()}
          onPointerMove={() => index !== highlighted && onHighlight(index)}
          onClick={() => onChoose(index)}
          className={cn(
            "flex h-9 cursor-pointer items-center gap-2.5 rounded-lg px-2 text-meta",
            index === highlighted ? "bg-secondary text-foreground" : "text-soft",
          )}
        >
          {option.content}
        </div>
      ))}
    </div>
  );
}

export interface ListKeys {
  visible: boolean;
  count: number;
  highlighted: number;
  setHighlighted: (index: number) => void;
  choose: (index: number) => void;
  dismiss: () => void;
}

/** Arrow keys move (wrapping), Enter and Tab choose, Escape dismisses; true when the key was consumed. */
export function handleListKey(event: KeyboardEvent, list: ListKeys): boolean {
  if (!list.visible || list.count === 0 || event.nativeEvent.isComposing) return false;
  const last = list.count - 1;
  switch (event.key) {
    case "ArrowDown":
      list.setHighlighted(list.highlighted >= last ? 0 : list.highlighted + 1);
      break;
    case "ArrowUp":
      list.setHighlighted(list.highlighted <= 0 ? last : list.highlighted - 1);
      break;
    case "Enter":
      if (event.shiftKey) return false;
      list.choose(Math.min(list.highlighted, last));
      break;
    case "Tab":
      list.choose(Math.min(list.highlighted, last));
      break;
    case "Escape":
      list.dismiss();
      break;
    default:
      return false;
  }
  event.preventDefault();
  event.stopPropagation();
  return true;
}

/** What the field declares while its list is visible. */
export const listFieldAttributes = (id: string, highlighted: number) => ({
  "aria-controls": id,
  "aria-activedescendant": optionId(id, highlighted),
  "aria-autocomplete": "list" as const,
});
