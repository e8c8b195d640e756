import { Dialog as DialogPrimitive } from "@base-ui/react/dialog";
import { XIcon } from "lucide-react";
import { useRef, type ComponentProps, type ReactNode, type RefObject } from "react";
import { useTranslation } from "react-i18next";
import { cn, iconButtonClass } from "./cn";
import { Hint } from "./tooltip";

const sizeClass = { sm: "w-[380px]", md: "w-[460px]", lg: "w-[560px]" } as const;

const TABBABLE =
  'input:not([type="hidden"]):not([disabled]), select:not([disabled]), textarea:not([disabled]), button:not([disabled]), a[href], [contenteditable="true"], [tabindex]:not([tabindex="-1"])';

/**
 * Where focus goes when a dialog opens without an element named for it: the first control of
 * its content, never the close button (whose hint would then take the first Escape), else the
 * dialog itself. Touch keeps the default (the dialog, so no keyboard pops up).
 */
export function dialogFirstFocus(popup: HTMLElement | null, openType: string): HTMLElement | boolean {
  if (!popup || openType === "touch") return true;
  for (const element of popup.querySelectorAll<HTMLElement>(TABBABLE)) {
    if (element.closest('[data-slot="dialog-close"]') || element.tabIndex < 0 || element.getClientRects().length === 0) continue;
    return element;
  }
  return popup;
}

export interface DialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title?: ReactNode;
  size?: keyof typeof sizeClass;
  initialFocus?: RefObject<HTMLElement | null>;
  /** False hides the close button (for dialogs that cannot be left, or not just now). */
  closable?: boolean;
  className?: string;
  children?: ReactNode;
}

export function Dialog({ open, onOpenChange, title, size = "sm", initialFocus, closable = true, className, children }: DialogProps) {
  const { t } = useTranslation();
  // While closing, keep what the last open render showed until the animation has finished.
  const lastOpen = useRef<{ title?: ReactNode; children?: ReactNode }>({ title, children });
  if (open) lastOpen.current = { title, children };
  const shown = open ? { title, children } : lastOpen.current;
  const popup = useRef<HTMLDivElement>(null);
  // What had the focus when the dialog opened gets it back on closing, while it is still on the page.
  const opener = useRef<HTMLElement | null>(null);
  const wasOpen = useRef(false);
  if (open && !wasOpen.current) opener.current = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  wasOpen.current = open;
  return (
    <DialogPrimitive.Root open={open} onOpenChange={(next) => onOpenChange(next)}>
      <DialogPrimitive.Portal>
        <DialogPrimitive.Backdrop
          data-slot="dialog-overlay"
          className={cn(
            "fixed inset-0 z-50 bg-black/65 transition-opacity duration-200 motion-reduce:transition-none",
            "data-[starting-style]:opacity-0 data-[ending-style]:opacity-0",
          )}
        />
        <DialogPrimitive.Popup
          data-slot="dialog-content"
          ref={popup}
          initialFocus={initialFocus ?? ((openType) => dialogFirstFocus(popup.current, openType))}
          finalFocus={() => (opener.current?.isConnected && opener.current !== document.body ? opener.current : true)}
          className={cn(
            "fixed top-1/2 left-1/2 z-50 -translate-x-1/2 -translate-y-1/2",
            sizeClass[size],
            "max-h-[calc(100vh-2rem)] max-w-[calc(100vw-2rem)] overflow-y-auto",
            "rounded-2xl border bg-card p-5 shadow-lg outline-none",
            "transition-[opacity,scale] duration-200 motion-reduce:transition-none",
            "data-[starting-style]:scale-95 data-[starting-style]:opacity-0 data-[ending-style]:scale-95 data-[ending-style]:opacity-0",
            className,
          )}
        >
          {shown.title !== undefined && (
            <DialogPrimitive.Title data-slot="dialog-title" className="mb-4 pr-8 text-title font-semibold">
              {shown.title}
            </DialogPrimitive.Title>
          )}
          {closable && (
            <Hint label={t("common.close")}>
              <DialogPrimitive.Close
                data-slot="dialog-close"
                aria-label={t("common.close")}
                className={cn(iconButtonClass(), "absolute top-3 right-3")}
              >
                <XIcon />
              </DialogPrimitive.Close>
            </Hint>
          )}
          {shown.children}
        </DialogPrimitive.Popup>
      </DialogPrimitive.Portal>
    </DialogPrimitive.Root>
  );
}

export function DialogStep({ className, ...props }: ComponentProps<"div">) {
  return (
    <div
      data-slot="dialog-step"
      className={cn("animate-in fade-in slide-in-from-right-3 duration-200 motion-reduce:animate-none", className)}
      {...props}
    />
  );
}

/** The dialog's buttons; when the content is taller than the window, they stay in view at the bottom while the rest scrolls. */
export function DialogFooter({ className, ...props }: ComponentProps<"div">) {
  return (
    <div
      data-slot="dialog-footer"
      className={cn("sticky -bottom-5 z-10 -mx-5 -mb-5 mt-5 flex justify-end gap-2 border-t bg-card px-5 py-4", className)}
      {...props}
    />
  );
}

export interface DialogFieldProps extends ComponentProps<"label"> {
  label: ReactNode;
}

export function DialogField({ label, className, children, ...props }: DialogFieldProps) {
  return (
    <label data-slot="dialog-field" className={cn("mb-4 block", className)} {...props}>
      <span className="mb-1.5 block text-meta text-soft">{label}</span>
      {children}
    </label>
  );
}

export const dialogHintClass = "mb-4 text-meta text-muted-foreground";
