// Sound cues of the open code room and of the user's own broadcast.
import { ACTIVITY_CUES, playCue } from "../notifications/cues";
import { onRoomActivity, useRoomConnection, type RoomActivity } from "../room/state";
import type { CueName } from "../sounds/cues";

/** The cue for an activity of the viewed room: code rooms only, never the user's own. */
export function codeRoomActivityCue(
  roomId: string,
  activity: RoomActivity,
  own: { userId: string | null; connectionId: string | null },
): CueName | null {
  if (!roomId.startsWith("code:")) return null;
  if (own.userId !== null && activity.userId === own.userId) return null;
  if ("connectionId" in activity && own.connectionId !== null && activity.connectionId === own.connectionId) return null;
  return ACTIVITY_CUES[activity.type] ?? null;
}

export interface BroadcastCueState {
  broadcasting: boolean;
  watcherCount: number;
}

/** The cue for a change of the `room` store: the broadcast starting or ending, viewers coming and going. */
export function broadcastCue(next: BroadcastCueState, previous: BroadcastCueState): CueName | null {
  if (next.broadcasting !== previous.broadcasting) return next.broadcasting ? "stream-started" : "stream-ended";
  if (next.broadcasting && next.watcherCount !== previous.watcherCount) {
    return next.watcherCount > previous.watcherCount ? "viewer-joined" : "viewer-left";
  }
  return null;
}

/**
 * Binds the broadcast cues to the `room` store; its owner calls this once when the store
 * is created. Returns the removal function.
 */
export function bindBroadcastCues<S extends BroadcastCueState>(
  store: { subscribe: (listener: (state: S, previous: S) => void) => () => void },
  play: (cue: CueName) => void = (cue) => void playCue(cue),
): () => void {
  return store.subscribe((state, previous) => {
    const cue = broadcastCue(state, previous);
    if (cue) play(cue);
  });
}

let subscribed = false;

export function subscribeSoundCueRules(play: (cue: CueName) => void = (cue) => void playCue(cue)): void {
  if (subscribed) return;
  subscribed = true;
  onRoomActivity((roomId, activity) => {
    const { userId, connectionId } = useRoomConnection.getState();
    const cue = codeRoomActivityCue(roomId, activity, { userId, connectionId });
    if (cue) play(cue);
  });
}
