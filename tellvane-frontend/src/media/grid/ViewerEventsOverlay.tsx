// Floating notices that a viewer joined or left a broadcast: the last three of one scope, rising
// over the video and swaying, each gone after 5.6 s.
import { useTranslation } from "react-i18next";
import { cn, UserAvatar } from "@/ui";
import { mediaEventsStore, type MediaEvent } from "../roomMedia/store";

export const EVENT_SLOTS = ["3%", "17%", "31%"] as const;
export const NOTICES_SHOWN = 3;

/** The notices a scope shows: its last three events, oldest first. */
export function scopeNotices(events: readonly MediaEvent[], scope: string): MediaEvent[] {
  return events.filter((e) => e.scope === scope).slice(-NOTICES_SHOWN);
}

/**
 * `right`: the room page's floating chat space, so the notices rise beside the chat; `overChat`:
 * no room beside it, so they rise over the chat instead of under it.
 */
export function ViewerEventsOverlay({
  scope,
  compact,
  right = 0,
  overChat = false,
}: {
  scope: string;
  compact?: boolean;
  right?: number;
  overChat?: boolean;
}) {
  const { t } = useTranslation();
  const events = mediaEventsStore((s) => s.events);
  const notices = scopeNotices(events, scope);
  if (notices.length === 0) return null;
  return (
    <div
      data-slot="viewer-events"
      aria-live="polite"
      className={cn("pointer-events-none absolute inset-0 overflow-hidden", overChat ? "z-40" : "z-20")}
      style={{ right }}
    >
      {notices.map((e) => {
        const join = e.kind === "join";
        const size = join ? (compact ? 22 : 28) : compact ? 18 : 24;
        return (
          // The full-height box rises by 55% of the layer; the pill sits 48 px above its bottom.
          <div
            key={e.key}
            data-slot="viewer-event"
            data-kind={e.kind}
            className="absolute inset-y-0 animate-viewer-float motion-reduce:animate-none"
            style={{ left: EVENT_SLOTS[e.key % 3] }}
          >
            <div
              className={cn(
                "absolute bottom-12 left-0 flex w-max max-w-56 animate-viewer-sway items-center gap-2 rounded-full py-1 pr-3 pl-1 shadow-lg motion-reduce:animate-none",
                join ? "bg-black/80 text-white" : "bg-white/15 text-white/70 backdrop-blur-sm",
              )}
              style={{ animationDelay: `${-(e.key % 3) * 0.6}s` }}
            >
              <span className={cn("inline-flex", !join && "opacity-60 grayscale")}>
                <UserAvatar id={e.viewer.id || e.viewer.key} name={e.viewer.name} size={size} />
              </span>
              <span data-slot="viewer-event-text" className="flex min-w-0 flex-col text-left leading-tight">
                <span className={cn("truncate", compact ? "text-micro" : "text-caption", join && "font-semibold")}>{e.viewer.name}</span>
                <span className={cn(compact ? "text-nano" : "text-micro", join ? "text-white/75" : "text-white/60")}>
                  {t(join ? "viewers.joined" : "viewers.left")}
                </span>
              </span>
            </div>
          </div>
        );
      })}
    </div>
  );
}
