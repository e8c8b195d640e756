// The connection status of the room on screen, in one line: connecting, the countdown to the
// next attempt with "try now", offline, or why the join failed.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { reconnectRoomNow, useRoomConnection, type RoomConnectionState } from "@/room";
import { Button } from "@/ui";

/** Whole seconds left until `at` (ms), never below 0; null without a time. */
export const secondsLeft = (at: number | null, now: number): number | null =>
  at === null ? null : Math.max(0, Math.ceil((at - now) / 1000));

/** Seconds left until `at`, refreshed once a second while a time is given. */
export function useCountdown(at: number | null): number | null {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (at === null) return;
    // The first tick comes at once so a new time never shows the old clock's count.
    const tick = () => setNow(Date.now());
    const first = setTimeout(tick, 0);
    const timer = setInterval(tick, 1000);
    return () => {
      clearTimeout(first);
      clearInterval(timer);
    };
  }, [at]);
  return secondsLeft(at, now);
}

export type BannerLine = { text: string; values?: Record<string, unknown>; retry?: boolean } | null;

/** The banner's line for a connection status (`left`: seconds left while reconnecting). */
export function bannerLine(state: Pick<RoomConnectionState, "status" | "failure" | "retryAt">, left: number | null): BannerLine {
  switch (state.status) {
    case "connecting":
      return { text: "watch.connecting" };
    case "reconnecting":
      return left !== null && left >= 1 ? { text: "rooms.retryIn", values: { count: left }, retry: true } : { text: "watch.reconnecting" };
    case "offline":
      return { text: "rooms.offline" };
    case "failed":
      return { text: state.failure === "profile_incomplete" ? "rooms.profileIncomplete" : "rooms.enterFailed" };
    default:
      return null;
  }
}

export function RoomStatusBanner() {
  const { t } = useTranslation();
  const status = useRoomConnection((s) => s.status);
  const failure = useRoomConnection((s) => s.failure);
  const retryAt = useRoomConnection((s) => s.retryAt);
  const left = useCountdown(status === "reconnecting" ? retryAt : null);
  const line = bannerLine({ status, failure, retryAt }, left);
  return (
    <span
      role="status"
      aria-live="polite"
      data-slot="room-status-banner"
      className="flex min-w-0 items-center gap-2 text-meta text-warning"
    >
      {line && <span data-slot="room-status-text">{t(line.text, line.values)}</span>}
      {line?.retry && (
        <Button variant="secondary" size="xs" onClick={() => reconnectRoomNow()} data-action="retry-room">
          {t("rooms.retryNow")}
        </Button>
      )}
    </span>
  );
}
