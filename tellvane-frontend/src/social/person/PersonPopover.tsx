// The person card in a popover opened by its trigger, with the person's context menu on the
// same trigger.
import { useRef, useState, type ReactElement, type ReactNode } from "react";
import { Popover, PopoverContent, PopoverTrigger } from "../../ui";
import type { PersonTarget } from "./actions";
import { usePersonDialogs } from "./dialogs";
import { PersonCard } from "./PersonCard";
import { PersonContextMenu } from "./PersonContextMenu";

/** While a dialog the card opened (a confirmation) is up, Escape belongs to that dialog. */
function dialogAbove(popup: HTMLElement | null): boolean {
  return [...document.querySelectorAll('[data-slot="dialog-content"]')].some((dialog) => !popup?.contains(dialog));
}

export interface PersonPopoverProps extends PersonTarget {
  live?: boolean;
  trigger: ReactElement;
  /** the trigger only anchors the card: a click on it does not open it (the caller does, through `open`) */
  anchorOnly?: boolean;
  side?: "top" | "bottom" | "left" | "right";
  open?: boolean;
  onOpenChange?: (open: boolean) => void;
  /** entries added at the end of the person's context menu */
  extra?: ReactNode;
}

export function PersonPopover({
  userId,
  name,
  avatarUrl,
  place,
  watch,
  live,
  trigger,
  anchorOnly,
  side = "right",
  open,
  onOpenChange,
  extra,
}: PersonPopoverProps) {
  const [ownOpen, setOwnOpen] = useState(false);
  const controlled = open !== undefined;
  const isOpen = controlled ? open : ownOpen;
  const setOpen = (next: boolean) => {
    if (!controlled) setOwnOpen(next);
    onOpenChange?.(next);
  };
  const dialogs = usePersonDialogs();
  const anchor = useRef<HTMLSpanElement>(null);
  const popup = useRef<HTMLDivElement>(null);
  const person = { userId, name, avatarUrl, place, watch };
  return (
    <>
      <Popover
        open={isOpen}
        onOpenChange={(next, details) => {
          if (!next && details.reason === "escape-key" && dialogAbove(popup.current)) return;
          setOpen(next);
        }}
      >
        <PersonContextMenu {...person} dialogs={dialogs} viewProfile={() => setOpen(true)} extra={extra}>
          {anchorOnly ? (
            <span ref={anchor} data-slot="person-anchor" className="flex min-w-0">
              {trigger}
            </span>
          ) : (
            <PopoverTrigger render={trigger} />
          )}
        </PersonContextMenu>
        <PopoverContent
          data-slot="person-popover"
          ref={popup}
          anchor={anchorOnly ? anchor : undefined}
          side={side}
          align="start"
          className="w-72 overflow-hidden p-0"
        >
          <PersonCard {...person} live={live} dialogs={dialogs} done={() => setOpen(false)} />
        </PopoverContent>
      </Popover>
      {dialogs.node}
    </>
  );
}
