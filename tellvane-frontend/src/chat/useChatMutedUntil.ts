// The time until which I am muted in the viewed room's chat, cleared on screen when it passes.
import { useEffect } from "react";
import { useRoomConnection } from "../room";

/** The longest delay a browser timer takes; a longer one fires at once. */
export const MAX_TIMER_MS = 2 ** 31 - 1;
const AFTER_END_MS = 25;

/**
 * Calls `done` once `until` has passed, re-arming in steps of at most MAX_TIMER_MS so a mute
 * weeks ahead does not end at once. Returns the cancel function.
 */
export function atTime(until: string, done: () => void): () => void {
  let timer: ReturnType<typeof setTimeout>;
  const arm = () => {
    const wait = Math.max(0, Date.parse(until) - Date.now() + AFTER_END_MS);
    if (wait > MAX_TIMER_MS) timer = setTimeout(arm, MAX_TIMER_MS);
    else timer = setTimeout(done, Number.isNaN(wait) ? 0 : wait);
  };
  arm();
  return () => clearTimeout(timer);
}

export function useChatMutedUntil(): string | null {
  const until = useRoomConnection((s) => s.chatMutedUntil);
  useEffect(() => {
    if (until === null) return;
    return atTime(until, () => {
      if (useRoomConnection.getState().chatMutedUntil === until) useRoomConnection.setState({ chatMutedUntil: null });
    });
  }, [until]);
  return until;
}
