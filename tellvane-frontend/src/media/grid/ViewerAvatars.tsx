// The stacked avatars of a broadcast's viewers, with a disc counting the rest and every name in
// the tooltip.
import { TicketIcon } from "lucide-react";
import { useTranslation } from "react-i18next";
import { cn, Hint, UserAvatar } from "@/ui";
import type { ViewerEntry } from "../roomMedia/store";

export interface ViewerAvatarsProps {
  viewers: readonly ViewerEntry[];
  size?: number;
  max?: number;
  /** Ring colour class. */
  ring?: string;
  className?: string;
}

/** Every viewer's name for the tooltip, a guest's followed by the guest mark. */
export function viewerNames(viewers: readonly ViewerEntry[], guestLabel: string): string {
  return viewers.map((v) => (v.guest ? `${v.name} (${guestLabel})` : v.name)).join(", ");
}

export function ViewerAvatars({ viewers, size = 20, max = 4, ring = "ring-background", className }: ViewerAvatarsProps) {
  const { t } = useTranslation();
  if (viewers.length === 0) return null;
  const shown = viewers.slice(0, max);
  const rest = viewers.length - shown.length;
  const overlap = 0.3 * size;
  const guestLabel = t("members.role.guest");
  return (
    <Hint label={viewerNames(viewers, guestLabel)}>
      <span data-slot="viewer-avatars" className={cn("inline-flex shrink-0 items-center", className)} style={{ paddingLeft: overlap }}>
        {shown.map((v) => (
          <span
            key={v.key}
            data-slot="viewer-avatar"
            className={cn("relative inline-flex rounded-full ring-2", ring)}
            style={{ marginLeft: -overlap }}
          >
            <UserAvatar id={v.id || v.key} name={v.name} size={size} />
            {v.guest && (
              <span
                role="img"
                aria-label={guestLabel}
                className="absolute -right-0.5 -bottom-0.5 flex size-3 items-center justify-center rounded-full bg-secondary text-soft [&_svg]:size-2"
              >
                <TicketIcon />
              </span>
            )}
          </span>
        ))}
        {rest > 0 && (
          <span
            data-slot="viewer-avatars-more"
            className={cn(
              "relative inline-flex items-center justify-center rounded-full bg-secondary font-semibold text-soft ring-2",
              ring,
            )}
            style={{ width: size, height: size, marginLeft: -overlap, fontSize: Math.max(9, 0.42 * size) }}
          >
            +{rest}
          </span>
        )}
      </span>
    </Hint>
  );
}
