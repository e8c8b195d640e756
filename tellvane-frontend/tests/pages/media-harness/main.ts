// The real app with the media layer installed and on window, for broadcast page tests.
import * as room from "../../../src/room";
import { installRoomMedia, startPinnedBroadcast, watchPinnedBroadcast } from "../../../src/media/roomMedia/install";
import { roomStore } from "../../../src/media/roomMedia/store";
import { producerRelay } from "../../../src/media/broadcast/relay";
import { broadcastDeps, stopBroadcastByButton, switchPresentation, watchers } from "../../../src/media/broadcast/broadcast";
import { attachVideoElement, watches } from "../../../src/media/watch/watch";
import { signalChannels } from "../../../src/media/signal/channel";

installRoomMedia();
(window as unknown as Record<string, unknown>).__media = {
  room,
  roomStore,
  producerRelay,
  watchers,
  watches,
  signalChannels,
  startPinnedBroadcast,
  watchPinnedBroadcast,
  stopBroadcastByButton,
  attachVideoElement,
  broadcastDeps,
  switchPresentation,
};

await import("../../../src/main");
