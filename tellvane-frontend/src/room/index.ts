// The room connections and their state: the door other modules use.
export * from "./state";
export * from "./messages";
export {
  closeRoom,
  getPinnedRoomState,
  getPinnedSlot,
  getViewedSlot,
  isRoomSocketOpen,
  openCodeRoomConnection,
  openRoom,
  pinRoom,
  reconnectRoomNow,
  roomSocketUrl,
  unpinRoom,
  type GuestEntry,
} from "./socket";
