// The keyboard shortcuts dialog: one line per row, the text on the left and the row's key caps
// on the right. The code-room screen and the signed-in shell each give their own rows.
import { useRef } from "react";
import { useTranslation } from "react-i18next";
import { Dialog } from "@/ui";

export type ShortcutRow = readonly [keys: readonly string[], label: string];

export function ShortcutsDialog({
  open,
  onOpenChange,
  rows,
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  rows: readonly ShortcutRow[];
}) {
  const { t } = useTranslation();
  // Focus starts on the list, not on the close button (whose tooltip would take the first Escape).
  const list = useRef<HTMLUListElement | null>(null);
  return (
    <Dialog open={open} onOpenChange={onOpenChange} title={t("shortcuts.title")} size="md" initialFocus={list}>
      <ul ref={list} tabIndex={-1} data-slot="shortcut-rows" className="flex flex-col outline-none">
        {rows.map(([keys, label]) => (
          <li key={label} className="flex items-center justify-between gap-4 border-b py-2.5 text-body last:border-b-0">
            <span>{label}</span>
            <span className="flex shrink-0 gap-1">
              {keys.map((key) => (
                <kbd
                  key={key}
                  className="inline-flex h-6 min-w-6 items-center justify-center rounded-md border bg-background px-1.5 font-mono text-caption text-soft"
                >
                  {key}
                </kbd>
              ))}
            </span>
          </li>
        ))}
      </ul>
    </Dialog>
  );
}
