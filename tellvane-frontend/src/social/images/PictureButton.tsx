// The picture of a profile or a community as the button that changes it: a camera shows over it
// while hovered or focused by keyboard, and its hint names the action.
import { CameraIcon } from "lucide-react";
import type { CSSProperties, HTMLAttributes, ReactNode } from "react";
import { cn, focusRing, Hint } from "../../ui";

export interface PictureButtonProps {
  label: string;
  disabled: boolean;
  onClick: () => void;
  /** The button's shape and place (size, radius, border). */
  className: string;
  /** The camera cover's shape and icon size, where they differ from the button's. */
  coverClassName?: string;
  style?: CSSProperties;
  /** data-* attributes the tests and the page find it by. */
  attributes?: HTMLAttributes<HTMLButtonElement> & Record<`data-${string}`, string>;
  children: ReactNode;
}

export function PictureButton({ label, disabled, onClick, className, coverClassName, style, attributes, children }: PictureButtonProps) {
  return (
    <Hint label={label}>
      <button
        type="button"
        aria-label={label}
        disabled={disabled}
        className={cn("group relative flex shrink-0 disabled:opacity-50", focusRing, className)}
        style={style}
        onClick={onClick}
        {...attributes}
      >
        {children}
        <span
          aria-hidden="true"
          className={cn(
            "absolute inset-0 flex items-center justify-center bg-black/45 text-white opacity-0 transition-opacity group-hover:opacity-100 group-focus-visible:opacity-100 motion-reduce:transition-none",
            coverClassName,
          )}
        >
          <CameraIcon />
        </span>
      </button>
    </Hint>
  );
}
