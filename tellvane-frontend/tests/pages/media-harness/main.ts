// The real app with the media layer installed and on window, for broadcast page tests.
import "../appharness/sources.css";
import * as room from "../../../src/room";
import * as media from "../../../src/media";
import { installRoomMedia } from "../../../src/media/roomMedia/install";
import { roomStore } from "../../../src/media/roomMedia/store";
import { producerRelay } from "../../../src/media/broadcast/relay";
import { broadcastDeps, stopBroadcastByButton, switchPresentation, watchers } from "../../../src/media/broadcast/broadcast";
import { attachVideoElement, watches } from "../../../src/media/watch/watch";
import { signalChannels } from "../../../src/media/signal/channel";
import { useAppStore } from "../../../src/lib/appStore";
import { codeRoomCodeStore, isAnythingActive } from "../../../src/lib/activity";
import { setRequestTimeoutsForTest, signOutLocal } from "../../../src/lib/api";
import { translateMessage } from "../../../src/i18n";

installRoomMedia();
// The status line as the user read it, each change in order (null: cleared).
const statuses: Array<string | null> = [];
useAppStore.subscribe((state, previous) => {
  if (state.status !== previous.status) statuses.push(state.status ? translateMessage(state.status) : null);
});
// Every room the viewed connection showed, in order.
const roomIds: Array<string | null> = [];
room.useRoomConnection.subscribe((state, previous) => {
  if (state.roomId !== previous.roomId) roomIds.push(state.roomId);
});
const exposed: Record<string, unknown> = {
  room,
  media,
  roomStore,
  producerRelay,
  watchers,
  watches,
  signalChannels,
  stopBroadcastByButton,
  attachVideoElement,
  broadcastDeps,
  switchPresentation,
  appStore: useAppStore,
  codeRoomCodeStore,
  isAnythingActive,
  setRequestTimeoutsForTest,
  statuses,
  roomIds,
  /** The app status line as the user reads it, or null. */
  statusText: () => {
    const status = useAppStore.getState().status;
    return status ? translateMessage(status) : null;
  },
};
(window as unknown as Record<string, unknown>).__media = exposed;

const app = await import("../../../src/main");
exposed.signOut = () => signOutLocal(app.queryClient);
