// Sound-cue rules of start-up: code-room activity and the user's own broadcast.
import { describe, expect, it } from "vitest";
import { create } from "zustand";
import { bindBroadcastCues, codeRoomActivityCue, subscribeSoundCueRules } from "../src/app/soundCueRules";
import { roomListeners, useRoomConnection } from "../src/room/state";

describe("sound-cue rules", () => {
  const own = { userId: "me", connectionId: "c-me" };

  it.each([
    ["code:AB12CD", { type: "joined", userId: "u2" }, "viewer-joined"],
    ["code:AB12CD", { type: "left", userId: "u2" }, "viewer-left"],
    ["code:AB12CD", { type: "broadcast_started", userId: "u2", connectionId: "c2" }, "stream-started"],
    ["code:AB12CD", { type: "broadcast_stopped", userId: "u2", connectionId: "c2" }, "stream-ended"],
    ["code:AB12CD", { type: "joined", userId: "me" }, null],
    ["code:AB12CD", { type: "broadcast_started", userId: "u9", connectionId: "c-me" }, null],
    ["r1", { type: "joined", userId: "u2" }, null],
  ] as const)("%s %o plays %s", (roomId, activity, cue) => {
    expect(codeRoomActivityCue(roomId, activity, own)).toBe(cue);
  });

  it("follows the viewed room's own ids when activity arrives", () => {
    const played: string[] = [];
    subscribeSoundCueRules((cue) => played.push(cue));
    useRoomConnection.setState({ userId: "me", connectionId: "c-me" });
    roomListeners.activity.emit("code:AB12CD", { type: "joined", userId: "me" });
    roomListeners.activity.emit("code:AB12CD", { type: "joined", userId: "u2" });
    expect(played).toEqual(["viewer-joined"]);
  });

  it("plays broadcast start and end, and viewers only while broadcasting", () => {
    const room = create(() => ({ broadcasting: false, watcherCount: 0, code: null as string | null }));
    const played: string[] = [];
    const remove = bindBroadcastCues(room, (cue) => played.push(cue));
    room.setState({ watcherCount: 1 });
    room.setState({ broadcasting: true });
    room.setState({ watcherCount: 2 });
    room.setState({ watcherCount: 1 });
    room.setState({ code: "X" });
    room.setState({ broadcasting: false, watcherCount: 0 });
    remove();
    room.setState({ broadcasting: true });
    expect(played).toEqual(["stream-started", "viewer-joined", "viewer-left", "stream-ended"]);
  });
});
