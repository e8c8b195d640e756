// Wires the media modules to the pinned room connection, the host and the page's hooks.
// Loading this once for the life of the page registers every listener and timer they need.
import { onPageHide } from "@/lib/api";
import { writeLog } from "@/lib/log";
import { showToast } from "@/lib/appStore";
import { t } from "@/i18n";
import {
  announcement,
  announceBroadcast,
  getPinnedRoomState,
  onBroadcastEnded,
  onPeerGone,
  onPeerLeft,
  onPinnedRoomReconnected,
  onSignal,
  reportViewerCount,
  sendSignal,
  type BroadcastInfo,
} from "@/room";
import {
  closeAllChannels,
  onRoomPeerGone,
  onRoomPeerLeft,
  onRoomReconnected,
  openSignalChannel,
  routeSignal,
  setSignalHooks,
  setSignalRoomLink,
  type SignalChannel,
} from "../signal/channel";
import { installRelayListeners } from "../broadcast/relay";
import { addWatcher, installBroadcasting, isBroadcasting, startCapture, stopBroadcast } from "../broadcast/broadcast";
import { installWatching, rebindWatchChannel, renegotiateWatches, reportAllWatchesEnded, startWatchSession, watches } from "../watch/watch";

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
    isBroadcastAnnounced: () => isBroadcasting() && announcement.peerId !== null,
    addWatcher,
    renegotiateWatches,
  });
  installRelayListeners();
  installBroadcasting();
  installWatching();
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

/** Starts a broadcast on the pinned room: publish first, announce once the host has the producer. */
export function startPinnedBroadcast(): Promise<void> {
  return startCapture(
    (flag) => {
      if (flag) {
        announceBroadcast(crypto.randomUUID());
        writeLog("info", "Transmissão anunciada na sala");
      } else announceBroadcast(null);
    },
    (n) => reportViewerCount(n),
  );
}

function openWatcherChannel(broadcast: BroadcastInfo): SignalChannel {
  const name = broadcast.name;
  return openSignalChannel(
    "watcher",
    crypto.randomUUID(),
    broadcast.connectionId,
    broadcast.userId,
    () => name,
    broadcast.peerId,
    broadcast.connectionId,
  );
}

/** Watches a broadcast listed in the pinned room; a dead channel is replaced while the broadcast is still listed. */
export function watchPinnedBroadcast(broadcast: BroadcastInfo): void {
  const id = broadcast.connectionId;
  if (watches.has(id)) return;
  const reopen = (): boolean => {
    const listed = getPinnedRoomState()?.broadcasts.find((b) => b.peerId === broadcast.peerId);
    if (!listed) return false;
    const channel = openWatcherChannel(listed);
    rebindWatchChannel(id, channel);
    channel.opened();
    return true;
  };
  const channel = openWatcherChannel(broadcast);
  startWatchSession(id, broadcast.name, channel, broadcast.userId, reopen);
  channel.opened();
}
