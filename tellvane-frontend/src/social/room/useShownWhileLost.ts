import { useState } from "react";
import { useRoomConnection } from "../../room";

/**
 * The room to show: the current one, else the last one shown while the viewed connection to it
 * is lost (revoked or gone), so its lost view stays after the lists drop it.
 */
export function useShownWhileLost<T extends { id: string }>(current: T | undefined): T | undefined {
  const [shown, setShown] = useState<T | undefined>(current);
  if (current && current.id !== shown?.id) setShown(current);
  const lostHere = useRoomConnection((s) => !!shown && s.roomId === shown.id && (s.status === "revoked" || s.status === "gone"));
  return current ?? (lostHere ? shown : undefined);
}
