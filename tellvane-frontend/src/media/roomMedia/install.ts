// Wires the media modules to the pinned room connection, the host and the page's hooks.
// Loading this once for the life of the page registers every listener and timer they need.
import { onPageHide } from "@/lib/api";
import { showToast } from "@/lib/appStore";
import { t } from "@/i18n";
import { getPinnedRoomState, onBroadcastEnded, onPeerGone, onPeerLeft, onPinnedRoomReconnected, onSignal, sendSignal } from "@/room";
import {
  closeAllChannels,
  onRoomPeerGone,
  onRoomPeerLeft,
  onRoomReconnected,
  routeSignal,
  setSignalHooks,
  setSignalRoomLink,
} from "../signal/channel";
import { installRelayListeners } from "../broadcast/relay";
import { addWatcher, installBroadcasting, isBroadcasting, stopBroadcast } from "../broadcast/broadcast";
import { installWatching, renegotiateWatches, reportAllWatchesEnded } from "../watch/watch";
import { installMediaPlace, isBroadcastAnnounced } from "../place/place";
import { installCodeRooms } from "../codeRoom/codeRoom";
import { installVoice } from "../voice/session";
import { roomStore } from "./store";
import { bindBroadcastCues } from "@/app/soundCueRules";
import { bindBadgeLive } from "@/notifications/badge";

let installed = false;

export function installRoomMedia(): void {
  if (installed) return;
  installed = true;
  setSignalRoomLink({
    sendSignal: (to, data) => sendSignal(to, data),
    ownConnectionId: () => getPinnedRoomState()?.connectionId ?? null,
    // The join answer's list, passed on as given; absent when the room gave none.
    iceServers: () => {
      const servers = getPinnedRoomState()?.iceServers;
      return Array.isArray(servers) ? servers : undefined;
    },
  });
  setSignalHooks({
    isBroadcastAnnounced,
    addWatcher,
    renegotiateWatches,
  });
  installRelayListeners();
  installBroadcasting();
  installWatching();
  installMediaPlace();
  installCodeRooms();
  installVoice();
  // The `room` store's own sound cues and the taskbar badge's live mark.
  bindBroadcastCues(roomStore);
  bindBadgeLive(roomStore);
  onSignal((from, data) => routeSignal(from, data));
  onPeerGone((id) => onRoomPeerGone(id));
  onPeerLeft((userId) => onRoomPeerLeft(userId));
  onPinnedRoomReconnected(() => onRoomReconnected());
  onBroadcastEnded((roomId) => {
    if (!isBroadcasting() || getPinnedRoomState()?.roomId !== roomId) return;
    stopBroadcast("transmissão encerrada pela moderação");
    showToast(t("moderation.broadcastEnded"));
  });
  onPageHide(() => {
    reportAllWatchesEnded();
    closeAllChannels();
  });
}
