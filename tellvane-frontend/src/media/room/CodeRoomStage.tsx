// The code room's stage: the video grid while anything is watched, else the room's live
// broadcasts to pick from (or the empty room, or the user's own live face).
import { useRoomConnection } from "@/room";
import { StagePlaceholder } from "../grid/StagePlaceholder";
import { VideoGrid } from "../grid/VideoGrid";
import { watchBroadcast, type MediaPlace } from "../place/place";
import { roomStore } from "../roomMedia/store";

export function CodeRoomStage({ place }: { place: MediaPlace }) {
  const watchingAny = roomStore((s) => s.watching.length > 0);
  const broadcasting = roomStore((s) => s.broadcasting);
  const watcherCount = roomStore((s) => s.watcherCount);
  const viewers = roomStore((s) => s.viewers);
  const broadcasts = useRoomConnection((s) => s.broadcasts);
  const ownId = useRoomConnection((s) => s.userId);
  if (watchingAny) return <VideoGrid />;
  const live = broadcasts
    .filter((b) => b.userId !== ownId)
    .map((b) => ({ key: b.peerId, name: b.name, watch: () => watchBroadcast(b, place) }));
  return <StagePlaceholder broadcasting={broadcasting} live={live} watcherCount={watcherCount} viewers={viewers} />;
}
