import { EyeIcon, EyeOffIcon } from "lucide-react";
import { useEffect, useRef, useState, type ComponentProps, type KeyboardEvent, type Ref } from "react";
import { useTranslation } from "react-i18next";
import { cn, iconButtonClass } from "./cn";
import { Input } from "./input";
import { Hint } from "./tooltip";

export interface PasswordInputProps extends Omit<ComponentProps<"input">, "type"> {
  ref?: Ref<HTMLInputElement>;
}

export function PasswordInput({ className, ref, disabled, onKeyDown, onKeyUp, onBlur, ...props }: PasswordInputProps) {
  const { t } = useTranslation();
  const [visible, setVisible] = useState(false);
  const [capsLock, setCapsLock] = useState(false);
  const inputRef = useRef<HTMLInputElement | null>(null);

  const setRefs = (el: HTMLInputElement | null) => {
    inputRef.current = el;
    if (typeof ref === "function") ref(el);
    else if (ref) (ref as { current: HTMLInputElement | null }).current = el;
  };

  // Back to hidden when the form is submitted.
  useEffect(() => {
    const form = inputRef.current?.form;
    if (!form) return;
    const hide = () => setVisible(false);
    form.addEventListener("submit", hide);
    return () => form.removeEventListener("submit", hide);
  }, []);

  const toggle = () => {
    const el = inputRef.current;
    const focused = !!el && document.activeElement === el;
    const start = el?.selectionStart ?? null;
    const end = el?.selectionEnd ?? null;
    const direction = el?.selectionDirection ?? undefined;
    setVisible((v) => !v);
    if (!el || !focused || start === null || end === null) return;
    const restore = () => {
      try {
        el.setSelectionRange(start, end, direction);
      } catch {
        // the field type does not allow a selection
      }
    };
    queueMicrotask(restore);
    setTimeout(restore, 0);
    requestAnimationFrame(restore);
  };

  const readCaps = (event: KeyboardEvent<HTMLInputElement>) => {
    if (typeof event.getModifierState === "function") setCapsLock(event.getModifierState("CapsLock"));
  };

  const label = visible ? t("account.hidePassword") : t("account.showPassword");
  return (
    <div data-slot="password-input">
      <div className="relative">
        <Input
          ref={setRefs}
          type={visible ? "text" : "password"}
          disabled={disabled}
          className={cn("pr-10", className)}
          onKeyDown={(e) => {
            readCaps(e);
            onKeyDown?.(e);
          }}
          onKeyUp={(e) => {
            readCaps(e);
            onKeyUp?.(e);
          }}
          onBlur={(e) => {
            setCapsLock(false);
            onBlur?.(e);
          }}
          {...props}
        />
        <Hint label={label}>
          <button
            type="button"
            data-slot="password-toggle"
            aria-label={label}
            aria-pressed={visible}
            disabled={disabled}
            onMouseDown={(e) => e.preventDefault()}
            onPointerDown={(e) => e.preventDefault()}
            onClick={toggle}
            className={cn(iconButtonClass(), "absolute top-1/2 right-1 -translate-y-1/2 disabled:opacity-50")}
          >
            {visible ? <EyeOffIcon /> : <EyeIcon />}
          </button>
        </Hint>
      </div>
      {capsLock && (
        <p data-slot="caps-lock-warning" className="mt-1.5 text-meta text-warning">
          {t("account.capsLock")}
        </p>
      )}
    </div>
  );
}
